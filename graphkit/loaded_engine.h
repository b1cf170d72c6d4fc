#pragma once
// Heap engines loaded from graph descriptions. Header only; users link the
// engine core.
#include <cstdint>
#include <vector>

#include "engine/engine_owner.h"
#include "engine/graph_engine.h"
#include "graphkit/graph_writer.h"

namespace corvane::graphkit {

// Freed through destroy alone, so that the sanitizer run sees whatever
// destroy leaves behind.
using EnginePtr = EngineOwner<GraphEngine>;

// A freshly initialised engine.
inline EnginePtr fresh_engine() { return EnginePtr::fresh(); }

// The engine loaded from `bytes`, or null when the description is rejected.
inline EnginePtr load_engine(const std::vector<std::uint8_t>& bytes) {
  return EnginePtr::load(bytes.data(), bytes.size());
}
inline EnginePtr load_engine(const GraphDescription& d) { return load_engine(serialize(d)); }

}  // namespace corvane::graphkit
