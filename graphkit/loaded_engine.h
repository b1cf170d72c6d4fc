#pragma once
// Heap engines loaded from graph descriptions. Header only; users link the
// engine core.
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "engine/graph_engine.h"
#include "graphkit/graph_writer.h"

namespace corvane::graphkit {

// Frees through destroy alone, so that the sanitizer run sees whatever
// destroy leaves behind.
struct EngineDeleter {
  void operator()(GraphEngine* e) const {
    e->destroy();
    ::operator delete(e);
  }
};
using EnginePtr = std::unique_ptr<GraphEngine, EngineDeleter>;

// A freshly initialised engine in raw heap storage.
inline EnginePtr fresh_engine() {
  auto* e = static_cast<GraphEngine*>(::operator new(sizeof(GraphEngine)));
  GraphEngine::init(e);
  return EnginePtr(e);
}

// The engine loaded from `bytes`, or null when the description is rejected.
inline EnginePtr load_engine(const std::vector<std::uint8_t>& bytes) {
  EnginePtr e = fresh_engine();
  if (!e->load(bytes.data(), bytes.size())) return nullptr;
  return e;
}
inline EnginePtr load_engine(const testsupport::GraphDescription& d) {
  return load_engine(testsupport::serialize(d));
}

}  // namespace corvane::graphkit
