// The host's objects and its start-up stages.
#include "host/host_core.h"

#include "host/check_hresult.h"

namespace corvane::host {

// Closes only a handle that is set, so a null handle (never opened or already cleared) can be
// passed without a check.
void close_handle(win::HANDLE handle) {
  if (handle != nullptr) win::CloseHandle(handle);
}

// Stops the observer thread only when status holds a value; otherwise the destructor does nothing.
VolumeObserver::~VolumeObserver() {
  if (status) stop_volume_observer(*status, thread);
}

// Must run before open, which takes the stream formats from the rate and channel counts the
// runtime reads from this graph. A graph the runtime rejects ends start-up with the failure text
// below.
void HostCore::start_runtime(std::span<const std::uint8_t> graph, const std::string& control_path,
                             LiveControlMode mode) {
  if (!runtime.start(graph.data(), graph.size(), control_path, mode)) {
    fail("Invalid initial audio graph");
  }
}

// Order matters: open_endpoints fills capture_buffer_frames, which sizes the resampler, and
// read_stream_sizes is meant to run only after the resampler is open. The two formats are kept for
// qualify.
void HostCore::open(const wchar_t* virtual_input_id, const wchar_t* listening_output_id,
                    std::uint32_t capture_channel_mask, std::uint32_t output_channel_mask,
                    const wchar_t* resampler_dir) {
  const std::int32_t rate = runtime.sample_rate;
  capture_format = make_stream_format(rate, runtime.inputs, capture_channel_mask);
  render_format = make_stream_format(rate, runtime.outputs, output_channel_mask);

  OpenRequest request;
  request.virtual_input_id = virtual_input_id;
  request.listening_output_id = listening_output_id;
  request.capture_format = capture_format;
  request.render_format = render_format;
  request.graph_rate = rate;
  // Captures this, so whichever stage opens a playback clock resets this core's revision ring and
  // output clock flag.
  request.on_playback_clock = [this] { on_playback_clock(); };
  open_endpoints(endpoints, request);

  resampler.open(resampler_dir, rate, runtime.inputs,
                 static_cast<std::int32_t>(endpoints.capture_buffer_frames));
  read_stream_sizes(endpoints, rate);
}

void HostCore::on_playback_clock() {
  // Positions of a new playback clock start again: revisions mapped onto the old one's
  // timeline would never become audible.
  storage.buffers.ring.clear();
  runtime.output_clock.store(1, std::memory_order_relaxed);
}

// Needs open first, for the endpoints and the kept render_format. It passes the same clock
// callback, so a clock opened during the fit clears the ring again. Its result becomes fitted,
// which every later stage reads.
void HostCore::qualify(std::span<const std::uint8_t> graph, const wchar_t* resampler_dir,
                       const wchar_t* listening_output_id, win::HANDLE stop_event,
                       win::HANDLE owner_process) {
  FitRequest fit;
  fit.graph = graph;
  fit.resampler_dir = resampler_dir;
  fit.listening_output_id = listening_output_id;
  fit.render_format = render_format;
  fit.initial_graph = GraphShape{runtime.sample_rate, runtime.inputs, runtime.outputs};
  fit.stop_event = stop_event;
  fit.owner_process = owner_process;
  fit.on_playback_clock = [this] { on_playback_clock(); };
  fitted = qualify_and_fit(endpoints, fit);
}

// Must follow qualify: the drift control, the status counters and the buffer sizes all come from
// fitted.derived. The buffers are sized by the render buffer frames that open read.
void HostCore::prepare_transport() {
  start_drift_control(drift, fitted.derived, resampler);
  // The status file shows the guard the loop learns, from the qualified one on.
  counters.scheduling_guard.store(fitted.derived.scheduling_guard);
  counters.render_target.store(fitted.derived.render_target);
  counters.queue_target.store(fitted.derived.queue_target);
  storage.buffers.allocate(runtime.sample_rate, runtime.inputs, runtime.outputs,
                           endpoints.render_buffer_frames);
}

TransportLoop HostCore::loop(win::HANDLE stop_event, win::HANDLE owner_process,
                             const std::string& readiness_path, ObserverReport* observer_report) {
  return TransportLoop{endpoints,       runtime, resampler,       fitted.record,
                       fitted.derived,  drift,    counters,        storage.buffers,
                       observer_report, stop_event, owner_process, readiness_path};
}

// Stops capture, then output, then the clock stream, skipping any stream that was never opened.
// Stop's results are not read.
void HostCore::stop_streams() noexcept {
  for (win::IAudioClient* stream : {endpoints.capture_stream.get(), endpoints.output_stream.get(),
                                    endpoints.clock_stream.get()}) {
    if (stream != nullptr) stream->Stop();
  }
}

// The interface pointers are borrowed from endpoints, which keeps ownership of them. The volumes
// are copied as last seen at this call, and the observed clock ratio is computed once, here.
std::unique_ptr<TransportStatus> HostCore::transport_status(const wchar_t* virtual_input_id,
                                                            const std::string& control_path) {
  const HostEndpoints& e = endpoints;
  return std::unique_ptr<TransportStatus>(new TransportStatus{
      .enumerator = e.enumerator.get(),
      .virtual_input_id = virtual_input_id,
      .virtual_volume = e.virtual_volume.get(),
      .listening_volume = e.listening_volume.get(),
      .last_virtual = e.last_virtual,
      .last_listening = e.last_listening,
      .control_path = control_path,
      .counters = counters,
      .drift = drift,
      .capture_period = e.capture_period,
      .render_period = e.render_period,
      .render_buffer_frames = e.render_buffer_frames,
      .derived = fitted.derived,
      .qualification = fitted.record,
      .clock_ratio_observed = fitted.record.observed_clock_ratio(),
      .capture_buffer_frames = e.capture_buffer_frames,
      .runtime = runtime,
  });
}

}  // namespace corvane::host
