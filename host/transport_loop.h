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
#include "host/pass_timings.h"
#include "host/scheduling_guard.h"
#include "host/transport_types.h"

namespace corvane::host {

// Interleaved float frames between the resampler and the graph; one second at the graph rate.
struct CaptureQueue {
  std::vector<float> storage;
  std::uint64_t capacity = 0;  // frames
  std::int32_t channels = 0;   // samples per frame
  std::uint64_t write_index = 0;
  std::uint64_t read_index = 0;
  std::uint64_t queued = 0;

  std::uint64_t free_frames() const { return capacity - queued; }
  // Appends frames (the caller checked the free room); both indices wrap at the capacity.
  void write(const float* frames, std::uint64_t count);
  // Takes count queued frames into per-channel buffers.
  void read(float* const* channels_out, std::uint64_t count);
  // Discards the count oldest queued frames.
  void drop(std::uint64_t count);
};

struct RevisionEntry {
  std::uint64_t revision = 0;
  std::uint64_t frame = 0;  // on the output stream's frame timeline
};

// Revisions whose crossfade completed, waiting for the play position to pass them.
struct RevisionRing {
  static constexpr std::uint64_t kCapacity = 64;
  std::array<RevisionEntry, kCapacity> entries{};
  std::uint64_t head = 0;  // oldest entry
  std::uint64_t count = 0;
  std::uint64_t audible = 0;  // revision last found audible

  void clear() { *this = RevisionRing{}; }
  // Appends an entry; a full ring drops its oldest first.
  void push(std::uint64_t revision, std::uint64_t frame);
  // Removes every entry at or before play_frame and returns the revision now audible.
  std::uint64_t advance(std::uint64_t play_frame);
};

// Everything the loop needs sized before it runs.
struct TransportBuffers {
  static constexpr int kMaxChannels = 32;
  CaptureQueue queue;
  std::int32_t buffer_frames = 0;  // render buffer size
  std::vector<float> input_storage;
  std::vector<float> output_storage;
  std::array<float*, kMaxChannels> input_channels{};  // null beyond the channel count
  std::array<float*, kMaxChannels> output_channels{};
  RevisionRing ring;

  // Zero-filled queue of one second at rate, channel buffers of buffer_frames frames.
  void allocate(std::int32_t rate, std::int32_t inputs, std::int32_t outputs,
                std::uint32_t buffer_frames);
  // Frees the channel buffers and the queue storage.
  void release();
};

// The loop's own state between passes.
struct TransportLoopState {
  bool primed = false;               // the queue has once held more than its target
  bool started = false;              // the listening output has been started
  std::uint64_t output_written = 0;  // frames handed to the output, counting the slack
  std::uint32_t last_packet_frames = 0;
  std::uint64_t last_capture_time = 0;  // 100-ns counter units; 0 after a timestamp error
  std::uint64_t last_capture_tick = 0;  // ms
  std::uint64_t last_seen_revision = 0;
  std::uint64_t frames_before = 0;
  // Phase mode: the delay is brought back to the held delay at the next pass that can
  // measure it (set by an empty output after the start and by a capture discontinuity);
  // until then no phase sample is taken.
  bool resync = false;
  std::uint32_t resync_passes = 0;  // passes that dropped less than they had to
  std::uint32_t resync_waits = 0;   // passes that could not measure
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
  // at: the wait's start, the wake and the end of each step to the pass's end.
  void time_pass(bool timed_out, bool captured_now, const std::array<double, 8>& at);
};

}  // namespace corvane::host
