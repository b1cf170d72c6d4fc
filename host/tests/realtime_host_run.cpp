// CorvaneHost as a child in real time for twenty seconds: a drifting virtual input, a
// graph swap through the control file half-way, the stop event at the end. Built in the
// ThreadSanitizer tree, where the child is a ThreadSanitizer build too and a report ends
// it with its own exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "testsupport/host_child.h"

namespace {
class HostRealTime : public corvane::testsupport::HostChild {};
}  // namespace

TEST_F(HostRealTime, TwentySecondsWithDriftAndAHotSwapEndCleanly) {
  // Ten-millisecond periods leave a ThreadSanitizer build time to keep up; beside other
  // heavy jobs its start-up may still find the machine too slow, and is repeated. Once
  // ready, the host holds the route with the room its output has: an underrun or a stopped
  // clock fails the test.
  ASSERT_NO_FATAL_FAILURE(
      start("endpoint id=VirtualCable ppm=120 tick_jitter_us=200 timestamp_jitter_us=20 "
            "source=noise amplitude=0.2\n"
            "endpoint id=Speakers client3=0 tick_jitter_us=200\n",
            "Corvane rt stop", {{"TSAN_OPTIONS", "halt_on_error=1 exitcode=66"}}));
  // Ten seconds before the swap and ten after it, or the host's own end meanwhile.
  std::optional<int> ended = host_.wait(std::chrono::seconds(10));
  if (!ended) {
    swap(read_bytes(dir_ / "swap"));
    ended = host_.wait(std::chrono::seconds(10));
  }
  // The status file is rewritten whole and can be met mid-rewrite: read it until it shows
  // the swap, for at most ten seconds more on a loaded machine.
  std::string status = read_text(dir_ / "control.status").value_or("");
  for (int i = 0; i < 200 && !ended && status.find("\"revision\":2") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = read_text(dir_ / "control.status").value_or(status);
  }

  const std::optional<int> code = ended ? ended : stop();
  EXPECT_EQ(code, 0) << read_text(dir_ / "ready.error").value_or("(no error file)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ready.error"));
  EXPECT_NE(status.find("\"revision\":2"), std::string::npos) << status;
}
