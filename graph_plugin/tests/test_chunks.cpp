// Graph and live chunks: every refusal leaves the stored chunk, the audio and
// the latency as they were; chunks are accepted while the host processes;
// the host may hand back the very pointer effGetChunk gave it; graph and
// runtime are replaced independently.
#include <functional>

#include "graph_plugin_fixture.h"
#include "testsupport/alloc_guard.h"

namespace corvane::graph_plugin::testing {
namespace {

constexpr int kN = 2;

// Feeds one instance a continuous tone and checks each block against
// gain x input delayed by `delay`.
struct Player {
  explicit Player(VstInstance& plugin) : p(plugin) {}
  Channels block(std::size_t frames) {
    Channels y = p.process(tones(kN, frames, pos));
    pos += frames;
    return y;
  }
  // The last block of `frames` as the graph (gain, delay) would play it.
  Channels expected(std::size_t frames, float gain, std::size_t delay) const {
    return scaled(tones(kN, frames, pos - frames - delay), gain);
  }
  void expect_plays(float gain, std::size_t delay, const std::string& what) {
    const Channels y = block(256);
    EXPECT_LT(max_abs_diff(y, expected(256, gain, delay)), 1e-7f) << what;
  }
  VstInstance& p;
  std::size_t pos = 0;
};

struct Refusal {
  std::string name;
  Bytes bytes;
};

// Chunks that must be refused, each with the reason in its name.
std::vector<Refusal> refusals(const TempDir& dir) {
  const std::string path = dir.file("control");
  const Bytes good = gain_bytes(kN, 0.5);
  std::vector<Refusal> r;
  r.push_back({"63 bytes", Bytes(good.begin(), good.begin() + 63)});
  Bytes huge(16777217, 0);
  std::memcpy(huge.data(), good.data(), good.size());
  r.push_back({"16 MiB + 1 graph", huge});
  Bytes huge_live = live_chunk(path, Bytes(16777217 - 12 - path.size(), 0));
  r.push_back({"16 MiB + 1 live", huge_live});
  Bytes extra = good;
  extra.push_back(0);
  r.push_back({"graph with a byte left over", extra});
  Bytes magic = good;
  magic[3] = '2';
  r.push_back({"graph magic", magic});
  r.push_back({"graph with N + 1 channels", gain_bytes(kN + 1, 0.5)});
  r.push_back({"graph with N inputs, 1 output", graphkit::serialize(gain_graph(kN, 1, 0.5))});
  // Live headers, each with the size rule holding unless it is the fault.
  r.push_back({"live path_length 0", live_chunk("", good)});
  const std::string long_path = dir.file(std::string(4097 - dir.path.string().size() - 1, 'a'));
  r.push_back({"live path_length 4097", live_chunk(long_path, good)});
  r.push_back(
      {"live size one byte short",
       live_chunk(path, good, "CVL1", std::nullopt, static_cast<std::uint32_t>(good.size() + 1))});
  r.push_back({"live size one byte long", live_chunk(path, good, "CVL1", std::nullopt,
                                                     static_cast<std::uint32_t>(good.size() - 1))});
  r.push_back({"live path with a zero byte", live_chunk(path + std::string(1, '\0') + "x", good)});
  r.push_back({"live initial graph does not load", live_chunk(path, extra)});
  r.push_back({"live initial graph too short",
               live_chunk(path + std::string(60, 'p'), Bytes(good.begin(), good.begin() + 40))});
  r.push_back(
      {"live initial graph with N + 1 channels", live_chunk(path, gain_bytes(kN + 1, 0.5))});
  Bytes bad_magic = live_chunk(path, good);
  bad_magic[3] = '2';
  r.push_back({"CVL2 (read as a graph)", bad_magic});
  // 100 bytes that claim a 4096-byte path: 12 + 4096 + graph_length is 100
  // only modulo 2^32.
  Bytes wrap = live_chunk(std::string(88, 'w'), {}, "CVL1", 4096,
                          static_cast<std::uint32_t>(100ull + (1ull << 32) - 12 - 4096));
  r.push_back({"live lengths wrapping around 2^32", wrap});
  return r;
}

// A refused chunk leaves what the instance held: first a graph alone, then a
// graph with a live runtime that supplies the audio.
TEST(GraphPluginChunks, RefusalsKeepChunkAudioAndLatency) {
  TempDir dir;
  const Bytes graph = gain_bytes(kN, 0.5, 2);
  const Bytes live = live_chunk(dir.file("control"), gain_bytes(kN, 0.25, 5));
  for (bool with_live : {false, true}) {
    auto p = new_plugin(kN);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->set_chunk(graph), 1);
    if (with_live) {
      ASSERT_EQ(p->set_chunk(live), 1);
    }
    const Bytes stored = with_live ? live : graph;
    const float gain = with_live ? 0.25f : 0.5f;
    const std::size_t delay = with_live ? 5 : 2;
    p->start();
    Player player(*p);
    player.block(512);
    player.expect_plays(gain, delay, "before");
    for (const Refusal& r : refusals(dir)) {
      for (bool mains_on : {true, false}) {
        p->dispatch(vst2::effMainsChanged, 0, mains_on ? 1 : 0);
        EXPECT_EQ(p->set_chunk(r.bytes), 0) << r.name;
        EXPECT_EQ(p->chunk(), stored) << r.name;
        EXPECT_EQ(initial_delay(*p), static_cast<std::int32_t>(delay)) << r.name;
        player.expect_plays(gain, delay, r.name);
      }
    }
    // Null bytes, and sizes that are no chunk size at all.
    const std::intptr_t sizes[] = {
        static_cast<std::intptr_t>(graph.size()), 0, -1, 63, 16777217, INTPTR_MIN};
    Bytes copy = graph;
    for (std::intptr_t size : sizes) {
      EXPECT_EQ(p->dispatch(vst2::effSetChunk, 0, size, nullptr), 0) << size;
      if (size != static_cast<std::intptr_t>(graph.size())) {
        EXPECT_EQ(p->dispatch(vst2::effSetChunk, 0, size, copy.data()), 0) << size;
      }
    }
    EXPECT_EQ(p->chunk(), stored);
    player.expect_plays(gain, delay, "after the size refusals");
    EXPECT_EQ(p->close(), 1);
  }
}

// A host that restores a session turns mains on and only then sets the
// chunk; the chunk must take effect all the same, at the next block, and a
// chunk set between two blocks of a running stream likewise.
TEST(GraphPluginChunks, AcceptedWhileProcessing) {
  TempDir dir;
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  p->start();  // effMainsChanged(1), effStartProcess
  const Bytes a = gain_bytes(kN, 0.5, 2);
  ASSERT_EQ(p->set_chunk(a), 1);
  EXPECT_EQ(p->chunk(), a);
  EXPECT_EQ(initial_delay(*p), 2);
  Player player(*p);
  player.block(300);
  player.expect_plays(0.5f, 2, "graph set with mains on");

  const Bytes b = gain_bytes(kN, 0.125, 9);
  ASSERT_EQ(p->set_chunk(b), 1);
  EXPECT_EQ(initial_delay(*p), 9);
  player.block(300);
  player.expect_plays(0.125f, 9, "second graph");

  // Two chunks before the next block: only the later one plays.
  ASSERT_EQ(p->set_chunk(gain_bytes(kN, 0.75, 1)), 1);
  ASSERT_EQ(p->set_chunk(a), 1);
  player.block(300);
  player.expect_plays(0.5f, 2, "the later of two chunks");

  // Live runtimes likewise; the replaced one's control thread ends when the
  // new chunk is accepted, while its audio side plays on until the next block.
  const int threads = thread_count();
  const Bytes live1 = live_chunk(dir.file("one"), gain_bytes(kN, 0.25, 4));
  ASSERT_EQ(p->set_chunk(live1), 1);
  EXPECT_TRUE(threads_are(threads + 1));
  EXPECT_EQ(initial_delay(*p), 4);
  player.block(300);
  player.expect_plays(0.25f, 4, "live runtime set with mains on");
  const Bytes live2 = live_chunk(dir.file("two"), gain_bytes(kN, 1.0, 6));
  ASSERT_EQ(p->set_chunk(live2), 1);
  EXPECT_TRUE(threads_are(threads + 1));
  EXPECT_EQ(initial_delay(*p), 6);
  EXPECT_EQ(p->chunk(), live2);
  player.block(300);
  player.expect_plays(1.0f, 6, "second live runtime");
  EXPECT_EQ(p->close(), 1);
  EXPECT_TRUE(threads_are(threads));
}

// Two chunks in quick succession while the audio thread runs without pause:
// the audio thread often takes the first while the second is being loaded.
// The second must still reach the audio thread without a further dispatcher
// call (its latency, written by processReplacing, shows which one plays).
TEST(GraphPluginChunks, LaterOfTwoQuickChunksPlaysWhileTheAudioThreadRuns) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<Bytes(int delay)> chunk;
    int rounds;
  };
  const Case cases[] = {
      {"graph", [](int delay) { return gain_bytes(kN, 0.5, delay); }, 60},
      {"live",
       [&dir](int delay) { return live_chunk(dir.file("control"), gain_bytes(kN, 0.5, delay)); },
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = new_plugin(kN);
    ASSERT_NE(p, nullptr);
    p->start();
    AudioThread audio(*p, 64);
    audio.wait_blocks(2);
    int stuck = 0;
    for (int round = 0; round < c.rounds; ++round) {
      const int first = 1 + 2 * (round % 40);
      ASSERT_EQ(p->set_chunk(c.chunk(first)), 1);
      ASSERT_EQ(p->set_chunk(c.chunk(first + 1)), 1);
      audio.wait_blocks(4);
      if (initial_delay(*p) != first + 1) ++stuck;
    }
    audio.stop();
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(p->close(), 1);
  }
}

// The adoption block and the blocks after it allocate and free nothing.
TEST(GraphPluginChunks, HandOverAllocatesNothingOnTheAudioThread) {
  TempDir dir;
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  p->start();
  std::vector<float> in0(256, 0.1f), in1(256, -0.1f), out0(256), out1(256);
  float* ins[] = {in0.data(), in1.data()};
  float* outs[] = {out0.data(), out1.data()};
  ASSERT_EQ(p->set_chunk(gain_bytes(kN, 0.5, 2)), 1);
  EXPECT_NO_ALLOCATION(p->process_block(ins, outs, 256));
  ASSERT_EQ(p->set_chunk(gain_bytes(kN, 0.25, 3)), 1);
  EXPECT_NO_ALLOCATION(p->process_block(ins, outs, 256));  // the old graph is retired, not freed
  EXPECT_EQ(out0[100], 0.025f);
  ASSERT_EQ(p->set_chunk(live_chunk(dir.file("control"), gain_bytes(kN, 0.5, 1))), 1);
  EXPECT_NO_ALLOCATION(p->process_block(ins, outs, 256));
  EXPECT_NO_ALLOCATION(p->process_block(ins, outs, 256));
  EXPECT_EQ(out1[100], -0.05f);
}

// effSetChunk with the pointer and size effGetChunk returned: accepted, and
// nothing is read from the chunk after it is freed (a sanitizer build sees it).
TEST(GraphPluginChunks, OwnChunkPointerHandedBack) {
  TempDir dir;
  struct Case {
    Bytes chunk;
    float gain;
  };
  const Case cases[] = {{gain_bytes(kN, 0.5, 3), 0.5f},
                        {live_chunk(dir.file("control"), gain_bytes(kN, 0.25, 3)), 0.25f}};
  for (const auto& [chunk, gain] : cases) {
    auto p = new_plugin(kN);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->set_chunk(chunk), 1);
    for (int round = 0; round < 2; ++round) {
      void* data = nullptr;
      const std::intptr_t size = p->dispatch(vst2::effGetChunk, 0, 0, &data);
      ASSERT_EQ(size, static_cast<std::intptr_t>(chunk.size()));
      EXPECT_EQ(p->dispatch(vst2::effSetChunk, 0, size, data), 1);
      EXPECT_EQ(p->chunk(), chunk);
    }
    p->start();
    Player player(*p);
    player.block(256);
    player.expect_plays(gain, 3, "after handing back");
  }
}

// A graph chunk replaces only the graph and a live chunk only the runtime;
// the stored chunk is the last accepted one, and an instance restored from it
// holds the same graph.
TEST(GraphPluginChunks, GraphAndRuntimeSideBySide) {
  TempDir dir;
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  const Bytes graph_a = gain_bytes(kN, 0.5, 2);
  const Bytes live = live_chunk(dir.file("control"), gain_bytes(kN, 0.25, 5));
  GraphDescription dry = gain_graph(kN, kN, 0.125, 7);
  dry.flags = 1;  // start_dry
  const Bytes graph_b = graphkit::serialize(dry);
  ASSERT_EQ(p->set_chunk(graph_a), 1);
  ASSERT_EQ(p->set_chunk(live), 1);
  p->start();
  Player player(*p);
  player.block(256);
  player.expect_plays(0.25f, 5, "the runtime plays");

  ASSERT_EQ(p->set_chunk(graph_b), 1);  // the runtime keeps playing and reporting
  EXPECT_EQ(p->chunk(), graph_b);
  EXPECT_EQ(initial_delay(*p), 5);
  EXPECT_EQ(p->parameter(0), 1.0f);  // bypass := graph_b's start_dry, fed to the runtime
  player.block(2000);
  player.expect_plays(1.0f, 0, "the runtime, bypassed");
  EXPECT_EQ(initial_delay(*p), 0);  // a fully bypassed graph has no latency

  // At the host rate of neither, silence; back at 48 kHz the runtime again.
  EXPECT_EQ(p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 96000.0f), 1);
  EXPECT_TRUE(is_silent(player.block(256)));

  // Restored from the stored chunk: graph_b alone, starting dry.
  auto restored = new_plugin(kN);
  ASSERT_NE(restored, nullptr);
  restored->start();
  EXPECT_EQ(restored->set_chunk(p->chunk()), 1);
  EXPECT_EQ(restored->parameter(0), 1.0f);
  const Channels x = tones(kN, 3000);
  EXPECT_EQ(restored->process(x), reference(graph_b, x, true));
}

}  // namespace
}  // namespace corvane::graph_plugin::testing
