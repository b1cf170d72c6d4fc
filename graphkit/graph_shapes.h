#pragma once
// Named graph shapes for the engine benchmark, written with the shared
// description writer.
#include <cstdint>
#include <string>
#include <vector>

#include "graphkit/filter_designs.h"
#include "graphkit/graph_recipes.h"
#include "graphkit/graph_writer.h"

namespace bench {

namespace gk = corvane::graphkit;
using gk::decaying_fir;
using gk::fir;
using gk::kernel_lowpass;
using gk::lowpass;
using gk::peaking;
using gk::room;

// 8 peaking sections per channel and side, spread over the band.
inline void add_biquads(gk::GraphDescription& d, int per_channel) {
  const double r = d.sample_rate;
  for (std::uint32_t side = 0; side < 2; ++side) {
    const int channels = side == 0 ? d.inputs : d.outputs;
    for (int c = 0; c < channels; ++c)
      for (int k = 0; k < per_channel; ++k)
        d.biquads.push_back(
            {side, c, peaking(40.0 * (1 << (k % 9)) + 13 * c, (k % 2 ? -3.0 : 2.5), 0.9, r)});
  }
}

inline gk::LevelMatchSection level_match(int rate, int outputs) {
  gk::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  lm.target = 0.9;
  lm.ratio = 0.9;
  lm.processed_gain = 0.9;
  lm.stage1 = peaking(1500, 4, 0.7, rate);
  lm.stage2 = lowpass(14000, 0.6, rate);
  lm.channel_weight.assign(outputs, 1.0);
  return lm;
}

inline gk::GraphDescription minimal(int rate) {
  gk::GraphDescription d = gk::GraphDescription::simple(1, 1);
  d.sample_rate = rate;
  return d;
}

// Headphone graph: 2 x 2, four FIRs, 8 biquads per channel on each side,
// "CVS2" kernels, one crossfeed pair, reverb, level match, leveller Smooth.
inline gk::GraphDescription headphone(int rate, int taps) {
  gk::GraphDescription d;
  d.sample_rate = rate;
  d.inputs = 2;
  d.outputs = 2;
  d.level_mode = 1;
  d.level_lift_db = 6.0;
  d.alignment_delay = 64;
  d.output_delay = {0, 3};
  d.matrix = {{1.0, 0.0}, {0.0, 1.0}};
  std::uint32_t seed = 100;
  for (int o = 0; o < 2; ++o)
    for (int i = 0; i < 2; ++i)
      d.firs.push_back(fir(o, i, decaying_fir(taps, seed++, 0, o == i ? 0.4 : 0.1)));
  add_biquads(d, 8);
  gk::OutputSection out;
  out.kernels = true;
  out.kernel_taps = {kernel_lowpass(0.22), kernel_lowpass(0.22)};
  gk::CrossfeedRecord pair;
  pair.source = 0;
  pair.target = 1;
  pair.cross1 = lowpass(700, 0.7, rate);
  pair.cross2 = gk::Coefs{0.3, 0.0, 0.0, 0.0, 0.0};
  pair.direct1 = peaking(2000, 1.0, 0.8, rate);
  out.pairs = {pair};
  d.output_section = out;
  d.reverb = room(rate, 0, 1, false);
  d.level_match = level_match(rate, 2);
  return d;
}

// 8 x 2 with 16 FIRs of 16384 taps and the headphone's other stages.
inline gk::GraphDescription eight_by_two(int rate) {
  gk::GraphDescription d = headphone(rate, 1);
  d.inputs = 8;
  d.matrix = {std::vector<double>(8, 0.125), std::vector<double>(8, 0.125)};
  d.firs.clear();
  std::uint32_t seed = 200;
  for (int o = 0; o < 2; ++o)
    for (int i = 0; i < 8; ++i) d.firs.push_back(fir(o, i, decaying_fir(16384, seed++, 0, 0.05)));
  d.biquads.clear();
  add_biquads(d, 8);
  return d;
}

// Every per-frame cost at the loader's limits at 48 kHz: 5000 FIR partitions
// (head included), 1736 non-zero output-kernel taps, 2048 biquads, 12
// crossfeed pairs, reverb, level match and leveller on 27 outputs.
inline gk::GraphDescription cost_limit() {
  const int rate = 48000;
  gk::GraphDescription d;
  d.sample_rate = rate;
  d.inputs = 8;
  d.outputs = 27;
  d.level_mode = 1;
  d.level_lift_db = 6.0;
  d.alignment_delay = 32768;
  d.output_delay.assign(27, 100);
  d.matrix.assign(27, std::vector<double>(8, 0.0));
  for (int o = 0; o < 27; ++o) d.matrix[o][o % 8] = 1.0;
  std::uint32_t seed = 300;
  for (int k = 0; k < 20; ++k)
    d.firs.push_back(fir(k, k % 8, decaying_fir(k < 19 ? 32768 : 17408, seed++, 0, 0.05)));
  for (int k = 0; k < 2048; ++k) {
    const bool in_side = k < 1024;
    const int c = in_side ? k % 8 : k % 27;
    d.biquads.push_back(
        {in_side ? 0u : 1u, c, peaking(50.0 + 7.0 * k, (k % 2 ? -0.5 : 0.5), 0.7, rate)});
  }
  gk::OutputSection out;
  out.kernels = true;
  for (int o = 0; o < 26; ++o) out.kernel_taps.push_back(kernel_lowpass(0.2 + 0.005 * o));
  // 46 non-zero taps: a shorter low-pass centred on tap 32.
  std::array<double, 65> k46{};
  double sum = 0.0;
  for (int j = 9; j < 55; ++j) sum += (k46[j] = 1.0 + 0.01 * (j % 5));
  for (double& v : k46) v /= sum;
  out.kernel_taps.push_back(k46);
  for (int k = 0; k < 12; ++k) {
    gk::CrossfeedRecord p;
    p.source = 3 + k;
    p.target = k % 3;
    p.cross1 = lowpass(800, 0.7, rate);
    p.cross2 = gk::Coefs{0.2, 0.0, 0.0, 0.0, 0.0};
    p.direct1 = peaking(3000, 1.0, 0.7, rate);
    out.pairs.push_back(p);
  }
  d.output_section = out;
  d.reverb = room(rate, 0, 1, false);
  d.level_match = level_match(rate, 27);
  return d;
}

// The FIR set of the comparison with zita-convolver: 2 inputs, 2 outputs,
// four 32768-tap kernels, nothing else.
inline std::vector<std::vector<double>> zita_fir_set() {
  std::vector<std::vector<double>> k;
  for (std::uint32_t s = 0; s < 4; ++s) k.push_back(decaying_fir(32768, 400 + s, 0, 0.05));
  return k;
}

inline gk::GraphDescription fir_only(int rate) {
  gk::GraphDescription d;
  d.sample_rate = rate;
  d.inputs = 2;
  d.outputs = 2;
  d.matrix = {{1.0, 0.0}, {0.0, 1.0}};
  const auto k = zita_fir_set();
  d.firs = {fir(0, 0, k[0]), fir(0, 1, k[1]), fir(1, 0, k[2]), fir(1, 1, k[3])};
  return d;
}

// 2 x 2 with four FIRs of `taps` taps and nothing else.
inline gk::GraphDescription fir_2x2(int rate, int taps) {
  gk::GraphDescription d = fir_only(rate);
  std::uint32_t seed = 400;
  for (gk::FirRecord& f : d.firs) f.taps = decaying_fir(taps, seed++, 0, 0.05);
  return d;
}

// `per_channel` peaking sections on each input of a 2 x 2 graph, before its
// FIRs (four of `taps` taps; with 0, the one-tap unit FIRs).
inline gk::GraphDescription biquads_then_fir(int rate, int per_channel, int taps) {
  gk::GraphDescription d = taps > 0 ? fir_2x2(rate, taps) : gk::GraphDescription::simple(2, 2);
  d.sample_rate = rate;
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < per_channel; ++k)
      d.biquads.push_back({0, c, peaking(40.0 * (1 << (k % 9)) + 13 * c, (k % 2 ? -3.0 : 2.5), 0.9,
                                         rate)});
  return d;
}

struct Shape {
  std::string name;
  int rate;
  gk::GraphDescription graph;
};

inline std::vector<Shape> shapes() {
  std::vector<Shape> v;
  for (const int rate : {48000, 192000}) {
    v.push_back({"1x1 minimal", rate, minimal(rate)});
    v.push_back({"headphone 2x2 8192 taps", rate, headphone(rate, 8192)});
    v.push_back({"headphone 2x2 8321 taps (129 bins)", rate, headphone(rate, 8321)});
    v.push_back({"8x2 16 x 16384 taps", rate, eight_by_two(rate)});
  }
  v.push_back({"cost limit 8x27", 48000, cost_limit()});
  return v;
}

}  // namespace bench
