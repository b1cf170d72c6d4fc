// CorvaneHost as a child in real time for a minute, with a hot swap every five seconds
// through the control file: its resident memory stays flat once it has warmed up. What
// the simulator under it records would hide a leak of the host here, so the scenario asks
// for no trace and no sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/control_file.h"
#include "testsupport/host_child.h"

namespace {

// VmRSS of a process in KiB, nullopt when it cannot be read.
std::optional<long> resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

class HostMemory : public corvane::testsupport::HostChild {};

}  // namespace

TEST_F(HostMemory, ResidentMemoryStaysFlatOverAMinuteOfHotSwaps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory in quarantine: resident memory grows anyway.
  GTEST_SKIP() << "resident memory is not the product's under a sanitizer";
#endif
  constexpr int kWarmUpS = 10;
  constexpr int kRunS = 65;
  constexpr long kMarginKib = 2048;
  // Once ready, the host holds the route: an underrun or a stopped clock fails the test.
  ASSERT_NO_FATAL_FAILURE(start(
      "endpoint id=VirtualCable ppm=80 tick_jitter_us=200 timestamp_jitter_us=20 "
      "source=noise amplitude=0.2\n"
      "endpoint id=Speakers client3=0 tick_jitter_us=200 timestamp_jitter_us=20\n",
      "Corvane memory stop"));

  // The two headphone graphs in turn, each swap a revision above the last.
  const std::vector<std::uint8_t> initial = read_bytes(dir_ / "graph");
  const std::vector<std::uint8_t> swap_bytes = read_bytes(dir_ / "swap");
  const corvane::ControlEnvelope first =
      corvane::parse_envelope(swap_bytes.data(), swap_bytes.size());
  ASSERT_TRUE(first.valid);
  const std::vector<std::uint8_t> changed(first.payload, first.payload + first.payload_length);

  std::uint64_t revision = 1;
  std::optional<long> warm;
  std::ostringstream samples;  // every second's figure, for the failure message
  const auto t0 = std::chrono::steady_clock::now();
  for (int half_second = 1; half_second <= 2 * kRunS; ++half_second) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500 * half_second));
    if (half_second % 10 == 5) {  // at 2.5 s, 7.5 s, ...
      ++revision;
      swap(corvane::make_envelope(revision, 0, revision % 2 == 0 ? changed : initial));
    }
    if (half_second % 2 == 0) {
      const std::optional<long> rss = resident_kib(host_.pid());
      if (!rss.has_value()) host_.wait(std::chrono::seconds(5));
      ASSERT_TRUE(rss.has_value()) << "the host ended: "
                                   << read_text(dir_ / "ready.error").value_or("(no error file)");
      samples << " " << *rss;
      if (half_second == 2 * kWarmUpS) warm = rss;
    }
  }
  const std::optional<long> end = resident_kib(host_.pid());
  // The status file is rewritten whole and can be met mid-rewrite: read it until it shows
  // the last swap, for at most ten seconds.
  const std::string want = "\"revision\":" + std::to_string(revision);
  std::string status = read_text(dir_ / "control.status").value_or("");
  for (int i = 0; i < 200 && status.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = read_text(dir_ / "control.status").value_or(status);
  }

  EXPECT_EQ(stop(), 0) << read_text(dir_ / "ready.error").value_or("(no error file)");
  ASSERT_TRUE(warm.has_value() && end.has_value());
  EXPECT_LE(*end - *warm, kMarginKib) << "VmRSS in KiB, one a second:" << samples.str();
  EXPECT_NE(status.find(want), std::string::npos) << status;
}
