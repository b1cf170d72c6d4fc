#pragma once
// One loaded processing graph with all of its processing state: fixed arrays
// for up to 32 inputs and 32 outputs, and lists sized once at load.
//
// Life cycle (owners keep the engine on the heap, it is large; EngineOwner in
// engine/engine_owner.h runs it):
//   auto engine = std::make_unique<GraphEngine>();   // or raw storage
//   GraphEngine::init(engine.get());                 // or GraphEngine::clone(raw, source)
//   if (!engine->load(bytes, size)) { engine->destroy(); /* discard */ }
//   ... engine->process_block(in, out, frames, bypass) ...  // or process_frame
//   engine->destroy();                               // then release the storage
// One thread at a time; no member locks, no atomics.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/auto_leveler.h"
#include "engine/biquad.h"
#include "engine/convolution.h"
#include "engine/delay_line.h"
#include "engine/level_match.h"
#include "engine/room_reverb.h"

namespace corvane {

struct CrossfeedPair {
  std::int32_t source = 0;
  std::int32_t target = 0;
  BiquadSection cross1, cross2, direct1, direct2;  // side and channel unused

  // One frame on the processed values of the pair's channels: the target
  // receives the source through the cross sections, the source keeps its own
  // signal through the direct sections; both take the source as it was
  // before this pair.
  void step(double& source_value, double& target_value) noexcept {
    const double s = source_value;
    target_value += cross2.step(cross1.step(s));
    source_value = direct2.step(direct1.step(s));
  }
};

struct GraphEngine {
  static constexpr int kMaxChannels = 32;
  static constexpr int kBlock = 128;        // frames per tail-convolution block
  static constexpr int kKernelLength = 65;  // taps of an output kernel

  std::int32_t sample_rate = 48000;
  std::int32_t inputs = 2;
  std::int32_t outputs = 2;
  std::int32_t alignment_delay = 0;  // samples
  std::int32_t max_partitions = 0;   // largest tail-partition count of any FIR
  std::int32_t block_pos = 0;        // frame index in the current block, 0..127
  std::int32_t fdl_pos = 0;          // ring index of the newest fdl slot
  std::vector<std::uint8_t> source;  // the accepted description, byte for byte
  std::int32_t level_mode = 0;
  double level_lift_db = 3.0;
  double level_offset_db = 0.0;
  double input_gain = 1.0;  // gain into the FIR path
  std::uint8_t start_dry = 0;
  std::uint8_t pass_through = 0;
  std::vector<BiquadSection> biquads;     // file order, both sides
  std::int32_t input_biquads_end = 0;     // biquads[0, end) hold every input-side section
  std::int32_t output_biquads_begin = 0;  // biquads[begin, size) hold every output-side section
  std::vector<CrossfeedPair> crossfeed_pairs;
  RoomReverb reverb;
  double output_gain[kMaxChannels] = {};
  std::int32_t kernel_half = 0;  // 32 with output kernels, else 0
  std::int32_t kernel_pos = 0;   // shared position of the kernel rings, 0..64
  std::int32_t kernel_index[kMaxChannels][kKernelLength] = {};  // non-zero taps, ascending
  std::int32_t kernel_count[kMaxChannels] = {};
  double kernel_taps[kMaxChannels][kKernelLength] = {};
  // The taps reversed and repeated, [v] = kernel_taps[(129 - v) mod 65]: the
  // kernel sum over a ring whose newest sample is at pos is then the forward
  // product of the ring with the 65 entries from 64 - pos.
  double kernel_taps_wrapped[kMaxChannels][2 * kKernelLength] = {};
  double wet_kernel_ring[kMaxChannels][kKernelLength] = {};
  double dry_kernel_ring_a[kMaxChannels][kKernelLength] = {};
  double dry_kernel_ring_b[kMaxChannels][kKernelLength] = {};
  std::vector<FirKernel> firs;   // file order
  // The block step's walk over the kernels, in units: tail_order[tail_units[u]
  // .. tail_units[u + 1]) is unit u, kernels of one input with one partition
  // count and different outputs, which share each group of fdl slots while
  // it is in cache. Every output's kernels keep their list order.
  std::vector<std::int32_t> tail_order;
  std::vector<std::int32_t> tail_units;
  std::vector<PackedSpectrum> fdl;  // slot of input i, ring index k: i * max_partitions + k
  double input_block[kMaxChannels][kBlock] = {};   // last 128 samples per input, at block_pos
  double output_block[kMaxChannels][kBlock] = {};  // tail output of the current block
  double overlap[kMaxChannels][kBlock] = {};       // second halves of the last inverse transform
  double matrix[kMaxChannels][kMaxChannels] = {};  // [output][input] dry mix
  FloatDelayLine wet_delay[kMaxChannels];    // output_delay + 1 samples
  FloatDelayLine dry_align[kMaxChannels];    // alignment_delay (+ kernel_half) + 1 samples
  FloatDelayLine dry_delay_c[kMaxChannels];  // output_delay + 1: match reference
  FloatDelayLine dry_delay_d[kMaxChannels];  // output_delay + 1: comparison reference
  double wet_mix = 0.0;                      // crossfade position, 1 = fully processed
  std::uint8_t quiet_start = 0;
  std::uint64_t frames = 0;
  std::uint64_t nonfinite = 0;  // non-finite samples replaced by 0, never reset
  double input_peak = 0.0;
  double output_peak = 0.0;
  double reserved_meter = 0.0;
  AutoLeveler leveler;
  LevelMatch match;
  LevelMatch comparison;
  LevelMatch saved_match;
  LevelMatch saved_comparison;
  std::uint8_t saved_valid = 0;
  double extra_attenuation = 0.9257633851208253;  // -0.67 dB

  // Scratch of the tail steps, sized at load when there is a tail; holds no
  // state between calls. One accumulator per output and step of a batch,
  // which then holds that step's tail output; the new blocks' spectra after a
  // batch's first, which enter the ring once every step of the batch has
  // read the slots they replace.
  static constexpr int kTailBatch = 8;         // tail steps of one batch at most
  std::vector<TailAccumulator> tail_acc;       // [step * outputs + output]
  std::vector<PackedSpectrum> tail_spectra;    // [(step - 1) * inputs + input]
  // Scratch of process_block across the steps of a batch, sized with the
  // above: per input the 128 FIR inputs before the batch and then the
  // batch's, per output the batch's dry mix.
  static constexpr std::size_t kBatchInputRow = (kTailBatch + 1) * kBlock + 8;
  std::vector<double> batch_input;  // [input * kBatchInputRow + t]
  std::vector<double> batch_dry;    // [output * kTailBatch * kBlock + t]

  // Scratch of process_block over one stretch of frames within a block,
  // channel by channel; holds no state between calls.
  struct BlockScratch {
    double x[kMaxChannels][kBlock];  // inputs, then after the input-side biquads
    double d[kMaxChannels][kBlock];  // dry mix
    double w[kMaxChannels][kBlock];  // processed path
    // Per input, the 128 samples before the stretch and then the stretch,
    // oldest first (the FIR heads' window); padded for the last eight lanes.
    double history[kMaxChannels][2 * kBlock + 8];
  };
  BlockScratch block_scratch = {};

  // Constructs a fresh engine with every field at its initial value in
  // `storage`, which may hold anything (its old contents are not read).
  static void init(GraphEngine* storage);

  // Reads a graph description into a freshly initialised engine: true when it
  // is accepted whole. After false the engine holds a partial load and may
  // only be destroyed. Call at most once per engine. Allocation failure
  // propagates as std::bad_alloc (the engine is then failed the same way).
  bool load(const void* data, std::uint64_t size);

  // Largest output delay + alignment_delay + kernel_half, in samples.
  std::int32_t raw_latency() const;

  // The latency to report: 0 when fully bypassed (wet_mix <= 1e-9) or
  // pass_through, else raw_latency().
  std::int32_t latency() const;

  // Builds in raw storage `target` a deep copy of `source` (every list and
  // buffer, every state and position) that continues exactly where the
  // source stands. Not concurrently with processing of the source.
  static void clone(GraphEngine* target, const GraphEngine& source);

  // Releases every list and buffer the engine owns; the storage stays with
  // the owner and may be released or initialised again.
  void destroy();

  // Tail convolution of the block just completed in input_block: refreshes
  // the newest fdl slot of every input, writes output_block and overlap and
  // advances fdl_pos. Needs max_partitions > 0.
  // Audio thread: no allocation, no locks.
  void convolve_block() noexcept;

  // `steps` (1..kTailBatch) consecutive tail steps, exactly as that many
  // convolve_block calls with the blocks in turn in input_block: block k of
  // input i is the 128 samples at blocks + i * stride + 128 k. Refreshes the
  // fdl ring, advances overlap and fdl_pos and leaves step k's tail output in
  // tail_output(k, o); output_block is not written. Needs max_partitions > 0.
  // Audio thread: no allocation, no locks.
  void convolve_blocks(const double* blocks, std::size_t stride, int steps) noexcept;
  const double* tail_output(int step, int o) const noexcept {
    return tail_acc[static_cast<std::size_t>(step * outputs + o)].re;
  }

  // One frame: `in` holds `inputs` floats, `out` receives `outputs` floats.
  // The reference processor: every stage in the chain's order on this one
  // frame. process_block equals it bit for bit, in output and in state.
  // Audio thread: no allocation, no locks.
  void process_frame(const float* in, float* out, bool bypass) noexcept;

  // `count` frames (0 or more), interleaved: `in` holds count x inputs
  // floats, `out` receives count x outputs floats. Output and state are
  // exactly those of process_frame called frame by frame; this is the path
  // the owners run. The inputs of each
  // stretch within one 128-frame block are read before its outputs are
  // written, so `out` may overlap `in` when no output frame ends after the
  // start of the next input frame.
  // Audio thread: no allocation, no locks.
  void process_block(const float* in, float* out, int count, bool bypass) noexcept;

  // Graph hand-over (engine/handover.cpp). "this" is the new graph, `old` the
  // one it replaces; both loaded, same rate and channel counts. None of these
  // allocates or locks.
  // True when this graph may take over old's stream state: same structure,
  // parameters within the hand-over tolerances.
  bool can_update(const GraphEngine& old) const noexcept;
  // Takes over old's stream state (scaled by the input-gain ratio) and its
  // measurement state; only after can_update(old) returned true. The
  // fast-switch test compares the two descriptions' bytes.
  void inherit_stream(const GraphEngine& old) noexcept;
  // The same with the fast-switch result computed by the caller (equal to
  // is_fast_switch(source, old.source)), so that no description bytes are compared.
  void inherit_stream(const GraphEngine& old, bool fast_switch) noexcept;
  // Leveller and level-match hand-over only.
  void inherit_match(const GraphEngine& old) noexcept;
  // Frames the old graph stays fully audible while this one fills its lines.
  std::int32_t transition_warmup() const noexcept;
  // Expected linear output level, used to size a crossfade.
  double level_estimate() const noexcept;
  // Ends the measurements after a caller-driven preroll (graph library):
  // finish match, match rescale, finish comparison; meters reset.
  void finish_preroll() noexcept;
  // The live runtime's preroll end: finish match, finish comparison (no
  // rescale); meters reset.
  void finish_live_preroll() noexcept;
  // The live runtime's end of a held-back measurement: finish comparison,
  // finish match, match rescale, comparison reference-gain rescale; meters kept.
  void finish_held_match() noexcept;
  // The comparison block's level against its reference as the meters report
  // it: the reference path (with its gain) over the processed path in dB,
  // reversed when the graph starts dry; defined with the level match.
  ComparisonMeter comparison_meter() const noexcept;
};

// Plain ::operator new / malloc storage is aligned enough for an engine.
static_assert(alignof(GraphEngine) <= alignof(std::max_align_t));

// Two descriptions differ at most in the start_dry flag bit (byte 56, bit 0):
// same length of at least 60 bytes, every other byte equal.
bool is_fast_switch(const std::uint8_t* a, std::uint64_t a_size, const std::uint8_t* b,
                    std::uint64_t b_size) noexcept;

}  // namespace corvane
