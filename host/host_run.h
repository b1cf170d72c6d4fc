// The host's run: the ten arguments, the start-up in its order, the state held for the
// whole run and its release in shutdown order, the result files and the exit codes.
// wmain (host_entry.h) is a thin call of run_host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/live_runtime.h"
#include "host/clock_resampler.h"
#include "host/endpoint_streams.h"
#include "host/transport_loop.h"
#include "host/transport_qualification.h"
#include "host/transport_types.h"
#include "host/volume_link.h"
#include "platform/windows/kernel.h"
#include "platform/windows/win_types.h"

namespace corvane::host {

constexpr int kExitStopped = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kArgumentCount = 10;  // after the program name

// The platform's wide-to-UTF-8 conversion of a zero-terminated string.
std::string to_utf8(const wchar_t* text);
// Closes a kernel handle that is not null.
void close_handle(win::HANDLE handle);

// std::stoul in base 10 held to 32 bits: leading white space and a sign are accepted,
// trailing characters ignored; no digits or a magnitude above 32 bits throws the
// conversion's own exception. A minus sign negates in 32 bits, as a 32-bit unsigned
// long conversion does.
std::uint32_t to_u32(const wchar_t* text);

// The positional arguments (pointers into argv).
struct HostArguments {
  const wchar_t* virtual_input_id = nullptr;
  const wchar_t* listening_output_id = nullptr;
  const wchar_t* graph_path = nullptr;
  const wchar_t* control_path = nullptr;
  const wchar_t* app_pid = nullptr;
  const wchar_t* stop_event_name = nullptr;
  const wchar_t* readiness_path = nullptr;
  const wchar_t* capture_channel_mask = nullptr;
  const wchar_t* output_channel_mask = nullptr;
  const wchar_t* resampler_dir = nullptr;
};

// A kernel handle closed on destruction.
struct KernelHandle {
  win::HANDLE handle = nullptr;
  KernelHandle() = default;
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;
  ~KernelHandle() { close_handle(handle); }
};

// The MMCSS task of the main thread, reverted on destruction when joined.
struct MmcssTask {
  win::HANDLE task = nullptr;
  MmcssTask() = default;
  MmcssTask(const MmcssTask&) = delete;
  MmcssTask& operator=(const MmcssTask&) = delete;
  ~MmcssTask() { revert_mmcss(task); }
};

struct RuntimeStop {
  void operator()(LiveGraphRuntime* runtime) const noexcept;
};

// The volume observer thread and what it reads through; stopped and joined on destruction,
// before anything the status refers to is released.
struct VolumeObserver {
  std::unique_ptr<TransportStatus> status;
  platform::Thread thread;
  VolumeObserver() = default;
  VolumeObserver(const VolumeObserver&) = delete;
  VolumeObserver& operator=(const VolumeObserver&) = delete;
  ~VolumeObserver();
};

// The loop's capture queue and channel buffers, freed on destruction.
struct TransportStorage {
  TransportBuffers buffers;
  TransportStorage() = default;
  TransportStorage(const TransportStorage&) = delete;
  TransportStorage& operator=(const TransportStorage&) = delete;
  ~TransportStorage() { buffers.release(); }
};

// What the host holds between COM initialisation and its uninitialisation. Members are
// destroyed in reverse order of declaration, which is the shutdown order: whatever is
// declared last goes first, so state acquired later in the start-up is declared later.
struct HostRun {
  HostRun(const HostArguments& arguments, std::string control_path_utf8,
          std::string readiness_path_utf8);
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  // Start-up after COM: ids, lifetime monitoring, graphs, runtime, formats, endpoints,
  // resampler, stream sizes, MMCSS. Throws the failure text.
  void start();
  // Qualification and the output fit, the derived values and the initial compensation,
  // the loop's storage, the volume observer, the keep-alive pass and the slack, then the
  // loop until the stop event is signalled or the owning process ends.
  void run();
  // The orderly stop's first step: capture, listening output, virtual clock; results
  // ignored. The rest of the stop is the destructor.
  void stop_streams() noexcept;

  HostArguments args;
  std::string control_path;    // UTF-8
  std::string readiness_path;  // UTF-8
  KernelHandle owner_process;
  KernelHandle stop_event;
  std::vector<std::uint8_t> initial_graph;
  std::vector<std::uint8_t> qualification_graph;
  std::unique_ptr<LiveGraphRuntime, RuntimeStop> runtime;
  win::WAVEFORMATEXTENSIBLE capture_format{};
  win::WAVEFORMATEXTENSIBLE render_format{};
  HostEndpoints endpoints;
  ClockResampler resampler;
  MmcssTask mmcss;
  FittedTransport fitted;  // the final record and the values derived from it
  DriftControl drift;
  TransportCounters counters;
  TransportStorage storage;
  VolumeObserver observer;

 private:
  void on_playback_clock();
  void start_observer();
};

// The whole run over the program name and its arguments: the exit code. Writes the
// error file on a failure after the argument count check.
int run_host(int argc, const wchar_t* const* argv);

}  // namespace corvane::host
