// The host's run: start-up in order, the state it holds, shutdown and result files.
#include "host/host_run.h"

#include <cwctype>
#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/live/control_file.h"
#include "host/check_hresult.h"
#include "host/drift_control.h"
#include "platform/windows/com.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

std::vector<std::uint8_t> read_graph_file(const std::string& path_utf8) {
  const FileHandle file = open_for_read(path_utf8);
  std::vector<std::uint8_t> bytes = read_whole_file(file);
  close_file(file);
  return bytes;
}

}  // namespace

std::string to_utf8(const wchar_t* text) { return platform::to_utf8(text); }

void close_handle(win::HANDLE handle) {
  if (handle != nullptr) win::CloseHandle(handle);
}

std::uint32_t to_u32(const wchar_t* text) {
  const std::wstring word(text);
  const unsigned long value = std::stoul(word, nullptr, 10);
  // unsigned long is wider than 32 bits here: hold the magnitude to 32 bits and negate
  // in 32 bits, as the conversion does where unsigned long is 32 bits wide.
  std::size_t first = 0;
  while (first < word.size() && std::iswspace(static_cast<std::wint_t>(word[first]))) ++first;
  const bool negative = first < word.size() && word[first] == L'-';
  const unsigned long magnitude = negative ? 0ul - value : value;
  if (magnitude > kMax32) throw std::out_of_range("stoul");
  const auto low = static_cast<std::uint32_t>(magnitude);
  return negative ? 0u - low : low;
}

void RuntimeStop::operator()(LiveGraphRuntime* runtime) const noexcept {
  runtime->stop();
  delete runtime;
}

VolumeObserver::~VolumeObserver() {
  if (status) stop_volume_observer(*status, thread);
}

HostRun::HostRun(const HostArguments& arguments, std::string control_path_utf8,
                 std::string readiness_path_utf8)
    : args(arguments),
      control_path(std::move(control_path_utf8)),
      readiness_path(std::move(readiness_path_utf8)) {}

void HostRun::start() {
  if (same_endpoint_id(args.virtual_input_id, args.listening_output_id)) {
    fail("Capture and listening output must be different endpoints");
  }

  const std::uint32_t pid = to_u32(args.app_pid);
  owner_process.handle = win::OpenProcess(win::SYNCHRONIZE, win::FALSE, pid);
  stop_event.handle = win::CreateEventW(nullptr, win::TRUE, win::FALSE, args.stop_event_name);
  if (owner_process.handle == nullptr || stop_event.handle == nullptr) {
    fail("Could not establish app lifetime monitoring");
  }

  const std::string graph_path = to_utf8(args.graph_path);
  initial_graph = read_graph_file(graph_path);
  qualification_graph = read_graph_file(graph_path + ".qualification");
  if (qualification_graph.empty()) qualification_graph = initial_graph;

  runtime.reset(new LiveGraphRuntime());
  if (!runtime->start(initial_graph.data(), initial_graph.size(), control_path)) {
    fail("Invalid initial audio graph");
  }
  const std::int32_t rate = runtime->sample_rate;

  capture_format = make_stream_format(rate, runtime->inputs, to_u32(args.capture_channel_mask));
  render_format = make_stream_format(rate, runtime->outputs, to_u32(args.output_channel_mask));

  OpenRequest request;
  request.virtual_input_id = args.virtual_input_id;
  request.listening_output_id = args.listening_output_id;
  request.capture_format = capture_format;
  request.render_format = render_format;
  request.graph_rate = rate;
  request.on_playback_clock = [this] { on_playback_clock(); };
  open_endpoints(endpoints, request);

  resampler.open(args.resampler_dir, rate, runtime->inputs,
                 static_cast<std::int32_t>(endpoints.capture_buffer_frames));
  read_stream_sizes(endpoints, rate);

  mmcss.task = join_mmcss_main();
}

void HostRun::on_playback_clock() {
  // Positions of a new playback clock start again: revisions mapped onto the old one's
  // timeline would never become audible.
  storage.buffers.ring.clear();
  runtime->output_clock.store(1, std::memory_order_relaxed);
}

void HostRun::start_observer() {
  const EndpointVolume last_virtual = endpoints.last_virtual;
  const EndpointVolume last_listening = endpoints.last_listening;
  observer.status.reset(new TransportStatus{
      .enumerator = endpoints.enumerator.get(),
      .virtual_input_id = args.virtual_input_id,
      .virtual_volume = endpoints.virtual_volume.get(),
      .listening_volume = endpoints.listening_volume.get(),
      .last_virtual = last_virtual,
      .last_listening = last_listening,
      .control_path = control_path,
      .counters = counters,
      .drift = drift,
      .capture_period = endpoints.capture_period,
      .render_period = endpoints.render_period,
      .render_buffer_frames = endpoints.render_buffer_frames,
      .derived = fitted.derived,
      .qualification = fitted.record,
      .clock_ratio_observed = fitted.record.observed_clock_ratio(),
      .capture_buffer_frames = endpoints.capture_buffer_frames,
      .runtime = *runtime,
  });
  TransportStatus* status = observer.status.get();
  observer.thread.start([status] { run_volume_observer(*status); });
}

void HostRun::run() {
  const GraphShape shape{runtime->sample_rate, runtime->inputs, runtime->outputs};
  FitRequest fit;
  fit.graph = qualification_graph;
  fit.resampler_dir = args.resampler_dir;
  fit.listening_output_id = args.listening_output_id;
  fit.render_format = render_format;
  fit.initial_graph = shape;
  fit.stop_event = stop_event.handle;
  fit.owner_process = owner_process.handle;
  fit.on_playback_clock = [this] { on_playback_clock(); };
  fitted = qualify_and_fit(endpoints, fit);

  start_drift_control(drift, fitted.derived, resampler);

  storage.buffers.allocate(shape.rate, shape.inputs, shape.outputs, endpoints.render_buffer_frames);
  start_observer();

  run_transport_loop(endpoints, *runtime, resampler, fitted.record, fitted.derived, drift, counters,
                     storage.buffers, &observer.status->report, stop_event.handle,
                     owner_process.handle, readiness_path);
}

void HostRun::stop_streams() noexcept {
  for (win::IAudioClient* stream : {endpoints.capture_stream.get(), endpoints.output_stream.get(),
                                    endpoints.clock_stream.get()}) {
    if (stream != nullptr) stream->Stop();
  }
}

int run_host(int argc, const wchar_t* const* argv) {
  if (argc - 1 != kArgumentCount) return kExitUsage;
  HostArguments args;
  args.virtual_input_id = argv[1];
  args.listening_output_id = argv[2];
  args.graph_path = argv[3];
  args.control_path = argv[4];
  args.app_pid = argv[5];
  args.stop_event_name = argv[6];
  args.readiness_path = argv[7];
  args.capture_channel_mask = argv[8];
  args.output_channel_mask = argv[9];
  args.resampler_dir = argv[10];

  const std::string readiness_path = to_utf8(args.readiness_path);
  std::string control_path = to_utf8(args.control_path);

  bool com_initialised = false;
  bool failed = false;
  std::string failure;
  try {
    const win::HRESULT com = win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED);
    com_initialised = com >= 0;
    check_hresult(com, "Initialize COM");
    HostRun run(args, std::move(control_path), readiness_path);
    run.start();
    run.run();
    run.stop_streams();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  if (failed) {
    // A failed write of the error file is not reported anywhere else.
    platform::write_file_truncate(readiness_path + ".error", failure.data(), failure.size());
  }
  if (com_initialised) win::CoUninitialize();
  return failed ? kExitFailed : kExitStopped;
}

}  // namespace corvane::host
