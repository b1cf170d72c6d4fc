// The transport loop: keeps the virtual input's engine fed, drains the loopback capture
// through the clock resampler into the capture queue, renders the queue through the live
// runtime into the listening output, starts that output on its first render pass and
// reports readiness, measures the probes, maps revisions onto the output's timeline and
// feeds drift control. Main thread only; allocates nothing and takes no lock once running.
// Failures throw HostError.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/live/live_runtime.h"
#include "host/clock_resampler.h"
#include "host/endpoint_streams.h"
#include "host/loop_phase.h"
#include "host/pass_timings.h"
#include "host/scheduling_guard.h"
#include "host/transport_buffers.h"
#include "host/transport_types.h"

namespace corvane::host {

// The loop's own state between passes.
struct TransportLoopState {
  LoopPhase phase = LoopPhase::filling;  // moved by TransportLoop::enter alone
  bool primed() const { return host::primed(phase); }
  bool started() const { return host::started(phase); }
  std::uint64_t output_written = 0;  // frames handed to the output, counting the slack
  std::uint32_t last_packet_frames = 0;
  std::uint64_t last_capture_time = 0;  // 100-ns counter units; 0 after a timestamp error
  std::uint64_t last_capture_tick = 0;  // ms
  std::uint64_t last_seen_revision = 0;
  std::uint64_t frames_before = 0;
  // While resynchronising (phase mode): passes that dropped less than they had to, and
  // passes that could not measure; both 0 outside the phase.
  std::uint32_t resync_passes = 0;
  std::uint32_t resync_waits = 0;
  std::uint64_t resync_from = 0;  // output frame after which the position tells the delay
  std::uint64_t dropped = 0;  // frames dropped to hold the delay (not in the status file)
  std::uint64_t resyncs = 0;  // resynchronisations after empty outputs and discontinuities

  // The scheduling guard learns from late wakes (scheduling_guard.h). `live` holds the
  // guard in force and what follows it (render target, held delay, queue mode's target).
  SchedulingGuard guard;
  TransportDerived live{};
  std::uint64_t tick = 0;  // ms, read once per pass
  // Counter times (100-ns units, 0: not known): this pass's padding read, the last pass's,
  // and one at which the output's engine takes a period (from the playback position; its
  // ticks follow every render period).
  double padding_at = 0.0;
  double last_padding_at = 0.0;
  double engine_tick_at = 0.0;
  std::uint64_t padding = 0;       // this pass's padding
  std::uint64_t last_holding = 0;  // what the output held after the last pass's fill
};

// What the loop works on; every reference outlives it.
struct TransportLoop {
  HostEndpoints& endpoints;
  LiveGraphRuntime& runtime;
  ClockResampler& resampler;
  const TransportQualification& qualification;
  const TransportDerived& derived;
  DriftControl& drift;
  TransportCounters& counters;
  TransportBuffers& buffers;
  ObserverReport* observer;  // may be null
  win::HANDLE stop_event;
  win::HANDLE owner;
  const std::string& readiness_path;  // UTF-8
  TransportLoopState state{};
  PassTimings* timings = nullptr;  // when set, each pass is timed into it

  // Keep-alive pass, scheduling slack, the wait handles' clocks.
  void prepare();
  // One pass; false when the stop event or the owner ended the loop.
  bool pass();
  void run() {
    while (pass()) {}
  }

 private:
  // The one place the phase moves (next_phase), with what each move brings along.
  void enter(PhaseEvent event);
  void capture();
  // Frames from the engine's first tick since the last pass to this pass's padding read: how
  // long the output has waited for frames. 0 when no tick came or none is known.
  double lateness(bool emptied) const;
  // The guard in force, and the targets that follow it.
  void set_guard(std::int32_t guard);
  std::uint64_t hold_delay(std::uint64_t queued_before, std::uint64_t room, std::uint64_t padding);
  void render(std::uint64_t frames, std::uint64_t queued_before);
  void probe(std::uint64_t queued_before);
  bool capture_stale(double age_frames) const;
  void push_revision(std::uint64_t frames);
  void publish_audible();
  void follow_queue(std::uint64_t rendered_now);
  void time_pass(bool timed_out, bool captured_now, const PassMarks& at);
};

}  // namespace corvane::host
