// ClockResampler: libswresample at equal input and output rates with forced resampling,
// so that a compensation can stretch or shrink the stream. libavutil and libswresample
// are loaded at run time from one folder (exactly one "avutil-" and one "swresample-"
// file with the platform's library extension), never linked. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/windows/win_types.h"

namespace corvane::host {

// The extension of the bundled libraries on this platform (".dll" on Windows).
#ifdef _WIN32
inline constexpr const char* kResamplerLibraryExtension = ".dll";
#else
inline constexpr const char* kResamplerLibraryExtension = ".so";
#endif

struct ClockResampler {
  using SwrFreeFn = void (*)(void** context);
  using SwrConvertFn = int (*)(void* context, std::uint8_t** out, int out_count,
                               const std::uint8_t** in, int in_count);
  using SwrSetCompensationFn = int (*)(void* context, int sample_delta, int compensation_distance);
  using SwrGetDelayFn = std::int64_t (*)(void* context, std::int64_t base);

  win::HMODULE avutil = nullptr;
  win::HMODULE swresample = nullptr;
  void* context = nullptr;  // SwrContext from swr_alloc
  SwrFreeFn swr_free = nullptr;
  SwrConvertFn swr_convert = nullptr;
  SwrSetCompensationFn swr_set_compensation = nullptr;
  SwrGetDelayFn swr_get_delay = nullptr;
  std::int32_t rate = 0;              // Hz, input and output
  std::int32_t channels = 0;          // interleaved channels per frame
  std::int32_t max_input_frames = 0;  // largest packet accepted
  std::int32_t output_capacity = 0;   // frames one conversion may produce
  std::vector<float> silence;         // max_input_frames x channels zeros
  std::vector<float> output;          // output_capacity x channels, written by push

  ClockResampler() = default;
  ClockResampler(const ClockResampler&) = delete;
  ClockResampler& operator=(const ClockResampler&) = delete;
  ~ClockResampler() { close(); }

  // Loads the libraries from folder, sets the options, initialises and primes the
  // resampler. Fails with the resampler texts; close() is safe on a partly opened one.
  void open(const wchar_t* folder, std::int32_t rate_hz, std::int32_t channel_count,
            std::int32_t max_frames);
  // Converts one packet (interleaved floats; silence when silent or data is null) into
  // `output` and returns the frames written. No allocation.
  std::int32_t push(const float* data, std::int32_t frames, bool silent);
  // Frames buffered inside the resampler at `rate` (low 32 bits).
  std::int32_t delay() const;
  // Adds (positive) or drops (negative) sample_delta samples spread over distance samples.
  void set_compensation(std::int32_t sample_delta, std::int32_t distance);
  void close();
};

// The one file of the folder whose name begins with prefix and whose extension is
// kResamplerLibraryExtension, loaded; fails with "Ambiguous bundled resampler version"
// or "Bundled audio resampler is unavailable" (folder errors carry the platform's text).
win::HMODULE load_resampler_library(const wchar_t* folder, const char* prefix);
// "Missing audio resampler function: " + name when the module does not export it.
void* resolve_resampler_function(win::HMODULE module, const char* name);
// "Audio clock resampler failed: " + the result in decimal when it is negative.
void check_resampler_result(std::int32_t result);

}  // namespace corvane::host
