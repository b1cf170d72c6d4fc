// The cvg_ graph exports: handles around GraphEngine, processing, meters and
// the graph hand-over. Nothing here throws across the boundary.
#define CORVANE_GRAPH_BUILD 1
#include "graph_library/corvane_graph.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "engine/checksum.h"
#include "engine/engine_owner.h"
#include "engine/graph_engine.h"

struct GraphHandle {
  corvane::EngineOwner<> graph;         // loaded
  std::atomic<std::uint8_t> bypass{0};  // 1 = process bypassed
  float* input_copy = nullptr;          // for an overlapping downmix, grown on demand
  std::size_t input_copy_floats = 0;
};

namespace {

using corvane::EngineOwner;
using corvane::GraphEngine;

// Grows the handle's input copy to at least `floats`; false when memory is short.
bool reserve_input_copy(GraphHandle& h, std::size_t floats) noexcept {
  if (h.input_copy_floats >= floats) return true;
  auto* grown = new (std::nothrow) float[floats];
  if (grown == nullptr) return false;
  delete[] h.input_copy;
  h.input_copy = grown;
  h.input_copy_floats = floats;
  return true;
}

}  // namespace

extern "C" {

GraphHandle* cvg_create(const void* data, int size) noexcept {
  if (data == nullptr || size <= 0) return nullptr;
  auto* h = new (std::nothrow) GraphHandle;
  if (h == nullptr) return nullptr;
  EngineOwner<> e = EngineOwner<>::try_load(data, static_cast<std::uint64_t>(size));
  if (!e) {
    delete h;
    return nullptr;
  }
  h->bypass.exchange(e->start_dry != 0 ? 1 : 0);
  h->graph = std::move(e);
  return h;
}

void cvg_destroy(GraphHandle* handle) noexcept {
  if (handle == nullptr) return;
  delete[] handle->input_copy;
  delete handle;
}

int cvg_latency(GraphHandle* handle) noexcept {
  if (handle == nullptr) return 0;
  return handle->graph->latency();
}

int cvg_transition_warmup(GraphHandle* handle) noexcept {
  if (handle == nullptr) return 0;
  return handle->graph->transition_warmup();
}

double cvg_level_estimate(GraphHandle* handle) noexcept {
  if (handle == nullptr) return 0.0;
  return handle->graph->level_estimate();
}

void cvg_bypass(GraphHandle* handle, int on) noexcept {
  if (handle == nullptr) return;
  handle->bypass.exchange(on != 0 ? 1 : 0);
}

// Audio thread: no allocation, no locks (except for the overlapping downmix
// described in the header).
void cvg_process(GraphHandle* handle, const float* in, float* out, int frames) noexcept {
  if (handle == nullptr || in == nullptr || out == nullptr || frames <= 0) return;
  GraphEngine& e = *handle->graph;
  const bool bypass = handle->bypass.load() != 0;

  // Byte spans of the two buffers; a frame advances the read side by ib and
  // the write side by ob.
  const std::size_t n = static_cast<std::size_t>(frames);
  const std::size_t ni = static_cast<std::size_t>(e.inputs);
  const std::size_t no = static_cast<std::size_t>(e.outputs);
  const std::uintptr_t in_at = reinterpret_cast<std::uintptr_t>(in);
  const std::uintptr_t out_at = reinterpret_cast<std::uintptr_t>(out);
  const std::uintptr_t ib = ni * sizeof(float);
  const std::uintptr_t ob = no * sizeof(float);
  const bool overlap = in_at < out_at + n * ob && out_at < in_at + n * ib;
  if (!overlap) {
    e.process_block(in, out, frames, bypass);
    return;
  }

  // In place as it stands when no output frame ends after the start of the
  // next input frame (process_block reads the inputs of a stretch before it
  // writes its outputs): out + k ob <= in + k ib for k = 1 .. frames-1
  // (linear in k, so its two ends decide).
  const auto write_stays_behind = [&](std::uintptr_t k) {
    return out_at + k * ob <= in_at + k * ib;
  };
  if (n == 1 || (write_stays_behind(1) && write_stays_behind(n - 1))) {
    e.process_block(in, out, frames, bypass);
    return;
  }

  // At least as many outputs as inputs: move the input to the end of the
  // output buffer; writing from its front then never reaches unread input.
  if (no >= ni) {
    float* moved = out + n * (no - ni);
    std::memmove(moved, in, n * ni * sizeof(float));
    e.process_block(moved, out, frames, bypass);
    return;
  }

  // Fewer outputs than inputs, output after the input: the input that the
  // output would overwrite before it is read does not fit in the output, so
  // the input is copied aside.
  if (!reserve_input_copy(*handle, n * ni)) return;
  std::memcpy(handle->input_copy, in, n * ni * sizeof(float));
  e.process_block(handle->input_copy, out, frames, bypass);
}

void cvg_meters(GraphHandle* handle, double* out7) noexcept {
  if (handle == nullptr || out7 == nullptr) return;
  const GraphEngine& e = *handle->graph;
  out7[0] = static_cast<double>(e.frames);
  out7[1] = e.input_peak;
  out7[2] = e.output_peak;
  out7[3] = static_cast<double>(e.nonfinite);
  out7[4] = e.leveler.gain_db;
  out7[5] = 0.0;
  out7[6] = e.reserved_meter;
}

void cvg_inherit_match(GraphHandle* target, GraphHandle* source) noexcept {
  if (target == nullptr || source == nullptr || target == source) return;
  target->graph->inherit_match(*source->graph);
}

void cvg_match_meters(GraphHandle* handle, double* out5) noexcept {
  if (handle == nullptr || out5 == nullptr) return;
  const GraphEngine& e = *handle->graph;
  out5[0] = e.match.processed_gain;
  out5[1] = e.comparison.reference_gain;
  out5[2] = e.match.reference_power;
  out5[3] = e.match.processed_power;
  out5[4] = static_cast<double>(e.match.measured_frames);
}

void cvg_comparison_meters(GraphHandle* handle, double* out2) noexcept {
  if (handle == nullptr || out2 == nullptr) return;
  const corvane::ComparisonMeter m = handle->graph->comparison_meter();
  out2[0] = m.delta_db;
  out2[1] = m.measured ? 1.0 : 0.0;
}

void cvg_finish_preroll(GraphHandle* handle) noexcept {
  if (handle == nullptr) return;
  handle->graph->finish_preroll();
}

int cvg_can_update(GraphHandle* target, GraphHandle* source) noexcept {
  if (target == nullptr || source == nullptr) return 0;
  return target->graph->can_update(*source->graph) ? 1 : 0;
}

int cvg_inherit_stream(GraphHandle* target, GraphHandle* source) noexcept {
  if (target == nullptr || source == nullptr) return 0;
  if (!target->graph->can_update(*source->graph)) return 0;
  // A graph already holds its own state: taking it over from itself is no change.
  if (target != source) target->graph->inherit_stream(*source->graph);
  return 1;
}

uint32_t cvg_checksum(const void* data, size_t size) noexcept {
  if (data == nullptr) return size == 0 ? corvane::fnv1a32(nullptr, 0) : 0u;
  return corvane::fnv1a32(data, size);
}

}  // extern "C"
