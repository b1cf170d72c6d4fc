// Records shared by transport qualification, the transport loop, drift control and the
// volume observer. The qualification record and the values derived from it are fixed once
// the output is fitted; the counters and gauges are written by the main thread with atomic
// operations and only read by the volume observer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/windows/win_types.h"

namespace corvane::host {

// One qualification run. Times in seconds of a monotonic clock; *_qpc_* in 100-ns units.
struct TransportQualification {
  std::int32_t rate = 0;               // graph rate
  std::int32_t render_period = 0;      // frames
  std::int32_t capture_period = 0;     // frames
  std::uint32_t capture_transfer = 0;  // largest packet after the first two
  std::uint32_t capture_batch = 0;     // most frames read in one wake, from the 4th render wake
  double last_wake_time = 0.0;
  double max_wake_interval = 0.0;
  double work_per_frame = 0.0;  // resampler push and both engine paths, per captured frame
  double last_packet_time = 0.0;
  double capture_lateness = 0.0;
  std::uint64_t capture_position_first = 0;
  std::uint64_t capture_position_last = 0;
  std::uint64_t capture_qpc_first = 0;
  std::uint64_t capture_qpc_last = 0;
  std::uint64_t output_position_first = 0;
  std::uint64_t output_position_last = 0;
  std::uint64_t output_qpc_first = 0;
  std::uint64_t output_qpc_last = 0;
  std::uint64_t output_clock_frequency = 0;  // playback clock units per second

  // Capture clock speed over output clock speed from the position samples; 1.0 when the
  // samples span 0.1 s or less, or the ratio is not finite or outside 0.998 .. 1.002.
  double clock_ratio() const;
  // The same ratio without the window and the finiteness test (1.0 for invalid samples).
  double observed_clock_ratio() const;
};

// Values derived from the final qualification record, fixed for the rest of the run.
struct TransportDerived {
  std::uint32_t packet_delivery_guard = 0;  // frames
  double observed_jitter = 0.0;             // seconds
  std::int32_t scheduling_guard = 0;        // frames
  std::int32_t render_target = 0;           // render period + scheduling guard
  double clock_ratio_seed = 1.0;
  bool clock_measured = false;
  // Frames. Measured clock: one and a half capture periods, so the second packet primes.
  std::uint64_t queue_target = 0;
  // Measured clock: the transport delay phase mode holds, in frames, the resampler's delay
  // not counted (the loop adds it). One capture packet and the render target, plus what
  // the seed's measuring error can make the delay sink below its target.
  double phase_delay = 0.0;
};

// The handles every transport wait takes, in this order.
enum WaitSlot : win::DWORD { kWaitStop = 0, kWaitOwner = 1, kWaitCapture = 2, kWaitRender = 3 };

// Counters and gauges of the transport loop, read by the volume observer.
struct TransportCounters {
  std::atomic<std::uint64_t> captured{0};  // capture-side frames
  std::atomic<std::uint64_t> rendered{0};  // frames rendered, the primed slack not counted
  std::atomic<std::uint64_t> queued{0};    // the queue's count after the last pass
  std::atomic<std::uint64_t> discontinuities{0};
  std::atomic<std::uint32_t> capture_packet_max{0};
  std::atomic<std::uint64_t> output_empty{0};
  std::atomic<std::uint64_t> padding_frames{0};
  std::atomic<std::int32_t> resampler_delay_frames{0};
  std::atomic<std::uint64_t> queue_min{0};  // set to the queue capacity before the loop
  std::atomic<std::uint64_t> queue_max{0};
  std::atomic<std::int32_t> latency_us{0};
  std::atomic<std::int32_t> capture_age_us{0};
  std::atomic<std::int32_t> output_lead_us{0};
  // The scheduling guard as the loop has learnt it, and the targets that follow it.
  std::atomic<std::int32_t> scheduling_guard{0};
  std::atomic<std::int32_t> render_target{0};
  std::atomic<std::uint64_t> queue_target{0};
};

// A failure of the volume observer thread, handed to the main thread: the text is written
// first, then failed is set with release ordering; the main thread reads failed with
// acquire ordering after each wait and then fails with exactly the text.
struct ObserverReport {
  std::string text;
  std::atomic<bool> failed{false};
};

}  // namespace corvane::host
