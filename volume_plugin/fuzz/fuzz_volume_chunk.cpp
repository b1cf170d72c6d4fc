// libFuzzer target: the volume plug-in's chunk as a VST host hands it back.
// effSetChunk accepts exactly the 16-byte "CVD1" chunks whose three floats are
// finite and in 0..1; a refused chunk leaves the parameters and the chunk that
// effGetChunk hands out as they were; an accepted one comes back from effGetChunk
// byte for byte.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "testsupport/fuzz_seeds.h"
#include "platform/vst2/fuzz/fuzz_vst.h"
#include "volume_plugin/volume_plugin.h"

extern "C" corvane::vst2::AEffect* VSTPluginMain(corvane::vst2::HostCallback host);

namespace {

using namespace corvane;
using corvane::fuzz::Bytes;
using corvane::fuzz::expect;

std::intptr_t host(vst2::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
  return opcode == vst2::audioMasterVersion ? 2400 : 0;
}

vst2::AEffect* g_effect = nullptr;

Bytes stored_chunk() {
  void* at = nullptr;
  const std::intptr_t n = g_effect->dispatcher(g_effect, vst2::effGetChunk, 0, 0, &at, 0.0f);
  const auto* p = static_cast<const std::uint8_t*>(at);
  return n > 0 ? Bytes(p, p + n) : Bytes{};
}

std::intptr_t set_chunk(const Bytes& b) {
  return g_effect->dispatcher(g_effect, vst2::effSetChunk, 0, static_cast<std::intptr_t>(b.size()),
                              const_cast<std::uint8_t*>(b.data()), 0.0f);
}

bool acceptable(const Bytes& b) {
  if (b.size() != 16 || std::memcmp(b.data(), "CVD1", 4) != 0) return false;
  for (int i = 0; i < 3; ++i) {
    float v = 0.0f;
    std::memcpy(&v, b.data() + 4 + 4 * i, 4);
    if (!(std::isfinite(v) && v >= 0.0f && v <= 1.0f)) return false;
  }
  return true;
}

// The chunks effGetChunk hands out: fresh, and after parameter changes.
std::vector<Bytes> seeds() {
  std::vector<Bytes> out{stored_chunk()};
  const float settings[][3] = {{0.5f, 0.75f, 0.125f}, {1.0f, 1.0f, 0.5f}, {0.0f, 0.0f, 1.0f}};
  for (const auto& s : settings) {
    for (int i = 0; i < 3; ++i) g_effect->setParameter(g_effect, i, s[i]);
    out.push_back(stored_chunk());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_effect = VSTPluginMain(&host);
  expect(g_effect != nullptr, "plug-in made");
  fuzz::add_seed_corpus(argc, argv, "fuzz_volume_chunk_seeds", seeds());
  std::atexit([] { g_effect->dispatcher(g_effect, vst2::effClose, 0, 0, nullptr, 0.0f); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  const Bytes before = stored_chunk();
  float params[3];
  for (int i = 0; i < 3; ++i) params[i] = g_effect->getParameter(g_effect, i);
  const std::intptr_t accepted = set_chunk(input);
  expect(accepted == (acceptable(input) ? 1 : 0), "accepted exactly when well formed");
  if (accepted == 0) {
    expect(stored_chunk() == before, "a refused chunk leaves the chunk");
    for (int i = 0; i < 3; ++i) {
      const float now = g_effect->getParameter(g_effect, i);
      expect(std::memcmp(&now, &params[i], sizeof now) == 0, "a refused chunk leaves the parameters");
    }
  } else {
    expect(stored_chunk() == input, "effGetChunk returns the accepted chunk");
  }
  fuzz::process_silence(g_effect);
  return 0;
}
