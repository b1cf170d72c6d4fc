// The host's two threads at once: the audio thread runs blocks without pause
// while the dispatcher thread sets graph and live chunks, changes the rate and
// the Bypass parameter and reads the latency. Built with ThreadSanitizer in
// the thread-checking tree, where any unsynchronised access fails the test.
#include "graph_plugin_fixture.h"

namespace corvane::graph_plugin::testing {
namespace {

TEST(GraphPluginThreads, ChunksRateAndBypassWhileTheAudioThreadRuns) {
  constexpr int kN = 2;
  TempDir dir;
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  p->start();
  AudioThread audio(*p, 128, [&p] { p->effect()->getParameter(p->effect(), 0); });
  const auto wait_blocks = [&audio](int count) {
    audio.wait_blocks(count, std::chrono::microseconds(200));
  };

  std::int32_t latency_seen = 0;
  for (int i = 0; i < 40; ++i) {
    switch (i % 5) {
      case 0:
      case 1:
        EXPECT_EQ(p->set_chunk(gain_bytes(kN, 0.5, i)), 1);
        break;
      case 2:
        EXPECT_EQ(p->set_chunk(live_chunk(dir.file("control"), gain_bytes(kN, 0.25, i))), 1);
        break;
      case 3:
        p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, i % 2 ? 96000.0f : 48000.0f);
        break;
      default:
        p->set_parameter(0, i % 2 ? 1.0f : 0.0f);
        break;
    }
    latency_seen = std::max(latency_seen, initial_delay(*p));
    p->dispatch(vst2::effGetTailSize);
    p->chunk();
    wait_blocks(i % 3);
  }
  // The last runtime runs at 48 kHz: at 96 kHz the last graph plays.
  p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 96000.0f);
  p->set_parameter(0, 0.0f);
  EXPECT_EQ(p->set_chunk(gain_bytes(kN, 0.25, 3, 96000)), 1);
  wait_blocks(4);
  EXPECT_EQ(initial_delay(*p), 3);
  audio.stop();
  EXPECT_GT(latency_seen, 0);
  std::vector<float> in0(16, 1.0f), in1(16, 1.0f), out0(16), out1(16);
  float* ins[] = {in0.data(), in1.data()};
  float* outs[] = {out0.data(), out1.data()};
  p->process_block(ins, outs, 16);
  EXPECT_EQ(out0[15], 0.25f);
  EXPECT_EQ(p->close(), 1);
}

}  // namespace
}  // namespace corvane::graph_plugin::testing
