#pragma once
// Heap engines for tests, and a driver of the FIR path of a frame.
#include <cstdint>
#include <vector>

#include "engine/engine_owner.h"
#include "engine/graph_engine.h"
#include "graphkit/graph_writer.h"
#include "graphkit/loaded_engine.h"

namespace corvane::fixture {

// Heap engines and their loading, shared with the benchmarks.
using graphkit::EnginePtr;
using graphkit::fresh_engine;
using graphkit::load_engine;  // null when the description is rejected

// A deep copy of `source`.
inline EnginePtr clone_engine(const GraphEngine& source) { return EnginePtr::clone(source); }

// The FIR part of one frame: input block, tail output, sparse heads, and the
// block step when the block completes. x has `inputs` values, w receives
// `outputs` values.
inline void fir_frame(GraphEngine& e, const double* x, double* w) {
  for (int i = 0; i < e.inputs; ++i) e.input_block[i][e.block_pos] = x[i] * e.input_gain;
  for (int o = 0; o < e.outputs; ++o) w[o] = e.output_block[o][e.block_pos];
  for (const FirKernel& k : e.firs) {
    for (int j = 0; j < k.head_count; ++j) {
      const int t = k.head_index[j];
      w[k.output] += k.head[t] * e.input_block[k.input][(e.block_pos + 128 - t) % 128];
    }
  }
  if (++e.block_pos == 128) {
    e.block_pos = 0;
    if (e.max_partitions != 0) e.convolve_block();
  }
}

}  // namespace corvane::fixture
