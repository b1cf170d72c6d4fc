// cvg_create when memory runs short: an allocator that fails the n-th
// allocation from the moment it is armed. Every n gives null or a working
// handle, never an exception through the boundary, and nothing is leaked
// (the sanitizer build checks leaks at exit).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "graph_library/corvane_graph.h"
#include "graphkit/graph_writer.h"

namespace {

thread_local long fail_countdown = -1;  // -1: off; 0: the next allocation fails

void* allocate(std::size_t size) {
  if (fail_countdown == 0) {
    fail_countdown = -1;
    throw std::bad_alloc();
  }
  if (fail_countdown > 0) --fail_countdown;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using corvane::graphkit::GraphDescription;

template <class F>
F resolve(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  EXPECT_NE(sym, nullptr) << name;
  return reinterpret_cast<F>(sym);
}

TEST(CvgCreateAllocationFailure, EveryFailedAllocationGivesNull) {
  void* lib = dlopen(CORVANE_GRAPH_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto create = resolve<decltype(&cvg_create)>(lib, "cvg_create");
  const auto destroy = resolve<decltype(&cvg_destroy)>(lib, "cvg_destroy");
  const auto process = resolve<decltype(&cvg_process)>(lib, "cvg_process");
  ASSERT_NE(create, nullptr);

  // FIRs with tails, biquads, output section and reverb: many lists to size.
  GraphDescription d = GraphDescription::simple(2, 2);
  d.biquads = {{0, 0, {}}, {1, 1, {}}};
  for (auto& fir : d.firs) fir.taps.assign(700, 0.01);
  d.output_section = corvane::graphkit::OutputSection{};
  d.output_section->pairs = {corvane::graphkit::CrossfeedRecord{}};
  d.reverb = corvane::graphkit::ReverbSection{};
  const std::vector<std::uint8_t> bytes = corvane::graphkit::serialize(d);

  int nulls = 0;
  GraphHandle* h = nullptr;
  for (long n = 0; n < 10000 && h == nullptr; ++n) {
    fail_countdown = n;
    h = create(bytes.data(), static_cast<int>(bytes.size()));
    const bool failure_reached = fail_countdown == -1;
    fail_countdown = -1;
    if (h == nullptr) {
      ++nulls;
      EXPECT_TRUE(failure_reached) << "null without a failed allocation at n = " << n;
    }
  }
  ASSERT_NE(h, nullptr);
  EXPECT_GT(nulls, 10);
  std::vector<float> in(2 * 256, 0.25f), out(2 * 256);
  process(h, in.data(), out.data(), 256);
  // 256 taps of 0.01 over a constant 0.25 so far; the crossfeed adds output 0 onto output 1.
  EXPECT_NEAR(out[2 * 255], 0.64, 1e-5);
  EXPECT_NEAR(out[2 * 255 + 1], 1.28, 1e-5);
  destroy(h);
}

}  // namespace
