// The host's objects from the live runtime to the volume observer, and the start-up stages
// over them: the runtime, the endpoints, qualification and the output fit, the transport's
// preparation and the loop. run_host calls them in order; test and benchmark harnesses call
// the same stages with a simulated system installed and their own stop event.
// Main thread only; failures throw HostError.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/live/live_runtime.h"
#include "host/clock_resampler.h"
#include "host/drift_control.h"
#include "host/endpoint_streams.h"
#include "host/transport_loop.h"
#include "host/transport_qualification.h"
#include "host/transport_types.h"
#include "host/volume_link.h"
#include "platform/windows/kernel.h"
#include "platform/windows/win_types.h"

namespace corvane::host {

// Closes a kernel handle that is not null.
void close_handle(win::HANDLE handle);

// A kernel handle closed on destruction.
struct KernelHandle {
  win::HANDLE handle = nullptr;
  KernelHandle() = default;
  explicit KernelHandle(win::HANDLE h) : handle(h) {}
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

// Members are destroyed in reverse order of declaration, which is the shutdown order:
// state acquired later in the start-up is declared later.
struct HostCore {
  HostCore() = default;
  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  // The runtime on the initial graph. "Invalid initial audio graph".
  void start_runtime(std::span<const std::uint8_t> graph, const std::string& control_path,
                     LiveControlMode mode = LiveControlMode::thread);
  // Both stream formats at the graph's rate and channel counts, the endpoints, the
  // resampler and the stream sizes.
  void open(const wchar_t* virtual_input_id, const wchar_t* listening_output_id,
            std::uint32_t capture_channel_mask, std::uint32_t output_channel_mask,
            const wchar_t* resampler_dir);
  // Qualification on `graph` and the output fit, into `fitted`.
  void qualify(std::span<const std::uint8_t> graph, const wchar_t* resampler_dir,
               const wchar_t* listening_output_id, win::HANDLE stop_event,
               win::HANDLE owner_process);
  // The initial compensation from the derived values and the loop's storage.
  void prepare_transport();
  // What the volume observer reads and writes through, from these objects; the id and the
  // control path must outlive it.
  std::unique_ptr<TransportStatus> transport_status(const wchar_t* virtual_input_id,
                                                    const std::string& control_path);
  // The loop over these objects, not yet prepared.
  TransportLoop loop(win::HANDLE stop_event, win::HANDLE owner_process,
                     const std::string& readiness_path, ObserverReport* observer_report);
  // The orderly stop's first step: capture, listening output, virtual clock; results
  // ignored. The rest of the stop is the destructor.
  void stop_streams() noexcept;

  LiveGraphRuntime runtime;  // stops on destruction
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
};

}  // namespace corvane::host
