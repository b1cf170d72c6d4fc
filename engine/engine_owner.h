#pragma once
// Heap ownership of an engine record: GraphEngine itself, or a record derived
// from it (a published graph, the plug-in's graph) whose own fields need no
// destructor. The storage is raw heap memory, as an engine is far too large
// for a stack; it is built by GraphEngine::init or GraphEngine::clone and
// released by destroy, then freeing the storage.
//
// A record may leave its owner as a raw pointer (release) to travel through
// an atomic slot; whoever empties the slot last frees it with free_engine.
// Neither moving a pointer nor taking it back allocates, so the audio thread
// may hand records on; only the creating and freeing threads allocate.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/graph_engine.h"

namespace corvane {

// Destroys a record and frees its storage; null is ignored. The destructor is
// not run: destroy releases every list and buffer the engine owns, and a
// sanitizer run then sees whatever destroy would leave behind.
template <std::derived_from<GraphEngine> T>
void free_engine(T* record) noexcept {
  if (record == nullptr) return;
  record->destroy();
  ::operator delete(static_cast<void*>(record));
}

template <std::derived_from<GraphEngine> T = GraphEngine>
class EngineOwner {
 public:
  EngineOwner() noexcept = default;
  // Takes over a record that an owner released.
  explicit EngineOwner(T* record) noexcept : record_(record) {}
  EngineOwner(EngineOwner&& other) noexcept : record_(other.release()) {}
  EngineOwner& operator=(EngineOwner&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~EngineOwner() { free_engine(record_); }

  // A freshly initialised record; throws std::bad_alloc.
  static EngineOwner fresh() { return EngineOwner(construct(::operator new(sizeof(T)))); }

  // A record loaded from a graph description; empty when the description is
  // rejected. Allocation failure propagates as std::bad_alloc and leaves
  // nothing allocated.
  static EngineOwner load(const void* data, std::uint64_t size) {
    EngineOwner owner = fresh();
    if (!owner->load(data, size)) return {};
    return owner;
  }

  // The same, but empty also when memory runs out; never throws.
  static EngineOwner try_load(const void* data, std::uint64_t size) noexcept {
    void* storage = ::operator new(sizeof(T), std::nothrow);
    if (storage == nullptr) return {};
    EngineOwner owner(construct(storage));
    try {
      if (owner->load(data, size)) return owner;
    } catch (...) {}
    return {};
  }

  // A deep copy of `source` that continues where it stands; throws
  // std::bad_alloc, leaving nothing allocated.
  static EngineOwner clone(const GraphEngine& source) requires std::same_as<T, GraphEngine> {
    void* storage = ::operator new(sizeof(GraphEngine));
    try {
      GraphEngine::clone(static_cast<GraphEngine*>(storage), source);
    } catch (...) {
      ::operator delete(storage);
      throw;
    }
    return EngineOwner(static_cast<GraphEngine*>(storage));
  }

  T* get() const noexcept { return record_; }
  T& operator*() const noexcept { return *record_; }
  T* operator->() const noexcept { return record_; }
  explicit operator bool() const noexcept { return record_ != nullptr; }
  friend bool operator==(const EngineOwner& owner, std::nullptr_t) noexcept {
    return owner.record_ == nullptr;
  }

  // Gives up the record without freeing it.
  T* release() noexcept {
    T* record = record_;
    record_ = nullptr;
    return record;
  }

  // Frees the record held and takes over `record`.
  void reset(T* record = nullptr) noexcept {
    T* old = record_;
    record_ = record;
    free_engine(old);
  }

 private:
  // Constructs a fresh record in raw storage; the engine part is what
  // GraphEngine::init builds.
  static T* construct(void* storage) noexcept {
    if constexpr (std::same_as<T, GraphEngine>) {
      GraphEngine::init(static_cast<GraphEngine*>(storage));
      return static_cast<GraphEngine*>(storage);
    } else {
      return ::new (storage) T();
    }
  }

  T* record_ = nullptr;
};

}  // namespace corvane
