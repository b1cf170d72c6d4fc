#pragma once
// The graph plug-in record: the graph of the last accepted graph chunk and the
// live runtime of the last accepted live chunk, held side by side behind one
// VST 2 effect descriptor with a single Bypass parameter. The source is built
// once per channel count N (CORVANE_CHANNELS = 1..32): N inputs, N outputs,
// and only graphs with exactly N inputs and N outputs.
//
// Chunks are accepted whether or not the host processes. The dispatcher
// thread builds the new graph or runtime and puts it into a pending slot; the
// audio thread takes it at the start of its next block and puts the one it
// replaces into a retired slot, which the dispatcher thread empties and frees.
// Each object is owned by one place at a time: pending slot, audio thread,
// retired slot.
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/engine_owner.h"
#include "engine/graph_engine.h"
#include "engine/live/live_runtime.h"
#include "platform/vst2/vst2.h"

#ifndef CORVANE_CHANNELS
#error "CORVANE_CHANNELS (1..32) selects the build"
#endif

namespace corvane::graph_plugin {

constexpr std::int32_t kChannels = CORVANE_CHANNELS;
static_assert(kChannels >= 1 && kChannels <= GraphEngine::kMaxChannels);
constexpr std::int32_t kVersion = 700;
constexpr double kDefaultRate = 48000.0;
// "CvG" and the character 0x30 + N: CvG1 .. CvG9, CvG: for 10, ... CvGP for 32.
constexpr std::int32_t kUniqueId =
    vst2::four_char('C', 'v', 'G', static_cast<char>(0x30 + kChannels));

// A loaded graph with the latency last found for it, so that the dispatcher
// never reads an engine the audio thread may be running. Owned through
// EngineOwner and freed with free_engine.
struct PluginGraph : GraphEngine {
  std::atomic<std::int32_t> last_latency{0};
};

struct GraphPlugin {
  vst2::AEffect effect{};

  // Dispatcher thread: views of the newest accepted graph and runtime (owned
  // through the slots and audio pointers below), the stored chunk.
  PluginGraph* graph = nullptr;
  LiveGraphRuntime* live = nullptr;
  std::vector<std::uint8_t> chunk;

  std::atomic<std::uint8_t> bypass{0};  // 1 = graph bypassed
  std::atomic<double> sample_rate{kDefaultRate};
  std::atomic<std::uint8_t> suspended{1};  // mains off; chunks are accepted either way

  // Hand-over slots. The dispatcher fills pending (freeing a graph it
  // displaces there, never seen by the audio thread) and empties retired; the
  // audio thread takes pending only while retired is empty.
  std::atomic<PluginGraph*> graph_pending{nullptr};
  std::atomic<PluginGraph*> graph_retired{nullptr};
  std::atomic<LiveGraphRuntime*> live_pending{nullptr};
  std::atomic<LiveGraphRuntime*> live_retired{nullptr};

  // Audio thread: what processReplacing runs.
  PluginGraph* audio_graph = nullptr;
  LiveGraphRuntime* audio_live = nullptr;

  GraphPlugin() = default;
  ~GraphPlugin();  // frees every graph and stops every runtime
  GraphPlugin(const GraphPlugin&) = delete;
  GraphPlugin& operator=(const GraphPlugin&) = delete;

  // VST entry points; effect->object is the GraphPlugin.
  static std::intptr_t dispatcher(vst2::AEffect* effect, std::int32_t opcode, std::int32_t index,
                                  std::intptr_t value, void* ptr, float opt);
  static void processReplacing(vst2::AEffect* effect, float** inputs, float** outputs,
                               std::int32_t frames) noexcept;
  static void setParameter(vst2::AEffect* effect, std::int32_t index, float value) noexcept;
  static float getParameter(vst2::AEffect* effect, std::int32_t index) noexcept;

  void init_descriptor();

  // Dispatcher thread. 1 when the chunk is accepted, else 0 with every
  // graph, runtime and the stored chunk unchanged. `bytes` may point into
  // the stored chunk itself.
  std::intptr_t set_chunk(const void* bytes, std::intptr_t size) noexcept;
  // The latency to report: the live runtime's while its rate is the host's,
  // else the graph's while its rate is the host's, else 0.
  std::int32_t reported_latency() const noexcept;
  // Frees what the audio thread has retired.
  void collect_retired() noexcept;

  // initialDelay, read by the host on other threads than the audio thread.
  void set_initial_delay(std::int32_t samples) noexcept;
  std::int32_t initial_delay() const noexcept;

  // Audio thread: no allocation, no locks.
  void adopt() noexcept;
  void process(float** inputs, float** outputs, std::int32_t frames) noexcept;
};

}  // namespace corvane::graph_plugin
