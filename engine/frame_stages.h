#pragma once
// The stages of the frame processor, always inlined into every instruction-set
// variant of the frame (engine/process_frame.cpp) and of the block
// (engine/process_block.cpp). Both files are compiled without contraction, so
// every variant computes the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/auto_leveler_process.h"
#include "engine/graph_engine.h"
#include "engine/level_match_measure.h"
#include "engine/room_reverb_process.h"

namespace corvane::frame_stages {
// The frame runs under the caller's floating-point control state: no
// flush-to-zero, so float subnormals at the input, in the float lines and at
// the output keep their values. Recursive states are flushed below 1e-30 and
// the power averages below the smallest normal double, so silence leaves no
// subnormal values behind.

// The frame and the block are always-inlined bodies compiled for each level
// of engine/simd_level.h; simd::active() picks the variant.
using v4d = double __attribute__((vector_size(32)));

// Internal and always inlined, so a vector value never crosses an ABI boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__GNUC__) && !defined(__clang__)
using v4i = long long __attribute__((vector_size(32)));
#define CORVANE_REVERSE4(v) __builtin_shuffle((v), v4i{3, 2, 1, 0})
#else
#define CORVANE_REVERSE4(v) __builtin_shufflevector((v), (v), 3, 2, 1, 0)
#endif
#if defined(__GNUC__) && !defined(__clang__)
#define CORVANE_SHUFFLE(a, b, i, j, k, l) __builtin_shuffle((a), (b), v4i{i, j, k, l})
#else
#define CORVANE_SHUFFLE(a, b, i, j, k, l) __builtin_shufflevector((a), (b), i, j, k, l)
#endif

// The vector biquad step reads each section as two rows of four doubles.
static_assert(sizeof(BiquadSection) == 64 && offsetof(BiquadSection, b0) == 8 &&
              offsetof(BiquadSection, a1) == 32 && offsetof(BiquadSection, s1) == 48 &&
              offsetof(BiquadSection, s2) == 56);

inline __attribute__((always_inline)) v4d load4(const double* p) noexcept {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline __attribute__((always_inline)) double horizontal(const v4d& a) noexcept {
  return (a[0] + a[1]) + (a[2] + a[3]);
}

// Σ_{j<128} a[j] · b[j], four accumulators of four lanes.
inline __attribute__((always_inline)) double dot128(const double* a, const double* b) noexcept {
  v4d acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
  for (int j = 0; j < 128; j += 16) {
    acc0 += load4(a + j) * load4(b + j);
    acc1 += load4(a + j + 4) * load4(b + j + 4);
    acc2 += load4(a + j + 8) * load4(b + j + 8);
    acc3 += load4(a + j + 12) * load4(b + j + 12);
  }
  return horizontal((acc0 + acc1) + (acc2 + acc3));
}

// Σ_{m<65} a[m] · b[m], four accumulators of four lanes and the last product.
inline __attribute__((always_inline)) double dot65(const double* a, const double* b) noexcept {
  v4d acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
  for (int j = 0; j < 64; j += 16) {
    acc0 += load4(a + j) * load4(b + j);
    acc1 += load4(a + j + 4) * load4(b + j + 4);
    acc2 += load4(a + j + 8) * load4(b + j + 8);
    acc3 += load4(a + j + 12) * load4(b + j + 12);
  }
  return horizontal((acc0 + acc1) + (acc2 + acc3)) + a[64] * b[64];
}

inline __attribute__((always_inline)) double ring_dot_sparse(const double* taps,
                                                             const std::int32_t* index, int count,
                                                             const double* ring, int pos,
                                                             int len) noexcept {
  double s = 0.0;
  for (int k = 0; k < count; ++k) {
    const int j = index[k];
    int at = pos - j;
    if (at < 0) at += len;
    s += taps[j] * ring[at];
  }
  return s;
}

// Output o's 65-tap kernel over one of its rings (newest sample at pos): the
// dense vector sum when no tap is zero, else over the non-zero taps only.
inline __attribute__((always_inline)) double kernel_sum(const GraphEngine& e, int o,
                                                        const double* ring, int pos) noexcept {
  constexpr int kLength = GraphEngine::kKernelLength;
  const int count = e.kernel_count[o];
  if (count == kLength) return dot65(ring, e.kernel_taps_wrapped[o] + (kLength - 1 - pos));
  return ring_dot_sparse(e.kernel_taps[o], e.kernel_index[o], count, ring, pos, kLength);
}

// window[j] = block[(pos − j) mod 128]: the last 128 samples, newest first.
inline __attribute__((always_inline)) void reversed_copy(const double* last, double* out,
                                                         int n) noexcept {
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const v4d v = CORVANE_REVERSE4(load4(last - j - 3));
    std::memcpy(out + j, &v, sizeof v);
  }
  for (; j < n; ++j) out[j] = last[-j];
}

inline __attribute__((always_inline)) void newest_first(const double* block, int pos,
                                                        double* window) noexcept {
  reversed_copy(block + pos, window, pos + 1);
  reversed_copy(block + 127, window + pos + 1, 127 - pos);
}

// Row r (0 or 1) of a section: its bytes 32r to 32r + 31 as four doubles.
inline __attribute__((always_inline)) v4d row(const BiquadSection& b, int r) noexcept {
  v4d v;
  std::memcpy(&v, reinterpret_cast<const char*>(&b) + 32 * r, sizeof v);
  return v;
}

// The sections of [b, end) on `side`, in list order, over the channel values
// v. Four consecutive sections on four different channels are independent of
// each other, so they step together, one to a lane of biquad_step.
inline __attribute__((always_inline)) void run_sections(BiquadSection* b, BiquadSection* end,
                                                        std::uint32_t side, double* v) noexcept {
  while (b != end) {
    if (end - b >= 4 && b[0].side == side && b[1].side == side && b[2].side == side &&
        b[3].side == side) {
      const int c0 = b[0].channel, c1 = b[1].channel, c2 = b[2].channel, c3 = b[3].channel;
      if (c0 != c1 && c0 != c2 && c0 != c3 && c1 != c2 && c1 != c3 && c2 != c3) {
        const v4d x = {v[c0], v[c1], v[c2], v[c3]};
        // Each section is two rows of four doubles, (side and channel, b0,
        // b1, b2) and (a1, a2, s1, s2): two 4 x 4 transposes give the lanes.
        const v4d p0 = row(b[0], 0), p1 = row(b[1], 0), p2 = row(b[2], 0), p3 = row(b[3], 0);
        const v4d q0 = row(b[0], 1), q1 = row(b[1], 1), q2 = row(b[2], 1), q3 = row(b[3], 1);
        const v4d p01l = CORVANE_SHUFFLE(p0, p1, 0, 4, 2, 6),
                  p01h = CORVANE_SHUFFLE(p0, p1, 1, 5, 3, 7);
        const v4d p23l = CORVANE_SHUFFLE(p2, p3, 0, 4, 2, 6),
                  p23h = CORVANE_SHUFFLE(p2, p3, 1, 5, 3, 7);
        const v4d q01l = CORVANE_SHUFFLE(q0, q1, 0, 4, 2, 6),
                  q01h = CORVANE_SHUFFLE(q0, q1, 1, 5, 3, 7);
        const v4d q23l = CORVANE_SHUFFLE(q2, q3, 0, 4, 2, 6),
                  q23h = CORVANE_SHUFFLE(q2, q3, 1, 5, 3, 7);
        const v4d b0 = CORVANE_SHUFFLE(p01h, p23h, 0, 1, 4, 5);
        const v4d b1 = CORVANE_SHUFFLE(p01l, p23l, 2, 3, 6, 7);
        const v4d b2 = CORVANE_SHUFFLE(p01h, p23h, 2, 3, 6, 7);
        const v4d a1 = CORVANE_SHUFFLE(q01l, q23l, 0, 1, 4, 5);
        const v4d a2 = CORVANE_SHUFFLE(q01h, q23h, 0, 1, 4, 5);
        v4d s1 = CORVANE_SHUFFLE(q01l, q23l, 2, 3, 6, 7);
        v4d s2 = CORVANE_SHUFFLE(q01h, q23h, 2, 3, 6, 7);
        v4d y = x;
        biquad_step(b0, b1, b2, a1, a2, s1, s2, y);
        // (s1, s2) of each section, two doubles at a time.
        const v4d lo = CORVANE_SHUFFLE(s1, s2, 0, 4, 2, 6),
                  hi = CORVANE_SHUFFLE(s1, s2, 1, 5, 3, 7);
        const char* const l = reinterpret_cast<const char*>(&lo);
        const char* const h = reinterpret_cast<const char*>(&hi);
        std::memcpy(reinterpret_cast<char*>(&b[0]) + offsetof(BiquadSection, s1), l, 16);
        std::memcpy(reinterpret_cast<char*>(&b[1]) + offsetof(BiquadSection, s1), h, 16);
        std::memcpy(reinterpret_cast<char*>(&b[2]) + offsetof(BiquadSection, s1), l + 16, 16);
        std::memcpy(reinterpret_cast<char*>(&b[3]) + offsetof(BiquadSection, s1), h + 16, 16);
        v[c0] = y[0];
        v[c1] = y[1];
        v[c2] = y[2];
        v[c3] = y[3];
        b += 4;
        continue;
      }
    }
    if (b->side != side) {
      ++b;
      continue;
    }
    // The sections that follow on the same channel step on in a register.
    const int c = b->channel;
    double x = b->step(v[c]);
    for (++b; b != end && b->side == side && b->channel == c; ++b) x = b->step(x);
    v[c] = x;
  }
}

// The stages of one frame, in the order the frame runs them. Each is always
// inlined into every variant of run_frame: a stage costs no call, and its
// floating-point operations run in the order written.

// A non-finite input sample enters as 0 and is counted; the input meter sees
// the sample that is processed.
inline __attribute__((always_inline)) void condition_inputs(GraphEngine& e, const float* in,
                                                            double* x) noexcept {
  const int ni = e.inputs;
  for (int i = 0; i < ni; ++i) {
    double v = static_cast<double>(in[i]);
    if (!std::isfinite(v)) {
      v = 0.0;
      ++e.nonfinite;
    }
    x[i] = v;
    const double a = std::fabs(v);
    if (a > e.input_peak) e.input_peak = a;
  }
}

// The dry mix is taken before any biquad: a bypassed graph plays the matrix
// alone.
inline __attribute__((always_inline)) void mix_dry(const GraphEngine& e, const double* x,
                                                   double* d) noexcept {
  const int ni = e.inputs;
  const int no = e.outputs;
  for (int o = 0; o < no; ++o) {
    const double* row = e.matrix[o];
    double s = 0.0;
    for (int i = 0; i < ni; ++i) s += row[i] * x[i];
    d[o] = s;
  }
}

// The conditioned inputs, scaled into the FIR path, at this frame's place in
// the block that the tail convolution takes next.
inline __attribute__((always_inline)) void feed_input_block(GraphEngine& e,
                                                            const double* x) noexcept {
  const int bp = e.block_pos;
  const int ni = e.inputs;
  for (int i = 0; i < ni; ++i) e.input_block[i][bp] = x[i] * e.input_gain;
}

// The processed path starts from the tail convolution computed when the
// previous block completed.
inline __attribute__((always_inline)) void start_from_tail(const GraphEngine& e,
                                                           double* w) noexcept {
  const int bp = e.block_pos;
  const int no = e.outputs;
  for (int o = 0; o < no; ++o) w[o] = e.output_block[o][bp];
}

// FIR heads over the last 128 input samples; each input's window is laid out
// newest first once, for all of its dense heads. A head without zero taps
// runs the dense vector sum; any other runs over its index of non-zero taps,
// so a zero tap never meets a sample.
inline __attribute__((always_inline)) void add_fir_heads(const GraphEngine& e, double* w) noexcept {
  const int bp = e.block_pos;
  constexpr int kBlock = GraphEngine::kBlock;
  alignas(32) double window[GraphEngine::kMaxChannels][kBlock];
  std::uint32_t window_ready = 0;
  for (const FirKernel& k : e.firs) {
    const double* ib = e.input_block[k.input];
    double s;
    if (k.head_count == kBlock) {
      const std::uint32_t bit = 1u << k.input;
      if (!(window_ready & bit)) {
        newest_first(ib, bp, window[k.input]);
        window_ready |= bit;
      }
      s = dot128(k.head, window[k.input]);
    } else {
      s = ring_dot_sparse(k.head, k.head_index, k.head_count, ib, bp, kBlock);
    }
    w[k.output] += s;
  }
}

inline __attribute__((always_inline)) void run_crossfeed(GraphEngine& e, double* w) noexcept {
  for (CrossfeedPair& c : e.crossfeed_pairs) c.step(w[c.source], w[c.target]);
}

// Output gain, kernel and delay of the processed path. Non-finite values are
// caught as they leave the float delay line, which also catches a value too
// large for a float.
inline __attribute__((always_inline)) void run_output_kernels_and_delays(GraphEngine& e,
                                                                         double* w) noexcept {
  const bool kernels = e.kernel_half != 0;
  const int kp = e.kernel_pos;
  const int no = e.outputs;
  for (int o = 0; o < no; ++o) {
    double v = w[o] * e.output_gain[o];
    if (kernels) {
      e.wet_kernel_ring[o][kp] = v;
      v = kernel_sum(e, o, e.wet_kernel_ring[o], kp);
    }
    double y = static_cast<double>(e.wet_delay[o].push(static_cast<float>(v)));
    if (!std::isfinite(y)) {
      y = 0.0;
      ++e.nonfinite;
    }
    w[o] = y;
  }
}

// The level-match references: the dry mix through the alignment line, the
// same output kernel and the same output delay as the processed path, so
// that each block compares time-aligned signals. p receives the processed
// values as the match block measures them.
inline __attribute__((always_inline)) void align_dry_references(GraphEngine& e, const double* d,
                                                                const double* w, float* p,
                                                                double* rc, double* rd) noexcept {
  const bool kernels = e.kernel_half != 0;
  const int kp = e.kernel_pos;
  const int no = e.outputs;
  for (int o = 0; o < no; ++o) {
    // The alignment line holds kernel_half samples more than the alignment
    // and gives each back that many frames early: it delays by
    // alignment_delay, and the reference's kernel adds kernel_half.
    const float y = e.dry_align[o].push(static_cast<float>(d[o]), e.kernel_half);
    float c = y;
    float second = y;  // the comparison block's reference, before its delay
    if (kernels) {
      e.dry_kernel_ring_a[o][kp] = static_cast<double>(y);
      c = static_cast<float>(kernel_sum(e, o, e.dry_kernel_ring_a[o], kp));
    }
    p[o] = static_cast<float>(w[o]);
    rc[o] = static_cast<double>(e.dry_delay_c[o].push(c));
    if (kernels) {
      e.dry_kernel_ring_b[o][kp] = static_cast<double>(y);
      second = static_cast<float>(kernel_sum(e, o, e.dry_kernel_ring_b[o], kp));
    }
    rd[o] = static_cast<double>(e.dry_delay_d[o].push(second));
  }
}

// The match block measures before its own gain, then scales the processed
// path by that gain, active or not.
inline __attribute__((always_inline)) void run_match(GraphEngine& e, const float* p,
                                                     const double* rc, double* w) noexcept {
  const int no = e.outputs;
  level_match_measure(e.match, p, rc);
  for (int o = 0; o < no; ++o) w[o] *= e.match.processed_gain;
}

// The leveller judges the level before the match gain: an active match adds
// the gain it applied to the offset of the measured levels.
inline __attribute__((always_inline)) void run_leveller(GraphEngine& e, const double* w,
                                                        float* l) noexcept {
  AutoLevelerSettings settings;
  settings.level_mode = e.level_mode;
  settings.level_lift_db = e.level_lift_db;
  settings.level_offset_db = e.level_offset_db;
  if (e.match.active)
    settings.level_offset_db += auto_leveler_match_offset_db(e.leveler, e.match.processed_gain);
  auto_leveler_process_channels(e.leveler, w, l, e.outputs, settings);
}

// The wet/dry crossfade moves linearly towards its aim, 25 ms for a full
// change; a pass-through graph always aims at the dry side.
inline __attribute__((always_inline)) void advance_crossfade(GraphEngine& e, bool bypass) noexcept {
  const double aim = (bypass || e.pass_through) ? 0.0 : 1.0;
  const double limit = 1.0 / (0.025 * static_cast<double>(e.sample_rate));
  double delta = aim - e.wet_mix;
  if (delta > limit) delta = limit;
  if (delta < -limit) delta = -limit;
  e.wet_mix += delta;
}

constexpr float kQuietFactor = 0.25118863582611084f;  // the float nearest to -12 dB

// The levelled output crossfaded with the undelayed dry mix, so that a fully
// bypassed graph has no latency; then the quiet start and the output meter.
inline __attribute__((always_inline)) void mix_output(GraphEngine& e, const float* l,
                                                      const double* d, float* out) noexcept {
  const int no = e.outputs;
  const double attenuation = e.comparison.reference_gain_enabled ? e.extra_attenuation : 1.0;
  const double reference_gain = e.comparison.reference_gain;
  const double wet = e.wet_mix;
  const double dry = 1.0 - wet;
  const bool quiet = e.quiet_start && e.frames < 4ull * static_cast<std::uint64_t>(e.sample_rate);
  for (int o = 0; o < no; ++o) {
    float s = static_cast<float>(static_cast<double>(l[o]) * wet +
                                 d[o] * dry * reference_gain * attenuation);
    if (quiet) s = s * kQuietFactor;
    out[o] = s;
    const double a = std::fabs(static_cast<double>(s));
    if (a > e.output_peak) e.output_peak = a;
  }
}

// Ring positions and the frame count move on; true when the frame completed
// a block.
inline __attribute__((always_inline)) bool advance_frame_positions(GraphEngine& e) noexcept {
  const int kp = e.kernel_pos;
  constexpr int kBlock = GraphEngine::kBlock;
  if (e.kernel_half != 0) e.kernel_pos = kp + 1 == GraphEngine::kKernelLength ? 0 : kp + 1;
  ++e.frames;
  if (++e.block_pos < kBlock) return false;
  e.block_pos = 0;
  return true;
}

// The same, and the tail convolution runs after the last frame of each block.
inline __attribute__((always_inline)) void advance_positions(GraphEngine& e) noexcept {
  if (advance_frame_positions(e) && e.max_partitions != 0) e.convolve_block();
}

// The stages that couple frames through their state, from the output
// kernels and delays to the positions, on one frame's dry mix d and
// processed values w (changed): both paths run them one frame at a time.
inline __attribute__((always_inline)) void finish_frame(GraphEngine& e, const double* d, double* w,
                                                        float* out, bool bypass,
                                                        bool tail = true) noexcept {
  constexpr int kMaxChannels = GraphEngine::kMaxChannels;
  float p[kMaxChannels];    // processed values as the match block measures them
  double rc[kMaxChannels];  // aligned dry reference of the match block
  double rd[kMaxChannels];  // aligned dry reference of the comparison block
  float l[kMaxChannels];    // levelled values
  run_output_kernels_and_delays(e, w);
  align_dry_references(e, d, w, p, rc, rd);
  run_match(e, p, rc, w);
  run_leveller(e, w, l);
  advance_crossfade(e, bypass);
  // The comparison block measures what is heard: the levelled output.
  level_match_measure(e.comparison, l, rd);
  mix_output(e, l, d, out);
  if (tail)
    advance_positions(e);
  else
    advance_frame_positions(e);
}

}  // namespace corvane::frame_stages
