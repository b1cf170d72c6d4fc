// The block processor: a run of frames through the same chain as the frame
// processor, stage by stage over each stretch of frames that lies within one
// 128-frame block, so that the tail convolution runs where it runs frame by
// frame. Every sum keeps the order of the frame: only which frames are in
// flight together changes, so output and state are the frame processor's,
// bit for bit. Stages whose state couples frames through other stages (level
// match, leveller, crossfade, the delay lines and kernel rings) run frame by
// frame, in frame order, through the frame processor's own finish_frame.
// Audio thread: no allocation, no locks, no system calls, no exceptions.
#include "engine/frame_stages.h"
#include "engine/graph_engine.h"
#include "engine/simd_level.h"
#include "engine/simd_targets.h"

namespace corvane {
namespace {

using namespace frame_stages;
using Scratch = GraphEngine::BlockScratch;
constexpr int kBlock = GraphEngine::kBlock;
constexpr int kMaxChannels = GraphEngine::kMaxChannels;

// The biquad waves work on vectors of four doubles; the FIR heads on four at
// the baseline and AVX2 levels and on eight at the AVX-512 level (eight-lane
// waves are slower: the wave's step is bound by its latency).
using v8d = double __attribute__((vector_size(64)));

template <typename V>
constexpr int kLanes = static_cast<int>(sizeof(V) / sizeof(double));

template <typename V>
inline __attribute__((always_inline)) V splat(double x) noexcept {
  V v;
  for (int l = 0; l < kLanes<V>; ++l) v[l] = x;
  return v;
}

template <typename V>
inline __attribute__((always_inline)) V load(const double* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
inline __attribute__((always_inline)) V lane_numbers() noexcept {
  V v;
  for (int l = 0; l < kLanes<V>; ++l) v[l] = l;
  return v;
}

// Lane l of the result is lane l - 1 of y, and lane 0 the last lane of
// below: each lane takes the output of the lane below it.
inline __attribute__((always_inline)) v4d shift_in(const v4d& below, const v4d& y) noexcept {
  return CORVANE_SHUFFLE(below, y, 3, 4, 5, 6);
}

// Up to 16 consecutive sections of one channel as a wavefront, kWidth to a
// vector V: at step t, section l (lane l % kWidth of vector l / kWidth) runs
// on frame t - l, fed by section l - 1's output of the step before. Each
// lane runs biquad_step. Between the first size - 1 steps, which fill the
// wave, and the last size - 1, which empty it, every lane is on a frame of
// the stretch; only the filling and emptying steps keep idle lanes' states.
template <typename V>
struct Wave {
  static constexpr int kWidth = kLanes<V>;
  static constexpr int kSections = 16;
  static constexpr int kVectors = kSections / kWidth;
  BiquadSection* section[kSections] = {};
  int size = 0;
  double* x = nullptr;  // the channel's samples, filtered in place
  V b0[kVectors]{}, b1[kVectors]{}, b2[kVectors]{}, a1[kVectors]{}, a2[kVectors]{};
  V s1[kVectors]{}, s2[kVectors]{}, y[kVectors]{};

  int vectors() const noexcept { return (size + kWidth - 1) / kWidth; }

  inline __attribute__((always_inline)) void load() noexcept {
    for (int l = 0; l < size; ++l) {
      const BiquadSection& s = *section[l];
      const int g = l / kWidth, k = l % kWidth;
      b0[g][k] = s.b0;
      b1[g][k] = s.b1;
      b2[g][k] = s.b2;
      a1[g][k] = s.a1;
      a2[g][k] = s.a2;
      s1[g][k] = s.s1;
      s2[g][k] = s.s2;
    }
    for (V& v : y) v = V{};
  }

  inline __attribute__((always_inline)) void store() noexcept {
    for (int l = 0; l < size; ++l) {
      section[l]->s1 = s1[l / kWidth][l % kWidth];
      section[l]->s2 = s2[l / kWidth][l % kWidth];
    }
  }

  // Vector g of step t; the vectors of a step run from the last to the
  // first, so each reads the output of the step before from the one below.
  // A lane past the last section has zero coefficients and is never read.
  template <bool kFilling>
  inline __attribute__((always_inline)) void step_vector(int g, int t, int n) noexcept {
    const V below = g == 0 ? splat<V>(kFilling && t >= n ? 0.0 : x[t]) : y[g - 1];
    y[g] = shift_in(below, y[g]);
    V t1 = s1[g], t2 = s2[g];
    biquad_step(b0[g], b1[g], b2[g], a1[g], a2[g], t1, t2, y[g]);
    if constexpr (kFilling) {
      const V lanes = lane_numbers<V>() + static_cast<double>(kWidth * g);
      const V frame = splat<V>(static_cast<double>(t)) - lanes;
      const auto active = (frame >= 0.0) & (frame < static_cast<double>(n)) &
                          (lanes < static_cast<double>(size));
      s1[g] = active ? t1 : s1[g];
      s2[g] = active ? t2 : s2[g];
    } else {
      s1[g] = t1;
      s2[g] = t2;
    }
  }

  template <bool kFilling>
  inline __attribute__((always_inline)) void step(int t, int n) noexcept {
    const int count = vectors();
#pragma GCC unroll 4
    for (int g = kVectors - 1; g >= 0; --g)
      if (g < count) step_vector<kFilling>(g, t, n);
    const int done = t - (size - 1);
    if (!kFilling || (done >= 0 && done < n))
      x[done] = y[(size - 1) / kWidth][(size - 1) % kWidth];
  }
};

// The next sections of `channel` on `side` from *cursor on, up to a wave.
template <typename V>
inline __attribute__((always_inline)) void next_wave(BiquadSection*& cursor, BiquadSection* end,
                                                     std::uint32_t side, int channel,
                                                     double* x, Wave<V>& w) noexcept {
  w.size = 0;
  w.x = x;
  for (; cursor != end && w.size < Wave<V>::kSections; ++cursor)
    if (cursor->side == side && cursor->channel == channel) w.section[w.size++] = cursor;
}

// Steps [from, to) of the waves a and b, which step together.
template <bool kFilling, typename V>
inline __attribute__((always_inline)) void wave_steps(Wave<V>& a, Wave<V>& b, int from, int to,
                                                      int n) noexcept {
  if (b.size == 0) {
    for (int t = from; t < to; ++t) a.template step<kFilling>(t, n);
  } else {
    for (int t = from; t < to; ++t) {
      a.template step<kFilling>(t, n);
      b.template step<kFilling>(t, n);
    }
  }
}

// Two waves of two channels step together; b may be empty. From the larger
// wave's last filling step to its first emptying step, every lane of both
// waves is on a frame of the stretch.
template <typename V>
inline __attribute__((always_inline)) void run_waves(Wave<V>& a, Wave<V>& b, int n) noexcept {
  a.load();
  b.load();
  const int full_from = (a.size > b.size ? a.size : b.size) - 1;
  const int full_to = n > full_from ? n : full_from;
  wave_steps<true>(a, b, 0, full_from, n);
  wave_steps<false>(a, b, full_from, full_to, n);
  wave_steps<true>(a, b, full_to, n + full_from, n);
  a.store();
  b.store();
}

// Stretches shorter than this run the sections frame by frame: a wave needs
// size - 1 steps more than there are frames.
constexpr int kWaveFrames = 32;

// The sections of [b, end) on `side` over the channel rows v[c][0, n). A
// channel's sections run in list order, up to 16 at a time as a wave over
// all n frames; channels are independent of each other, so two run side by
// side.
inline __attribute__((always_inline)) void run_sections_block(BiquadSection* b, BiquadSection* end,
                                                              std::uint32_t side, int channels,
                                                              double (*v)[kBlock],
                                                              int n) noexcept {
  if (b == end) return;
  if (n < kWaveFrames) {
    double frame[kMaxChannels];
    for (int j = 0; j < n; ++j) {
      for (int c = 0; c < channels; ++c) frame[c] = v[c][j];
      run_sections(b, end, side, frame);
      for (int c = 0; c < channels; ++c) v[c][j] = frame[c];
    }
    return;
  }
  for (int c = 0; c < channels; c += 2) {
    BiquadSection* ca = b;
    BiquadSection* cb = b;
    const bool pair = c + 1 < channels;
    for (;;) {
      Wave<v4d> wa, wb;
      next_wave(ca, end, side, c, v[c], wa);
      if (pair) next_wave(cb, end, side, c + 1, v[c + 1], wb);
      if (wa.size == 0 && wb.size == 0) break;
      if (wa.size == 0)
        run_waves(wb, wa, n);
      else
        run_waves(wa, wb, n);
    }
  }
}

// Σ over the dense head of history[newest − t] · head[t], for the frames
// whose newest samples are at newest[0..lanes). Each lane sums its frame's
// products in the order of dot128: sixteen partial sums, combined the same
// way.
template <typename V>
inline __attribute__((always_inline)) V dense_head(const double* head,
                                                   const double* newest) noexcept {
  V acc[4][4];
#pragma GCC unroll 4
  for (int a = 0; a < 4; ++a)
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) acc[a][l] = V{};
  for (int m = 0; m < 128; m += 16)
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a)
#pragma GCC unroll 4
      for (int l = 0; l < 4; ++l) {
        const int t = m + 4 * a + l;
        acc[a][l] += splat<V>(head[t]) * load<V>(newest - t);
      }
  V s[4];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) s[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// The same over a sparse head's non-zero taps, in the order of its index.
template <typename V>
inline __attribute__((always_inline)) V sparse_head(const FirKernel& k,
                                                    const double* newest) noexcept {
  V s = {};
  for (int c = 0; c < k.head_count; ++c) {
    const int t = k.head_index[c];
    s += splat<V>(k.head[t]) * load<V>(newest - t);
  }
  return s;
}

// The stretch's inputs after the input-side biquads, scaled into the FIR
// path and written to input_block; history[i] receives the 128 samples
// before the stretch and then the stretch, oldest first.
inline __attribute__((always_inline)) void feed_block(GraphEngine& e, Scratch& s, int n) noexcept {
  const int bp = e.block_pos;
  const bool heads = !e.firs.empty();
  for (int i = 0; i < e.inputs; ++i) {
    double* ib = e.input_block[i];
    double* h = s.history[i];
    if (heads)
      for (int t = 0; t < kBlock; ++t) h[t] = ib[(bp + t) & (kBlock - 1)];
    for (int j = 0; j < n; ++j) {
      const double v = s.x[i][j] * e.input_gain;
      ib[bp + j] = v;
      h[kBlock + j] = v;
    }
  }
}

// The tail output (tail[o] from the stretch's first frame on) and the FIR
// heads over the stretch, kernels in list order; input i's FIR inputs of the
// stretch start at history + i * stride, after the 128 before them.
template <typename V>
inline __attribute__((always_inline)) void fir_block(const GraphEngine& e, Scratch& s,
                                                     const double* const* tail,
                                                     const double* history, std::size_t stride,
                                                     int n) noexcept {
  constexpr int kWidth = kLanes<V>;
  for (int o = 0; o < e.outputs; ++o)
    for (int j = 0; j < n; ++j) s.w[o][j] = tail[o][j];
  for (const FirKernel& k : e.firs) {
    const double* h = history + static_cast<std::size_t>(k.input) * stride;
    double* w = s.w[k.output];
    for (int j = 0; j < n; j += kWidth) {
      const V r = k.head_count == kBlock ? dense_head<V>(k.head, h + j) : sparse_head<V>(k, h + j);
      const int lanes = n - j < kWidth ? n - j : kWidth;
      for (int l = 0; l < lanes; ++l) w[j + l] += r[l];
    }
  }
}

// Reverb, crossfeed and output-side biquads over the stretch: each keeps its
// own state, so each runs over all frames before the next.
inline __attribute__((always_inline)) void wet_block(GraphEngine& e, Scratch& s, int n) noexcept {
  RoomReverb& rv = e.reverb;
  if (rv.enabled) {
    double* wa = s.w[rv.channel_a];
    double* wb = s.w[rv.channel_b];
    for (int j = 0; j < n; ++j) reverb_frame(rv, wa[j], wb[j]);
  }
  for (CrossfeedPair& c : e.crossfeed_pairs) {
    double* src = s.w[c.source];
    double* dst = s.w[c.target];
    for (int j = 0; j < n; ++j) c.step(src[j], dst[j]);
  }
  BiquadSection* const sections = e.biquads.data();
  run_sections_block(sections + e.output_biquads_begin, sections + e.biquads.size(), 1, e.outputs,
                     s.w, n);
}

// The frame-coupled stages, frame by frame, as run_frame runs them; with
// `tail` false the tail step at the block's end is left to the caller.
inline __attribute__((always_inline)) void finish_frames(GraphEngine& e, Scratch& s, float* out,
                                                         int n, bool bypass,
                                                         bool tail = true) noexcept {
  const int no = e.outputs;
  double d[kMaxChannels], w[kMaxChannels];
  for (int j = 0; j < n; ++j) {
    for (int o = 0; o < no; ++o) {
      d[o] = s.d[o][j];
      w[o] = s.w[o][j];
    }
    finish_frame(e, d, w, out + static_cast<std::size_t>(j) * static_cast<std::size_t>(no), bypass,
                 tail);
  }
}

// The input side of n frames: conditioned inputs and dry mix into the
// scratch, then the input-side biquads.
inline __attribute__((always_inline)) void input_block_side(GraphEngine& e, Scratch& s,
                                                            const float* in, int n) noexcept {
  const int ni = e.inputs;
  double x[kMaxChannels], d[kMaxChannels];
  for (int j = 0; j < n; ++j) {
    condition_inputs(e, in + static_cast<std::size_t>(j) * static_cast<std::size_t>(ni), x);
    mix_dry(e, x, d);
    for (int i = 0; i < ni; ++i) s.x[i][j] = x[i];
    for (int o = 0; o < e.outputs; ++o) s.d[o][j] = d[o];
  }
  BiquadSection* const sections = e.biquads.data();
  run_sections_block(sections, sections + e.input_biquads_end, 0, ni, s.x, n);
}

// n frames within the current block (block_pos + n <= 128). Every input of
// the stretch is read before any of its outputs is written.
template <typename V>
inline __attribute__((always_inline)) void run_stretch(GraphEngine& e, const float* in, float* out,
                                                       int n, bool bypass) noexcept {
  Scratch& s = e.block_scratch;
  input_block_side(e, s, in, n);
  feed_block(e, s, n);
  const double* tail[kMaxChannels];
  for (int o = 0; o < e.outputs; ++o) tail[o] = e.output_block[o] + e.block_pos;
  fir_block<V>(e, s, tail, &s.history[0][kBlock], std::size(s.history[0]), n);
  wet_block(e, s, n);
  finish_frames(e, s, out, n, bypass);
}

// The frames to the end of `steps` (2..kTailBatch) blocks with the tail
// steps batched. In the frame's order nothing of the call's output reaches
// the FIR inputs (conditioned inputs, input-side biquads and input_gain), so
// the input side of every stretch runs first, then the steps together (each
// kernel partition read once for all of them), then the rest of each
// stretch on its step's tail output. Every input is read before any output
// is written.
template <typename V>
inline __attribute__((always_inline)) void run_batch(GraphEngine& e, const float* in, float* out,
                                                     int steps, bool bypass) noexcept {
  Scratch& s = e.block_scratch;
  const std::size_t ni = static_cast<std::size_t>(e.inputs);
  const std::size_t no = static_cast<std::size_t>(e.outputs);
  const int bp = e.block_pos;
  constexpr std::size_t row = GraphEngine::kBatchInputRow;
  constexpr std::size_t dry_row = static_cast<std::size_t>(GraphEngine::kTailBatch) * kBlock;
  double* const input = e.batch_input.data();
  double* const dry = e.batch_dry.data();
  for (std::size_t i = 0; i < ni; ++i)
    for (int t = 0; t < kBlock; ++t) input[i * row + t] = e.input_block[i][(bp + t) & (kBlock - 1)];
  std::size_t at = 0;
  for (int k = 0; k < steps; ++k) {
    const int n = k == 0 ? kBlock - bp : kBlock;
    input_block_side(e, s, in + at * ni, n);
    for (std::size_t i = 0; i < ni; ++i) {
      double* to = input + i * row + kBlock + at;
      for (int j = 0; j < n; ++j) to[j] = s.x[i][j] * e.input_gain;
    }
    for (std::size_t o = 0; o < no; ++o)
      std::memcpy(dry + o * dry_row + at, s.d[o], sizeof(double) * static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  // Block k of the batch: the 128 FIR inputs from kBlock - bp + 128 k on.
  const double* const blocks = input + (kBlock - bp);
  e.convolve_blocks(blocks, row, steps);
  at = 0;
  for (int k = 0; k < steps; ++k) {
    const int n = k == 0 ? kBlock - bp : kBlock;
    const double* tail[kMaxChannels];
    for (std::size_t o = 0; o < no; ++o)
      tail[o] = k == 0 ? e.output_block[o] + bp : e.tail_output(k - 1, static_cast<int>(o));
    fir_block<V>(e, s, tail, input + kBlock + at, row, n);
    wet_block(e, s, n);
    for (std::size_t o = 0; o < no; ++o)
      std::memcpy(s.d[o], dry + o * dry_row + at, sizeof(double) * static_cast<std::size_t>(n));
    finish_frames(e, s, out + at * no, n, bypass, false);
    at += static_cast<std::size_t>(n);
  }
  for (std::size_t o = 0; o < no; ++o)
    std::memcpy(e.output_block[o], e.tail_output(steps - 1, static_cast<int>(o)),
                sizeof e.output_block[o]);
  for (std::size_t i = 0; i < ni; ++i)
    std::memcpy(e.input_block[i], blocks + i * row + static_cast<std::size_t>(kBlock * (steps - 1)),
                sizeof e.input_block[i]);
}

template <typename V>
inline __attribute__((always_inline)) void run_block(GraphEngine& e, const float* in, float* out,
                                                     int frames, bool bypass) noexcept {
  const std::size_t ni = static_cast<std::size_t>(e.inputs);
  const std::size_t no = static_cast<std::size_t>(e.outputs);
  while (frames > 0) {
    const int room = kBlock - e.block_pos;
    // The tail steps the call completes from here, up to a batch.
    int steps = 0;
    if (e.max_partitions != 0 && frames >= room + kBlock) {
      steps = 1 + (frames - room) / kBlock;
      if (steps > GraphEngine::kTailBatch) steps = GraphEngine::kTailBatch;
    }
    const int n = steps >= 2 ? room + (steps - 1) * kBlock : (frames < room ? frames : room);
    if (steps >= 2)
      run_batch<V>(e, in, out, steps, bypass);
    else
      run_stretch<V>(e, in, out, n, bypass);
    in += static_cast<std::size_t>(n) * ni;
    out += static_cast<std::size_t>(n) * no;
    frames -= n;
  }
}

using BlockVariant = void (*)(GraphEngine&, const float*, float*, int, bool) noexcept;

// The vector of the FIR heads at each level.
namespace lanes {
using baseline = v4d;
using avx2 = v4d;
using avx512 = v8d;
}  // namespace lanes

#define CORVANE_BLOCK_VARIANT(level, attribute)                                        \
  namespace level {                                                                    \
  attribute void run(GraphEngine& e, const float* in, float* out, int frames,          \
                     bool bypass) noexcept {                                           \
    run_block<lanes::level>(e, in, out, frames, bypass);                               \
  }                                                                                    \
  }
CORVANE_SIMD_VARIANTS(CORVANE_BLOCK_VARIANT)
#undef CORVANE_BLOCK_VARIANT

constexpr BlockVariant kBlockVariants[simd::kLevelCount] = CORVANE_SIMD_TABLE(run);

}  // namespace

void GraphEngine::process_block(const float* in, float* out, int count, bool bypass) noexcept {
  kBlockVariants[simd::active()](*this, in, out, count, bypass);
}

}  // namespace corvane
