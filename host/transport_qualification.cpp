// Transport qualification and the output buffer fit.
#include "host/transport_qualification.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/engine_owner.h"
#include "host/check_hresult.h"
#include "host/clock_resampler.h"
#include "host/counter_clock.h"
#include "host/host_messages.h"
#include "host/transport_steps.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

using namespace corvane::win;

namespace {

constexpr double kQualificationSeconds = 2.0;
constexpr DWORD kWaitMs = 50;
constexpr std::uint32_t kMeasuredRenderWake = 4;  // position and batch samples from here on
constexpr std::uint32_t kEndRenderWakes = 128;
constexpr std::uint32_t kEndPackets = 64;
constexpr int kMaxReopens = 3;
constexpr std::uint64_t kMinSampleSpan = 1'000'000;  // 0.1 s in 100-ns units

// Capture speed over output speed, without the acceptance window; empty when the
// samples span too little.
std::optional<double> raw_clock_ratio(const TransportQualification& q) {
  if (!(q.capture_qpc_last > q.capture_qpc_first + kMinSampleSpan &&
        q.output_qpc_last > q.output_qpc_first + kMinSampleSpan &&
        q.capture_position_last > q.capture_position_first &&
        q.output_position_last > q.output_position_first)) {
    return std::nullopt;
  }
  const double capture_speed =
      static_cast<double>(q.capture_position_last - q.capture_position_first) * 10'000'000.0 /
      (static_cast<double>(q.rate) * static_cast<double>(q.capture_qpc_last - q.capture_qpc_first));
  const double output_speed =
      static_cast<double>(q.output_position_last - q.output_position_first) * 10'000'000.0 /
      (static_cast<double>(q.output_clock_frequency) *
       static_cast<double>(q.output_qpc_last - q.output_qpc_first));
  return capture_speed / output_speed;
}

bool within_window(double ratio) {
  return std::isfinite(ratio) && ratio >= 0.998 && ratio <= 1.002;
}

std::int32_t clamp_i32(double frames) {
  if (!(frames < 2147483647.0)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(frames);
}

std::int32_t render_target(const TransportQualification& q, std::int32_t guard) {
  return clamp_i32(static_cast<double>(q.render_period) + guard);
}

// The delay phase mode holds: a capture packet arrives whole, the output holds its target,
// and on top what the seed's error costs. Each position sample's time is known to about
// the observed jitter, so over the samples' span the seed can be off by up to twice the
// jitter over the span; drift control's proportional term (0.002 per norm) holds the delay
// that error / 0.002 norms below its target until the integral takes the error over.
// Never more than one norm: the cushion of a whole packet.
double phase_delay(const TransportQualification& q, const TransportDerived& d) {
  const double norm = std::max<double>(
      {static_cast<double>(q.capture_transfer), static_cast<double>(q.render_period), 1.0});
  const double span =
      static_cast<double>(std::min(q.capture_qpc_last - q.capture_qpc_first,
                                   q.output_qpc_last - q.output_qpc_first)) /
      10'000'000.0;
  const double seed_error = span > 0.0 ? 2.0 * d.observed_jitter / span : 1.0;
  const double margin = norm * std::min(seed_error / 0.002, 1.0);
  return static_cast<double>(q.capture_transfer) + d.render_target + margin;
}

}  // namespace

std::uint64_t output_buffer_with_room(std::int32_t render_target, std::int32_t render_period,
                                      std::int32_t rate) {
  const auto period = static_cast<std::uint64_t>(std::max(render_period, 1));
  const auto target = static_cast<std::uint64_t>(std::max(render_target, 0));
  const auto frames_80ms = static_cast<std::uint64_t>(
      (static_cast<std::int64_t>(std::max(rate, 0)) * kOutputRoomHns + 9'999'999) / 10'000'000);
  // Never beyond one second for the room alone: the target itself may ask for more.
  const std::uint64_t room = std::min(std::max(target + 4 * period, frames_80ms),
                                      std::max<std::uint64_t>(target, std::max(rate, 0)));
  return (std::max(room, target) + period - 1) / period * period;
}

double TransportQualification::clock_ratio() const {
  const std::optional<double> ratio = raw_clock_ratio(*this);
  return ratio && within_window(*ratio) ? *ratio : 1.0;
}

double TransportQualification::observed_clock_ratio() const {
  return raw_clock_ratio(*this).value_or(1.0);
}

bool clock_ratio_measured(const TransportQualification& q) {
  const std::optional<double> ratio = raw_clock_ratio(q);
  return ratio && within_window(*ratio);
}

std::uint32_t packet_delivery_guard(const TransportQualification& q) {
  const std::uint32_t f =
      q.capture_batch > q.capture_transfer ? q.capture_batch - q.capture_transfer : 0;
  if (q.capture_period != 0 &&
      static_cast<std::int64_t>(q.capture_transfer) > static_cast<std::int64_t>(q.capture_period)) {
    return std::max(f, q.capture_transfer);
  }
  return f;
}

double observed_jitter(const TransportQualification& q) {
  const std::int64_t m =
      q.capture_transfer != 0 && static_cast<std::int64_t>(q.capture_transfer) < q.render_period
          ? q.capture_transfer
          : q.render_period;
  const double beyond = q.max_wake_interval - static_cast<double>(m) / q.rate;
  return std::max(q.capture_lateness, std::max(beyond, 0.0));
}

std::int32_t scheduling_guard(const TransportQualification& q) {
  const double largest = static_cast<double>(std::max(
      {static_cast<std::int64_t>(q.capture_batch), static_cast<std::int64_t>(q.capture_transfer),
       static_cast<std::int64_t>(q.render_period)}));
  const double delivery = static_cast<double>(packet_delivery_guard(q)) / q.rate;
  const double seconds = largest * q.work_per_frame + std::max(delivery, observed_jitter(q));
  return clamp_i32(std::ceil(seconds * q.rate) + 1.0);
}

TransportDerived derive_transport(const TransportQualification& q) {
  TransportDerived d;
  d.packet_delivery_guard = packet_delivery_guard(q);
  d.observed_jitter = observed_jitter(q);
  d.scheduling_guard = scheduling_guard(q);
  d.render_target = render_target(q, d.scheduling_guard);
  d.clock_ratio_seed = q.clock_ratio();
  d.clock_measured = clock_ratio_measured(q);
  // ceil(0.002 x rate x 2.5) in integers: the double product can land just above a whole
  // number (1,400 Hz would give 8 instead of 7).
  const std::uint64_t rate = q.rate > 0 ? static_cast<std::uint64_t>(q.rate) : 0;
  const std::uint64_t capture_cushion =
      q.capture_period > 0 ? static_cast<std::uint64_t>(q.capture_period) : q.capture_transfer;
  // With a measured clock the loop primes on the second capture packet (one and a half
  // packets, whatever the resampler's rounding makes of the first), so that it starts
  // above the delay phase mode then holds; drift control takes the delay down to it.
  const std::uint64_t packet = std::max<std::uint64_t>(capture_cushion, q.capture_transfer);
  // Without one, the queue is held at its target on average while capture packets arrive
  // whole: a capture period longer than the render period is kept on top, so the queue's
  // low point between two packets stays above what a render pass takes.
  const std::uint64_t packet_excess = q.capture_period > q.render_period
                                          ? static_cast<std::uint64_t>(q.capture_period) -
                                                static_cast<std::uint64_t>(q.render_period)
                                          : 0;
  d.queue_target = d.clock_measured
                       ? packet + packet / 2
                       : (rate * 5 + 999) / 1000 +
                             static_cast<std::uint64_t>(std::max(d.scheduling_guard, 0)) +
                             packet_excess;
  if (d.clock_measured) d.phase_delay = phase_delay(q, d);
  return d;
}

namespace {

// One qualification run's state and its four stages.
struct QualificationRun {
  TransportQualification& record;
  const HostEndpoints& e;
  EngineOwner<>& processed;
  EngineOwner<>& bypassed;
  ClockResampler& resampler;
  ComPtr<IAudioClock> clock{};
  UINT64 frequency = 0;
  std::array<float, 32 * 64> discard{};  // up to 64 frames of 32 channels
  bool output_first = true;
  bool capture_first = true;
  std::uint32_t render_wakes = 0;
  std::uint64_t packets = 0;

  void fill_both() {
    fill_silence(e.clock_stream.get(), e.keepalive_client.get(), e.virtual_buffer_frames);
    fill_silence(e.output_stream.get(), e.render_client.get(), e.render_buffer_frames);
  }

  // The output's clock, the silent fill and the streams' start.
  void start_streams(bool restart) {
    frequency = open_playback_clock(e.output_stream.get(), clock, "Qualification output clock",
                                    "Qualification clock frequency");
    fill_both();
    if (!restart) {
      check_hresult(e.clock_stream->Start(), "Start virtual period qualification");
      check_hresult(e.capture_stream->Start(), "Start capture qualification");
    }
    check_hresult(e.output_stream->Start(), "Start output qualification");
  }

  // The output clock's first and latest position samples.
  void sample_output_clock() {
    UINT64 position = 0, qpc = 0;
    if (clock->GetPosition(&position, &qpc) == S_OK && position != 0 && qpc != 0 &&
        frequency != 0) {
      if (output_first) {
        record.output_position_first = position;
        record.output_qpc_first = qpc;
        output_first = false;
      }
      record.output_clock_frequency = frequency;
      record.output_position_last = position;
      record.output_qpc_last = qpc;
    }
  }

  // This wake's capture packets through the resampler and both engines: position samples,
  // transfer size, lateness, work per frame and (when measuring) the batch.
  void drain_and_measure(bool measuring) {
    const std::int32_t inputs = processed->inputs;
    const bool dry = processed->start_dry != 0;
    std::uint32_t batch = 0;
    drain_capture(
        e.capture_client.get(),
        CaptureSteps{"Read qualification capture size", "Read qualification capture",
                     "Release qualification capture", "Read next qualification capture"},
        [&](const CapturePacket& p) {
          if (measuring && (p.flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0 && p.time != 0) {
            record.capture_position_last = p.position;
            if (capture_first) {
              record.capture_position_first = p.position;
              record.capture_qpc_first = p.time;
              capture_first = false;
            }
            record.capture_qpc_last = p.time;
          }
          if (packets >= 2) {
            record.capture_transfer = std::max(record.capture_transfer, p.frames);
            const double t = counter_now_seconds();
            if (record.last_packet_time > 0.0) {
              record.capture_lateness = std::max(
                  record.capture_lateness,
                  t - record.last_packet_time - static_cast<double>(p.frames) / record.rate);
            }
            record.last_packet_time = t;
          }
          batch += p.frames;

          const double t_push = counter_now_seconds();
          const std::int32_t produced = resampler.push(
              reinterpret_cast<const float*>(p.data), static_cast<std::int32_t>(p.frames),
              (p.flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
          for (std::int32_t f = 0; f < produced; f += 64) {
            const std::int32_t n = std::min<std::int32_t>(64, produced - f);
            const float* in = resampler.output.data() + static_cast<std::size_t>(f) * inputs;
            processed->process_block(in, discard.data(), n, dry);
            bypassed->process_block(in, discard.data(), n, !dry);
          }
          if (p.frames > 0) {
            record.work_per_frame =
                std::max(record.work_per_frame,
                         (counter_now_seconds() - t_push) / static_cast<double>(p.frames));
          }
        },
        [&](const CapturePacket&) { ++packets; });
    if (measuring) record.capture_batch = std::max(record.capture_batch, batch);
  }

  // The output stopped and reset for the live start.
  void stop() {
    check_hresult(e.output_stream->Stop(), "Stop output qualification");
    check_hresult(e.output_stream->Reset(), "Reset output before live start");
  }
};

}  // namespace

TransportQualification& qualify_transport(TransportQualification& record,
                                          const HostEndpoints& e,
                                          const QualificationRequest& request, bool restart) {
  // Capture packets carry the running graph's channel count, so a qualification graph of
  // another shape would be fed misaligned frames.
  const GraphShape& shape = request.initial_graph;
  EngineOwner<> processed = EngineOwner<>::load(request.graph.data(), request.graph.size());
  if (!processed || processed->sample_rate != shape.rate || processed->inputs != shape.inputs ||
      processed->outputs != shape.outputs) {
    fail("Invalid transport qualification graph");
  }
  EngineOwner<> bypassed = EngineOwner<>::clone(*processed);

  ClockResampler resampler;
  resampler.open(request.resampler_dir, processed->sample_rate, processed->inputs,
                 static_cast<std::int32_t>(e.capture_buffer_frames));

  record = TransportQualification{};
  record.rate = processed->sample_rate;
  record.render_period = e.render_period;
  record.capture_period = e.capture_period;

  QualificationRun run{record, e, processed, bypassed, resampler};
  run.start_streams(restart);

  const double t0 = counter_now_seconds();
  for (;;) {
    const Wake wake = wait_transport(request.stop_event, request.owner_process, e.capture_event,
                                     e.render_event, kWaitMs);
    if (wake == Wake::stopped) fail(message::kCancelledInQualification);
    if (wake == Wake::failed || wake == Wake::other) fail("Audio qualification event wait failed");
    const double now = counter_now_seconds();
    if (now - t0 > kQualificationSeconds)
      fail(message::kNoStableClock);

    if (run.render_wakes >= 2 && wake != Wake::timeout) {
      if (record.last_wake_time > 0.0)
        record.max_wake_interval = std::max(record.max_wake_interval, now - record.last_wake_time);
      record.last_wake_time = now;
    }
    if (wake == Wake::render) ++run.render_wakes;
    const bool measuring = run.render_wakes >= kMeasuredRenderWake;

    if (measuring) run.sample_output_clock();
    run.fill_both();
    run.drain_and_measure(measuring);
    if (run.render_wakes >= kEndRenderWakes && run.packets >= kEndPackets) break;
  }

  run.stop();
  if (record.capture_transfer == 0) fail("No capture cadence was observed during connection");
  return record;
}

namespace {

TransportQualification run_qualification(const HostEndpoints& e, const FitRequest& r,
                                         bool restart) {
  TransportQualification record;
  qualify_transport(record, e, r, restart);
  return record;
}

// The listening output anew with a buffer of `frames`; its objects replace the host's.
void reopen_output(HostEndpoints& e, const FitRequest& r, std::uint64_t frames,
                   std::int32_t target) {
  const auto rate = static_cast<std::uint64_t>(r.initial_graph.rate);
  e.playback_clock.reset();
  e.render_client.reset();
  e.output_stream.reset();
  check_hresult(e.listening_device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                             e.output_stream.put_void()),
                "Reopen qualified output buffer");
  const auto duration = static_cast<REFERENCE_TIME>((frames * 10'000'000 + rate - 1) / rate);
  check_hresult(e.output_stream->Initialize(AUDCLNT_SHAREMODE_SHARED, kOutputFallbackFlags,
                                            duration, 0, &r.render_format.Format, nullptr),
                "Open shared audio stream");
  check_hresult(e.output_stream->SetEventHandle(e.render_event), "Qualified render event");
  UINT32 buffer = 0;
  check_hresult(e.output_stream->GetBufferSize(&buffer), "Qualified render buffer size");
  e.render_buffer_frames = buffer;
  open_output_services(e, OutputServiceSteps{"Qualified render service", "Qualified playback clock",
                                              "Qualified playback frequency"});
  if (static_cast<std::int64_t>(buffer) < target || e.clock_frequency == 0 ||
      engine_period_frames(e.output_stream.get(), r.initial_graph.rate) != e.render_period) {
    fail("The output cannot retain its qualified audio period and scheduling buffer");
  }
  if (r.on_playback_clock) r.on_playback_clock();
}

}  // namespace

FittedTransport qualify_and_fit(HostEndpoints& e, const FitRequest& r) {
  FittedTransport out;
  out.record = run_qualification(e, r, false);
  std::uint64_t asked = 0;  // the buffer the last reopen asked for
  for (;;) {
    const std::int32_t target = render_target(out.record, scheduling_guard(out.record));
    const std::uint64_t frames =
        output_buffer_with_room(target, e.render_period, r.initial_graph.rate);
    const std::uint64_t buffer = e.render_buffer_frames;
    // Fitted with its room, or with the target when a reopen asked for the room and the
    // endpoint gave less: the room is for learning, the target is what the output needs.
    if (buffer >= frames || (asked >= frames && static_cast<std::int64_t>(buffer) >= target)) break;
    if (out.reopens >= kMaxReopens || target > r.initial_graph.rate)
      fail(message::kSchedulingDelayTooLong);
    if (!e.listening_hold) replace_period_hold(e.listening_hold, r.listening_output_id);
    reopen_output(e, r, frames, target);
    asked = frames;

    TransportQualification next = run_qualification(e, r, true);
    const TransportQualification& old = out.record;
    next.capture_lateness = std::max(old.capture_lateness, next.capture_lateness);
    next.capture_transfer = std::max(old.capture_transfer, next.capture_transfer);
    next.capture_batch = std::max(old.capture_batch, next.capture_batch);
    next.max_wake_interval = std::max(old.max_wake_interval, next.max_wake_interval);
    next.work_per_frame = std::max(old.work_per_frame, next.work_per_frame);
    out.record = next;
    ++out.reopens;
  }
  out.derived = derive_transport(out.record);
  return out;
}

}  // namespace corvane::host
