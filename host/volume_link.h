// The volume observer: a thread that mirrors volume and mute between the virtual input
// and the listening output while the virtual input is the default playback device, and
// rewrites the transport status file (the control path with ".transport" appended) on
// every fourth of its 50 ms cycles, starting with the first (transport_status_file.h).
//
//   TransportStatus status{.enumerator = ..., ..., .runtime = runtime};
//   platform::Thread observer;
//   observer.start([&status] { run_volume_observer(status); });
//   ... after each loop wait: if (status.report.failed.load(std::memory_order_acquire))
//         fail(status.report.text);
//   stop_volume_observer(status, observer);   // before anything it refers to is released
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/live/live_runtime.h"
#include "host/drift_control.h"
#include "host/endpoint_streams.h"
#include "host/transport_types.h"
#include "platform/windows/core_audio.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

// What the main thread hands the observer. Everything referred to outlives the thread.
// The observer only reads through it, except for the last-seen volumes and the report.
// The COM objects are the main thread's own; it does not touch them while the observer runs.
struct TransportStatus {
  std::atomic<bool> running{true};  // cleared by stop_volume_observer
  win::IMMDeviceEnumerator* enumerator = nullptr;
  const wchar_t* virtual_input_id = nullptr;  // the host argument
  win::IAudioEndpointVolume* virtual_volume = nullptr;
  win::IAudioEndpointVolume* listening_volume = nullptr;
  // Start-up's values first (HostEndpoints::last_virtual, last_listening), then the observer's.
  EndpointVolume last_virtual{};
  EndpointVolume last_listening{};
  const std::string& control_path;     // UTF-8
  const TransportCounters& counters;   // the loop's counters and gauges (atomic)
  const DriftControl& drift;           // drift_ppm and phase_target only (atomic)
  const std::int32_t& capture_period;  // frames at the graph rate
  const std::int32_t& render_period;
  const std::uint32_t& render_buffer_frames;  // after the output fit
  // clock_measured and the values the file shows from the final record:
  // packet_delivery_guard, observed_jitter and clock_ratio_seed
  // (TransportQualification::clock_ratio). The scheduling guard, the render target and the
  // queue target are the counters' (the loop's learning guard).
  const TransportDerived& derived;
  const TransportQualification& qualification;  // the final record
  // TransportQualification::observed_clock_ratio of the final record.
  double clock_ratio_observed = 1.0;
  const std::uint32_t& capture_buffer_frames;
  const LiveGraphRuntime& runtime;  // latency_samples
  ObserverReport report{};          // written once by the observer on failure
};

// What one observer cycle read, for the status file.
struct VolumeCycle {
  bool owned = false;  // the virtual input was the default playback device
  EndpointVolume source;
  EndpointVolume output;
};

// The thread body: cycles every 50 ms while running; a failure ends it with the report's
// text set, then its flag (release ordering).
void run_volume_observer(TransportStatus& status) noexcept;

// Clears running (atomic exchange) and joins the thread when joinable.
void stop_volume_observer(TransportStatus& status, platform::Thread& thread);

}  // namespace corvane::host
