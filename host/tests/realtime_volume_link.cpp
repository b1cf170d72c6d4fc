// The volume observer in real time (the ThreadSanitizer run): the observer reads the
// counters while the main thread updates them, and its failure report reaches the main
// thread complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/volume_link.h"
#include "platform/sim/sim_audio.h"
#include "testsupport/transport_status.h"

namespace fs = std::filesystem;
namespace sim = corvane::platform::sim;
using namespace corvane::testsupport;
using corvane::win::Sleep;

namespace {

constexpr const wchar_t* kVirtual = L"{virtual-input}";
constexpr const wchar_t* kListening = L"{listening}";

std::shared_ptr<sim::AudioSystem> two_endpoints(const wchar_t* default_id) {
  sim::EndpointSpec v;
  v.id = kVirtual;
  sim::EndpointSpec l;
  l.id = kListening;
  auto system = sim::Builder().endpoint(v).endpoint(l).default_device(0, default_id).build();
  system->install();
  return system;
}

}  // namespace

TEST(RealTimeObserver, ReadsTheCountersWhileTheMainThreadUpdatesThem) {
  const fs::path dir =
      fs::temp_directory_path() / ("corvane-volume-rt-" + std::to_string(corvane::win::GetCurrentProcessId()));
  fs::create_directories(dir);
  auto system = two_endpoints(kVirtual);
  {
    ObserverHost host;
    host.control_path = (dir / "control.cvc").string();
    host.start(kVirtual, kListening, kVirtual);
    // The transport loop's side: counters, gauges and drift values, at a pass rate.
    for (std::uint64_t pass = 1; pass <= 300; ++pass) {
      host.counters.captured.fetch_add(480, std::memory_order_relaxed);
      host.counters.rendered.fetch_add(480, std::memory_order_relaxed);
      host.counters.queued.store(pass % 960, std::memory_order_relaxed);
      host.counters.latency_us.store(static_cast<std::int32_t>(pass), std::memory_order_relaxed);
      host.drift.drift_ppm.store(-static_cast<std::int32_t>(pass % 100));
      host.drift.phase_target.store(static_cast<double>(pass));
      host.runtime.latency_samples.store(static_cast<std::int32_t>(pass % 64));
      if (pass == 100) system->set_volume(kVirtual, 0.25f, true);
      ASSERT_FALSE(host.failed());
      Sleep(1);
    }
    // The observer mirrors the change within a cycle or two; on a loaded machine it may not
    // have run one since: its mirror is awaited, for ten seconds at most.
    for (int i = 0; i < 2000 && !host.failed() &&
                    !(system->muted(kListening) && system->volume(kListening) == 0.25f);
         ++i) {
      Sleep(5);
    }
    host.stop();
    EXPECT_FALSE(host.failed());
    EXPECT_FLOAT_EQ(system->volume(kListening), 0.25f);
    EXPECT_TRUE(system->muted(kListening));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(corvane::platform::read_file(host.control_path + ".transport", 1 << 20, bytes));
    EXPECT_EQ(scan_status_line(std::string(bytes.begin(), bytes.end())).size(), 39u);
  }
  sim::AudioSystem::uninstall();
  fs::remove_all(dir);
}

TEST(RealTimeObserver, TheFailureTextIsCompleteWhenTheMainThreadSeesTheFlag) {
  auto system = two_endpoints(L"");
  {
    ObserverHost host;
    host.control_path = "/nonexistent-folder/control.cvc";
    host.start(kVirtual, kListening, kVirtual);
    // The main thread's check after each wait.
    while (!host.failed()) Sleep(1);
    EXPECT_EQ(host.status->report.text, "Read volume control owner: HRESULT 0x80070490");
    host.stop();
  }
  sim::AudioSystem::uninstall();
}
