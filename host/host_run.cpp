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

// The largest magnitude to_u32 accepts; anything above it throws out_of_range, as stoul would for
// a 32-bit unsigned long.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

std::vector<std::uint8_t> read_graph_file(const std::string& path_utf8) {
  const FileHandle file = open_for_read(path_utf8);
  std::vector<std::uint8_t> bytes = read_whole_file(file);
  close_file(file);
  return bytes;
}

}  // namespace

std::string to_utf8(const wchar_t* text) { return platform::to_utf8(text); }

// Worked example: "-1" makes stoul return the 64-bit all-ones value; negating gives magnitude 1,
// so the result is 0u - 1 = 0xFFFFFFFF. "4294967296" has a magnitude of 2^32, above kMax32, and
// throws.
std::uint32_t to_u32(const wchar_t* text) {
  const std::wstring word(text);
  const unsigned long value = std::stoul(word, nullptr, 10);
  // unsigned long is wider than 32 bits here: hold the magnitude to 32 bits and negate
  // in 32 bits, as the conversion does where unsigned long is 32 bits wide.
  std::size_t first = 0;
  while (first < word.size() && std::iswspace(static_cast<std::wint_t>(word[first]))) ++first;
  const bool negative = first < word.size() && word[first] == L'-';
  // Unsigned negation undoes stoul's own negation of a signed word, recovering the typed magnitude
  // so it can be range-checked.
  const unsigned long magnitude = negative ? 0ul - value : value;
  if (magnitude > kMax32) throw std::out_of_range("stoul");
  const auto low = static_cast<std::uint32_t>(magnitude);
  return negative ? 0u - low : low;
}

HostRun::HostRun(const HostArguments& arguments, std::string control_path_utf8,
                 std::string readiness_path_utf8)
    : args(arguments),
      control_path(std::move(control_path_utf8)),
      readiness_path(std::move(readiness_path_utf8)) {}

void HostRun::start() {
  // Checked first, before any handle is opened or any file is read.
  if (same_endpoint_id(args.virtual_input_id, args.listening_output_id)) {
    fail("Capture and listening output must be different endpoints");
  }

  using namespace corvane::win;  // the access rights and TRUE are macros in the system's headers
  const std::uint32_t pid = to_u32(args.app_pid);
  // SYNCHRONIZE is enough to wait on the owning process ending, which the loop uses as a stop
  // condition.
  owner_process.handle = win::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A manual-reset event, created unsignalled; the loop also stops when this event is signalled.
  stop_event.handle = win::CreateEventW(nullptr, TRUE, FALSE, args.stop_event_name);
  // Both are checked together; whichever handle did open is closed by its KernelHandle when the
  // run unwinds.
  if (owner_process.handle == nullptr || stop_event.handle == nullptr) {
    fail("Could not establish app lifetime monitoring");
  }

  const std::string graph_path = to_utf8(args.graph_path);
  initial_graph = read_graph_file(graph_path);
  qualification_graph = read_graph_file(graph_path + ".qualification");
  // With no qualification graph content, qualification runs on the initial graph.
  if (qualification_graph.empty()) qualification_graph = initial_graph;

  // The runtime starts before open, because open builds both stream formats from the graph's rate
  // and channel counts.
  core.start_runtime(initial_graph, control_path);
  const std::uint32_t capture_mask = to_u32(args.capture_channel_mask);
  const std::uint32_t output_mask = to_u32(args.output_channel_mask);
  core.open(args.virtual_input_id, args.listening_output_id, capture_mask, output_mask,
            args.resampler_dir);
  core.mmcss.task = join_mmcss_main();
}

void HostRun::start_observer() {
  // The status is stored in the observer before its thread starts. The observer is HostCore's last
  // member, so its thread is joined before anything the status refers to is destroyed.
  core.observer.status = core.transport_status(args.virtual_input_id, control_path);
  TransportStatus* status = core.observer.status.get();
  core.observer.thread.start([status] { run_volume_observer(*status); });
}

void HostRun::run() {
  core.qualify(qualification_graph, args.resampler_dir, args.listening_output_id,
               stop_event.handle, owner_process.handle);
  core.prepare_transport();
  start_observer();
  TransportLoop loop = core.loop(stop_event.handle, owner_process.handle, readiness_path,
                                 &core.observer.status->report);
  loop.prepare();
  loop.run();
}

int run_host(int argc, const wchar_t* const* argv) {
  // A wrong argument count returns before any conversion or file write, so no error file is
  // written.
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
    // Any non-negative HRESULT counts as initialised, so CoUninitialize pairs with every
    // successful call, even one that throws later.
    com_initialised = com >= 0;
    check_hresult(com, "Initialize COM");
    // Scoped inside the try, so the whole shutdown runs in HostRun's destructor before the error
    // file is written and before COM is uninitialised.
    HostRun run(args, std::move(control_path), readiness_path);
    run.start();
    run.run();
    // Reached only when the loop returns normally; after a throw, the destructor alone stops
    // everything.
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
