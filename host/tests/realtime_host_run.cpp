// CorvaneHost as a child in real time for twenty seconds: a drifting virtual input, a
// graph swap through the control file half-way, the stop event at the end. Built in the
// ThreadSanitizer tree, where the child is a ThreadSanitizer build too and a report ends
// it with its own exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/windows/kernel.h"
#include "testsupport/child_process.h"
#include "testsupport/system_libraries.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HostRealTime, TwentySecondsWithDriftAndAHotSwapEndCleanly) {
  const auto avutil = testsupport::system_library("avutil");
  const auto swresample = testsupport::system_library("swresample");
  if (avutil.first.empty() || swresample.first.empty()) GTEST_SKIP() << "no system FFmpeg";

  std::string templ = (fs::temp_directory_path() / "corvane-host-rt-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const fs::path dir = templ;
  fs::create_directory(dir / "events");
  fs::create_directory(dir / "resampler");
  fs::create_symlink(avutil.first, dir / "resampler" / ("avutil-" + avutil.second + ".so"));
  fs::create_symlink(swresample.first,
                     dir / "resampler" / ("swresample-" + swresample.second + ".so"));
  std::ofstream(dir / "kernels") << "0 0 0.5 0.25\n0 1 0.1\n1 0 0.1\n1 1 0.5 0.25\n";
  ASSERT_EQ(testsupport::run_child(CORVANE_DEMO_GRAPHS,
                                   {(dir / "kernels").string(), (dir / "graph").string(),
                                    (dir / "swap").string(), "2"},
                                   {}, std::chrono::seconds(20)),
            0);
  std::ofstream(dir / "scenario")
      // Ten-millisecond periods leave a ThreadSanitizer build time to keep up.
      << "endpoint id=VirtualCable ppm=120 tick_jitter_us=200 timestamp_jitter_us=20 "
         "source=noise amplitude=0.2\n"
         "endpoint id=Speakers client3=0 tick_jitter_us=200\n";

  ::setenv("CORVANE_EVENT_DIR", (dir / "events").c_str(), 1);
  win::HANDLE stop = win::CreateEventW(nullptr, win::TRUE, win::FALSE, L"Corvane rt stop");
  ASSERT_NE(stop, nullptr);
  testsupport::ChildProcess host;
  ASSERT_TRUE(host.start(CORVANE_HOST_EXE,
                         {"VirtualCable", "Speakers", (dir / "graph").string(),
                          (dir / "control").string(), std::to_string(::getpid()), "Corvane rt stop",
                          (dir / "ready").string(), "3", "3", (dir / "resampler").string()},
                         {{"CORVANE_AUDIO_SCENARIO", (dir / "scenario").string()},
                          {"CORVANE_EVENT_DIR", (dir / "events").string()},
                          {"TSAN_OPTIONS", "halt_on_error=1 exitcode=66"}}));

  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(read_text(dir / "ready"), "ready") << read_text(dir / "ready.error").value_or("");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  fs::copy_file(dir / "swap", dir / "control.next");
  fs::rename(dir / "control.next", dir / "control");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::string status = read_text(dir / "control.status").value_or("");

  ASSERT_TRUE(win::SetEvent(stop));
  EXPECT_EQ(host.wait(std::chrono::seconds(30)), 0)
      << read_text(dir / "ready.error").value_or("(no error file)");
  EXPECT_FALSE(fs::exists(dir / "ready.error"));
  EXPECT_NE(status.find("\"revision\":2"), std::string::npos) << status;
  win::CloseHandle(stop);
  ::unsetenv("CORVANE_EVENT_DIR");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
