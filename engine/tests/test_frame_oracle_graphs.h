#pragma once
// Graph descriptions and signals shared by the frame-processor tests and the
// engine benchmark: filter designs, an engine loader and the all-stages graph.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/graph_engine.h"
#include "engine/tests/graph_fixture.h"
#include "testsupport/filter_designs.h"
#include "testsupport/graph_writer.h"

namespace frametest {

namespace ts = corvane::testsupport;
using corvane::GraphEngine;

using corvane::fixture::EnginePtr;
using corvane::fixture::load_engine;  // null when the description is rejected

// Deterministic uniform noise in [-amp, amp].
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : state_(seed * 2654435761u + 1u) {}
  float next(float amp) {
    state_ = state_ * 1664525u + 1013904223u;
    return amp * (static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f);
  }

 private:
  std::uint32_t state_;
};

using ts::lowpass;
using ts::peaking;

// A 65-tap windowed-sinc low-pass kernel whose taps sum to 1.
inline std::array<double, 65> kernel_lowpass(double cutoff) {
  std::array<double, 65> k{};
  double sum = 0.0;
  for (int j = 0; j < 65; ++j) {
    const double t = j - 32;
    const double sinc =
        t == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
    k[j] = sinc * (0.54 - 0.46 * std::cos(2 * std::numbers::pi * j / 64));
    sum += k[j];
  }
  for (double& v : k) v /= sum;
  return k;
}

inline ts::FirRecord fir(int output, int input, std::vector<double> taps) {
  ts::FirRecord f;
  f.output = output;
  f.input = input;
  f.taps = std::move(taps);
  return f;
}

// A noise kernel of `taps` taps decaying to about -60 dB, with every `zero_every`-th tap 0
// (0: none) so that sparse heads are exercised.
inline std::vector<double> decaying_fir(int taps, std::uint32_t seed, int zero_every = 0,
                                        double scale = 0.5) {
  Noise n(seed);
  std::vector<double> h(taps);
  for (int k = 0; k < taps; ++k) {
    h[k] = scale * std::exp(-6.9 * k / taps) * n.next(1.0f);
    if (zero_every > 0 && k % zero_every == 0) h[k] = 0.0;
  }
  return h;
}

inline ts::ReverbSection room(int rate, int channel_a, int channel_b, bool mono) {
  ts::ReverbSection r;
  r.mono = mono;
  r.channel_a = channel_a;
  r.channel_b = channel_b;
  r.wet = 0.3;
  r.width = 0.7;
  r.feed = 0.9;
  r.lowcut_coef = 0.995;
  r.highcut_coef = 0.25;
  r.predelay = rate / 1000;
  r.allpasses = {{{37, 0.62}, {113, -0.55}, {41, 0.6}, {127, 0.5}}};
  r.lines = {{{211, 0.82, 0.2},
              {263, 0.81, 0.3},
              {307, 0.8, 0.25},
              {359, 0.79, 0.35},
              {401, 0.78, 0.2},
              {449, 0.77, 0.4},
              {503, 0.76, 0.3},
              {557, 0.75, 0.1}}};
  return r;
}

// Every stage on: input and output biquads interleaved in the file, FIR heads
// dense and sparse with tails, room reverb, crossfeed, "CVS2" kernels (one of
// them sparse), output delays, level match with both gains, leveller.
inline ts::GraphDescription every_stage(int rate = 48000, int long_fir = 1000) {
  ts::GraphDescription d;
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
  ts::OutputSection out;
  out.kernels = true;
  out.output_gain = {0.9, 1.2};
  std::array<double, 65> sparse{};
  sparse[30] = 0.25;
  sparse[32] = 0.5;
  sparse[34] = 0.25;
  out.kernel_taps = {kernel_lowpass(0.2), sparse};
  ts::CrossfeedRecord pair;
  pair.source = 0;
  pair.target = 1;
  pair.cross1 = lowpass(700, 0.7, r);
  pair.cross2 = peaking(300, -2, 0.7, r);
  pair.direct1 = peaking(2000, 1.5, 0.8, r);
  pair.direct2 = ts::Coefs{0.95, 0.0, 0.0, 0.0, 0.0};
  out.pairs = {pair};
  d.output_section = out;
  d.reverb = room(rate, 0, 1, false);
  ts::LevelMatchSection lm;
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
