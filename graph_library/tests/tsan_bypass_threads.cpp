// cvg_bypass from a second thread while the caller's thread processes, as the
// exports allow; run under ThreadSanitizer.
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

}  // namespace
}  // namespace corvane::graph_library::testing
