// Transport qualification: two seconds at most of measuring how the capture packets and
// the render wakes arrive, what one frame of the graph costs and how the two clocks run,
// then the output buffer fit that reopens the listening output with a larger buffer when
// the observed scheduling delay needs one. Main thread only; failures throw HostError.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "host/endpoint_streams.h"
#include "host/transport_types.h"
#include "platform/windows/core_audio.h"

namespace corvane::host {

// Largest capture batch beyond one packet; a packet larger than the capture period
// counts whole.
std::uint32_t packet_delivery_guard(const TransportQualification& q);
// Seconds: the larger of the capture lateness and the wake interval beyond one packet
// (or one render period).
double observed_jitter(const TransportQualification& q);
// Frames of slack the output needs beyond one render period.
std::int32_t scheduling_guard(const TransportQualification& q);
// The listening output's buffer for a render target: the target and room for the guard to
// learn (four render periods more, at least 80 ms, for the room alone at most one second),
// in whole render periods.
std::uint64_t output_buffer_with_room(std::int32_t render_target, std::int32_t render_period,
                                      std::int32_t rate);
// True when the record's position samples give a finite ratio within 0.998 .. 1.002.
bool clock_ratio_measured(const TransportQualification& q);
// Every derived value of a final record, the clock seed and queue target included.
TransportDerived derive_transport(const TransportQualification& q);

// Rate and channel counts of the graph the host runs; the qualification graph must match.
struct GraphShape {
  std::int32_t rate = 0;
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
};

// What a qualification run takes besides the endpoints.
struct QualificationRequest {
  std::span<const std::uint8_t> graph;  // qualification graph
  const wchar_t* resampler_dir = nullptr;
  GraphShape initial_graph;  // its rate is the graph rate
  win::HANDLE stop_event = nullptr;
  win::HANDLE owner_process = nullptr;
};

// One qualification run into `record` (cleared first) on the endpoints' streams, buffer
// sizes, periods and events. With restart, the virtual clock and capture streams are taken
// as running; the output stream is started in every case and is stopped and reset at the
// end. Releases its engines, resampler and clock on every path.
TransportQualification& qualify_transport(TransportQualification& record,
                                          const HostEndpoints& endpoints,
                                          const QualificationRequest& request, bool restart);

struct FitRequest : QualificationRequest {
  const wchar_t* listening_output_id = nullptr;
  win::WAVEFORMATEXTENSIBLE render_format{};
  // Runs after each reopen, once the new playback clock has passed the retention check
  // (sets the runtime's output clock flag and clears the revision ring).
  std::function<void()> on_playback_clock;
};

struct FittedTransport {
  TransportQualification record;  // final, merged over the runs
  TransportDerived derived;
  int reopens = 0;
};

// Qualifies, then reopens the output with a larger buffer (at most three times, each
// followed by a restart run whose worst values merge into the record) until its buffer
// holds the render target and its room (output_buffer_with_room). The reopened output
// objects replace those in `endpoints`.
FittedTransport qualify_and_fit(HostEndpoints& endpoints, const FitRequest& request);

}  // namespace corvane::host
