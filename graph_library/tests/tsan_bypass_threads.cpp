// What the exports allow across threads: cvg_bypass from a second thread
// while the caller's thread processes, and different handles processed on
// different threads at once (the library keeps no shared state). Run under
// ThreadSanitizer.
#include <atomic>
#include <thread>

#include "graph_library/tests/graph_library_fixture.h"

namespace corvane::graph_library::testing {
namespace {

TEST(CvgThreads, BypassWhileProcessing) {
  // Dry mix 0.5 x input; processed path the input itself.
  GraphDescription d = GraphDescription::simple(1, 1);
  d.matrix = {{0.5}};
  Handle h = create(bytes_of(d));
  ASSERT_NE(h, nullptr);
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; !done.load(); ++i) cvg().bypass(h.get(), i % 2);
    cvg().bypass(h.get(), 1);
  });
  const std::vector<float> block(256, 0.25f);
  std::vector<float> out(block.size());
  for (int i = 0; i < 2000; ++i) cvg().process(h.get(), block.data(), out.data(), 256);
  done.store(true);
  control.join();

  // The last setting holds once a crossfade's length has passed.
  for (int i = 0; i < 6; ++i) cvg().process(h.get(), block.data(), out.data(), 256);
  for (float v : out) ASSERT_EQ(v, 0.125f);
}

TEST(CvgThreads, HandlesOnTwoThreadsAtOnce) {
  const auto bytes = bytes_of(rich_stereo());
  const std::vector<float> in = noise(2 * 48000, 0.4f, 17);
  std::vector<float> a, b;
  std::thread other([&] {
    Handle h = create(bytes);
    if (h != nullptr) a = run(h.get(), in, 2, 2);
  });
  {
    Handle h = create(bytes);
    ASSERT_NE(h, nullptr);
    b = run(h.get(), in, 2, 2);
  }
  other.join();
  EXPECT_TRUE(same_bits(a, b));
}

}  // namespace
}  // namespace corvane::graph_library::testing
