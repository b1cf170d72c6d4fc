// The held delay's steps of the transport loop: the trim before the output starts, the
// resynchronisation after a gap, the silence that resumes at the target after a dry output,
// and the frames dropped to hold the delay. Allocates nothing and takes no lock.
#include <algorithm>

#include "host/check_hresult.h"
#include "host/counter_clock.h"
#include "host/drift_control.h"
#include "host/transport_loop.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

namespace {

constexpr double kCounterUnitsPerSecond = kHnsPerSecond;
// Passes a resynchronisation may take to drop what it must as packets arrive, and to wait
// for a pass that can measure the delay.
constexpr std::uint32_t kResyncPasses = 16;
constexpr std::uint32_t kResyncWaitPasses = 400;

// The whole frames of a delay's excess over the held delay; none below one frame.
std::uint64_t whole_frames_above(double excess) {
  return excess >= 1.0 ? static_cast<std::uint64_t>(excess) : 0;
}

double counter_now() { return static_cast<double>(counter_now_hns()); }

}  // namespace

// The phase's own step before the fill: the trim before the start, or the resumption and
// the resynchronisation after a gap.
TransportLoop::Held TransportLoop::hold_delay(std::uint64_t queued_before, std::uint64_t room,
                                              std::uint64_t padding) {
  Held h{.queued = queued_before};
  if (state.phase == LoopPhase::priming) {
    h.queued = trim_before_start(queued_before, room);
  } else if (state.phase == LoopPhase::resyncing) {
    if (state.resync->resume && room > 0) {
      h.silent = resume_silence(queued_before, room, padding);
      state.resync->resume = false;
    }
    h.delay_held = resync(h.queued, room, padding);
  }
  return h;
}

// Phase mode, before the render pass that starts the output: drops the oldest queued frames
// by which the transport delay would exceed the held delay, never below what the pass
// renders. The delay is predicted with the output playing from now (never more than it will
// be); the first pass that measures the running output trims what its start added.
std::uint64_t TransportLoop::trim_before_start(std::uint64_t queued_before, std::uint64_t room) {
  if (!drift.holds_delay()) return queued_before;
  const std::optional<double> excess = excess_delay(queued_before, room, state.padding);
  if (!excess) return queued_before;
  // The trim only drops: a start below the held delay would stay below it until drift
  // control had filled it at its slow pace. An output whose engine the period hold keeps
  // running plays its first frames at once, and the queue that primed the loop can lie
  // short of the held delay: the start waits (renders nothing) for the capture to reach it.
  // An engine that starts with the stream plays them a period later: that start lies above.
  if (*excess < 0.0 && endpoints.listening_hold) return 0;
  const std::uint64_t keep = std::min(room, queued_before);
  const std::uint64_t drop_now = std::min(whole_frames_above(*excess), queued_before - keep);
  drop(drop_now);
  return queued_before - drop_now;
}

// Once started, after the start or a gap: the frames the start or the gap made late beyond
// the held delay are dropped, measured once the output plays what was written after the
// gap, so drift control never sees the gap as an error. The pass renders what it can; what
// stays above the held delay is dropped from the queue as later packets fill it, for a few
// passes at most (no phase sample meanwhile).
bool TransportLoop::resync(std::uint64_t& queued_before, std::uint64_t room,
                           std::uint64_t padding) {
  if (!drift.holds_delay()) return true;
  TransportLoopState::Resync& r = *state.resync;
  const std::optional<double> excess = excess_delay(queued_before, room, padding);
  // Not measurable in this pass: a later one measures, unless none can for long (phase
  // samples then go on as before).
  if (!excess) return ++r.waits >= kResyncWaitPasses;
  const std::uint64_t wanted = whole_frames_above(*excess);
  const std::uint64_t keep = std::min(room, queued_before);
  const std::uint64_t drop_now = std::min(wanted, queued_before - keep);
  const bool held = !(drop_now < wanted && ++r.passes < kResyncPasses);
  drop(drop_now);
  queued_before -= drop_now;
  return held;
}

std::optional<double> TransportLoop::excess_delay(std::uint64_t queued_before, std::uint64_t room,
                                                  std::uint64_t padding) const {
  if (room == 0 || !state.last_capture_time || (state.started() && padding == 0)) {
    return std::nullopt;
  }
  const double rate = qualification.rate;
  const double now = counter_now();
  const double last_capture = static_cast<double>(*state.last_capture_time);
  const double age =
      (now - last_capture) * rate / kCounterUnitsPerSecond - state.last_packet_frames;
  if (state.started() && capture_stale(age)) return std::nullopt;  // wait for fresh capture
  // Where the first frame of this pass plays, on the output's timeline against now: a
  // stopped output starts with its slack, a running one plays what it holds first.
  double ahead = static_cast<double>(state.output_written);
  double play_time = now;
  if (state.started()) {
    win::UINT64 position = 0;
    win::UINT64 at = 0;
    const win::HRESULT hr = endpoints.playback_clock->GetPosition(&position, &at);
    check_hresult(hr, "Read playback timestamp");
    if (hr != 0 || position == 0) return std::nullopt;  // exactly S_OK
    const double played =
        static_cast<double>(position) * rate / static_cast<double>(endpoints.clock_frequency);
    if (played <= static_cast<double>(state.resync ? state.resync->from : 0)) return std::nullopt;
    ahead -= played;
    play_time = static_cast<double>(at);
  }
  const double delay = resampler.delay();
  const double frames = (play_time - last_capture) * rate / kCounterUnitsPerSecond + ahead +
                        static_cast<double>(queued_before) + delay -
                        static_cast<double>(state.last_packet_frames);
  return frames - (state.live.phase_delay + delay);
}

// The gap is audible already: silence ahead of the queued frames costs nothing more and
// brings the delay up to the target the raised guard asks for at once, where drift control
// would take tens of seconds (0.2 % of the clock) and a stall meanwhile would empty the
// output again. The first frame of this pass plays after what the output holds, from the
// engine's next tick (now, when no tick is known yet).
std::uint64_t TransportLoop::resume_silence(std::uint64_t queued_before, std::uint64_t room,
                                            std::uint64_t padding) const {
  const auto within_room = [room](double frames) {
    return frames >= 1.0 ? std::min(static_cast<std::uint64_t>(frames), room) : std::uint64_t{0};
  };
  if (!drift.phase_mode()) {
    // The queue keeps its target; the output takes silence for what the queue lacks.
    return within_room(static_cast<double>(room + state.live.queue_target) -
                       static_cast<double>(queued_before));
  }
  const double delay = resampler.delay();
  const std::optional<double> target = drift.target();
  if (!state.last_capture_time || !state.padding_at || (!target && !drift.holds_delay())) {
    return 0;
  }
  const double held = target ? *target : state.live.phase_delay + delay;
  const double rate = qualification.rate;
  double next_tick = *state.padding_at;
  if (state.engine_tick_at) {
    const double period =
        std::max(qualification.render_period, 1) * kCounterUnitsPerSecond / rate;
    next_tick = *state.engine_tick_at + (std::floor(ticks_to(next_tick)) + 1.0) * period;
  }
  const double play_time = next_tick + static_cast<double>(padding) * kCounterUnitsPerSecond / rate;
  const double frames =
      (play_time - static_cast<double>(*state.last_capture_time)) * rate / kCounterUnitsPerSecond +
      static_cast<double>(queued_before) + delay - static_cast<double>(state.last_packet_frames);
  return within_room(held - frames);
}

void TransportLoop::drop(std::uint64_t frames) {
  if (frames == 0) return;
  buffers.queue.drop(frames);
  state.dropped += frames;
}

}  // namespace corvane::host
