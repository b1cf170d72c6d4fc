// A failed allocation on the control thread is a failed load for that pass.
// Its own process, so that no earlier test has left free heap space behind.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/live/control_file.h"
#include "engine/live/live_runtime.h"
#include "live_fixture.h"

#if defined(_WIN32)
// Windows has no address-space cap: this program's cases are excluded there (the Wine
// runner's exclusion list); these names only let them compile.
using rlim_t = std::size_t;
struct rlimit {};
constexpr int RLIMIT_AS = 0;
inline int setrlimit(int, const rlimit*) { return -1; }
#else
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace corvane {
namespace {

using namespace live_fixture;
using graphkit::GraphDescription;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SANITIZED 1
#else
#define CORVANE_SANITIZED 0
#endif

// Caps the address space at what the process maps now plus `headroom` bytes;
// `saved` receives the limit to put back. Large blocks then come from fresh
// mappings, not from heap space freed by earlier tests.
#if defined(_WIN32)
void tighten_address_space(rlim_t, rlimit&) { FAIL() << "no address-space cap on Windows"; }
#else
void tighten_address_space(rlim_t headroom, rlimit& saved) {
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::malloc_trim(0);
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  long pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  rlimit tight = saved;
  tight.rlim_cur = used + headroom;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
}
#endif

// With the address space nearly exhausted, a payload whose load needs more
// memory is a failed load for that pass; once memory is back it is published.
TEST(ControlAllocation, FailureFailsTheLoadNotTheProcess) {
  if (CORVANE_SANITIZED) GTEST_SKIP() << "sanitizers reserve the address space themselves";
  TempDir dir;
  const std::string path = dir.file("control");
  const std::vector<std::uint8_t> initial = bytes_of(GraphDescription::simple(2, 2));
  LiveGraphRuntime rt;
  ASSERT_TRUE(rt.start(initial.data(), initial.size(), path, LiveControlMode::manual));
  GraphDescription big = GraphDescription::simple(2, 2);
  for (auto& f : big.firs) f.taps.assign(32768, 0.001);  // about 2 MiB of spectra, 2 MiB of fdl
  write_file(path, make_envelope(5, 0, bytes_of(big)));
  rlimit saved{};
  ASSERT_NO_FATAL_FAILURE(
      tighten_address_space(1u << 20, saved));  // room for small allocations only
  rt.control()->pass();
  PublishedGraph* during = rt.pending.load();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(during, nullptr);
  EXPECT_EQ(rt.published_revision, 0u);
  rt.control()->pass();
  ASSERT_NE(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.pending.load()->revision, 5u);
}

struct FixedClock {
  std::uint64_t ms = 1'767'225'600'000;
  static std::uint64_t read(void* self) { return static_cast<FixedClock*>(self)->ms; }
};

// A candidate that loads but whose preroll copy cannot be allocated fails
// like a load: the revision still published keeps its own lease.
TEST(ControlAllocation, FailedPrerollLeavesTheLeaseOfThePublishedRevision) {
  if (CORVANE_SANITIZED) GTEST_SKIP() << "sanitizers reserve the address space themselves";
  TempDir dir;
  const std::string path = dir.file("control");
  const auto envelope = [&](std::uint64_t revision, std::uint64_t expires, double gain) {
    GraphDescription d = GraphDescription::simple(32, 1);
    d.input_gain = gain;
    write_file(path, make_envelope(revision, expires, bytes_of(d)));
  };
  const std::vector<std::uint8_t> initial = bytes_of(GraphDescription::simple(32, 1));
  LiveGraphRuntime rt;
  ASSERT_TRUE(rt.start(initial.data(), initial.size(), path, LiveControlMode::manual));
  FixedClock clock;
  rt.control()->set_clock(&FixedClock::read, &clock);
  const std::uint64_t lease = clock.ms + 60000;
  envelope(5, lease, 0.5);
  rt.control()->pass();
  free_engine(rt.pending.exchange(nullptr));  // taken by the audio side
  ASSERT_EQ(rt.published_revision, 5u);
  ASSERT_EQ(rt.control()->lease(), lease);

  // 1.5 s of 32 inputs: revision 6 (not inheriting) needs a preroll copy of
  // about 9 MB, far more than its own load.
  Driver(rt).run(std::vector<float>(32 * 72000, 0.1f), 4800);
  envelope(6, 0, 0.25);
  rlimit saved{};
  ASSERT_NO_FATAL_FAILURE(tighten_address_space(4u << 20, saved));
  rt.control()->pass();
  const PublishedGraph* during = rt.pending.load();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(during, nullptr);
  EXPECT_EQ(rt.published_revision, 5u);
  EXPECT_EQ(rt.control()->lease(), lease);

  rt.control()->pass();
  const PublishedGraph* g = rt.pending.load();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->revision, 6u);
  EXPECT_EQ(g->prerolled, 1);
  EXPECT_EQ(rt.control()->lease(), 0u);
}

}  // namespace
}  // namespace corvane
