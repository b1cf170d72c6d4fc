#include "host/transport_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "host/check_hresult.h"
#include "host/counter_clock.h"
#include "host/drift_control.h"
#include "host/host_messages.h"
#include "host/transport_steps.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

namespace {

constexpr win::DWORD kPassWaitMs = 5;
constexpr std::uint64_t kClockStoppedMs = 2000;
constexpr double kCounterUnitsPerSecond = kHnsPerSecond;
// Passes a resynchronisation may take to drop what it must as packets arrive, and to wait
// for a pass that can measure the delay.
constexpr std::uint32_t kResyncPasses = 16;
constexpr std::uint32_t kResyncWaitPasses = 400;

// A tick known from the playback position lies within about this of the true one (tick and
// timestamp jitter): a pass woken by a tick sees it behind, not ahead.
constexpr double kTickToleranceHns = 10'000.0;
// Probe results are stored as i32 microseconds; a value beyond that range (a clock that
// jumped) saturates instead of overflowing the conversion.
std::int32_t to_us(double hns) {
  const double us = std::trunc(hns / 10.0);
  if (std::isnan(us)) return 0;
  return static_cast<std::int32_t>(
      std::clamp(us, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

std::uint64_t tick_now() { return win::GetTickCount64(); }

double counter_now() { return static_cast<double>(counter_now_hns()); }

[[noreturn]] void fail_underrun(const TransportCounters& c, const TransportDerived& d) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s; captured=%llu rendered=%llu packet=%u guard=%d ratio=%.6f", message::kUnderrun,
                static_cast<unsigned long long>(c.captured.load()),
                static_cast<unsigned long long>(c.rendered.load()),
                static_cast<unsigned>(c.capture_packet_max.load()), d.scheduling_guard,
                d.clock_ratio_seed);
  fail(text);
}

}  // namespace

void TransportLoop::prepare() {
  fill_silence(endpoints.clock_stream.get(), endpoints.keepalive_client.get(),
               endpoints.virtual_buffer_frames);
  const std::int32_t slack = std::min(derived.render_target - 1, derived.scheduling_guard);
  state.live = derived;
  state.padding_at = state.last_padding_at = state.engine_tick_at = 0.0;
  set_guard(derived.scheduling_guard);
  state.output_written = 0;
  if (slack > 0) {
    win::BYTE* data = nullptr;
    const auto frames = static_cast<win::UINT32>(slack);
    check_hresult(endpoints.render_client->GetBuffer(frames, &data), "Prime scheduling slack");
    check_hresult(endpoints.render_client->ReleaseBuffer(frames, win::AUDCLNT_BUFFERFLAGS_SILENT),
                  "Release scheduling slack");
    state.output_written = frames;
  }
  counters.queue_min.store(buffers.queue.capacity);
  state.last_capture_tick = tick_now();
  drift.last_update_tick = state.last_capture_tick;
  state.tick = state.last_capture_tick;
  state.guard.start(derived.scheduling_guard, qualification.render_period, buffers.buffer_frames,
                    state.tick);
}

bool TransportLoop::pass() {
  // Step boundaries, in counter units, only when the passes are being timed.
  const auto mark = [this] { return timings != nullptr ? counter_now() : 0.0; };
  PassMarks at;
  at.wait_start = mark();
  const Wake woke = wait_transport(stop_event, owner, endpoints.capture_event,
                                   endpoints.render_event, kPassWaitMs);
  at.woke = mark();
  if (woke == Wake::failed) fail("Audio event wait failed");
  if (woke == Wake::stopped) return false;
  if (observer != nullptr && observer->failed.load(std::memory_order_acquire)) {
    fail(observer->text);
  }
  fill_silence(endpoints.clock_stream.get(), endpoints.keepalive_client.get(),
               endpoints.virtual_buffer_frames);
  at.kept_alive = mark();

  const std::uint64_t captured_before = counters.captured.load(std::memory_order_relaxed);
  capture();
  at.captured = mark();
  state.tick = tick_now();
  if (state.tick - state.last_capture_tick > kClockStoppedMs) {
    fail(message::kClockStopped);
  }

  win::UINT32 padding = 0;
  check_hresult(endpoints.output_stream->GetCurrentPadding(&padding), "Output padding");
  at.padded = mark();
  // The padding read's time, once per pass (a read of the performance counter).
  state.padding_at = timings != nullptr ? at.padded : counter_now();
  state.padding = padding;
  if (padding > endpoints.render_buffer_frames) fail("Invalid output padding");
  std::uint64_t queued_before = buffers.queue.queued;
  const bool emptied = state.started() && padding == 0;
  if (emptied) {
    counters.output_empty.fetch_add(1);
    enter(PhaseEvent::gap);
  }
  // An output and a queue both empty end the route, with the guard in force when the
  // output ran dry (the one the status file shows), not one raised by this pass.
  if (emptied && queued_before == 0) fail_underrun(counters, state.live);
  // Before this pass fills: its room and the resynchronisation take the raised guard.
  if (state.started() && state.guard.learn(lateness(emptied), emptied, state.tick)) {
    set_guard(state.guard.frames());
  }
  const std::int64_t room_signed =
      static_cast<std::int64_t>(state.live.render_target) - static_cast<std::int64_t>(padding);
  const auto room = static_cast<std::uint64_t>(std::max<std::int64_t>(room_signed, 0));
  counters.padding_frames.store(padding);
  if (queued_before > state.live.queue_target && room > 0) enter(PhaseEvent::queue_filled);

  std::uint64_t rendered_now = 0;
  if (timings != nullptr) timings->graph = 0.0;
  if (state.primed()) {
    if (state.phase == LoopPhase::priming || state.phase == LoopPhase::resyncing) {
      queued_before = hold_delay(queued_before, room, padding);
    }
    rendered_now = std::min(room, queued_before);
    if (rendered_now > 0) render(rendered_now, queued_before);
  }
  state.last_padding_at = state.padding_at;
  state.last_holding = padding + rendered_now;
  at.rendered = mark();
  if (state.started()) publish_audible();
  at.audible = mark();

  follow_queue(rendered_now);
  if (state.started() && state.guard.give_back(state.tick)) set_guard(state.guard.frames());
  if (timings != nullptr) {
    const bool captured_now = counters.captured.load(std::memory_order_relaxed) != captured_before;
    at.end = mark();
    time_pass(woke == Wake::timeout, captured_now, at);
  }
  return true;
}

// The queue's depth after the pass: its counters, and drift control's sample and step once
// the loop has primed.
void TransportLoop::follow_queue(std::uint64_t rendered_now) {
  const std::uint64_t queued = buffers.queue.queued;
  counters.queued.store(queued);
  if (!state.primed()) return;
  if (queued < counters.queue_min.load()) counters.queue_min.store(queued);
  if (queued > counters.queue_max.load()) counters.queue_max.store(queued);
  if (!drift.phase_mode && rendered_now > 0) add_queue_sample(drift, static_cast<double>(queued));
  update_drift_control(drift, qualification, state.live, resampler, tick_now());
}

void TransportLoop::time_pass(bool timed_out, bool captured_now, const PassMarks& at) {
  const auto us = [](double hns) { return hns / 10.0; };
  std::array<double, PassTimings::kSteps> step{};
  step.fill(-1.0);
  const auto set = [&](PassStep s, double v) { step[static_cast<std::size_t>(s)] = v; };
  const double wake = at.woke;
  if (timed_out) {
    set(PassStep::lateness, us(wake - at.wait_start - kPassWaitMs * 10'000.0));
  } else if (captured_now && state.last_capture_time != 0) {
    // The capture event came with the newest packet's last frame.
    const double newest_end = static_cast<double>(state.last_capture_time) +
                              state.last_packet_frames * kCounterUnitsPerSecond /
                                  static_cast<double>(qualification.rate);
    set(PassStep::lateness, us(wake - newest_end));
  }
  if (timings->last_wake > 0.0) set(PassStep::interval, us(wake - timings->last_wake));
  timings->last_wake = wake;
  set(PassStep::wait, us(wake - at.wait_start));
  set(PassStep::pass, us(at.end - wake));
  set(PassStep::keep_alive, us(at.kept_alive - wake));
  set(PassStep::capture, us(at.captured - at.kept_alive));
  set(PassStep::padding, us(at.padded - at.captured));
  set(PassStep::graph, us(timings->graph));
  set(PassStep::output, us(at.rendered - at.padded - timings->graph));
  set(PassStep::audible, us(at.audible - at.rendered));
  set(PassStep::drift, us(at.end - at.audible));
  timings->add_pass(wake / kCounterUnitsPerSecond, step);
}

void TransportLoop::enter(PhaseEvent event) {
  const LoopPhase next = next_phase(state.phase, event);
  if (event == PhaseEvent::gap && state.started()) {
    state.resyncs += 1;
    // Until the output plays what is written from now on, its position tells nothing of
    // where it plays.
    state.resync_from = state.output_written;
  }
  if (next != LoopPhase::resyncing) state.resync_passes = state.resync_waits = 0;
  state.phase = next;
}

void TransportLoop::capture() {
  bool timestamp_error = false;
  bool fits = true;
  drain_capture(
      endpoints.capture_client.get(),
      CaptureSteps{"Read capture packet size", "Read virtual audio", "Release capture packet",
                   "Read next capture packet"},
      [&](const CapturePacket& p) {
        if (p.frames == 0) return;
        timestamp_error = (p.flags & win::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0;
        if (!timestamp_error) state.last_packet_frames = p.frames;
        state.last_capture_time = p.time;
        if (p.frames > counters.capture_packet_max.load()) {
          counters.capture_packet_max.store(p.frames);
        }
        if ((p.flags & win::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) {
          counters.discontinuities.fetch_add(1);
          forget_drift_samples(drift);
          enter(PhaseEvent::gap);
        }
        const bool silent = (p.flags & win::AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        const std::int32_t made = resampler.push(reinterpret_cast<const float*>(p.data),
                                                 static_cast<std::int32_t>(p.frames), silent);
        const auto n = static_cast<std::uint64_t>(std::max(made, 0));
        fits = buffers.queue.free_frames() >= n;
        if (fits) buffers.queue.write(resampler.output.data(), n);
        counters.resampler_delay_frames.store(resampler.delay());
      },
      [&](const CapturePacket& p) {
        if (p.frames == 0) return;
        if (!fits) fail("Audio capture queue overflowed; route released");
        counters.captured.fetch_add(p.frames);
        state.last_capture_tick = tick_now();
      });
  if (timestamp_error) state.last_capture_time = 0;
}

// Phase mode, before a render pass that starts the output or resynchronises it: drops the
// oldest queued frames by which the transport delay of this pass would exceed the held
// delay, never below what the pass renders. Before the start the delay is predicted with
// the output playing from now (never more than it will be); the first pass that measures
// the running output trims what its start added, before more than the first pass's frames
// were heard. After an empty output or a discontinuity the dropped frames are those the gap
// made late, measured once the output plays what was written after the gap, so drift
// control never sees the gap as an error. Returns the frames still queued.
std::uint64_t TransportLoop::hold_delay(std::uint64_t queued_before, std::uint64_t room,
                                        std::uint64_t padding) {
  if (!drift.phase_mode || state.live.phase_delay <= 0.0) {
    if (state.started()) enter(PhaseEvent::delay_held);
    return queued_before;
  }
  // Not measurable in this pass: a later one measures, unless none can for long (phase
  // samples then go on as before).
  const auto later = [&] {
    if (state.started() && ++state.resync_waits >= kResyncWaitPasses) {
      enter(PhaseEvent::delay_held);
    }
    return queued_before;
  };
  if (room == 0 || state.last_capture_time == 0 || (state.started() && padding == 0)) {
    return later();
  }
  const double rate = qualification.rate;
  const double now = counter_now();
  const double last_capture = static_cast<double>(state.last_capture_time);
  const double age = (now - last_capture) * rate / kCounterUnitsPerSecond - state.last_packet_frames;
  if (state.started() && capture_stale(age)) return later();  // wait for fresh capture
  // Where the first frame of this pass plays, on the output's timeline against now: a
  // stopped output starts with its slack, a running one plays what it holds first.
  double ahead = static_cast<double>(state.output_written);
  double play_time = now;
  if (state.started()) {
    win::UINT64 position = 0;
    win::UINT64 at = 0;
    const win::HRESULT hr = endpoints.playback_clock->GetPosition(&position, &at);
    check_hresult(hr, "Read playback timestamp");
    if (hr != 0 || position == 0) return later();  // exactly S_OK
    const double played =
        static_cast<double>(position) * rate / static_cast<double>(endpoints.clock_frequency);
    // Until the output plays what was written after the gap, the position says nothing
    // about where it plays.
    if (played <= static_cast<double>(state.resync_from)) return later();
    ahead -= played;
    play_time = static_cast<double>(at);
  }
  const double delay = resampler.delay();
  const double frames = (play_time - last_capture) * rate / kCounterUnitsPerSecond + ahead +
                        static_cast<double>(queued_before) + delay -
                        static_cast<double>(state.last_packet_frames);
  const double excess = frames - (state.live.phase_delay + delay);
  // The pass renders what it can; what stays above the held delay now is dropped from the
  // queue as later packets fill it, for a few passes at most (no phase sample meanwhile).
  const std::uint64_t keep = std::min(room, queued_before);
  const auto wanted = excess >= 1.0 ? static_cast<std::uint64_t>(excess) : 0;
  const std::uint64_t drop = std::min(wanted, queued_before - keep);
  if (state.started() && !(drop < wanted && ++state.resync_passes < kResyncPasses)) {
    enter(PhaseEvent::delay_held);
  }
  if (drop == 0) return queued_before;
  buffers.queue.drop(drop);
  state.dropped += drop;
  return queued_before - drop;
}

void TransportLoop::render(std::uint64_t n, std::uint64_t queued_before) {
  state.frames_before = runtime.frames.load();
  buffers.queue.read(buffers.input_channels.data(), n);
  const double graph_start = timings != nullptr ? counter_now() : 0.0;
  runtime.process(buffers.input_channels.data(), buffers.output_channels.data(),
                  static_cast<int>(n), false);
  if (timings != nullptr) timings->graph = counter_now() - graph_start;
  if (state.started() && state.last_capture_time != 0) probe(queued_before);

  win::BYTE* data = nullptr;
  const auto frames = static_cast<win::UINT32>(n);
  check_hresult(endpoints.render_client->GetBuffer(frames, &data), "Get output buffer");
  auto* out = reinterpret_cast<float*>(data);
  const int outputs = runtime.outputs;
  for (std::uint64_t f = 0; f < n; ++f) {
    for (int c = 0; c < outputs; ++c) out[f * outputs + c] = buffers.output_channels[c][f];
  }
  check_hresult(endpoints.render_client->ReleaseBuffer(frames, 0), "Release output buffer");

  push_revision(n);
  counters.rendered.fetch_add(n);
  if (!state.started()) {
    check_hresult(endpoints.output_stream->Start(), "Start primed output");
    if (!platform::write_file_truncate(readiness_path, "ready", 5)) {
      fail("Could not report host readiness");
    }
    // Where a started output plays its first frame is known only once it plays: the
    // first pass that can measure it trims the rest of the start.
    enter(PhaseEvent::output_started);
  }
  state.output_written += n;
}

void TransportLoop::probe(std::uint64_t queued_before) {
  const double rate = qualification.rate;
  const double latency = runtime.latency_samples.load();
  win::UINT64 position = 0;
  win::UINT64 play_time = 0;
  const win::HRESULT hr = endpoints.playback_clock->GetPosition(&position, &play_time);
  check_hresult(hr, "Read playback timestamp");
  if (hr != 0 || position == 0) return;  // exactly S_OK

  const double delay = resampler.delay();
  const double played =
      static_cast<double>(position) * rate / static_cast<double>(endpoints.clock_frequency);
  // The engine's next tick comes when it has played what it took: the padding read of this
  // pass says what it took (all written but the padding), the position what it played.
  const double taken =
      static_cast<double>(state.output_written) - static_cast<double>(state.padding);
  if (taken >= played) {
    state.engine_tick_at =
        static_cast<double>(play_time) + (taken - played) * kCounterUnitsPerSecond / rate;
  }
  const double t_capture =
      static_cast<double>(state.last_capture_time) -
      (static_cast<double>(queued_before) + delay - static_cast<double>(state.last_packet_frames)) *
          kCounterUnitsPerSecond / rate;
  const double t_play = static_cast<double>(play_time) +
                        (static_cast<double>(state.output_written) + latency - played) *
                            kCounterUnitsPerSecond / rate;
  counters.latency_us.store(to_us(std::max(t_play - t_capture, 0.0)));
  const double now = counter_now();
  const double capture_age = now - static_cast<double>(state.last_capture_time) -
                             state.last_packet_frames * kCounterUnitsPerSecond / rate;
  counters.capture_age_us.store(to_us(capture_age));
  if (drift.phase_mode && state.phase == LoopPhase::running &&
      !capture_stale(capture_age * rate / kCounterUnitsPerSecond) &&
      counters.rendered.load() >= 2 * static_cast<std::uint64_t>(qualification.capture_transfer)) {
    const double held = state.live.phase_delay > 0.0 ? state.live.phase_delay + delay : 0.0;
    add_phase_sample(drift, (t_play - t_capture) * rate / kCounterUnitsPerSecond - latency, held);
  }
  counters.output_lead_us.store(to_us(t_play - latency * kCounterUnitsPerSecond / rate - now));
}

double TransportLoop::lateness(bool emptied) const {
  if (state.engine_tick_at <= 0.0 || state.last_padding_at <= 0.0) return 0.0;
  const double rate = qualification.rate;
  const double frames = std::max(qualification.render_period, 1);
  const double period = frames * kCounterUnitsPerSecond / rate;
  const double grid = state.engine_tick_at;
  double first = 0.0;
  if (emptied) {
    // How many ticks found nothing is unknown: from the first after the last pass.
    first = grid + (std::floor((state.last_padding_at - grid) / period) + 1.0) * period;
  } else if (state.padding < state.last_holding) {
    // The padding tells the ticks since the last pass (a period each); the latest is the
    // grid's last before now, give or take the ticks' and timestamps' jitter.
    const double ticks = std::max(
        std::round(static_cast<double>(state.last_holding - state.padding) / frames), 1.0);
    const double latest =
        grid + std::floor((state.padding_at + kTickToleranceHns - grid) / period) * period;
    // Never before the last pass: a grid that has slipped (an engine that stalled and
    // resumed) can make the wait no longer than the passes' own interval.
    first = std::max(latest - (ticks - 1.0) * period, state.last_padding_at);
  } else {
    return 0.0;  // no tick since the last pass
  }
  return std::max(state.padding_at - first, 0.0) * rate / kCounterUnitsPerSecond;
}

// The render target, the held delay and queue mode's target move with the guard; drift
// control then moves the delay to the new target at its own pace, so a raise fills up over
// the following passes and a lowering drains, with nothing dropped or inserted.
void TransportLoop::set_guard(std::int32_t guard) {
  const std::int32_t delta = guard - state.live.scheduling_guard;
  const std::int32_t above = guard - derived.scheduling_guard;
  TransportDerived& live = state.live;
  live.scheduling_guard = guard;
  live.render_target = derived.render_target + above;
  if (derived.phase_delay > 0.0) live.phase_delay = derived.phase_delay + above;
  if (!drift.phase_mode) {
    live.queue_target = derived.queue_target + static_cast<std::uint64_t>(std::max(above, 0));
  }
  const double target = drift.phase_target.load(std::memory_order_relaxed);
  if (drift.phase_mode && target != 0.0 && delta != 0) drift.phase_target.store(target + delta);
  counters.scheduling_guard.store(live.scheduling_guard);
  counters.render_target.store(live.render_target);
  counters.queue_target.store(live.queue_target);
}

// A newest capture older than the whole delay phase mode holds means the capture stalled:
// what the queue holds then came late, and a delay measured on it is no phase sample (the
// packet that shows the loss comes later and forgets the target).
bool TransportLoop::capture_stale(double age_frames) const {
  return state.live.phase_delay > 0.0 && age_frames > state.live.phase_delay;
}

void TransportLoop::push_revision(std::uint64_t n) {
  const std::uint64_t revision = runtime.revision.load();
  if (revision == state.last_seen_revision) return;
  const std::uint64_t at = runtime.revision_frame.load();
  if (state.frames_before <= at && at <= state.frames_before + n) {
    buffers.ring.push(revision, state.output_written + at - state.frames_before);
  }
  state.last_seen_revision = revision;
}

void TransportLoop::publish_audible() {
  win::UINT64 position = 0;
  check_hresult(endpoints.playback_clock->GetPosition(&position, nullptr),
                "Playback clock position");
  std::uint64_t audible = buffers.ring.audible;
  if (qualification.rate > 0 && endpoints.clock_frequency != 0) {
    // Positions can exceed 2^53: a wider mantissa keeps the frame exact.
    const long double frames = static_cast<long double>(position) * qualification.rate /
                               static_cast<long double>(endpoints.clock_frequency);
    audible = buffers.ring.advance(static_cast<std::uint64_t>(frames));
  }
  runtime.audible_revision.exchange(audible);
}

}  // namespace corvane::host
