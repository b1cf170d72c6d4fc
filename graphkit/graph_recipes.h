#pragma once
// Building blocks of test and benchmark graphs: deterministic noise, FIR
// kernels and records, and a room reverb section.
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "graphkit/graph_writer.h"

namespace corvane::graphkit {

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

inline FirRecord fir(int output, int input, std::vector<double> taps) {
  FirRecord f;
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

inline ReverbSection room(int rate, int channel_a, int channel_b, bool mono) {
  ReverbSection r;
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

// A stereo graph with most stages on: input biquads, a FIR of `taps` on each output,
// crossfeed, the reverb and an output delay; no level match.
inline GraphDescription rich_stereo(double input_gain, const std::vector<double>& taps) {
  GraphDescription d = GraphDescription::simple(2, 2);
  d.input_gain = input_gain;
  d.output_delay = {7, 3};
  d.biquads = {{0, 0, {0.9, -0.3, 0.1, -0.5, 0.2}}, {1, 1, {0.8, 0.2, 0.05, -0.4, 0.1}}};
  d.firs.clear();
  for (int o = 0; o < 2; ++o) {
    FirRecord f;
    f.output = o;
    f.input = o;
    f.taps = taps;
    d.firs.push_back(f);
  }
  OutputSection out;
  CrossfeedRecord pair;
  pair.source = 0;
  pair.target = 1;
  pair.cross1 = {0.3, 0.1, 0.0, -0.2, 0.0};
  pair.direct1 = {0.9, 0.0, 0.0, -0.1, 0.0};
  out.pairs = {pair};
  d.output_section = out;
  ReverbSection reverb;
  reverb.predelay = 40;
  d.reverb = reverb;
  return d;
}

}  // namespace corvane::graphkit
