// The host's run: the ten arguments, the start-up in its order, the state held for the
// whole run and its release in shutdown order, the result files and the exit codes.
// wmain (host_entry.h) is a thin call of run_host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_core.h"
#include "platform/windows/win_types.h"

namespace corvane::host {

constexpr int kExitStopped = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kArgumentCount = 10;  // after the program name

// The platform's wide-to-UTF-8 conversion of a zero-terminated string.
std::string to_utf8(const wchar_t* text);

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
  void stop_streams() noexcept { core.stop_streams(); }

  HostArguments args;
  std::string control_path;    // UTF-8
  std::string readiness_path;  // UTF-8
  KernelHandle owner_process;
  KernelHandle stop_event;
  std::vector<std::uint8_t> initial_graph;
  std::vector<std::uint8_t> qualification_graph;
  HostCore core;

 private:
  void start_observer();
};

// The whole run over the program name and its arguments: the exit code. Writes the
// error file on a failure after the argument count check.
int run_host(int argc, const wchar_t* const* argv);

}  // namespace corvane::host
