#pragma once
// The host's objects over simulated endpoints: a temporary folder with the resampler
// libraries and the readiness path, the live runtime, the endpoints, the resampler, the
// transport buffers and the stop and owner events, released in the host's order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/live/live_runtime.h"
#include "host/clock_resampler.h"
#include "host/endpoint_streams.h"
#include "host/transport_loop.h"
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
  LiveGraphRuntime rt_;
  host::HostEndpoints e_;
  host::ClockResampler rs_;
  host::TransportBuffers b_;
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
    stop_ = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
    alive_ = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  }
  void TearDown() override {
    rs_.close();
    b_.release();
    e_.close_events();
    e_.release_services();
    e_.close_holds();
    e_.release_endpoints();
    rt_.stop();
    win::CloseHandle(stop_);
    win::CloseHandle(alive_);
    SimulatedEndpoints::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path resampler_dir() const { return dir_ / "ffmpeg"; }

  // The opening steps of the host for a built system: the runtime on `graph` (manual
  // control at dir/control), both endpoints in the graph's format, the resampler and the
  // stream sizes. on_clock runs whenever a playback clock is obtained.
  void open_host(const std::vector<std::uint8_t>& graph, std::int32_t rate, std::int32_t channels,
                 std::function<void()> on_clock) {
    ASSERT_TRUE(rt_.start(graph.data(), graph.size(), (dir_ / "control").string(),
                          LiveControlMode::manual));
    const auto mask = static_cast<std::uint32_t>((1u << channels) - 1);
    host::OpenRequest r;
    r.virtual_input_id = kVirtual;
    r.listening_output_id = kListening;
    r.capture_format = host::make_stream_format(rate, channels, mask);
    r.render_format = host::make_stream_format(rate, channels, mask);
    r.graph_rate = rate;
    r.on_playback_clock = std::move(on_clock);
    host::open_endpoints(e_, r);
    rs_.open(platform::from_utf8(resampler_dir().string()).c_str(), rate, channels,
             static_cast<std::int32_t>(e_.capture_buffer_frames));
    host::read_stream_sizes(e_, rate);
  }
};

}  // namespace corvane::testsupport
