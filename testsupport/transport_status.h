#pragma once
// The host state a TransportStatus refers to, the observer thread over it, and a scanner
// for the transport status line. For tests of the volume observer against the installed
// simulated endpoint system (simulated or real time).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/live/live_runtime.h"
#include "host/endpoint_streams.h"
#include "host/transport_types.h"
#include "host/volume_link.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"

namespace corvane::testsupport {

struct ObserverHost {
  std::string control_path;
  host::TransportCounters counters;
  host::DriftControl drift;
  std::int32_t capture_period = 128;
  std::int32_t render_period = 480;
  std::uint32_t render_buffer_frames = 960;
  host::TransportDerived derived;
  host::TransportQualification record;
  std::uint32_t capture_buffer_frames = 256;
  LiveGraphRuntime runtime;
  win::ComPtr<win::IMMDeviceEnumerator> enumerator;
  win::ComPtr<win::IAudioEndpointVolume> virtual_volume;
  win::ComPtr<win::IAudioEndpointVolume> listening_volume;
  std::unique_ptr<host::TransportStatus> status;
  platform::Thread observer;

  ObserverHost() = default;
  ObserverHost(const ObserverHost&) = delete;
  ObserverHost& operator=(const ObserverHost&) = delete;
  ~ObserverHost() { stop(); }

  // A status over this state with no endpoint objects (for the formatter).
  void make_status(const wchar_t* virtual_input_arg = L"") {
    status.reset(new host::TransportStatus{.enumerator = enumerator.get(),
                                           .virtual_input_id = virtual_input_arg,
                                           .virtual_volume = virtual_volume.get(),
                                           .listening_volume = listening_volume.get(),
                                           .control_path = control_path,
                                           .counters = counters,
                                           .drift = drift,
                                           .capture_period = capture_period,
                                           .render_period = render_period,
                                           .render_buffer_frames = render_buffer_frames,
                                           .derived = derived,
                                           .qualification = record,
                                           .capture_buffer_frames = capture_buffer_frames,
                                           .runtime = runtime});
  }

  // Opens the enumerator and both volume controls of the installed system, takes their
  // volumes as the first last-seen values (as start-up does) and starts the observer.
  void start(const wchar_t* virtual_id, const wchar_t* listening_id,
             const wchar_t* virtual_input_arg) {
    using namespace win;
    ASSERT_EQ(win::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                    IID_IMMDeviceEnumerator, enumerator.put_void()),
              S_OK);
    open_volume(virtual_id, virtual_volume);
    open_volume(listening_id, listening_volume);
    make_status(virtual_input_arg);
    status->last_virtual = host::read_endpoint_volume(virtual_volume.get());
    status->last_listening = host::read_endpoint_volume(listening_volume.get());
    host::TransportStatus* s = status.get();
    observer.start([s] { host::run_volume_observer(*s); });
  }
  void stop() {
    if (status) host::stop_volume_observer(*status, observer);
  }
  bool failed() const { return status->report.failed.load(std::memory_order_acquire); }

 private:
  void open_volume(const wchar_t* id, win::ComPtr<win::IAudioEndpointVolume>& out) {
    using namespace win;
    ComPtr<IMMDevice> d;
    ASSERT_EQ(enumerator->GetDevice(id, d.put()), S_OK);
    ASSERT_EQ(d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, out.put_void()), S_OK);
  }
};

// The keys and raw values of a one-line object of numbers and booleans, in order; empty
// (with a test failure) when the text is not of that shape.
inline std::vector<std::pair<std::string, std::string>> scan_status_line(const std::string& t) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto bad = [&] {
    ADD_FAILURE() << "malformed status line at " << i << ": " << t;
    return std::vector<std::pair<std::string, std::string>>{};
  };
  if (t.empty() || t[i++] != '{') return bad();
  for (;;) {
    if (i >= t.size() || t[i++] != '"') return bad();
    const std::size_t key_end = t.find('"', i);
    if (key_end == std::string::npos || key_end + 1 >= t.size() || t[key_end + 1] != ':')
      return bad();
    std::string key = t.substr(i, key_end - i);
    i = key_end + 2;
    const std::size_t value_end = t.find_first_of(",}", i);
    if (value_end == std::string::npos || value_end == i) return bad();
    out.emplace_back(std::move(key), t.substr(i, value_end - i));
    i = value_end + 1;
    if (t[value_end] == '}') return i == t.size() ? out : bad();
  }
}

}  // namespace corvane::testsupport
