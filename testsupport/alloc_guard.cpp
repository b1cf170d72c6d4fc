// Allocation counting for AllocGuard. Plain builds replace the global
// allocation functions; sanitizer builds keep the sanitizer's allocator (and
// its checks) and count through its allocation hooks instead.
#include "testsupport/alloc_guard.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC signals sanitizers through predefined macros and Clang through __has_feature; either one
// sets the flag that keeps the sanitizer's allocator.
#define CORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CORVANE_SANITIZED 1
#endif
#endif

#if defined(_WIN32)
#include <malloc.h>  // _aligned_malloc
#endif

#ifdef CORVANE_SANITIZED
// The sanitizer runtime calls the malloc hook with each new block's size and the free hook with
// each released pointer.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#elif !defined(_WIN32)
extern "C" {
// These are glibc's internal entry points, so the replaced malloc family below forwards to the
// real allocator without recursing into itself.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}
#endif

// Defined by the simulator when a test links it: allocations inside simulator code (the
// stand-in for the operating system) are not the guarded code's.
#if defined(_WIN32)
// No simulator on Windows.
namespace {
inline bool in_simulator() noexcept { return false; }
}  // namespace
#else
// Weak declaration: when no simulator is linked the address is null, and in_simulator never calls
// it.
extern "C" int corvane_simulator_depth() noexcept __attribute__((weak));

namespace {
inline bool in_simulator() noexcept {
  // A positive depth means the current call is nested in simulator code, whose allocations and
  // releases go uncounted.
  return corvane_simulator_depth != nullptr && corvane_simulator_depth() > 0;
}
}  // namespace
#endif

namespace {

// Per-thread counters. depth counts the live guards. allocations and releases only grow, and each
// guard subtracts its starting values.
struct GuardState {
  int depth;
  std::size_t allocations;
  std::size_t releases;
  // first_size holds the size of the first nonzero allocation since the latest guard started.
  std::size_t first_size;
};

// Zero-initialised, no constructor: safe to touch from the allocator itself.
thread_local GuardState g_state;

inline void note_allocation(std::size_t size) noexcept {
  GuardState& s = g_state;
  if (s.depth > 0 && !in_simulator()) {
    // A zero-size request is counted but never recorded as the first size, because 0 already means
    // none.
    if (s.first_size == 0 && size != 0) s.first_size = size;
    ++s.allocations;
  }
}

inline void note_release(void* p) noexcept {
  // Releasing a null pointer, as in delete of nullptr or free(nullptr), is not counted.
  if (p != nullptr && g_state.depth > 0 && !in_simulator()) ++g_state.releases;
}

#ifdef CORVANE_SANITIZED

void on_malloc(const volatile void*, std::size_t size) { note_allocation(size); }
void on_free(const volatile void* p) { note_release(const_cast<void*>(p)); }

// Installed before main, while there is one thread.
struct HookInstaller {
  HookInstaller() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
};
const HookInstaller g_hooks;

#elif defined(_WIN32)

// On Windows only the C++ allocation functions are replaced (the C library's own are
// not replaceable in a static program); over-aligned blocks come from _aligned_malloc
// and go back through the aligned deletes.
void* new_impl(std::size_t size, std::size_t alignment, bool nothrow) {
  // The count uses the requested size before the zero adjustment, so a zero-byte new is counted
  // but leaves first_size unset.
  note_allocation(size);
  // A zero-byte new must still return a unique non-null pointer, so one byte is requested.
  if (size == 0) size = 1;
  // Retry after each new-handler run; throw bad_alloc, or return null for nothrow, only when no
  // handler is set.
  for (;;) {
    // Alignments above max_align_t come from _aligned_malloc and must go back through
    // _aligned_free.
    void* p = alignment > alignof(std::max_align_t) ? _aligned_malloc(size, alignment)
                                                    : std::malloc(size);
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    handler();
  }
}

void delete_impl(void* p) noexcept {
  note_release(p);
  std::free(p);
}

void delete_aligned_impl(void* p) noexcept {
  note_release(p);
  _aligned_free(p);
}

#else

void* new_impl(std::size_t size, std::size_t alignment, bool nothrow) {
  note_allocation(size);
  if (size == 0) size = 1;
  for (;;) {
    // Over-aligned blocks come from __libc_memalign, and __libc_free releases them, so the aligned
    // delete can share delete_impl.
    void* p = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size)
                                                    : __libc_malloc(size);
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    handler();
  }
}

void delete_impl(void* p) noexcept {
  note_release(p);
  __libc_free(p);
}

void delete_aligned_impl(void* p) noexcept { delete_impl(p); }

#endif

}  // namespace

namespace corvane::testsupport {

// The counters are snapshotted here. first_size is shared, so once a nested guard starts, every
// live guard reports the first allocation since that point.
AllocGuard::AllocGuard() noexcept
    : start_allocations_(g_state.allocations), start_releases_(g_state.releases) {
  g_state.first_size = 0;
  ++g_state.depth;
}

// Only the depth drops. The counters keep growing, so an enclosing guard's differences stay valid.
AllocGuard::~AllocGuard() { --g_state.depth; }

std::size_t AllocGuard::allocations() const noexcept {
  // This is an unsigned difference from the start value; the counters are never reset.
  return g_state.allocations - start_allocations_;
}

std::size_t AllocGuard::releases() const noexcept { return g_state.releases - start_releases_; }

std::size_t AllocGuard::first_size() const noexcept { return g_state.first_size; }

}  // namespace corvane::testsupport

#ifndef CORVANE_SANITIZED
// Plain new passes alignment 0, so it takes the ordinary malloc path.
void* operator new(std::size_t size) { return new_impl(size, 0, false); }
void* operator new[](std::size_t size) { return new_impl(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The catch turns any exception thrown by a new-handler into a null result, as noexcept
  // requires.
  try {
    return new_impl(size, 0, true);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return new_impl(size, 0, true);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) {
  return new_impl(size, static_cast<std::size_t>(a), false);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return new_impl(size, static_cast<std::size_t>(a), false);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return new_impl(size, static_cast<std::size_t>(a), true);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return new_impl(size, static_cast<std::size_t>(a), true);
  } catch (...) {
    return nullptr;
  }
}

// Every unaligned delete form goes through the same release, and the size argument is ignored.
void operator delete(void* p) noexcept { delete_impl(p); }
void operator delete[](void* p) noexcept { delete_impl(p); }
void operator delete(void* p, std::size_t) noexcept { delete_impl(p); }
void operator delete[](void* p, std::size_t) noexcept { delete_impl(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { delete_impl(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { delete_impl(p); }
// Aligned deletes must pair with aligned new so that, on Windows, _aligned_malloc blocks reach
// _aligned_free.
void operator delete(void* p, std::align_val_t) noexcept { delete_aligned_impl(p); }
void operator delete[](void* p, std::align_val_t) noexcept { delete_aligned_impl(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { delete_aligned_impl(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  delete_aligned_impl(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  delete_aligned_impl(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  delete_aligned_impl(p);
}
#endif

#if !defined(CORVANE_SANITIZED) && !defined(_WIN32)
extern "C" {
// The C allocation functions are replaced only in plain non-Windows builds. Each one counts and
// then forwards to glibc.
void* malloc(std::size_t size) noexcept {
  note_allocation(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  // calloc is counted with the product of its two arguments as its size.
  note_allocation(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  // realloc counts as one allocation with the new size, whether it grows or shrinks the block.
  note_allocation(size);
  return __libc_realloc(p, size);
}
void free(void* p) noexcept {
  note_release(p);
  __libc_free(p);
}
}
#endif
