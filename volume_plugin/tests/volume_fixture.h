#pragma once
// Loads the built CorvaneVolume shared object as its callers do (dlopen) and
// resolves its entry and cv_ functions.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/auto_leveler.h"
#include "testsupport/vst_host.h"

namespace corvane::volume::testing {

struct CvApi {
  void* (*create)(double);
  void (*destroy)(void*);
  void (*settings)(void*, int, float, float);
  int (*latency)(void*);
  float (*boost)(void*);
  float (*reduction)(void*);
  void (*process)(void*, float*, int);
};

inline std::shared_ptr<testsupport::VstModule> volume_module() {
  static std::shared_ptr<testsupport::VstModule> module = [] {
    std::string error;
    auto m = testsupport::VstModule::open(CORVANE_VOLUME_PATH, &error);
    EXPECT_NE(m, nullptr) << error;
    return m;
  }();
  return module;
}

template <class F>
F resolve(const char* name) {
  auto module = volume_module();
  void* sym = module != nullptr ? module->symbol(name) : nullptr;
  EXPECT_NE(sym, nullptr) << name;
  return reinterpret_cast<F>(sym);
}

inline const CvApi& cv() {
  static const CvApi api{
      resolve<void* (*)(double)>("cv_create"),
      resolve<void (*)(void*)>("cv_destroy"),
      resolve<void (*)(void*, int, float, float)>("cv_settings"),
      resolve<int (*)(void*)>("cv_latency"),
      resolve<float (*)(void*)>("cv_boost"),
      resolve<float (*)(void*)>("cv_reduction"),
      resolve<void (*)(void*, float*, int)>("cv_process"),
  };
  return api;
}

// A cv_ handle freed at scope exit.
struct CvHandle {
  explicit CvHandle(double rate) : h(cv().create(rate)) {}
  ~CvHandle() { cv().destroy(h); }
  CvHandle(const CvHandle&) = delete;
  CvHandle& operator=(const CvHandle&) = delete;
  void* h;
};

inline std::unique_ptr<testsupport::VstInstance> new_plugin(testsupport::HostConfig config = {}) {
  auto module = volume_module();
  if (module == nullptr) return nullptr;
  auto plugin = testsupport::VstInstance::create(module, config);
  EXPECT_NE(plugin, nullptr);
  return plugin;
}

// A volume chunk from its magic and three values.
inline std::vector<std::uint8_t> make_chunk(float mode, float lift, float offset,
                                            const char* magic = "CVD1") {
  std::vector<std::uint8_t> bytes(16);
  std::memcpy(bytes.data(), magic, 4);
  const float values[3] = {mode, lift, offset};
  std::memcpy(bytes.data() + 4, values, sizeof values);
  return bytes;
}

// Interleaved stereo: a square wave of `level` with a 48-frame period (1 kHz
// at 48 kHz) on the left, `right` times the left on the right.
inline std::vector<float> square_stereo(std::size_t frames, float level, float right) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = level * ((i / 24) % 2 == 0 ? 1.0f : -1.0f);
    v[2 * i + 1] = right * v[2 * i];
  }
  return v;
}

// Interleaved stereo as two planar channels, and back.
inline testsupport::Channels planar(const std::vector<float>& stereo) {
  testsupport::Channels c(2, std::vector<float>(stereo.size() / 2));
  for (std::size_t i = 0; i < c[0].size(); ++i) {
    c[0][i] = stereo[2 * i];
    c[1][i] = stereo[2 * i + 1];
  }
  return c;
}

inline std::vector<float> interleaved(const testsupport::Channels& c) {
  std::vector<float> v(2 * c[0].size());
  for (std::size_t i = 0; i < c[0].size(); ++i) {
    v[2 * i] = c[0][i];
    v[2 * i + 1] = c[1][i];
  }
  return v;
}

// What the engine's leveller gives for interleaved stereo under fixed settings.
inline std::vector<float> reference_levelled(const std::vector<float>& stereo, double rate,
                                             const AutoLevelerSettings& s,
                                             AutoLeveler* state = nullptr) {
  AutoLeveler local;
  AutoLeveler& l = state != nullptr ? *state : local;
  if (state == nullptr) l.reset(rate);
  std::vector<float> out(stereo.size());
  for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
    l.process(stereo[i], stereo[i + 1], out[i], out[i + 1], s);
  }
  return out;
}

// Bitwise equality of float sequences (distinguishes -0 and NaN payloads).
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace corvane::volume::testing
