// The graph plug-in's VST 2 face: entry, dispatcher, Bypass parameter, graph
// and live chunks, and block processing. Compiled once per channel count.
#include "graph_plugin/graph_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "graph_plugin/live_chunk.h"
#include "platform/vst2/plugin_face.h"

namespace corvane::graph_plugin {

namespace {

// Stops and frees a runtime (its destructor stops it).
void release_live(LiveGraphRuntime* rt) noexcept { delete rt; }

// Floats of each interleaved stretch buffer on the audio thread's stack.
constexpr std::int32_t kInterleavedFloats = 2048;

bool has_plugin_channels(const GraphEngine& g) {
  return g.inputs == kChannels && g.outputs == kChannels;
}

// Loads a graph description into a trial engine: true when it loads with N
// inputs and N outputs. The engine is discarded either way.
bool loads_with_plugin_channels(const std::uint8_t* data, std::uint64_t size) {
  const EngineOwner<> trial = EngineOwner<>::load(data, size);
  return trial && has_plugin_channels(*trial);
}

}  // namespace

static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::required_alignment <= alignof(std::int32_t));

GraphPlugin::~GraphPlugin() {
  release_live(live_pending.exchange(nullptr));
  release_live(live_retired.exchange(nullptr));
  release_live(audio_live);
  std::vector<std::uint8_t>().swap(chunk);
  free_engine(graph_pending.exchange(nullptr));
  free_engine(graph_retired.exchange(nullptr));
  free_engine(audio_graph);
}

void GraphPlugin::set_initial_delay(std::int32_t samples) noexcept {
  std::atomic_ref<std::int32_t>(effect.initialDelay).store(samples, std::memory_order_relaxed);
}

std::int32_t GraphPlugin::initial_delay() const noexcept {
  return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(effect.initialDelay))
      .load(std::memory_order_relaxed);
}

std::int32_t GraphPlugin::reported_latency() const noexcept {
  const double rate = sample_rate.load();
  if (live != nullptr && rate == static_cast<double>(live->sample_rate)) {
    return live->latency_samples.load();
  }
  if (graph != nullptr && rate == static_cast<double>(graph->sample_rate)) {
    return graph->last_latency.load();
  }
  return 0;
}

void GraphPlugin::collect_retired() noexcept {
  free_engine(graph_retired.exchange(nullptr));
  release_live(live_retired.exchange(nullptr));
}

std::intptr_t GraphPlugin::set_chunk(const void* bytes, std::intptr_t size) noexcept {
  collect_retired();
  if (bytes == nullptr || size < static_cast<std::intptr_t>(kMinChunk) ||
      size > static_cast<std::intptr_t>(kMaxChunk)) {
    return 0;
  }
  try {
    // A copy first: the bytes may be the stored chunk that an accepted chunk replaces.
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    std::vector<std::uint8_t> copy(b, b + size);

    if (!is_live_chunk(copy.data(), copy.size())) {
      EngineOwner<PluginGraph> g = EngineOwner<PluginGraph>::load(copy.data(), copy.size());
      if (!g || !has_plugin_channels(*g)) return 0;
      g->last_latency.store(g->latency());
      bypass.exchange(g->start_dry);
      chunk.swap(copy);
      graph = g.release();
      free_engine(graph_pending.exchange(graph));  // a graph the audio thread never took
      // The audio thread may have taken the pending graph while this one
      // loaded; its retired slot must be empty for it to take this one.
      collect_retired();
      set_initial_delay(reported_latency());
      return 1;
    }

    const LiveChunk c = parse_live_chunk(copy.data(), copy.size());
    if (!c.valid || !loads_with_plugin_channels(c.graph, c.graph_length)) return 0;
    auto rt = std::make_unique<LiveGraphRuntime>();
    if (!rt->start(c.graph, c.graph_length, std::string(c.path, c.path_length))) return 0;
    LiveGraphRuntime* previous = live;
    chunk.swap(copy);
    live = rt.release();
    bypass.exchange(0);
    if (LiveGraphRuntime* displaced = live_pending.exchange(live)) {
      release_live(displaced);  // never taken by the audio thread
    } else {
      // The audio thread holds it until its next block; its control thread
      // ends now, the rest when it comes back through the retired slot.
      if (previous != nullptr) previous->stop_control();
    }
    collect_retired();  // after stop_control: previous may be in the retired slot
    set_initial_delay(reported_latency());
    return 1;
  } catch (...) {
    return 0;  // lack of memory or of a thread: refused, nothing changed
  }
}

void GraphPlugin::init_descriptor() {
  effect = vst2::plugin_effect(this, 1, kChannels, kChannels, kUniqueId, kVersion);
}

// The answers the shared dispatcher gives from data.
constexpr vst2::ParamText kParamTexts[] = {{"Bypass", ""}};
constexpr vst2::PluginTexts kTexts{
    {"Corvane Graph", "Corvane", "Corvane Graph", kVersion}, "Corvane sound", kParamTexts};

std::intptr_t GraphPlugin::dispatcher(vst2::AEffect* effect, std::int32_t opcode,
                                      std::int32_t index, std::intptr_t value, void* ptr,
                                      float opt) {
  GraphPlugin* p = vst2::self<GraphPlugin>(effect);
  switch (opcode) {
    case vst2::effGetParamDisplay:
      vst2::copy_param_string(ptr, p->bypass.load() != 0 ? "Original" : "On");
      return 1;
    case vst2::effSetSampleRate:
      p->collect_retired();
      if (!std::isfinite(opt) || opt < 44100.0f || opt > 192000.0f) return 0;
      p->sample_rate.store(static_cast<double>(opt));
      p->set_initial_delay(p->reported_latency());
      return 1;
    case vst2::effSetBlockSize:
      p->collect_retired();
      return 1;
    case vst2::effMainsChanged:
      p->collect_retired();
      p->suspended.store(value == 0 ? 1 : 0);
      return 1;
    case vst2::effGetChunk:
      p->collect_retired();
      if (ptr == nullptr) return 0;
      *static_cast<void**>(ptr) = p->chunk.data();
      return static_cast<std::intptr_t>(p->chunk.size());
    case vst2::effSetChunk:
      return p->set_chunk(ptr, value);
    case vst2::effGetTailSize:
      return p->initial_delay();
    case vst2::effStartProcess:
    case vst2::effStopProcess:
      p->collect_retired();
      return 1;
    default:
      return vst2::answer_shared(p, opcode, index, ptr, kTexts);
  }
}

void GraphPlugin::adopt() noexcept {
  if (graph_retired.load() == nullptr) {
    if (PluginGraph* g = graph_pending.exchange(nullptr)) {
      if (audio_graph != nullptr) graph_retired.exchange(audio_graph);
      audio_graph = g;
    }
  }
  if (live_retired.load() == nullptr) {
    if (LiveGraphRuntime* rt = live_pending.exchange(nullptr)) {
      if (audio_live != nullptr) live_retired.exchange(audio_live);
      audio_live = rt;
    }
  }
}

void GraphPlugin::process(float** inputs, float** outputs, std::int32_t frames) noexcept {
  // Audio thread: no allocation, no locks.
  adopt();
  const double rate = sample_rate.load(std::memory_order_relaxed);
  const bool bypassed = bypass.load() != 0;

  LiveGraphRuntime* rt = audio_live;
  if (rt != nullptr && rate == static_cast<double>(rt->sample_rate)) {
    rt->process(inputs, outputs, frames, bypassed);
    set_initial_delay(rt->latency_samples.load());
    return;
  }

  PluginGraph* g = audio_graph;
  const bool usable =
      g != nullptr && rate == static_cast<double>(g->sample_rate) && has_plugin_channels(*g);
  // The graph runs over interleaved stretches of the block; without a usable
  // graph the outputs are silent.
  constexpr std::int32_t kStretch = kInterleavedFloats / kChannels;
  float in[kInterleavedFloats];
  float out[kInterleavedFloats] = {};
  for (std::int32_t start = 0; start < frames; start += kStretch) {
    const std::int32_t n = std::min(kStretch, frames - start);
    if (usable) {
      for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t c = 0; c < kChannels; ++c) {
          const float v = inputs[c] != nullptr ? inputs[c][start + i] : 0.0f;
          in[i * kChannels + c] = std::isfinite(v) ? v : 0.0f;
        }
      g->process_block(in, out, n, bypassed);
    }
    for (std::int32_t c = 0; c < kChannels; ++c) {
      if (outputs[c] == nullptr) continue;
      for (std::int32_t i = 0; i < n; ++i) outputs[c][start + i] = out[i * kChannels + c];
    }
  }
  const std::int32_t latency = usable ? g->latency() : 0;
  if (usable) g->last_latency.store(latency);
  set_initial_delay(latency);
}

void GraphPlugin::processReplacing(vst2::AEffect* effect, float** inputs, float** outputs,
                                   std::int32_t frames) noexcept {
  if (!vst2::has_block(inputs, outputs, frames)) return;
  vst2::self<GraphPlugin>(effect)->process(inputs, outputs, frames);
}

void GraphPlugin::setParameter(vst2::AEffect* effect, std::int32_t index, float value) noexcept {
  if (index != 0 || !std::isfinite(value)) return;
  vst2::self<GraphPlugin>(effect)->bypass.exchange(value >= 0.5f ? 1 : 0);
}

float GraphPlugin::getParameter(vst2::AEffect* effect, std::int32_t index) noexcept {
  if (index != 0) return 0.0f;
  return vst2::self<GraphPlugin>(effect)->bypass.load() != 0 ? 1.0f : 0.0f;
}

}  // namespace corvane::graph_plugin

CORVANE_EXPORT corvane::vst2::AEffect* VSTPluginMain(corvane::vst2::HostCallback host) {
  return corvane::vst2::create_effect<corvane::graph_plugin::GraphPlugin>(host);
}
