// Live runtime, audio side, driven from the test thread: graphs are put into
// the pending slot by hand and the runtime's output is compared with the
// graphs run on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/live/live_runtime.h"
#include "live_fixture.h"
#include "testsupport/alloc_guard.h"

namespace corvane {
namespace {

using namespace live_fixture;
using graphkit::GraphDescription;

class LiveAudio : public ::testing::Test {
 protected:
  void start(const GraphDescription& initial) {
    initial_bytes = bytes_of(initial);
    ASSERT_TRUE(rt.start(initial_bytes.data(), initial_bytes.size(), dir.file("control"),
                         LiveControlMode::manual));
  }
  // One block of `n` frames with every channel fed; returns interleaved output.
  std::vector<float> block(const std::vector<float>& in, bool bypass = false) {
    return Driver(rt).run(in, static_cast<int>(in.size() / static_cast<std::size_t>(rt.inputs)),
                          bypass);
  }
  void empty_block() { rt.process(nullptr, nullptr, 0, false); }
  // A graph sent to the retired slot, taken back by the test (as the control thread would).
  void collect_retired() { free_engine(rt.retired.exchange(nullptr)); }

  TempDir dir;
  LiveGraphRuntime rt;
  std::vector<std::uint8_t> initial_bytes;
};

TEST_F(LiveAudio, StatusFiguresNullChannelsAndHistory) {
  start(GraphDescription::simple(2, 2));
  EXPECT_EQ(rt.latency_samples.load(), 0);
  EXPECT_EQ(rt.history_frames, 3 * 48000);

  float a[3] = {0.5f, std::numeric_limits<float>::quiet_NaN(), -250.0f};
  float b[3] = {3.0f, 0.0f, 0.0f};
  float oa[3] = {9, 9, 9};
  float* in[2] = {a, b};
  float* out[2] = {oa, nullptr};  // output 1 is not written but counts for the peak
  rt.process(in, out, 3, false);
  EXPECT_EQ(oa[0], 0.5f);
  EXPECT_EQ(oa[1], 0.0f);  // NaN input plays as silence
  EXPECT_EQ(oa[2], -250.0f);
  EXPECT_EQ(rt.frames.load(), 3u);
  EXPECT_EQ(rt.input_peak_million.load(), 100000000);
  EXPECT_EQ(rt.output_peak_million.load(), 100000000);
  EXPECT_EQ(rt.history[1 * 2 + 0].load(), 0.0f);
  EXPECT_EQ(rt.history[2 * 2 + 0].load(), -250.0f);
  EXPECT_EQ(rt.history[0 * 2 + 1].load(), 3.0f);

  float small[1] = {0.25f};
  float* in2[2] = {nullptr, small};  // input 0 null: silence
  float ob[1] = {9};
  float* out2[2] = {ob, nullptr};
  rt.process(in2, out2, 1, false);
  EXPECT_EQ(ob[0], 0.0f);
  EXPECT_EQ(rt.input_peak_million.load(), 250000);
  EXPECT_EQ(rt.output_peak_million.load(), 250000);

  empty_block();  // still rewrites the status figures
  EXPECT_EQ(rt.input_peak_million.load(), 0);
  EXPECT_EQ(rt.output_peak_million.load(), 0);
  EXPECT_EQ(rt.frames.load(), 4u);
  EXPECT_EQ(rt.comparison_gain.load(), 1.0);
  EXPECT_EQ(rt.revision.load(), 0u);
}

// Old graph alone for the warm-up, a linear 25 ms fade, then the new graph;
// the old one is retired in the frame in which the fade reaches 1.
TEST_F(LiveAudio, HoldForWarmupThenFadeAgainstTheGraphsAlone) {
  const GraphDescription da = tailed(2, 2, 1.0, 0);
  const GraphDescription db = tailed(2, 2, 0.95, 200);  // other delays: no inheritance
  start(da);
  block(noise(2 * 500, 0.4f, 1));
  auto model_old = clone(*rt.current);
  PublishedGraph* g = published(db, 9);
  auto model_new = clone(*g);
  model_new->inherit_match(*model_old);
  rt.pending.store(g);

  const std::uint64_t f0 = rt.frames.load();
  const std::vector<float> in = noise(2 * 2000, 0.4f, 2);
  std::vector<float> got;
  for (std::size_t start = 0; start < in.size(); start += 2 * 64) {
    const std::vector<float> part(
        in.begin() + static_cast<std::ptrdiff_t>(start),
        in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), start + 2 * 64)));
    const std::vector<float> o = block(part);
    got.insert(got.end(), o.begin(), o.end());
    if (start == 0) {
      EXPECT_EQ(rt.inherited, 0);
      EXPECT_EQ(rt.fade_len, 1200);
      EXPECT_EQ(rt.latency_samples.load(), 200);  // the larger of the two while both run
    }
  }
  const std::vector<float> old_out = run(*model_old, in);
  const std::vector<float> new_out = run(*model_new, in);
  const int hold = 200, fade = 1200;
  for (std::size_t k = 0; k < 2000; ++k) {
    double gain = 1.0;
    if (k < hold)
      gain = 0.0;
    else if (k <= static_cast<std::size_t>(hold + fade))
      gain = static_cast<double>(k - hold) / fade;
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t i = 2 * k + c;
      const float want = static_cast<float>(static_cast<double>(old_out[i]) * (1.0 - gain) +
                                            static_cast<double>(new_out[i]) * gain);
      ASSERT_EQ(got[i], want) << "frame " << k << " channel " << c;
    }
  }
  EXPECT_EQ(rt.outgoing, nullptr);
  EXPECT_EQ(rt.revision.load(), 9u);
  EXPECT_EQ(rt.revision_frame.load(), f0 + hold + fade + 1);
  PublishedGraph* r = rt.retired.exchange(nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->revision, 0u);  // the initial graph
  free_engine(r);
  EXPECT_EQ(rt.latency_samples.load(), 200);
}

// The block's bypass runs both graphs bypassed; without it each graph runs
// bypassed exactly when it starts dry.
TEST_F(LiveAudio, BypassAppliesToBothGraphsAndStartDryToItsOwn) {
  for (const bool bypass : {false, true}) {
    LiveGraphRuntime runtime;
    const std::vector<std::uint8_t> a = bytes_of(tailed(2, 2, 1.0, 0));
    ASSERT_TRUE(runtime.start(a.data(), a.size(), dir.file("c"), LiveControlMode::manual));
    GraphDescription dry = tailed(2, 2, 0.9, 30);
    dry.flags = 1;
    PublishedGraph* g = published(dry, 2);
    auto model_old = clone(*runtime.current);
    auto model_new = clone(*g);
    model_new->inherit_match(*model_old);
    runtime.pending.store(g);
    runtime.process(nullptr, nullptr, 0, bypass);
    const int hold = runtime.hold, fade = runtime.fade_len;
    EXPECT_EQ(hold, 128);  // a dry graph has no latency: one block for its tail
    const std::vector<float> in = noise(2 * 1600, 0.4f, 21);
    const std::vector<float> got = Driver(runtime).run(in, 100, bypass);
    const std::vector<float> old_out = run(*model_old, in, bypass);
    const std::vector<float> new_out = run(*model_new, in, true);
    for (std::size_t k = 0; k < 1600; ++k) {
      const double gain =
          k < static_cast<std::size_t>(hold)
              ? 0.0
              : std::min(1.0, static_cast<double>(k - static_cast<std::size_t>(hold)) / fade);
      for (std::size_t c = 0; c < 2; ++c) {
        const std::size_t i = 2 * k + c;
        ASSERT_EQ(got[i], static_cast<float>(static_cast<double>(old_out[i]) * (1.0 - gain) +
                                             static_cast<double>(new_out[i]) * gain))
            << "bypass " << bypass << " frame " << k;
      }
    }
    runtime.stop();
  }
}

TEST_F(LiveAudio, CrossfadeLengthFollowsTheLoudnessChange) {
  struct Row {
    double old_gain, new_gain;
    bool fast;
    std::int32_t fade_len;
  };
  for (const Row& r :
       {Row{1.0, 1.0, false, 1200}, Row{1.0, 0.95, false, 1200},  // 0.45 dB
        Row{1.0, 0.9, false, 5760},                               // 0.92 dB: at least 0.12 s
        Row{1.0, 0.5, false, 24082},                              // 6.02 dB: 0.5017 s
        Row{1.0, 0.1, false, 36000},                              // 20 dB: at most 0.75 s
        Row{1.0, 0.5, true, 1200}, Row{1.0, 0.0, false, 1200}, Row{0.0, 0.5, false, 1200}}) {
    LiveGraphRuntime runtime;
    const std::vector<std::uint8_t> a = bytes_of(tailed(2, 2, r.old_gain, 0));
    ASSERT_TRUE(runtime.start(a.data(), a.size(), dir.file("c"), LiveControlMode::manual));
    PublishedGraph* g = published(tailed(2, 2, r.new_gain, 0), 1);
    g->fast_switch = r.fast ? 1 : 0;
    runtime.pending.store(g);
    runtime.process(nullptr, nullptr, 0, false);
    EXPECT_EQ(runtime.current, g);
    EXPECT_EQ(runtime.fade_len, r.fade_len)
        << r.old_gain << " -> " << r.new_gain << (r.fast ? " fast" : "");
    runtime.stop();
  }
}

// After a graph with input gain 0, a level-matched graph is held back until
// its measurement is complete, then matched and faded in.
TEST_F(LiveAudio, MatchingHoldsUntilTheMeasurementCompletes) {
  GraphDescription dry = GraphDescription::simple(2, 2);
  dry.input_gain = 0.0;
  dry.flags = 1;
  start(dry);
  GraphDescription matched = GraphDescription::simple(2, 2);
  matched.level_match = auto_match(0.5);
  PublishedGraph* g = published(matched, 7);
  const std::uint64_t threshold = g->match.threshold();
  rt.pending.store(g);
  empty_block();
  ASSERT_EQ(rt.matching, 1);
  EXPECT_EQ(rt.waiting_revision.load(), 7u);

  auto model_old = clone(*rt.outgoing);
  std::uint64_t frames_held = 0;
  bool faded = false;
  for (int n = 0; n < 200 && !faded; ++n) {
    const std::vector<float> in = noise(2 * 256, 0.3f, static_cast<unsigned>(100 + n));
    const bool was_matching = rt.matching != 0;
    const std::vector<float> out = block(in);
    const std::vector<float> old_out = run(*model_old, in, true);  // start_dry: played bypassed
    if (was_matching && rt.matching) {
      EXPECT_EQ(out, old_out);  // the old graph alone while measuring
      EXPECT_EQ(rt.waiting_revision.load(), 7u);
      frames_held += 256;
    }
    faded = rt.outgoing == nullptr;
  }
  ASSERT_TRUE(faded);
  EXPECT_GE(frames_held + 256, threshold);
  EXPECT_EQ(rt.waiting_revision.load(), 0u);
  EXPECT_EQ(rt.revision.load(), 7u);
  EXPECT_NEAR(rt.current->match.processed_gain, 0.5, 1e-3);  // processed equals dry: gain = target
}

// The published comparison figures are the current graph's: its delta in
// thousandths of a dB before the measurement is complete, measured from 0.4 s
// on, and not measured while an outgoing graph still plays.
TEST_F(LiveAudio, ComparisonFiguresAreTheCurrentGraphsMeter) {
  // Processed at half amplitude against the input itself (-6.02 dB of power
  // from the first frame on); the reference plays at half gain, attenuated.
  GraphDescription d = GraphDescription::simple(1, 1);
  d.firs[0].taps = {0.5};
  graphkit::LevelMatchSection lm;
  lm.lm_flags = 2;
  lm.ratio = 0.5;
  d.level_match = lm;
  start(d);
  const double delta_millidb =
      1000.0 * (20.0 * std::log10(0.9257633851208253 * 0.5) - 10.0 * std::log10(0.25));

  const std::vector<float> x = noise(19200, 0.5f, 9);
  block(std::vector<float>(x.begin(), x.end() - 1));
  EXPECT_NEAR(rt.comparison_delta_millidb.load(), delta_millidb, 1.0);
  EXPECT_EQ(rt.comparison_measured.load(), 0);
  block(std::vector<float>{x.back()});
  EXPECT_NEAR(rt.comparison_delta_millidb.load(), delta_millidb, 1.0);
  EXPECT_EQ(rt.comparison_measured.load(), 1);

  rt.pending.store(published(d, 3));
  block(noise(64, 0.5f, 10));
  ASSERT_NE(rt.outgoing, nullptr);
  EXPECT_EQ(rt.comparison_measured.load(), 0);
}

TEST_F(LiveAudio, NewerGraphAbandonsAMeasuringOneAndWaitsForTheRetiredSlot) {
  GraphDescription dry = GraphDescription::simple(2, 2);
  dry.input_gain = 0.0;
  dry.flags = 1;
  start(dry);
  PublishedGraph* initial = rt.current;
  GraphDescription matched = GraphDescription::simple(2, 2);
  matched.level_match = auto_match(0.5);
  PublishedGraph* measuring = published(matched, 7);
  rt.pending.store(measuring);
  block(noise(2 * 512, 0.3f, 3));
  ASSERT_EQ(rt.matching, 1);

  PublishedGraph* newer = published(GraphDescription::simple(2, 2), 8);
  rt.pending.store(newer);
  block(noise(2 * 64, 0.3f, 4));
  EXPECT_EQ(rt.retired.load(), measuring);  // dropped unheard
  EXPECT_EQ(rt.current, initial);           // the old graph reinstated
  EXPECT_EQ(rt.outgoing, nullptr);
  EXPECT_EQ(rt.matching, 0);
  EXPECT_EQ(rt.waiting_revision.load(), 0u);
  EXPECT_EQ(rt.pending.load(), newer);  // not adopted in the same block

  block(noise(2 * 64, 0.3f, 5));
  EXPECT_EQ(rt.pending.load(), newer);  // the retired slot is still full: no adoption
  collect_retired();
  block(noise(2 * 64, 0.3f, 6));
  EXPECT_EQ(rt.current, newer);
  EXPECT_EQ(rt.pending.load(), nullptr);
}

TEST_F(LiveAudio, PrerolledGraphLaggingTooFarIsSentBack) {
  struct Row {
    std::uint64_t lag;
    int count;
    bool adopted;
  };
  for (const Row& r :
       {Row{4800, 64, true}, Row{4801, 64, false}, Row{6000, 6000, true}, Row{6001, 6000, false}}) {
    LiveGraphRuntime runtime;
    const std::vector<std::uint8_t> a = bytes_of(GraphDescription::simple(2, 2));
    ASSERT_TRUE(runtime.start(a.data(), a.size(), dir.file("c"), LiveControlMode::manual));
    Driver(runtime).run(noise(2 * 8000, 0.2f, 7), 500);
    PublishedGraph* initial = runtime.current;
    PublishedGraph* g = published(tailed(2, 2, 1.0, 0), 3);
    g->prerolled = 1;
    g->preroll_end = runtime.frames.load() - r.lag;
    runtime.pending.store(g);
    Driver(runtime).run(noise(2 * static_cast<std::size_t>(r.count), 0.2f, 8), r.count);
    if (r.adopted) {
      EXPECT_EQ(runtime.current, g) << r.lag;
      EXPECT_EQ(runtime.preroll_stale.load(), 0) << r.lag;
    } else {
      EXPECT_EQ(runtime.current, initial) << r.lag;
      EXPECT_EQ(runtime.retired.load(), g) << r.lag;
      EXPECT_EQ(g->returned, 1) << r.lag;
      EXPECT_EQ(runtime.preroll_stale.load(), 1) << r.lag;
      EXPECT_EQ(runtime.revision.load(), 0u) << r.lag;
    }
    runtime.stop();
  }
}

// A pre-rolled graph is run over the history it has not seen, unless it takes
// over the outgoing graph's stream state anyway; a start_dry graph stays dry.
TEST_F(LiveAudio, CatchUpRunsTheUnseenHistory) {
  start(GraphDescription::simple(2, 2));
  const std::vector<float> earlier = noise(2 * 1000, 0.3f, 9);
  block(earlier);

  struct Row {
    const char* name;
    bool linked;
    bool dry;
  };
  for (const Row& r : {Row{"caught up", false, false}, Row{"start_dry caught up", false, true},
                       Row{"inheriting", true, false}}) {
    GraphDescription d = tailed(2, 2, 1.0, 0);
    if (r.dry) d.flags = 1;
    PublishedGraph* g = published(d, 4);
    g->prerolled = 1;
    g->preroll_end = rt.frames.load() - 100;
    g->inherit = r.linked ? 1 : 0;
    g->predecessor = rt.current->sequence;
    auto model = clone(*g);
    const std::vector<float> unseen(earlier.end() - 2 * 100, earlier.end());
    run(*model, unseen, r.dry);
    rt.pending.store(g);
    empty_block();
    ASSERT_EQ(rt.current, g) << r.name;
    if (r.linked) {
      EXPECT_EQ(rt.inherited, 1) << r.name;
      EXPECT_EQ(g->frames, 0u) << r.name;
    } else {
      EXPECT_EQ(g->frames, 100u) << r.name;
      EXPECT_EQ(std::memcmp(g->input_block, model->input_block, sizeof g->input_block), 0)
          << r.name;
      EXPECT_EQ(g->wet_mix, r.dry ? 0.0 : 1.0) << r.name;
      EXPECT_EQ(rt.hold, 0) << r.name;  // pre-rolled: no warm-up hold
    }
    // Finish the transition and hand the old graph back.
    for (int n = 0; n < 100 && rt.outgoing != nullptr; ++n)
      block(std::vector<float>(2 * 256, 0.0f));
    collect_retired();
    // Keep the history equal to `earlier` at its end for the next row.
    block(earlier);
  }
}

// A graph that may take over the old stream continues the old output scaled
// by the input-gain ratio once the transition is over.
TEST_F(LiveAudio, InheritingGraphContinuesTheStreamScaled) {
  start(rich_stereo(0.5));
  auto model = clone(*rt.current);
  const std::vector<float> first = noise(2 * 1000, 0.4f, 10);
  block(first);
  run(*model, first);
  PublishedGraph* g = published(rich_stereo(0.55), 2);
  g->inherit = 1;
  g->predecessor = 0;
  g->sequence = 1;
  rt.pending.store(g);
  empty_block();
  ASSERT_EQ(rt.inherited, 1);
  EXPECT_EQ(rt.hold, 128);       // warm-up: one block for the tail
  EXPECT_EQ(rt.fade_len, 5760);  // 0.83 dB: at least 0.12 s
  const std::vector<float> rest = noise(2 * 8000, 0.4f, 11);
  const std::vector<float> got = Driver(rt).run(rest, 100);
  const std::vector<float> old_out = run(*model, rest);
  EXPECT_EQ(rt.outgoing, nullptr);
  double worst = 0.0, peak = 0.0;
  for (std::size_t i = 2 * 6000; i < got.size(); ++i) {
    peak = std::max(peak, std::fabs(1.1 * old_out[i]));
    worst = std::max(worst, std::fabs(got[i] - 1.1 * old_out[i]));
  }
  ASSERT_GT(peak, 0.1);
  EXPECT_LT(worst, 2e-6 * peak);
}

TEST_F(LiveAudio, TransitionsAllocateNothing) {
  start(rich_stereo(0.5));
  block(noise(2 * 2000, 0.3f, 12));
  PublishedGraph* caught_up = published(rich_stereo(0.7), 5);  // not inheriting: ratio too large
  caught_up->prerolled = 1;
  caught_up->preroll_end = rt.frames.load() - 300;
  PublishedGraph* inheriting = published(rich_stereo(0.75), 6);
  inheriting->inherit = 1;
  inheriting->sequence = 2;
  caught_up->sequence = 1;
  inheriting->predecessor = 1;

  std::vector<float> a(256), b(256), oa(256), ob(256);
  const std::vector<float> sig = noise(256, 0.3f, 13);
  std::copy(sig.begin(), sig.end(), a.begin());
  std::copy(sig.begin(), sig.end(), b.begin());
  float* in[2] = {a.data(), b.data()};
  float* out[2] = {oa.data(), ob.data()};
  rt.pending.store(caught_up);
  EXPECT_NO_ALLOCATION({
    for (int n = 0; n < 60; ++n) rt.process(in, out, 256, false);  // 2.9 dB: a 0.24 s fade
  });
  EXPECT_EQ(rt.current, caught_up);
  EXPECT_EQ(rt.outgoing, nullptr);
  collect_retired();
  rt.pending.store(inheriting);
  EXPECT_NO_ALLOCATION({
    for (int n = 0; n < 40; ++n) rt.process(in, out, 256, n % 2 == 0);
  });
  EXPECT_EQ(rt.current, inheriting);
  EXPECT_EQ(rt.inherited, 1);
  EXPECT_EQ(rt.revision.load(), 6u);
}

// What a run of transitions gives: the output and the figures a block's end
// leaves behind.
struct TransitionRun {
  std::vector<float> out;
  std::uint64_t revision_frame = 0;
  std::uint64_t current_frames = 0;
  double processed_gain = 0.0, leveller_gain_db = 0.0;
};

// A measuring hot swap from a dry graph (the measurement ends and the fade
// completes inside blocks), a bypass on and off, then an inheriting swap, all
// in blocks of `block` frames (a divisor of 3072, where the bypass changes
// and the second graph arrives).
TransitionRun run_transitions(int block) {
  TempDir dir;
  LiveGraphRuntime rt;
  GraphDescription dry = GraphDescription::simple(2, 2);
  dry.input_gain = 0.0;
  dry.flags = 1;
  const std::vector<std::uint8_t> bytes = bytes_of(dry);
  EXPECT_TRUE(rt.start(bytes.data(), bytes.size(), dir.file("control"), LiveControlMode::manual));
  GraphDescription matched = rich_stereo(1.0);
  matched.level_mode = 1;
  matched.level_match = auto_match(0.5);
  rt.pending.store(published(matched, 7));
  TransitionRun r;
  const std::vector<float> in = noise(2 * 36864, 0.3f, 21);
  for (int at = 0; at < 36864; at += 3072) {
    if (at == 24576) {
      free_engine(rt.retired.exchange(nullptr));
      GraphDescription next = matched;
      next.input_gain = 0.9;
      PublishedGraph* g = published(next, 8);
      g->inherit = 1;
      g->sequence = 1;
      g->predecessor = rt.current->sequence;
      rt.pending.store(g);
    }
    const std::vector<float> part(in.begin() + 2 * at, in.begin() + 2 * (at + 3072));
    const std::vector<float> o = Driver(rt).run(part, block, at == 12288);
    r.out.insert(r.out.end(), o.begin(), o.end());
    if (at == 0) {
      EXPECT_EQ(rt.matching, 1);  // still measuring
    }
    if (at == 21504) {
      EXPECT_EQ(rt.outgoing, nullptr);  // measured and faded
    }
  }
  EXPECT_EQ(rt.outgoing, nullptr);
  EXPECT_EQ(rt.revision.load(), 8u);
  r.revision_frame = rt.revision_frame.load();
  r.current_frames = rt.current->frames;
  r.processed_gain = rt.current->match.processed_gain;
  r.leveller_gain_db = rt.current->leveler.gain_db;
  rt.stop();
  return r;
}

// Hot swaps, the end of a held-back measurement, bypass changes and state
// inheritance give the same bits in whatever blocks the host delivers the
// frames: a block of 1 frame is the frame processor itself.
TEST(LiveBlocks, TransitionsAreTheSameInEveryBlockLength) {
  const TransitionRun by_frame = run_transitions(1);
  for (const int block : {3, 128, 384, 1024, 3072}) {
    SCOPED_TRACE("block " + std::to_string(block));
    const TransitionRun r = run_transitions(block);
    ASSERT_EQ(r.out.size(), by_frame.out.size());
    EXPECT_EQ(std::memcmp(r.out.data(), by_frame.out.data(), r.out.size() * sizeof(float)), 0);
    EXPECT_EQ(r.revision_frame, by_frame.revision_frame);
    EXPECT_EQ(r.current_frames, by_frame.current_frames);
    EXPECT_EQ(r.processed_gain, by_frame.processed_gain);
    EXPECT_EQ(r.leveller_gain_db, by_frame.leveller_gain_db);
  }
}

}  // namespace
}  // namespace corvane
