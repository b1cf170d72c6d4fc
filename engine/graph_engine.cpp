// GraphEngine's life cycle besides the loader (engine/graph_loader.cpp):
// initial state, latency, deep copy and release.
#include "engine/graph_engine.h"

#include <algorithm>
#include <new>

namespace corvane {

// Placement new runs every default member initializer, so none of the old bytes in the storage are
// read.
void GraphEngine::init(GraphEngine* storage) { ::new (static_cast<void*>(storage)) GraphEngine(); }

std::int32_t GraphEngine::raw_latency() const {
  std::int32_t longest = 0;
  // store_header keeps the output count before it is checked, so a rejected load may hold any
  // value; the clamp keeps the loop inside wet_delay.
  const int count = std::min(outputs, static_cast<std::int32_t>(kMaxChannels));
  for (int o = 0; o < count; ++o) {
    // An empty line adds no delay. A line sized delay + 1 adds delay samples: 101 entries give
    // 100.
    if (!wet_delay[o].samples.empty())
      longest = std::max(longest, static_cast<std::int32_t>(wet_delay[o].samples.size()) - 1);
  }
  // For example, a longest delay of 100, alignment_delay 10 and kernel_half 32 give 142.
  return longest + alignment_delay + kernel_half;
}

std::int32_t GraphEngine::latency() const {
  // Written as a negation so that a NaN wet_mix also reports 0.
  if (!(wet_mix > 1e-9) || pass_through) return 0;
  return raw_latency();
}

// The implicit copy constructor gives each std::vector member its own storage, and it copies the
// fixed arrays by value.
void GraphEngine::clone(GraphEngine* target, const GraphEngine& source_engine) {
  ::new (static_cast<void*>(target)) GraphEngine(source_engine);
}

void GraphEngine::destroy() {
  // Swapping with an empty temporary frees the capacity, which clear() would keep.
  std::vector<std::uint8_t>().swap(source);
  std::vector<BiquadSection>().swap(biquads);
  std::vector<CrossfeedPair>().swap(crossfeed_pairs);
  std::vector<double>().swap(reverb.predelay_a);
  std::vector<double>().swap(reverb.predelay_b);
  for (ReverbAllpass& a : reverb.allpasses) std::vector<double>().swap(a.buffer);
  for (ReverbLine& l : reverb.lines) std::vector<double>().swap(l.buffer);
  std::vector<FirKernel>().swap(firs);
  std::vector<std::int32_t>().swap(tail_order);
  std::vector<std::int32_t>().swap(tail_units);
  std::vector<PackedSpectrum>().swap(fdl);
  std::vector<TailAccumulator>().swap(tail_acc);
  std::vector<PackedSpectrum>().swap(tail_spectra);
  std::vector<double>().swap(batch_input);
  std::vector<double>().swap(batch_dry);
  // Every slot is released, not only the first `outputs`, because the count may be out of range
  // after a rejected load.
  for (int o = 0; o < kMaxChannels; ++o) {
    wet_delay[o].release();
    dry_align[o].release();
    dry_delay_c[o].release();
    dry_delay_d[o].release();
  }
}

}  // namespace corvane
