// The frame processor: one frame through the whole chain, in a fixed order.
// It is the reference of the engine's processing: the block processor
// (engine/process_block.cpp) runs the same stages over runs of frames and
// equals it bit for bit.
// Audio thread: no allocation, no locks, no system calls, no exceptions.
#include "engine/frame_stages.h"
#include "engine/graph_engine.h"
#include "engine/simd_level.h"
#include "engine/simd_targets.h"

namespace corvane {
namespace {

using namespace frame_stages;

inline __attribute__((always_inline)) void run_frame(GraphEngine& e, const float* in, float* out,
                                                     bool bypass) noexcept {
  constexpr int kMaxChannels = GraphEngine::kMaxChannels;
  double x[kMaxChannels];  // input samples, then after the input-side biquads
  double d[kMaxChannels];  // dry mix
  double w[kMaxChannels];  // processed path

  condition_inputs(e, in, x);
  mix_dry(e, x, d);

  // Biquads of one side run in file order, so sections on one channel are in
  // series.
  BiquadSection* const sections = e.biquads.data();
  run_sections(sections, sections + e.input_biquads_end, 0, x);

  feed_input_block(e, x);
  start_from_tail(e, w);
  add_fir_heads(e, w);

  if (e.reverb.enabled) reverb_process_channels(e.reverb, w);
  run_crossfeed(e, w);
  run_sections(sections + e.output_biquads_begin, sections + e.biquads.size(), 1, w);

  finish_frame(e, d, w, out, bypass);
}

using FrameVariant = void (*)(GraphEngine&, const float*, float*, bool) noexcept;

#define CORVANE_FRAME_VARIANT(level, attribute)                                          \
  namespace level {                                                                      \
  attribute void run(GraphEngine& e, const float* in, float* out, bool bypass) noexcept { \
    run_frame(e, in, out, bypass);                                                       \
  }                                                                                      \
  }
CORVANE_SIMD_VARIANTS(CORVANE_FRAME_VARIANT)
#undef CORVANE_FRAME_VARIANT

constexpr FrameVariant kFrameVariants[simd::kLevelCount] = CORVANE_SIMD_TABLE(run);

}  // namespace

void GraphEngine::process_frame(const float* in, float* out, bool bypass) noexcept {
  kFrameVariants[simd::active()](*this, in, out, bypass);
}

}  // namespace corvane
