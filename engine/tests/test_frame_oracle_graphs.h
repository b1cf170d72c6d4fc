#pragma once
// Graph descriptions and signals of the frame-processor tests: the shared
// recipes, an engine loader and the all-stages graph.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/graph_engine.h"
#include "engine/tests/graph_fixture.h"
#include "graphkit/filter_designs.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/graph_writer.h"

namespace frametest {

namespace gk = corvane::graphkit;
using corvane::GraphEngine;

using corvane::fixture::EnginePtr;
using corvane::fixture::load_engine;  // null when the description is rejected

using gk::decaying_fir;
using gk::fir;
using gk::kernel_lowpass;
using gk::lowpass;
using gk::Noise;
using gk::peaking;
using gk::room;

// Every stage on: input and output biquads interleaved in the file, FIR heads
// dense and sparse with tails, room reverb, crossfeed, "CVS2" kernels (one of
// them sparse), output delays, level match with both gains, leveller.
inline gk::GraphDescription every_stage(int rate = 48000, int long_fir = 1000) {
  gk::GraphDescription d;
  d.sample_rate = rate;
  d.inputs = 2;
  d.outputs = 2;
  d.level_mode = 1;
  d.input_gain = 0.8;
  d.level_lift_db = 6.0;
  d.level_offset_db = 3.0;
  d.alignment_delay = 100;
  d.output_delay = {0, 5};
  d.matrix = {{0.9, 0.1}, {-0.2, 1.1}};
  const double r = rate;
  d.biquads = {{0, 0, peaking(200, 4, 0.7, r)},   {1, 1, peaking(3000, -3, 1.0, r)},
               {0, 1, peaking(1000, -6, 2.0, r)}, {0, 0, peaking(6000, 3, 0.5, r)},
               {1, 0, peaking(90, 5, 0.9, r)},    {1, 1, lowpass(9000, 0.7, r)}};
  d.firs = {fir(0, 0, decaying_fir(300, 1)), fir(1, 1, decaying_fir(129, 2)),
            fir(1, 0, decaying_fir(long_fir, 3, 0, 0.2)), fir(0, 1, decaying_fir(60, 4, 3)),
            fir(0, 0, decaying_fir(128, 5))};
  gk::OutputSection out;
  out.kernels = true;
  out.output_gain = {0.9, 1.2};
  std::array<double, 65> sparse{};
  sparse[30] = 0.25;
  sparse[32] = 0.5;
  sparse[34] = 0.25;
  out.kernel_taps = {kernel_lowpass(0.2), sparse};
  gk::CrossfeedRecord pair;
  pair.source = 0;
  pair.target = 1;
  pair.cross1 = lowpass(700, 0.7, r);
  pair.cross2 = peaking(300, -2, 0.7, r);
  pair.direct1 = peaking(2000, 1.5, 0.8, r);
  pair.direct2 = gk::Coefs{0.95, 0.0, 0.0, 0.0, 0.0};
  out.pairs = {pair};
  d.output_section = out;
  d.reverb = room(rate, 0, 1, false);
  gk::LevelMatchSection lm;
  lm.lm_flags = 1 | 2 | 32 | 64;
  lm.target = 0.9;
  lm.ratio = 0.8;
  lm.processed_gain = 0.7;
  lm.reference_gain = 0.9;
  lm.max_gain = 2.0;
  lm.stage1 = peaking(1500, 4, 0.7, r);
  lm.stage2 = lowpass(12000, 0.5, r);
  lm.channel_weight = {1.0, 0.5};
  d.level_match = lm;
  return d;
}

}  // namespace frametest
