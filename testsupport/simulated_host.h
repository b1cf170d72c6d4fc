#pragma once
// The host's objects over simulated endpoints: a temporary folder with the resampler
// libraries and the readiness path, the host's core (runtime, endpoints, resampler,
// transport state) and the stop and owner events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/live/live_runtime.h"
#include "host/host_core.h"
#include "platform/windows/kernel.h"
#include "testsupport/resampler_folder.h"
#include "testsupport/sim_endpoints.h"

namespace corvane::testsupport {

class SimulatedHost : public SimulatedEndpoints {
 public:
  static constexpr const wchar_t* kVirtual = L"{0.0.0.00000000}.{virtual}";
  static constexpr const wchar_t* kListening = L"{0.0.0.00000000}.{listening}";

  std::filesystem::path dir_;
  std::string ready_;
  // The host's objects, released in the host's order in TearDown (before the simulated
  // system goes) and made anew in SetUp; the references name its members.
  std::optional<host::HostCore> core_{std::in_place};
  LiveGraphRuntime& rt_ = core_->runtime;
  host::HostEndpoints& e_ = core_->endpoints;
  host::ClockResampler& rs_ = core_->resampler;
  host::TransportBuffers& b_ = core_->storage.buffers;
  win::HANDLE stop_ = nullptr;
  win::HANDLE alive_ = nullptr;  // an owner that never ends

  // The folder is named after the test (tables of cases reuse it).
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    link_resampler_libraries(resampler_dir());
    ready_ = (dir_ / "ready").string();
    if (!core_) core_.emplace();
    stop_ = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
    alive_ = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  }
  void TearDown() override {
    core_.reset();
    win::CloseHandle(stop_);
    win::CloseHandle(alive_);
    SimulatedEndpoints::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path resampler_dir() const { return dir_ / "ffmpeg"; }

  // The host's runtime on `graph` (manual control at dir/control) and its opening stage
  // over a built system: both endpoints in the graph's format (channel masks from the
  // channel counts), the resampler and the stream sizes.
  void open_host(const std::vector<std::uint8_t>& graph) {
    core_->start_runtime(graph, (dir_ / "control").string(), LiveControlMode::manual);
    core_->open(kVirtual, kListening, mask(rt_.inputs), mask(rt_.outputs),
                platform::from_utf8(resampler_dir().string()).c_str());
  }
  static std::uint32_t mask(std::int32_t channels) {
    return static_cast<std::uint32_t>((1u << channels) - 1);
  }
};

}  // namespace corvane::testsupport
