// The transport loop: keeps the virtual input's engine fed, drains the loopback capture
// through the clock resampler into the capture queue, renders the queue through the live
// runtime into the listening output, starts that output on its first render pass and
// reports readiness, measures the probes, maps revisions onto the output's timeline and
// feeds drift control. Main thread only; allocates nothing and takes no lock once running.
// Failures throw HostError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/live/live_runtime.h"
#include "host/clock_resampler.h"
#include "host/drift_control.h"
#include "host/endpoint_streams.h"
#include "host/loop_phase.h"
#include "host/pass_timings.h"
#include "host/scheduling_guard.h"
#include "host/transport_buffers.h"
#include "host/transport_types.h"

namespace corvane::host {

// The loop's own state between passes.
struct TransportLoopState {
  LoopPhase phase = LoopPhase::filling;  // moved by TransportLoop::pass alone
  bool primed() const { return host::primed(phase); }
  bool started() const { return host::started(phase); }
  std::uint64_t output_written = 0;  // frames handed to the output, counting the slack
  std::uint32_t last_packet_frames = 0;
  // 100-ns counter units; none after a packet with a timestamp error last in its pass.
  std::optional<std::uint64_t> last_capture_time;
  std::uint64_t last_capture_tick = 0;  // ms
  // The capture device position that follows the last packet, once a packet was read.
  std::optional<std::uint64_t> next_capture_position;
  std::uint64_t last_seen_revision = 0;
  std::uint64_t frames_before = 0;
  // While resynchronising: passes that dropped less than they had to and passes that could
  // not measure (phase mode), the output frame after which the position tells the delay,
  // and whether the first pass after a dry output is still to resume at the target.
  struct Resync {
    std::uint32_t passes = 0;
    std::uint32_t waits = 0;
    std::uint64_t from = 0;
    bool resume = false;
  };
  std::optional<Resync> resync;  // set in the resyncing phase alone
  std::uint64_t dropped = 0;   // frames dropped to hold the delay (not in the status file)
  std::uint64_t silenced = 0;  // silent frames written to resume at the target after a gap
  std::uint64_t resyncs = 0;   // resynchronisations after empty outputs and discontinuities

  // The scheduling guard learns from the output's waits (scheduling_guard.h). `live` holds
  // the guard in force and what follows it (render target, held delay, queue mode's target).
  SchedulingGuard guard;
  TransportDerived live{};
  std::uint64_t tick = 0;  // ms, read once per pass
  // Counter times (100-ns units): this pass's padding read, and one at which the output's
  // engine takes a period (from the playback position; its ticks follow every render
  // period), when known.
  std::optional<double> padding_at;
  std::optional<double> engine_tick_at;
  std::uint64_t padding = 0;  // this pass's padding
  // The output's last fill: when it came, what the output held after it, and what the pass
  // that made it left to learn (the wait up to that fill when the pass itself took long,
  // and whether the output ran dry inside it).
  struct Fill {
    double at = 0.0;
    std::uint64_t holding = 0;
    double late = 0.0;
    bool ran_dry = false;
  };
  std::optional<Fill> last_fill;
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
  // What a pass learns at its padding read about the output since its last fill.
  struct Wait {
    double late = 0.0;     // frames from the engine's first tick since the fill to now
    bool ran_dry = false;  // found empty now, or the last pass's fill came after it ran dry
    std::optional<double> first_tick;  // that tick's counter time, when one came
  };
  // The phase after `event`, with what each move brings along; called by pass() alone.
  void enter(PhaseEvent event);
  // Drains the capture; true when a packet carried the data-discontinuity flag. With
  // fill_losses (once the output plays), the frames the device position says were lost
  // before such a packet are queued as silence ahead of it: the loss is heard either way,
  // and the silence keeps the transport delay where the route holds it.
  bool capture(bool fill_losses);
  Wait output_wait(std::uint64_t padding) const;
  // After this pass's fill (or none): when it came and what the output held.
  void note_fill(const Wait& wait, bool was_started, std::uint64_t padding, std::uint64_t room,
                 std::uint64_t rendered);
  // The output engine's ticks from the known one up to t (negative before it); the known
  // tick must be set.
  double ticks_to(double t) const;
  // The guard in force, and the targets that follow it.
  void set_guard(std::int32_t guard);
  // Phase mode, the pass that starts the output: trims the queue to the held delay.
  std::uint64_t trim_before_start(std::uint64_t queued_before, std::uint64_t room);
  // The first pass after a gap: the silent frames that put the output back at its target
  // with the held delay (queue mode: the queue at its target).
  std::uint64_t resume_silence(std::uint64_t queued_before, std::uint64_t room,
                               std::uint64_t padding) const;
  // What the phase's step before the fill leaves: the frames queued, the silence ahead of
  // them, and whether the delay is held now.
  struct Held {
    std::uint64_t queued = 0;
    std::uint64_t silent = 0;
    bool delay_held = false;
  };
  Held hold_delay(std::uint64_t queued_before, std::uint64_t room, std::uint64_t padding);
  // Resynchronising: drops what the start or the gap made late. True when the delay is held
  // (or no pass could measure it for long).
  bool resync(std::uint64_t& queued_before, std::uint64_t room, std::uint64_t padding);
  // The frames above the held delay by which the queue's oldest would play (below 0: short
  // of it), or none when this pass cannot measure.
  std::optional<double> excess_delay(std::uint64_t queued_before, std::uint64_t room,
                                     std::uint64_t padding) const;
  void drop(std::uint64_t frames);
  void render(std::uint64_t frames, std::uint64_t silent, std::uint64_t queued_before);
  void start_output();
  void probe(std::uint64_t queued_before, std::uint64_t silent);
  bool capture_stale(double age_frames) const;
  void push_revision(std::uint64_t frames);
  void publish_audible();
  void follow_queue(std::uint64_t rendered_now);
  void time_pass(bool timed_out, bool captured_now, const PassMarks& at);
};

}  // namespace corvane::host
