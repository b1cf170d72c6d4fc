// Which of graph and runtime plays at which host rate, and the latency
// reported for it; sample-rate refusals; the Bypass parameter; the
// processReplacing edge cases (null buffers, null channels, non-finite input,
// in-place buffers).
#include <limits>

#include "graph_plugin_fixture.h"

namespace corvane::graph_plugin::testing {
namespace {

// Every instance here is the two-channel build, so each graph and live chunk below is built for
// two inputs and two outputs.
constexpr int kN = 2;
constexpr float kGraphGain = 0.5f;
constexpr int kGraphDelay = 2;
constexpr float kLiveGain = 0.25f;
constexpr int kLiveDelay = 5;

// The expected source of a case's audio; silence means neither chunk matches the host rate.
enum class Plays { silence, graph, live };

// One row: the rate each chunk is built for, the host rate set through effSetSampleRate, and what
// must play.
struct RateCase {
  int graph_rate;  // 0: no graph chunk
  int live_rate;   // 0: no live chunk
  float host_rate;
  Plays plays;
};

TEST(GraphPluginRates, RuntimeThenGraphAtTheHostRate) {
  // The runtime wins whenever its rate equals the host rate, the graph plays when only its rate
  // matches, otherwise silence: 44100/48000 at 48000 plays live, at 44100 plays the graph, and
  // 48000/96000 at 96000 plays live.
  const RateCase cases[] = {
      {0, 0, 48000.0f, Plays::silence},         {48000, 0, 48000.0f, Plays::graph},
      {48000, 0, 96000.0f, Plays::silence},     {96000, 0, 96000.0f, Plays::graph},
      {0, 48000, 48000.0f, Plays::live},        {0, 48000, 44100.0f, Plays::silence},
      {44100, 48000, 48000.0f, Plays::live},    {44100, 48000, 44100.0f, Plays::graph},
      {48000, 48000, 48000.0f, Plays::live},    {48000, 48000, 96000.0f, Plays::silence},
      {48000, 96000, 48000.0f, Plays::graph},   {48000, 96000, 96000.0f, Plays::live},
      {192000, 44100, 192000.0f, Plays::graph},
  };
  TempDir dir;
  for (const RateCase& c : cases) {
    const std::string name = std::to_string(c.graph_rate) + "/" + std::to_string(c.live_rate) +
                             " at " + std::to_string(static_cast<int>(c.host_rate));
    // Reported latency is the delay of whatever plays, and 0 for silence.
    const std::int32_t latency = c.plays == Plays::graph  ? kGraphDelay
                                 : c.plays == Plays::live ? kLiveDelay
                                                          : 0;
    // Chunks first and the rate afterwards, and the other way round.
    for (bool rate_first : {false, true}) {
      auto p = new_plugin(kN);
      ASSERT_NE(p, nullptr);
      // A fresh instance per order, so a rate or chunk from the other order cannot carry over.
      auto set_rate = [&] {
        EXPECT_EQ(p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, c.host_rate), 1) << name;
      };
      if (rate_first) set_rate();
      if (c.graph_rate != 0) {
        ASSERT_EQ(p->set_chunk(gain_bytes(kN, kGraphGain, kGraphDelay, c.graph_rate)), 1) << name;
      }
      if (c.live_rate != 0) {
        ASSERT_EQ(p->set_chunk(live_chunk(dir.file("control"),
                                          gain_bytes(kN, kLiveGain, kLiveDelay, c.live_rate))),
                  1)
            << name;
      }
      if (!rate_first) set_rate();
      // Checked before any block, so accepting a chunk or a rate must update the latency at once,
      // not only at the next processReplacing.
      EXPECT_EQ(initial_delay(*p), latency) << name;
      EXPECT_EQ(p->dispatch(vst2::effGetTailSize), latency) << name;

      const Channels x = tones(kN, 600);
      const Channels y = p->process(x);
      // Silence is compared as the input scaled by zero.
      const Channels want = c.plays == Plays::graph  ? scaled(x, kGraphGain, kGraphDelay)
                            : c.plays == Plays::live ? scaled(x, kLiveGain, kLiveDelay)
                                                     : scaled(x, 0.0f);
      EXPECT_LT(max_abs_diff(y, want), 1e-7f) << name;
      EXPECT_EQ(initial_delay(*p), latency) << name;
      EXPECT_EQ(p->dispatch(vst2::effGetTailSize), latency) << name;
    }
  }
}

// After switching to 96 kHz the 48 kHz graph goes silent and reports no latency, which is the
// state every refused rate must keep.
TEST(GraphPluginRates, RefusedRatesKeepThePreviousOne) {
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->set_chunk(gain_bytes(kN, kGraphGain, kGraphDelay)), 1);
  const Channels x = tones(kN, 300);
  ASSERT_EQ(p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 96000.0f), 1);
  EXPECT_EQ(initial_delay(*p), 0);
  // Just below 44100, just above 192000, zero, negative, NaN and both infinities.
  const float refused[] = {44099.0f,
                           192001.0f,
                           0.0f,
                           -48000.0f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
  for (float rate : refused) {
    EXPECT_EQ(p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, rate), 0) << rate;
    EXPECT_TRUE(is_silent(p->process(x))) << rate;  // still at 96 kHz
    EXPECT_EQ(initial_delay(*p), 0);
  }
  // Both ends of the range are rates; the graph's own brings it back.
  EXPECT_EQ(p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 44100.0f), 1);
  // 192000 is accepted yet still silent, since the graph is not built for it; only 48000 restores
  // the graph's delay and audio.
  EXPECT_EQ(p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 192000.0f), 1);
  EXPECT_EQ(p->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f), 1);
  EXPECT_EQ(initial_delay(*p), kGraphDelay);
  EXPECT_FALSE(is_silent(p->process(x)));
}

// Bypass turns on at 0.5 and above and off below it (0.4999999 and nextafter(0.5, 0) give off),
// non-finite values and indices other than 0 leave it unchanged, and parameter 1 always reads 0.
TEST(GraphPluginBypass, ThresholdsAndDisplay) {
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Step {
    std::int32_t index;
    float value;
    float expect;  // getParameter(0) afterwards
  };
  // Each step's expectation depends on the one before it: NaN after 1.0 stays 1.0, infinity after
  // 0.0 stays 0.0.
  const Step steps[] = {
      {0, 0.5f, 1.0f},  {0, 0.49f, 0.0f}, {0, 1.0f, 1.0f},
      {0, nan, 1.0f},   {0, 0.0f, 0.0f},  {0, inf, 0.0f},
      {0, 0.75f, 1.0f}, {0, -inf, 1.0f},  {0, -1.0f, 0.0f},
      {1, 1.0f, 0.0f},  {-1, 1.0f, 0.0f}, {0, 0.4999999f, 0.0f},
      {0, 2.0f, 1.0f},  {1, 0.0f, 1.0f},  {0, std::nextafter(0.5f, 0.0f), 0.0f},
  };
  for (const Step& s : steps) {
    p->set_parameter(s.index, s.value);
    EXPECT_EQ(p->parameter(0), s.expect) << s.index << " " << s.value;
    EXPECT_EQ(p->parameter(1), 0.0f);
    auto display = p->string_answer(vst2::effGetParamDisplay, 0, 8);
    // The bypassed display fits the 8-byte buffer as "Origina" without writing past it.
    EXPECT_EQ(display.text, s.expect == 1.0f ? "Origina" : "On");
    EXPECT_FALSE(display.overrun);
  }
}

// Bypass runs the graph's own dry path rather than skipping the engine, so the first block matches
// the engine's bypassed reference including its crossfade.
TEST(GraphPluginBypass, RunsTheGraphsDryPathAndFollowsChunks) {
  TempDir dir;
  const Bytes graph = gain_bytes(kN, kGraphGain, kGraphDelay);
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->set_chunk(graph), 1);
  EXPECT_EQ(p->parameter(0), 0.0f);
  p->set_parameter(0, 1.0f);
  const Channels x = tones(kN, 4000);
  const Channels y = p->process(x);
  EXPECT_EQ(y, reference(graph, x, true));  // the engine's own 25 ms crossfade to dry
  EXPECT_EQ(initial_delay(*p), 0);          // fully dry: no latency
  // Once the crossfade is over the output is the input exactly: no gain and no delay.
  const Channels tail = p->process(tones(kN, 256, 4000));
  EXPECT_EQ(tail, tones(kN, 256, 4000));

  // A start_dry graph sets Bypass; a normal graph clears it; a live chunk clears it.
  GraphDescription dry = gain_graph(kN, kN, kGraphGain, kGraphDelay);
  // Flag bit 1 is start_dry: accepting the chunk turns Bypass on and drops the latency to 0.
  dry.flags = 1;
  ASSERT_EQ(p->set_chunk(graphkit::serialize(dry)), 1);
  EXPECT_EQ(p->parameter(0), 1.0f);
  EXPECT_EQ(initial_delay(*p), 0);
  ASSERT_EQ(p->set_chunk(graph), 1);
  EXPECT_EQ(p->parameter(0), 0.0f);
  p->set_parameter(0, 1.0f);
  // A live chunk clears Bypass even when it was just set.
  ASSERT_EQ(p->set_chunk(live_chunk(dir.file("control"), gain_bytes(kN, kLiveGain, kLiveDelay))),
            1);
  EXPECT_EQ(p->parameter(0), 0.0f);

  // The runtime takes the flag as its bypass argument.
  p->set_parameter(0, 1.0f);
  // The 2000-frame block lets the runtime finish switching before the checked block, which must
  // then equal its input.
  p->process(tones(kN, 2000));
  EXPECT_EQ(p->process(tones(kN, 256, 2000)), tones(kN, 256, 2000));
  EXPECT_EQ(initial_delay(*p), 0);
  p->set_parameter(0, 0.0f);
  // The tone continues from frame 2256 so the stream stays unbroken; the checked block at 4256
  // must match the input from 5 frames earlier at gain 0.25.
  p->process(tones(kN, 2000, 2256));
  EXPECT_LT(max_abs_diff(p->process(tones(kN, 256, 4256)),
                         scaled(tones(kN, 256, 4256 - kLiveDelay), kLiveGain)),
            1e-7f);
  EXPECT_EQ(initial_delay(*p), kLiveDelay);
}

TEST(GraphPluginProcess, BufferEdgeCases) {
  const Bytes graph = gain_bytes(kN, kGraphGain);
  auto p = new_plugin(kN);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->set_chunk(graph), 1);
  // Any 7.0 left in an output shows that sample was never written.
  const float sentinel = 7.0f;
  std::vector<float> in0(64, 0.5f), in1(64, -0.25f), out0(64, sentinel), out1(64, sentinel);
  float* ins[] = {in0.data(), in1.data()};
  float* outs[] = {out0.data(), out1.data()};

  // No buffers or no frames: nothing written.
  p->process_block(nullptr, outs, 64);
  // A null input or output array, zero frames or a negative count each return without touching the
  // outputs.
  p->process_block(ins, nullptr, 64);
  p->process_block(ins, outs, 0);
  p->process_block(ins, outs, -5);
  EXPECT_EQ(out0, std::vector<float>(64, sentinel));

  // A null input channel is silence; a null output channel is skipped.
  float* half_ins[] = {in0.data(), nullptr};
  float* half_outs[] = {nullptr, out1.data()};
  // Channel 1 input is null and counts as silence: out0 is 0.5 x 0.5 = 0.25 and out1 is 0.
  p->process_block(half_ins, outs, 64);
  EXPECT_EQ(out0, std::vector<float>(64, 0.25f));
  EXPECT_EQ(out1, std::vector<float>(64, 0.0f));
  std::fill(out0.begin(), out0.end(), sentinel);
  // Output 0 is null and keeps its sentinel; out1 is -0.25 x 0.5 = -0.125.
  p->process_block(ins, half_outs, 64);
  EXPECT_EQ(out0, std::vector<float>(64, sentinel));
  EXPECT_EQ(out1, std::vector<float>(64, -0.125f));

  // Non-finite samples become 0 before the graph sees them.
  in0[3] = std::numeric_limits<float>::quiet_NaN();
  in0[4] = std::numeric_limits<float>::infinity();
  in1[5] = -std::numeric_limits<float>::infinity();
  // The graph has no delay, so each bad sample zeroes only its own output while frames 2 and 6
  // keep 0.25 and -0.125.
  p->process_block(ins, outs, 64);
  EXPECT_EQ(out0[2], 0.25f);
  EXPECT_EQ(out0[3], 0.0f);
  EXPECT_EQ(out0[4], 0.0f);
  EXPECT_EQ(out1[5], 0.0f);
  EXPECT_EQ(out1[6], -0.125f);

  // In-place buffers give what separate ones give.
  auto q = new_plugin(kN);
  ASSERT_NE(q, nullptr);
  // A delay of 3 makes the graph read input samples after their outputs are written, so in-place
  // processing must still give the reference result.
  const Bytes delayed = gain_bytes(kN, kGraphGain, 3);
  ASSERT_EQ(q->set_chunk(delayed), 1);
  const Channels x = tones(kN, 1000);
  EXPECT_EQ(q->process(x, true), reference(delayed, x));
}

}  // namespace
}  // namespace corvane::graph_plugin::testing
