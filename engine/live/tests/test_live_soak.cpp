// Real threads: an audio thread plays through the runtime while the test
// rewrites the control envelope many times; the last revision becomes active
// and heard in the status file, and stop joins the control thread. Built for
// ThreadSanitizer too (engine/extra.cmake); under AddressSanitizer the leak
// check covers every graph that was published, retired or left in a slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine/live/control_file.h"
#include "engine/live/live_runtime.h"
#include "live_fixture.h"
#include "platform/windows/kernel.h"

namespace corvane {
namespace {

using namespace live_fixture;
using graphkit::GraphDescription;
using Clock = std::chrono::steady_clock;

void write_whole(const std::string& path, const std::vector<std::uint8_t>& bytes, bool in_place) {
  const std::string target = in_place ? path : path + ".tmp";
  write_file(target, bytes);
#if defined(_WIN32)
  // This toolchain's std::filesystem::rename does not replace an existing file, and Windows
  // refuses to replace one while the control thread has it open: a writer tries again.
  if (!in_place) {
    const std::wstring from = platform::from_utf8(target), to = platform::from_utf8(path);
    bool moved = false;
    for (int attempt = 0; attempt < 1000 && !moved; ++attempt) {
      moved = ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      if (!moved) ::Sleep(1);
    }
    ASSERT_TRUE(moved) << ::GetLastError();
  }
#else
  if (!in_place) std::filesystem::rename(target, path);
#endif
}

TEST(LiveSoak, ManyRewritesWhileAudioRuns) {
  TempDir dir;
  const std::string path = dir.file("control");
  const std::vector<std::uint8_t> initial = bytes_of(tailed(2, 2, 1.0, 10));
  LiveGraphRuntime rt;
  ASSERT_TRUE(rt.start(initial.data(), initial.size(), path));

  std::atomic<bool> playing{true};
  std::thread audio([&] {
    const std::vector<float> sig = noise(480, 0.3f, 1);
    std::vector<float> a(sig), b(sig), oa(480), ob(480);
    float* in[2] = {a.data(), b.data()};
    float* out[2] = {oa.data(), ob.data()};
    while (playing.load()) {
      rt.process(in, out, 480, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // about twice real time
    }
  });

  // Gains alternate between near steps (inheriting) and far ones (fresh graphs);
  // some files are rewritten in place, so the control thread may meet them half-written.
  const int kRevisions = 150;
  for (int r = 1; r <= kRevisions; ++r) {
    const double gain = (r % 3 == 0) ? 0.3 : 0.8 + 0.01 * (r % 5);
    write_whole(path,
                make_envelope(static_cast<std::uint64_t>(r), 0, bytes_of(tailed(2, 2, gain, 10))),
                r % 4 == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (rt.revision.load() != kRevisions && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rt.revision.load(), static_cast<std::uint64_t>(kRevisions));
  std::string status;
  while (Clock::now() < deadline) {
    status = slurp(path + ".status");
    if (status.rfind("{\"revision\":150,", 0) == 0 && status.back() == '}') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status.rfind("{\"revision\":150,", 0), 0u) << status;

  playing.store(false);
  audio.join();
  const auto before = Clock::now();
  rt.stop();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(rt.current, nullptr);
  EXPECT_EQ(rt.pending.load(), nullptr);
  EXPECT_EQ(rt.retired.load(), nullptr);
}

}  // namespace
}  // namespace corvane
