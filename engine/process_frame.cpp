// The frame processor: one frame through the whole chain, in a fixed order.
// Audio thread: no allocation, no locks, no system calls, no exceptions.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/graph_engine.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace corvane {
namespace {

// Flush-to-zero and denormals-are-zero for the duration of one frame, so
// decaying reverb buffers and filter tails never drop to the slow subnormal
// path. Only values below the smallest normal number are affected.
class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() noexcept {
#if defined(__SSE__)
    saved_ = _mm_getcsr();
    const unsigned int wanted = saved_ | 0x8040u;  // FTZ (bit 15) and DAZ (bit 6)
    if (wanted != saved_) _mm_setcsr(wanted);
#endif
  }
  ~ScopedFlushDenormals() {
#if defined(__SSE__)
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
#endif
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  unsigned int saved_ = 0;
};

using v4d = double __attribute__((vector_size(32)));
using v4i = long long __attribute__((vector_size(32)));
constexpr v4i kReverse = {3, 2, 1, 0};

// Internal and always inlined, so the vector return never crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
inline __attribute__((always_inline)) v4d load4(const double* p) noexcept {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Σ_{j<n} h[j] · x_last[-j]: a dense convolution sum over a reversed history,
// four lanes wide with two independent accumulators.
__attribute__((target_clones("fma", "default")))
double dot_reversed(const double* h, const double* x_last, int n) noexcept {
  v4d acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const v4d x0 = __builtin_shuffle(load4(x_last - j - 3), kReverse);
    const v4d x1 = __builtin_shuffle(load4(x_last - j - 7), kReverse);
    acc0 += load4(h + j) * x0;
    acc1 += load4(h + j + 4) * x1;
  }
  for (; j + 4 <= n; j += 4) {
    const v4d x0 = __builtin_shuffle(load4(x_last - j - 3), kReverse);
    acc0 += load4(h + j) * x0;
  }
  acc0 += acc1;
  double s = (acc0[0] + acc0[1]) + (acc0[2] + acc0[3]);
  for (; j < n; ++j) s += h[j] * x_last[-j];
  return s;
}

// Σ_j taps[j] · ring[(pos + len − j) mod len] over a ring of `len` entries whose
// newest sample is at `pos`: the two contiguous runs of the ring.
inline double ring_dot_dense(const double* taps, const double* ring, int pos, int len) noexcept {
  return dot_reversed(taps, ring + pos, pos + 1) +
         dot_reversed(taps + pos + 1, ring + len - 1, len - 1 - pos);
}

inline double ring_dot_sparse(const double* taps, const std::int32_t* index, int count, const double* ring,
                              int pos, int len) noexcept {
  double s = 0.0;
  for (int k = 0; k < count; ++k) {
    const int j = index[k];
    int at = pos - j;
    if (at < 0) at += len;
    s += taps[j] * ring[at];
  }
  return s;
}

// A head or kernel without zero taps runs the dense vector sum; any other
// runs over its index of non-zero taps, so a zero tap never meets a sample.

constexpr float kQuietFactor = 0.25118863582611084f;  // the float nearest to -12 dB

}  // namespace

void GraphEngine::process_frame(const float* in, float* out, bool bypass) noexcept {
  const ScopedFlushDenormals flush;
  const int ni = inputs;
  const int no = outputs;
  double x[kMaxChannels];
  double d[kMaxChannels];
  double w[kMaxChannels];
  float p[kMaxChannels];
  double rc[kMaxChannels];
  double rd[kMaxChannels];
  float l[kMaxChannels];

  // 1. Inputs: sanitise and meter.
  for (int i = 0; i < ni; ++i) {
    double v = static_cast<double>(in[i]);
    if (!std::isfinite(v)) {
      v = 0.0;
      ++nonfinite;
    }
    x[i] = v;
    const double a = std::fabs(v);
    if (a > input_peak) input_peak = a;
  }

  // 2. Dry mix, before any biquad.
  for (int o = 0; o < no; ++o) {
    const double* row = matrix[o];
    double s = 0.0;
    for (int i = 0; i < ni; ++i) s += row[i] * x[i];
    d[o] = s;
  }

  // 3. Input-side biquads, file order (series per channel).
  for (BiquadSection& b : biquads)
    if (b.side == 0) x[b.channel] = b.step(x[b.channel]);

  // 4. Input block.
  const int bp = block_pos;
  for (int i = 0; i < ni; ++i) input_block[i][bp] = x[i] * input_gain;

  // 5. Tail output of the previous block step.
  for (int o = 0; o < no; ++o) w[o] = output_block[o][bp];

  // 6. FIR heads over the last 128 input samples.
  for (const FirKernel& k : firs) {
    const double* ib = input_block[k.input];
    double s;
    if (k.head_count == kBlock)
      s = ring_dot_dense(k.head, ib, bp, kBlock);
    else
      s = ring_dot_sparse(k.head, k.head_index, k.head_count, ib, bp, kBlock);
    w[k.output] += s;
  }

  // 7. Reverb.
  if (reverb.enabled) reverb.process_channels(w);

  // 8. Crossfeed.
  for (CrossfeedPair& c : crossfeed_pairs) {
    const double s = w[c.source];
    w[c.target] += c.cross2.step(c.cross1.step(s));
    w[c.source] = c.direct2.step(c.direct1.step(s));
  }

  // 9. Output-side biquads.
  for (BiquadSection& b : biquads)
    if (b.side == 1) w[b.channel] = b.step(w[b.channel]);

  const bool kernels = kernel_half != 0;
  const int kp = kernel_pos;
  auto kernel_sum = [&](int o, const double* ring) noexcept {
    const int count = kernel_count[o];
    if (count == kKernelLength) return ring_dot_dense(kernel_taps[o], ring, kp, kKernelLength);
    return ring_dot_sparse(kernel_taps[o], kernel_index[o], count, ring, kp, kKernelLength);
  };

  // 10. Output gain, kernel and delay of the processed path.
  for (int o = 0; o < no; ++o) {
    double v = w[o] * output_gain[o];
    if (kernels) {
      wet_kernel_ring[o][kp] = v;
      v = kernel_sum(o, wet_kernel_ring[o]);
    }
    float* line = wet_delay[o].data();
    const int len = static_cast<int>(wet_delay[o].size());
    int pos = wet_delay_pos[o];
    line[pos] = static_cast<float>(v);
    if (++pos == len) pos = 0;
    wet_delay_pos[o] = pos;
    double y = static_cast<double>(line[pos]);
    if (!std::isfinite(y)) {
      y = 0.0;
      ++nonfinite;
    }
    w[o] = y;
  }

  // 11. Aligned dry references: alignment, the same kernel, the same output delay.
  {
    const int align_len = static_cast<int>(dry_align[0].size());
    int read = dry_align_pos + kernel_half + 1;
    if (read >= align_len) read -= align_len;
    for (int o = 0; o < no; ++o) {
      float* align = dry_align[o].data();
      align[dry_align_pos] = static_cast<float>(d[o]);
      const float y = align[read];
      float c = y;
      float e = y;
      if (kernels) {
        dry_kernel_ring_a[o][kp] = static_cast<double>(y);
        c = static_cast<float>(kernel_sum(o, dry_kernel_ring_a[o]));
      }
      p[o] = static_cast<float>(w[o]);
      int pos = dry_delay_pos[o];
      dry_delay_c[o][pos] = c;
      if (kernels) {
        dry_kernel_ring_b[o][kp] = static_cast<double>(y);
        e = static_cast<float>(kernel_sum(o, dry_kernel_ring_b[o]));
      }
      dry_delay_d[o][pos] = e;
      if (++pos == static_cast<int>(dry_delay_c[o].size())) pos = 0;
      dry_delay_pos[o] = pos;
      rc[o] = static_cast<double>(dry_delay_c[o][pos]);
      rd[o] = static_cast<double>(dry_delay_d[o][pos]);
    }
  }

  // 12, 13. Match measurement, then the match gain.
  match.measure(p, rc);
  for (int o = 0; o < no; ++o) w[o] *= match.processed_gain;

  // 14. Leveller, judging the level before the match gain.
  AutoLevelerSettings settings;
  settings.level_mode = level_mode;
  settings.level_lift_db = level_lift_db;
  settings.level_offset_db = level_offset_db;
  if (match.active) settings.level_offset_db += -20.0 * std::log10(std::fmax(1e-6, match.processed_gain));
  leveler.process_channels(w, l, no, settings);

  // 15. Crossfade position: linear, 25 ms for a full change.
  {
    const double aim = (bypass || pass_through) ? 0.0 : 1.0;
    const double limit = 1.0 / (0.025 * static_cast<double>(sample_rate));
    double delta = aim - wet_mix;
    if (delta > limit) delta = limit;
    if (delta < -limit) delta = -limit;
    wet_mix += delta;
  }

  // 16. Comparison measurement of the levelled output.
  comparison.measure(l, rd);

  // 17, 18. Mix with the undelayed dry path, quiet start, output meter.
  const double attenuation = comparison.reference_gain_enabled ? extra_attenuation : 1.0;
  const double reference_gain = comparison.reference_gain;
  const double wet = wet_mix;
  const double dry = 1.0 - wet;
  const bool quiet = quiet_start && frames < 4ull * static_cast<std::uint64_t>(sample_rate);
  for (int o = 0; o < no; ++o) {
    float s = static_cast<float>(static_cast<double>(l[o]) * wet + d[o] * dry * reference_gain * attenuation);
    if (quiet) s = s * kQuietFactor;
    out[o] = s;
    const double a = std::fabs(static_cast<double>(s));
    if (a > output_peak) output_peak = a;
  }

  // 19. Positions; the tail step after the last frame of a block.
  if (kernels) kernel_pos = kp + 1 == kKernelLength ? 0 : kp + 1;
  if (++dry_align_pos == static_cast<int>(dry_align[0].size())) dry_align_pos = 0;
  ++frames;
  if (++block_pos == kBlock) {
    block_pos = 0;
    if (max_partitions != 0) convolve_block();
  }
}

}  // namespace corvane
