// ClockResampler over run-time loaded libswresample and libavutil.
#include "host/clock_resampler.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "host/check_hresult.h"
#include "platform/windows/kernel.h"

namespace corvane::host {

using namespace corvane::win;

// Only one file may match the prefix and extension. A second match fails, so two versions are
// never picked silently. The search flags let the loaded library's dependencies resolve from its
// own folder and System32.
HMODULE load_resampler_library(const wchar_t* folder, const char* prefix) {
  using Text = std::filesystem::path::string_type;  // file names as the system holds them
  // Widens each ASCII byte to the native character type, so the prefix and extension compare
  // directly with native file names.
  const auto text = [](const char* ascii) { return Text(ascii, ascii + std::strlen(ascii)); };
#ifdef _WIN32
  const std::filesystem::path dir(folder);
#else
  const std::filesystem::path dir(platform::to_utf8(folder));
#endif
  const Text wanted_prefix = text(prefix);
  const Text wanted_extension = text(kResamplerLibraryExtension);
  std::filesystem::path match;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const Text name = entry.path().filename().native();
    // The extension runs from the last dot, so "swresample-4.dll" gives ".dll". A name without a
    // dot gets an empty extension and never matches.
    const auto dot = name.rfind('.');
    const Text extension = dot == Text::npos ? Text() : name.substr(dot);
    // compare(0, n, prefix) is zero only when the name starts with the prefix; a name shorter than
    // the prefix compares unequal.
    if (name.compare(0, wanted_prefix.size(), wanted_prefix) != 0 ||
        extension != wanted_extension)
      continue;
    if (found) fail("Ambiguous bundled resampler version");
    match = entry.path();
    found = true;
  }
  HMODULE module = nullptr;
  if (found) {
#ifdef _WIN32
    const std::wstring path = match.native();
#else
    const std::wstring path = platform::from_utf8(match.string());
#endif
    module = LoadLibraryExW(path.c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // One text covers both cases: no matching file, and a file that LoadLibraryExW could not load.
  if (module == nullptr) fail("Bundled audio resampler is unavailable");
  return module;
}

void* resolve_resampler_function(HMODULE module, const char* name) {
  void* address = reinterpret_cast<void*>(GetProcAddress(module, name));
  if (address == nullptr) fail(std::string("Missing audio resampler function: ") + name);
  return address;
}

void check_resampler_result(std::int32_t result) {
  if (result < 0) fail("Audio clock resampler failed: " + std::to_string(result));
}

namespace {

template <class Fn>
Fn resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(resolve_resampler_function(module, name));
}

}  // namespace

void ClockResampler::open(const wchar_t* folder, std::int32_t rate_hz, std::int32_t channel_count,
                          std::int32_t max_frames) {
  using SwrAllocFn = void* (*)();
  using SwrInitFn = int (*)(void*);
  using AvOptSetFn = int (*)(void*, const char*, const char*, int);

  rate = rate_hz;
  channels = channel_count;
  max_input_frames = max_frames;
  // Leaves room for more output than input, since compensation and the frames buffered inside the
  // resampler can add to it. For 480 input frames: 480 + 4 + 256 = 740 frames.
  output_capacity = max_input_frames + max_input_frames / 100 + 256;

  // If anything below throws, open leaves the members set so far. close() and the destructor
  // release whichever of them are non-null.
  avutil = load_resampler_library(folder, "avutil-");
  swresample = load_resampler_library(folder, "swresample-");
  const auto swr_alloc = resolve<SwrAllocFn>(swresample, "swr_alloc");
  const auto swr_init = resolve<SwrInitFn>(swresample, "swr_init");
  swr_free = resolve<SwrFreeFn>(swresample, "swr_free");
  swr_convert = resolve<SwrConvertFn>(swresample, "swr_convert");
  swr_set_compensation = resolve<SwrSetCompensationFn>(swresample, "swr_set_compensation");
  swr_get_delay = resolve<SwrGetDelayFn>(swresample, "swr_get_delay");
  const auto av_opt_set = resolve<AvOptSetFn>(avutil, "av_opt_set");

  context = swr_alloc();
  if (context == nullptr) throw std::bad_alloc();

  // The layout is "<count>C", so two channels give "2C".
  const std::string layout = std::to_string(channels) + "C";
  const std::string rate_text = std::to_string(rate);
  // Rate and sample format are the same in and out. The "res" flag keeps the resampler running at
  // equal rates, and swr_set_compensation needs it running.
  const char* const options[][2] = {
      {"in_chlayout", layout.c_str()},
      {"out_chlayout", layout.c_str()},
      {"in_sample_fmt", "flt"},
      {"out_sample_fmt", "flt"},
      {"in_sample_rate", rate_text.c_str()},
      {"out_sample_rate", rate_text.c_str()},
      {"flags", "res"},
      {"filter_size", "128"},
      {"phase_shift", "10"},
      {"linear_interp", "1"},
      {"exact_rational", "0"},
      {"filter_type", "kaiser"},
      {"kaiser_beta", "12"},
      {"cutoff", "0.97"},
  };
  // Each option is checked, so the first one the library rejects ends open with its negative code.
  for (const auto& option : options)
    check_resampler_result(av_opt_set(context, option[0], option[1], 0));
  check_resampler_result(swr_init(context));

  silence.assign(static_cast<std::size_t>(max_input_frames) * static_cast<std::size_t>(channels),
                 0.0f);
  output.assign(static_cast<std::size_t>(output_capacity) * static_cast<std::size_t>(channels),
                0.0f);
  // Two packets of max_input_frames of silence pass through before any real packet. Their output
  // stays in `output` only until the next push overwrites it.
  push(nullptr, max_input_frames, true);
  push(nullptr, max_input_frames, true);
}

std::int32_t ClockResampler::push(const float* data, std::int32_t frames, bool silent) {
  // The silence and output buffers are sized on max_input_frames, so a larger packet could overrun
  // them.
  if (frames < 0 || frames > max_input_frames) fail("Oversized audio capture packet");
  // A packet without data is silence: a null input would flush the resampler instead.
  const float* input = silent || data == nullptr ? silence.data() : data;
  // Interleaved floats travel as one plane, so each pointer array has a single entry.
  std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(output.data())};
  const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(input)};
  const int n = swr_convert(context, out, output_capacity, in, frames);
  check_resampler_result(n);
  return n;
}

// With `rate` as the base, swr_get_delay gives buffered frames at the stream rate. Only the low 32
// bits are kept.
std::int32_t ClockResampler::delay() const {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(swr_get_delay(context, rate))));
}

void ClockResampler::set_compensation(std::int32_t sample_delta, std::int32_t distance) {
  check_resampler_result(swr_set_compensation(context, sample_delta, distance));
}

void ClockResampler::close() {
  // swr_free is unresolved when open failed before reaching it. It takes the context's address,
  // and the context must be freed before its library is unloaded below.
  if (context != nullptr && swr_free != nullptr) swr_free(&context);
  context = nullptr;
  // Swapping with an empty vector releases the capacity, which clear() would keep.
  std::vector<float>().swap(output);
  std::vector<float>().swap(silence);
  if (swresample != nullptr) FreeLibrary(swresample);
  swresample = nullptr;
  if (avutil != nullptr) FreeLibrary(avutil);
  avutil = nullptr;
  swr_free = nullptr;
  swr_convert = nullptr;
  swr_set_compensation = nullptr;
  swr_get_delay = nullptr;
}

}  // namespace corvane::host
