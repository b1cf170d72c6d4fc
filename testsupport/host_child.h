#pragma once
// CorvaneHost as a child process in real time on a scenario file, for the long runs of the
// executable: a temporary folder with the system's FFmpeg libraries linked under the names
// the host loads, the demo's two headphone graphs (the initial one in a graph file, the
// changed one in a control envelope of revision 2), the stop event the owner holds; the
// start up to readiness, hot swaps through the control file and the orderly stop.
// The including test defines CORVANE_HOST_EXE and CORVANE_DEMO_GRAPHS; on Windows also
// CORVANE_FFMPEG_DLL_DIR, the folder of the FFmpeg build's DLLs, which stand in for the
// system's libraries there.
//
// The host's start-up measures the machine: on one too loaded to keep the schedule (a
// ThreadSanitizer build beside other heavy jobs, two cores) its qualification ends with a
// verdict on the machine, not on the host. Such a start proves nothing here and is repeated
// (load_repeat.h). Once the host is ready, its end is the host's.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/kernel.h"
#include "testsupport/child_process.h"
#include "testsupport/load_repeat.h"
#include "testsupport/system_libraries.h"

namespace corvane::testsupport {

class HostChild : public ::testing::Test {
 protected:
  std::filesystem::path dir_;
  ChildProcess host_;

  // Skips the test when the system has no FFmpeg.
  void SetUp() override {
    namespace fs = std::filesystem;
#ifdef _WIN32
    dir_ = fs::temp_directory_path() /
           ("corvane-host-rt-" + std::to_string(win::GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "resampler");
    for (const char* dll : {"avutil-57.dll", "swresample-4.dll"}) {
      fs::copy_file(fs::path(CORVANE_FFMPEG_DLL_DIR) / dll, dir_ / "resampler" / dll);
    }
#else
    std::string templ = (fs::temp_directory_path() / "corvane-host-rt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::create_directory(dir_ / "events");
    // Only the user may write the event folder, whatever the umask.
    fs::permissions(dir_ / "events", fs::perms::owner_all, fs::perm_options::replace);
    if (!link_resampler_libraries_into(dir_ / "resampler").empty()) {
      GTEST_SKIP() << "no system FFmpeg";
    }
#endif
    std::ofstream(dir_ / "kernels") << "0 0 0.5 0.25\n0 1 0.1\n1 0 0.1\n1 1 0.5 0.25\n";
    ASSERT_EQ(run_child(CORVANE_DEMO_GRAPHS,
                        {(dir_ / "kernels").string(), (dir_ / "graph").string(),
                         (dir_ / "swap").string(), "2"},
                        {}, std::chrono::seconds(20)),
              0);
#ifndef _WIN32
    // The stop event lives in the same folder for this process and the child.
    ::setenv("CORVANE_EVENT_DIR", (dir_ / "events").c_str(), 1);
#endif
  }
  void TearDown() override {
    host_.kill();
    if (stop_ != nullptr) win::CloseHandle(stop_);
    stop_ = nullptr;
#ifndef _WIN32
    ::unsetenv("CORVANE_EVENT_DIR");
#endif
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the host on the scenario text with its stop event named stop_name (env entries
  // are added to the child's environment) and waits until it is ready; a start-up that
  // ends in a verdict on the machine's load is repeated (load_repeat.h). A test failure
  // with the host's error text when it is not ready.
  void start(const std::string& scenario, const std::string& stop_name,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::ofstream(dir_ / "scenario") << scenario;
    if (stop_ == nullptr) {
      using namespace corvane::win;  // TRUE and FALSE are macros in the system's headers
      stop_ = CreateEventW(nullptr, TRUE, FALSE, platform::from_utf8(stop_name).c_str());
    }
    ASSERT_NE(stop_, nullptr);
    std::vector<std::pair<std::string, std::string>> all = {
        {"CORVANE_AUDIO_SCENARIO", (dir_ / "scenario").string()},
        {"CORVANE_EVENT_DIR", (dir_ / "events").string()}};
    all.insert(all.end(), env.begin(), env.end());
    LoadRepeat repeat;
    for (;;) {
      std::filesystem::remove(dir_ / "ready");
      std::filesystem::remove(dir_ / "ready.error");
      ASSERT_TRUE(host_.start(CORVANE_HOST_EXE,
                              {"VirtualCable", "Speakers", (dir_ / "graph").string(),
                               (dir_ / "control").string(),
                               std::to_string(win::GetCurrentProcessId()),
                               stop_name, (dir_ / "ready").string(), "3", "3",
                               (dir_ / "resampler").string()},
                              all))
          << host_.why();
      // Until the readiness file holds its text (it is made before it is written), the
      // host's end or the time-out.
      std::optional<int> code;
      const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (read_text(dir_ / "ready").value_or("") != "ready" && !code &&
             std::chrono::steady_clock::now() < by) {
        code = host_.wait(std::chrono::milliseconds(20));
      }
      const std::string error = read_text(dir_ / "ready.error").value_or("");
      if (code == 1 && repeat.again(error)) continue;
      ASSERT_EQ(read_text(dir_ / "ready"), "ready")
          << host_.why() << ": " << error;
      return;
    }
  }

  // Writes bytes whole beside the control file, then moves them over it, so the runtime
  // never reads half of them.
  void swap(const std::vector<std::uint8_t>& envelope) {
    {
      std::ofstream out(dir_ / "control.next", std::ios::binary);
      out.write(reinterpret_cast<const char*>(envelope.data()),
                static_cast<std::streamsize>(envelope.size()));
    }
    std::filesystem::rename(dir_ / "control.next", dir_ / "control");
  }

  // Sets the stop event and waits for the host's exit code.
  ChildExit stop(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    EXPECT_TRUE(win::SetEvent(stop_));
    return host_.wait(timeout);
  }

  static std::optional<std::string> read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    const std::string text = read_text(p).value_or("");
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }

 private:
  win::HANDLE stop_ = nullptr;
};

}  // namespace corvane::testsupport
