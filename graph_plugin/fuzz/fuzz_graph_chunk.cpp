// libFuzzer target: the chunks a VST host hands back to the graph plug-in (the
// two-channel build, compiled in), graph chunks and live chunks alike.
//   - parse_live_chunk accepts exactly what its layout allows;
//   - effSetChunk: a refused chunk leaves the stored chunk, the graph, the live
//     runtime and Bypass as they were; an accepted one is what effGetChunk returns
//     afterwards, and a stored graph chunk is accepted again.
// The control path of a well-formed live chunk is replaced by one in a scratch folder
// before the plug-in sees it (its runtime writes a status file beside that path).
#include <cstdint>
#include <cstring>
#include <string>

#include "testsupport/fuzz_seeds.h"
#include "platform/vst2/fuzz/fuzz_vst.h"
#include "graph_plugin/graph_plugin.h"
#include "graph_plugin/live_chunk.h"
#include "graphkit/graph_recipes.h"

extern "C" corvane::vst2::AEffect* VSTPluginMain(corvane::vst2::HostCallback host);

namespace {

using namespace corvane;
using corvane::fuzz::Bytes;
using corvane::fuzz::expect;
namespace gk = corvane::graphkit;
using graph_plugin::GraphPlugin;

std::intptr_t host(vst2::AEffect*, std::int32_t opcode, std::int32_t, std::intptr_t, void*, float) {
  return opcode == vst2::audioMasterVersion ? 2400 : 0;
}

std::filesystem::path g_folder;
std::string g_control;
vst2::AEffect* g_effect = nullptr;

Bytes live_chunk(const std::string& path, const Bytes& graph) {
  Bytes c = {'C', 'V', 'L', '1'};
  for (const std::uint32_t v : {static_cast<std::uint32_t>(path.size()),
                                static_cast<std::uint32_t>(graph.size())}) {
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  c.insert(c.end(), path.begin(), path.end());
  c.insert(c.end(), graph.begin(), graph.end());
  return c;
}

std::intptr_t dispatch(std::int32_t opcode, std::intptr_t value = 0, void* ptr = nullptr) {
  return g_effect->dispatcher(g_effect, opcode, 0, value, ptr, 0.0f);
}

std::intptr_t set_chunk(const Bytes& b) {
  return dispatch(vst2::effSetChunk, static_cast<std::intptr_t>(b.size()),
                  const_cast<std::uint8_t*>(b.data()));
}

Bytes stored_chunk() {
  void* at = nullptr;
  const std::intptr_t n = dispatch(vst2::effGetChunk, 0, &at);
  const auto* p = static_cast<const std::uint8_t*>(at);
  return n > 0 ? Bytes(p, p + n) : Bytes{};
}

std::vector<Bytes> graphs() {
  gk::GraphDescription dry = gk::GraphDescription::simple(2, 2);
  dry.flags = 1;  // starts dry
  gk::GraphDescription eq = gk::GraphDescription::simple(2, 2);
  eq.firs[0].taps.assign(80, 0.01);
  eq.biquads.push_back({1, 1, {0.5, 0.1, 0.0, -0.2, 0.0}});
  return {gk::serialize(gk::GraphDescription::simple(2, 2)), gk::serialize(dry),
          gk::serialize(eq), gk::serialize(gk::GraphDescription::simple(3, 3))};
}

// The chunks effGetChunk hands out after each writer's chunk was set.
std::vector<Bytes> seeds() {
  std::vector<Bytes> chunks;
  for (const Bytes& g : graphs()) {
    chunks.push_back(g);
    chunks.push_back(live_chunk(g_control, g));
  }
  std::vector<Bytes> out;
  for (const Bytes& c : chunks) {
    if (set_chunk(c) == 1) out.push_back(stored_chunk());
    else out.push_back(c);  // refused (three channels): kept as a near miss
  }
  return out;
}

// A well-formed live chunk with its path replaced by the scratch control path.
Bytes confined(const Bytes& input) {
  const graph_plugin::LiveChunk c = graph_plugin::parse_live_chunk(input.data(), input.size());
  if (!c.valid) return input;
  return live_chunk(g_control, Bytes(c.graph, c.graph + c.graph_length));
}

// The layout's rule, written out from the table.
bool well_formed_live(const Bytes& b) {
  if (b.size() < 12 || std::memcmp(b.data(), "CVL1", 4) != 0) return false;
  std::uint64_t path_length = 0, graph_length = 0;
  for (int i = 3; i >= 0; --i) {
    path_length = path_length << 8 | b[4 + i];
    graph_length = graph_length << 8 | b[8 + i];
  }
  if (path_length < 1 || path_length > 4096 || 12 + path_length + graph_length != b.size()) return false;
  for (std::size_t i = 12; i < 12 + path_length; ++i)
    if (b[i] == 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_folder = fuzz::make_temp_folder("fuzz_graph_chunk");
  g_control = (g_folder / "control").string();
  g_effect = VSTPluginMain(&host);
  expect(g_effect != nullptr, "plug-in made");
  fuzz::add_seed_corpus(argc, argv, "fuzz_graph_chunk_seeds", seeds());
  expect(set_chunk(graphs()[0]) == 1, "a first graph");
  std::atexit([] { dispatch(vst2::effClose); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, data + size);
  const graph_plugin::LiveChunk parsed = graph_plugin::parse_live_chunk(data, size);
  expect(parsed.valid == well_formed_live(input), "live chunk layout");
  if (parsed.valid) {
    expect(parsed.path == reinterpret_cast<const char*>(data) + 12 &&
               parsed.graph == data + 12 + parsed.path_length &&
               12 + std::uint64_t{parsed.path_length} + parsed.graph_length == size,
           "live chunk fields");
  }

  auto* p = static_cast<GraphPlugin*>(g_effect->object);
  const Bytes chunk = confined(input);
  const Bytes before = stored_chunk();
  const void* graph = p->graph;
  const void* live = p->live;
  const std::uint8_t bypass = p->bypass.load();
  const std::intptr_t accepted = set_chunk(chunk);
  if (accepted == 0) {
    expect(stored_chunk() == before && p->graph == graph && p->live == live &&
               p->bypass.load() == bypass,
           "a refused chunk leaves the plug-in as it was");
  } else {
    expect(accepted == 1, "effSetChunk answers 0 or 1");
    expect(stored_chunk() == chunk, "effGetChunk returns the accepted chunk");
    if (parsed.valid) {
      expect(p->live != live && p->bypass.load() == 0, "a live chunk starts a runtime");
    } else {
      expect(p->graph != graph, "a graph chunk replaces the graph");
      expect(set_chunk(stored_chunk()) == 1 && stored_chunk() == chunk, "the stored chunk restores");
    }
  }
  fuzz::process_silence(g_effect);
  return 0;
}
