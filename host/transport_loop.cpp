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
  state.padding_at.reset();
  state.engine_tick_at.reset();
  state.last_fill.reset();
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

// Wait, keep-alive, capture, padding read, what the output lost since its last fill, the
// fill (trimmed, resumed or resynchronised as the phase asks), the audible revision and the
// queue's figures. The phase moves here alone, on what the steps report.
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
  if (capture(state.started())) {
    forget_drift_samples(drift);
    enter(PhaseEvent::gap);
  }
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
  // What the output lost since its last fill, wherever the time went: the last pass's own
  // steps after its padding read, and the wait up to this one.
  const Wait wait = output_wait(padding);
  if (state.last_fill) {
    state.last_fill->late = 0.0;  // learnt now
    state.last_fill->ran_dry = false;
  }
  const bool ran_dry = state.started() && wait.ran_dry;
  if (ran_dry) {
    counters.output_empty.fetch_add(1);
    enter(PhaseEvent::gap);
    state.resync->resume = true;
  }
  // An output and a queue both empty end the route, with the guard in force when the
  // output ran dry (the one the status file shows), not one raised by this pass.
  if (state.started() && padding == 0 && queued_before == 0) fail_underrun(counters, state.live);
  // Before this pass fills: its room, the resumption and the resynchronisation take the
  // raised guard.
  if (state.started() && state.guard.learn(wait.late, ran_dry, state.tick)) {
    set_guard(state.guard.frames());
  }
  const std::int64_t room_signed =
      static_cast<std::int64_t>(state.live.render_target) - static_cast<std::int64_t>(padding);
  const auto room = static_cast<std::uint64_t>(std::max<std::int64_t>(room_signed, 0));
  counters.padding_frames.store(padding);
  if (queued_before > state.live.queue_target && room > 0) enter(PhaseEvent::queue_filled);

  std::uint64_t rendered_now = 0;
  const bool was_started = state.started();
  if (timings != nullptr) timings->graph = 0.0;
  if (state.primed()) {
    const Held held = hold_delay(queued_before, room, padding);
    if (held.delay_held) enter(PhaseEvent::delay_held);
    queued_before = held.queued;
    std::uint64_t silent = held.silent;
    rendered_now = std::min(room, queued_before + silent);
    if (rendered_now > 0) {
      silent = std::min(silent, rendered_now);
      render(rendered_now, silent, queued_before);
      if (!state.started()) {
        start_output();
        // Where a started output plays its first frame is known only once it plays: the
        // first pass that can measure it trims the rest of the start.
        enter(PhaseEvent::output_started);
      }
      state.output_written += rendered_now;
    }
  }
  note_fill(wait, was_started, padding, room, rendered_now);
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
  if (!drift.phase_mode() && rendered_now > 0) add_queue_sample(drift, static_cast<double>(queued));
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
  } else if (captured_now && state.last_capture_time) {
    // The capture event came with the newest packet's last frame.
    const double newest_end = static_cast<double>(*state.last_capture_time) +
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
    state.resync = TransportLoopState::Resync{.from = state.output_written};
  } else if (next == LoopPhase::resyncing && !state.resync) {
    state.resync = TransportLoopState::Resync{};
  }
  if (next != LoopPhase::resyncing) state.resync.reset();
  state.phase = next;
}

bool TransportLoop::capture(bool fill_losses) {
  bool timestamp_error = false;
  bool discontinuity = false;
  bool fits = true;
  drain_capture(
      endpoints.capture_client.get(),
      CaptureSteps{"Read capture packet size", "Read virtual audio", "Release capture packet",
                   "Read next capture packet"},
      [&](const CapturePacket& p) {
        if (p.frames == 0) return;
        timestamp_error = (p.flags & win::AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0;
        if (!timestamp_error) state.last_packet_frames = p.frames;
        state.last_capture_time =
            p.time != 0 ? std::optional<std::uint64_t>(p.time) : std::nullopt;
        if (p.frames > counters.capture_packet_max.load()) {
          counters.capture_packet_max.store(p.frames);
        }
        std::uint64_t lost = 0;
        if ((p.flags & win::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) {
          counters.discontinuities.fetch_add(1);
          discontinuity = true;
          // Never more than the output's buffer: a position that jumped further tells no loss
          // that the delay could follow.
          const std::optional<std::uint64_t>& expected = state.next_capture_position;
          if (fill_losses && expected && p.position > *expected) {
            lost = std::min<std::uint64_t>(p.position - *expected, buffers.buffer_frames);
          }
        }
        state.next_capture_position = p.position + p.frames;
        const bool silent = (p.flags & win::AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        const std::int32_t made = resampler.push(reinterpret_cast<const float*>(p.data),
                                                 static_cast<std::int32_t>(p.frames), silent);
        const auto n = static_cast<std::uint64_t>(std::max(made, 0));
        fits = buffers.queue.free_frames() >= n;
        if (fits) {
          lost = std::min(lost, buffers.queue.free_frames() - n);
          buffers.queue.write_silence(lost);
          state.silenced += lost;
          buffers.queue.write(resampler.output.data(), n);
        }
        counters.resampler_delay_frames.store(resampler.delay());
      },
      [&](const CapturePacket& p) {
        if (p.frames == 0) return;
        if (!fits) fail("Audio capture queue overflowed; route released");
        counters.captured.fetch_add(p.frames);
        state.last_capture_tick = tick_now();
      });
  if (timestamp_error) state.last_capture_time.reset();
  return discontinuity;
}

// `silent` frames of silence ahead of the queued ones through the graph (its tails go on),
// then the output buffer.
void TransportLoop::render(std::uint64_t n, std::uint64_t silent, std::uint64_t queued_before) {
  state.frames_before = runtime.frames.load();
  std::array<float*, TransportBuffers::kMaxChannels> after_silence{};
  for (std::size_t c = 0; c < after_silence.size(); ++c) {
    float* channel = buffers.input_channels[c];
    if (channel == nullptr) continue;
    std::fill(channel, channel + silent, 0.0f);
    after_silence[c] = channel + silent;
  }
  buffers.queue.read(after_silence.data(), n - silent);
  state.silenced += silent;
  const double graph_start = timings != nullptr ? counter_now() : 0.0;
  runtime.process(buffers.input_channels.data(), buffers.output_channels.data(),
                  static_cast<int>(n), false);
  if (timings != nullptr) timings->graph = counter_now() - graph_start;
  if (state.started() && state.last_capture_time) probe(queued_before, silent);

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
}

void TransportLoop::start_output() {
  check_hresult(endpoints.output_stream->Start(), "Start primed output");
  if (!platform::write_file_truncate(readiness_path, "ready", 5)) {
    fail("Could not report host readiness");
  }
}

void TransportLoop::probe(std::uint64_t queued_before, std::uint64_t silent) {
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
  // An empty output's position stands: it tells no tick.
  const double taken =
      static_cast<double>(state.output_written) - static_cast<double>(state.padding);
  if (state.padding > 0 && taken >= played) {
    state.engine_tick_at =
        static_cast<double>(play_time) + (taken - played) * kCounterUnitsPerSecond / rate;
  }
  const double last_capture = static_cast<double>(*state.last_capture_time);
  // The queue's oldest frame this pass takes plays after the silence ahead of it.
  const double t_capture =
      last_capture -
      (static_cast<double>(queued_before) + delay - static_cast<double>(state.last_packet_frames)) *
          kCounterUnitsPerSecond / rate;
  const double t_play = static_cast<double>(play_time) +
                        (static_cast<double>(state.output_written + silent) + latency - played) *
                            kCounterUnitsPerSecond / rate;
  counters.latency_us.store(to_us(std::max(t_play - t_capture, 0.0)));
  const double now = counter_now();
  const double capture_age = now - last_capture -
                             state.last_packet_frames * kCounterUnitsPerSecond / rate;
  counters.capture_age_us.store(to_us(capture_age));
  if (drift.phase_mode() && state.phase == LoopPhase::running &&
      !capture_stale(capture_age * rate / kCounterUnitsPerSecond) &&
      counters.rendered.load() >= 2 * static_cast<std::uint64_t>(qualification.capture_transfer)) {
    const double held = drift.holds_delay() ? state.live.phase_delay + delay : 0.0;
    add_phase_sample(drift, (t_play - t_capture) * rate / kCounterUnitsPerSecond - latency, held);
  }
  counters.output_lead_us.store(to_us(t_play - latency * kCounterUnitsPerSecond / rate - now));
}

double TransportLoop::ticks_to(double t) const {
  const double period = std::max(qualification.render_period, 1) * kCounterUnitsPerSecond /
                        static_cast<double>(qualification.rate);
  return (t - *state.engine_tick_at) / period;
}

// From the last fill to this pass's padding read: the engine's first tick since the fill
// (how many ticks found nothing of an empty output is unknown: from the first after it;
// otherwise the padding tells the ticks since the fill, a period each, the latest being
// the grid's last before now give or take the ticks' and timestamps' jitter), and the
// frames from it to now. What the last pass left to learn comes along.
TransportLoop::Wait TransportLoop::output_wait(std::uint64_t padding) const {
  Wait w;
  if (!state.last_fill) return w;
  const TransportLoopState::Fill& fill = *state.last_fill;
  w.late = fill.late;
  w.ran_dry = fill.ran_dry || padding == 0;
  if (!state.engine_tick_at || !state.padding_at) return w;
  const double now = *state.padding_at;
  const double frames = std::max(qualification.render_period, 1);
  const double period = frames * kCounterUnitsPerSecond / qualification.rate;
  const double grid = *state.engine_tick_at;
  double first = 0.0;
  if (padding == 0) {
    first = grid + (std::floor(ticks_to(fill.at)) + 1.0) * period;
  } else if (padding < fill.holding) {
    const double ticks =
        std::max(std::round(static_cast<double>(fill.holding - padding) / frames), 1.0);
    const double latest = grid + std::floor(ticks_to(now + kTickToleranceHns)) * period;
    // Never before the fill: a grid that has slipped (an engine that stalled and resumed)
    // can make the wait no longer than the time since the fill.
    first = std::max(latest - (ticks - 1.0) * period, fill.at);
  } else {
    return w;  // no tick since the fill
  }
  w.first_tick = first;
  const double since = std::max(now - first, 0.0) * qualification.rate / kCounterUnitsPerSecond;
  w.late = std::max(w.late, since);
  return w;
}

// A fill is a pass that wrote or found the output at its target; a pass that wrote nothing
// into room leaves the output waiting on the last fill. When the pass itself took long
// (a stall after its padding read), the ticks inside it, known from the grid, took from
// what the read found: the output may have run dry before the write, and the wait to the
// write is the next pass's to learn.
void TransportLoop::note_fill(const Wait& wait, bool was_started, std::uint64_t padding,
                              std::uint64_t room, std::uint64_t rendered) {
  if (rendered == 0 && room > 0) return;
  TransportLoopState::Fill fill;
  fill.at = counter_now();
  std::int64_t before = static_cast<std::int64_t>(padding);
  const double read = state.padding_at.value_or(fill.at);
  if (was_started && state.engine_tick_at && fill.at - read > kTickToleranceHns) {
    const double frames = std::max(qualification.render_period, 1);
    const double period = frames * kCounterUnitsPerSecond / qualification.rate;
    // Ticks surely inside the pass: beyond the jitter after the read and before the write.
    const double first_inside = std::floor(ticks_to(read + kTickToleranceHns)) + 1.0;
    const double last_inside = std::floor(ticks_to(fill.at - kTickToleranceHns));
    const double inside = std::max(last_inside - first_inside + 1.0, 0.0);
    before -= static_cast<std::int64_t>(inside * frames);
    fill.ran_dry = padding > 0 && before < 0;
    std::optional<double> first = wait.first_tick;
    if (!first && inside > 0.0) first = *state.engine_tick_at + first_inside * period;
    if (first) {
      fill.late = std::max(fill.at - *first, 0.0) * qualification.rate / kCounterUnitsPerSecond;
    }
  }
  fill.holding = static_cast<std::uint64_t>(std::max<std::int64_t>(before, 0)) + rendered;
  state.last_fill = fill;
}

// The render target, the held delay and queue mode's target move with the guard. Without a
// gap drift control moves the delay to the new target at its own pace, so a raise fills up
// over the following passes and a lowering drains, with nothing dropped or inserted; after
// a gap the pass resumes at the new target (resume_silence).
void TransportLoop::set_guard(std::int32_t guard) {
  const std::int32_t delta = guard - state.live.scheduling_guard;
  const std::int32_t above = guard - derived.scheduling_guard;
  TransportDerived& live = state.live;
  live.scheduling_guard = guard;
  live.render_target = derived.render_target + above;
  if (drift.holds_delay()) live.phase_delay = derived.phase_delay + above;
  if (!drift.phase_mode()) {
    live.queue_target = derived.queue_target + static_cast<std::uint64_t>(std::max(above, 0));
  }
  const std::optional<double> target = drift.target();
  if (drift.phase_mode() && target && delta != 0) drift.phase_target.store(*target + delta);
  counters.scheduling_guard.store(live.scheduling_guard);
  counters.render_target.store(live.render_target);
  counters.queue_target.store(live.queue_target);
}

// A newest capture older than the whole delay phase mode holds means the capture stalled:
// what the queue holds then came late, and a delay measured on it is no phase sample (the
// packet that shows the loss comes later and forgets the target).
bool TransportLoop::capture_stale(double age_frames) const {
  return drift.holds_delay() && age_frames > state.live.phase_delay;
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
