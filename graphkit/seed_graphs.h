#pragma once
// The loader fuzzer's seed descriptions: a minimal graph, a pass-through, a
// tail with an output biquad and delay, and one with every section. The
// block path's tests run them too.
#include <vector>

#include "graphkit/graph_writer.h"

namespace corvane::fuzz {

using graphkit::GraphDescription;
using graphkit::LevelMatchSection;
using graphkit::OutputSection;
using graphkit::ReverbSection;

inline std::vector<GraphDescription> seed_graphs() {
  std::vector<GraphDescription> s;
  s.push_back(GraphDescription::simple(1, 1));
  GraphDescription pass = GraphDescription::simple(2, 2);
  pass.flags = 5;
  s.push_back(pass);
  GraphDescription tail = GraphDescription::simple(2, 2);
  tail.firs[0].taps.assign(300, 0.01);
  tail.biquads.push_back({1, 1, {0.5, 0.1, 0.0, -0.2, 0.0}});
  tail.output_delay = {3, 0};
  s.push_back(tail);
  GraphDescription all = GraphDescription::simple(1, 2);
  all.firs[0].taps.assign(140, 0.02);
  all.output_section = OutputSection{};
  all.output_section->kernels = true;
  all.output_section->pairs.push_back({0, 1, {}, {}, {}, {}});
  all.reverb = ReverbSection{};
  all.reverb->predelay = 3;
  all.level_match = LevelMatchSection{};
  all.level_match->lm_flags = 1 | 2 | 32 | 64 | 128;
  all.level_match->max_gain = 2.0;
  s.push_back(all);
  return s;
}

}  // namespace corvane::fuzz
