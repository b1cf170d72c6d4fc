// Graph hand-over: compatibility at the tolerance boundaries, stream
// inheritance as a scaled continuation, fast switch, measurement hand-over,
// warm-up, level estimate and the three finish sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "engine/graph_engine.h"
#include "live_fixture.h"

namespace corvane {
namespace {

using namespace live_fixture;
using graphkit::GraphDescription;

// Returns the next representable double above v, so each "beyond" case below lands exactly one ulp
// past the boundary.
double up(double v) { return std::nextafter(v, std::numeric_limits<double>::infinity()); }

// A graph with every compared kind of parameter: biquads on both sides,
// crossfeed, reverb, level match with auto gain, FIRs with tails.
GraphDescription base_graph() {
  GraphDescription d = rich_stereo(0.5);
  // Each base value below equals its own tolerance L, so a case that sets it to 2L differs by
  // exactly L, since doubling a double is exact. Here channel 0 has b1 = 0.06 and channel 1 has no
  // b1.
  d.biquads = {{0, 0, {1.0, 0.06, 0.0, 0.0, 0.0}}, {1, 1, {1.0, 0.0, 0.0, 0.0, 0.0}}};
  // The crossfeed b1 starts at 0.06 for the same reason: setting it to 0.12 in a case reaches the
  // 0.06 boundary exactly.
  d.output_section->pairs[0].cross1 = {0.5, 0.06, 0.0, 0.0, 0.0};
  d.reverb->wet = 0.06;
  d.reverb->width = 0.1;
  d.reverb->feed = 0.1;
  d.reverb->lowcut_coef = 0.03;
  d.reverb->highcut_coef = 0.06;
  d.reverb->lines[2].gain = 0.04;
  d.reverb->lines[5].damping = 0.06;
  // The level match ratio is set to 0.5, which is the base passed to log_boundary for the ratio
  // edge.
  d.level_match = auto_match(0.5);
  d.level_match->ratio = 0.5;
  return d;
}

// The largest value v with |ln(v / base)| <= limit, found by stepping ulps.
double log_boundary(double base, double limit) {
  // base * e^limit may round to either side of the boundary. The first loop steps down until the
  // value is inside. The second steps up while the next ulp is still inside, so the result is the
  // last double inside. For base 0.5 and limit 0.12 this gives about 0.5637.
  double v = base * std::exp(limit);
  while (!(std::fabs(std::log(v / base)) <= limit)) v = std::nextafter(v, 0.0);
  while (std::fabs(std::log(up(v) / base)) <= limit) v = up(v);
  return v;
}

// One table row: a named change applied to base_graph(), and whether can_update should accept the
// changed graph against the unchanged one.
struct Case {
  std::string name;
  std::function<void(GraphDescription&)> change;
  bool compatible;
};

TEST(CanUpdate, ToleranceTableAtItsBoundaries) {
  // Each limit L is met with the pair (L, 2L), whose double difference is exactly L.
  const double gain_edge = log_boundary(0.5, 0.12);
  // Ratio and target share the 0.075 log tolerance and the 0.5 base, so these two edges are equal
  // values.
  const double ratio_edge = log_boundary(0.5, 0.075);
  const double target_edge = log_boundary(0.5, 0.075);
  ASSERT_LE(gain_edge, 1.0);
  // Each tolerance is tested twice: at the exact boundary, where it must be accepted, and one ulp
  // beyond, where it must be refused. Structural changes are refused at any size: counts, lengths,
  // channels, delays, sample rate and presence. The allpass coefficient and matrix entries have no
  // tolerance, so a single ulp is refused. A zero input gain is also refused.
  const std::vector<Case> cases = {
      {"identical", [](GraphDescription&) {}, true},
      {"biquad coefficient by exactly 0.06",
       [](GraphDescription& d) { d.biquads[0].coefs.b1 = 0.12; }, true},
      {"biquad coefficient beyond 0.06",
       [](GraphDescription& d) { d.biquads[0].coefs.b1 = up(0.12); }, false},
      {"biquad on another channel", [](GraphDescription& d) { d.biquads[0].channel = 1; }, false},
      {"biquad count", [](GraphDescription& d) { d.biquads.pop_back(); }, false},
      {"crossfeed coefficient by exactly 0.06",
       [](GraphDescription& d) { d.output_section->pairs[0].cross1.b1 = 0.12; }, true},
      {"crossfeed coefficient beyond 0.06",
       [](GraphDescription& d) { d.output_section->pairs[0].cross1.b1 = up(0.12); }, false},
      {"reverb wet by 0.06", [](GraphDescription& d) { d.reverb->wet = 0.12; }, true},
      {"reverb wet beyond", [](GraphDescription& d) { d.reverb->wet = up(0.12); }, false},
      {"reverb width by 0.1", [](GraphDescription& d) { d.reverb->width = 0.2; }, true},
      {"reverb width beyond", [](GraphDescription& d) { d.reverb->width = up(0.2); }, false},
      {"reverb feed by 0.1", [](GraphDescription& d) { d.reverb->feed = 0.2; }, true},
      {"reverb feed beyond", [](GraphDescription& d) { d.reverb->feed = up(0.2); }, false},
      {"reverb low cut by 0.03", [](GraphDescription& d) { d.reverb->lowcut_coef = 0.06; }, true},
      {"reverb low cut beyond", [](GraphDescription& d) { d.reverb->lowcut_coef = up(0.06); },
       false},
      {"reverb high cut by 0.06", [](GraphDescription& d) { d.reverb->highcut_coef = 0.12; }, true},
      {"reverb high cut beyond", [](GraphDescription& d) { d.reverb->highcut_coef = up(0.12); },
       false},
      {"reverb line gain by 0.04", [](GraphDescription& d) { d.reverb->lines[2].gain = 0.08; },
       true},
      {"reverb line gain beyond", [](GraphDescription& d) { d.reverb->lines[2].gain = up(0.08); },
       false},
      {"reverb damping by 0.06", [](GraphDescription& d) { d.reverb->lines[5].damping = 0.12; },
       true},
      {"reverb damping beyond", [](GraphDescription& d) { d.reverb->lines[5].damping = up(0.12); },
       false},
      {"reverb line length", [](GraphDescription& d) { d.reverb->lines[0].length += 1; }, false},
      {"allpass coefficient by one ulp",
       [](GraphDescription& d) { d.reverb->allpasses[1].coef = up(0.6); }, false},
      {"allpass length", [](GraphDescription& d) { d.reverb->allpasses[1].length += 1; }, false},
      {"predelay length", [](GraphDescription& d) { d.reverb->predelay += 1; }, false},
      {"reverb channels swapped",
       [](GraphDescription& d) { std::swap(d.reverb->channel_a, d.reverb->channel_b); }, false},
      {"reverb removed", [](GraphDescription& d) { d.reverb.reset(); }, false},
      {"input gain at e^0.12", [=](GraphDescription& d) { d.input_gain = gain_edge; }, true},
      {"input gain beyond e^0.12", [=](GraphDescription& d) { d.input_gain = up(gain_edge); },
       false},
      {"input gain 0", [](GraphDescription& d) { d.input_gain = 0.0; }, false},
      {"match ratio at e^0.075", [=](GraphDescription& d) { d.level_match->ratio = ratio_edge; },
       true},
      {"match ratio beyond", [=](GraphDescription& d) { d.level_match->ratio = up(ratio_edge); },
       false},
      {"match target at e^0.075", [=](GraphDescription& d) { d.level_match->target = target_edge; },
       true},
      {"match target beyond", [=](GraphDescription& d) { d.level_match->target = up(target_edge); },
       false},
      {"match off in one graph", [](GraphDescription& d) { d.level_match->lm_flags = 2; }, false},
      {"matrix entry by one ulp", [](GraphDescription& d) { d.matrix[1][0] = up(0.0); }, false},
      {"output gain",
       [](GraphDescription& d) {
         // Even a 0.001 change in one output's gain is refused, so output gains are compared with
         // no tolerance.
         d.output_section->output_gain = {1.0, 0.999};
       },
       false},
      {"output delay", [](GraphDescription& d) { d.output_delay[1] += 1; }, false},
      {"alignment delay", [](GraphDescription& d) { d.alignment_delay = 1; }, false},
      {"sample rate", [](GraphDescription& d) { d.sample_rate = 44100; }, false},
      {"FIR tail shorter by a partition", [](GraphDescription& d) { d.firs[1].taps.resize(250); },
       false},
      {"FIR on another input", [](GraphDescription& d) { d.firs[1].input = 0; }, false},
      {"FIR tail tap changed a lot", [](GraphDescription& d) { d.firs[0].taps[200] += 1.0; },
       false},
      {"FIR tap changed a little", [](GraphDescription& d) { d.firs[0].taps[0] += 0.01; }, true},
      {"output kernels", [](GraphDescription& d) { d.output_section->kernels = true; }, false},
  };
  // The old graph is loaded once. Each case loads a fresh base_graph() with its change applied and
  // asks the new graph whether it can update from the old one.
  const auto old_graph = load(base_graph());
  ASSERT_TRUE(old_graph);
  for (const Case& c : cases) {
    GraphDescription d = base_graph();
    c.change(d);
    const auto new_graph = load(d);
    // A change that makes the graph fail to load stops the test and reports the case name, instead
    // of dereferencing null.
    ASSERT_TRUE(new_graph) << c.name;
    EXPECT_EQ(new_graph->can_update(*old_graph), c.compatible) << c.name;
  }
}

TEST(CanUpdate, MatchRatioAndTargetAreIgnoredWhileMatchIsOff) {
  GraphDescription a = base_graph();
  a.level_match->lm_flags = 2;  // comparison only: match inactive
  GraphDescription b = a;
  // Both values are far outside the e^0.075 band. Acceptance here therefore shows they are not
  // compared while lm_flags is 2.
  b.level_match->ratio = 100.0;
  b.level_match->target = 0.01;
  EXPECT_TRUE(load(b)->can_update(*load(a)));
}

TEST(CanUpdate, FirEnergyRuleAtOnePercentAndAtZeroEnergy) {
  // One 1-tap FIR per output: E_ref = 2 * old^2, E_diff = 2 * (new - old)^2.
  const auto with_tap = [](double tap) {
    GraphDescription d = GraphDescription::simple(2, 2);
    for (auto& f : d.firs) f.taps = {tap};
    return load(d);
  };
  const auto ten = with_tap(10.0);
  // Old tap 10 gives E_ref = 2 * 100 = 200. New tap 11 gives E_diff = 2 * 1 = 2, which equals the
  // 1% limit, so it is accepted. One ulp more is refused.
  EXPECT_TRUE(with_tap(11.0)->can_update(*ten));  // 2 <= 0.01 * 200
  EXPECT_FALSE(with_tap(up(11.0))->can_update(*ten));
  // A tap of 9 differs by -1, whose square gives the same E_diff of 2, so the rule is symmetric.
  EXPECT_TRUE(with_tap(9.0)->can_update(*ten));
  const auto zero = with_tap(0.0);
  // With zero reference energy the check falls back to the absolute bound of 1e-22 shown in the
  // next two cases. Identical zero taps give E_diff = 0, which passes.
  EXPECT_TRUE(with_tap(0.0)->can_update(*zero));
  EXPECT_TRUE(with_tap(7e-12)->can_update(*zero));   // 2 * 4.9e-23 <= 1e-22
  EXPECT_FALSE(with_tap(1e-11)->can_update(*zero));  // 2e-22 > 1e-22
}

TEST(CanUpdate, DisabledReverbsAreCompatibleWhateverTheirParameters) {
  // The test treats a default-constructed reverb as disabled. Once b is enabled, its different
  // wet, channel and line gain make the pair incompatible.
  RoomReverb a, b;
  b.wet = 0.7;
  b.channel_a = 5;
  b.lines[0].line_gain = 0.9;
  EXPECT_TRUE(a.compatible(b));
  b.enabled = 1;
  EXPECT_FALSE(a.compatible(b));
}

// Graph B equal to A with its input gain times x takes over A's state and
// continues as x times what A would have played.
TEST(InheritStream, ScaledGraphContinuesAsScaledOutput) {
  // ln(1.1) is about 0.095, inside the e^0.12 input-gain tolerance, so can_update accepts B.
  const double x = 1.1;
  GraphDescription da = rich_stereo(0.5);
  GraphDescription db = rich_stereo(0.5 * x);
  auto a = load(da);
  auto b = load(db);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->can_update(*a));
  // 1000 frames: mid-block, tail, reverb, delays and crossfeed all hold state.
  run(*a, noise(2 * 1000, 0.5f, 1));
  // After the hand-over B resumes at A's position inside its processing block, as the block_pos
  // check shows.
  b->inherit_stream(*a);
  EXPECT_EQ(b->block_pos, a->block_pos);
  // A freshly loaded copy of B with no hand-over serves as the baseline that must differ.
  auto fresh = load(db);

  // The same input goes to all three graphs, so each output sample can be compared with x times
  // A's sample.
  const std::vector<float> more = noise(2 * 3000, 0.5f, 2);
  const std::vector<float> out_a = run(*a, more);
  const std::vector<float> out_b = run(*b, more);
  const std::vector<float> out_fresh = run(*fresh, more);
  double worst = 0.0, fresh_worst = 0.0, peak = 0.0;
  for (std::size_t i = 0; i < out_a.size(); ++i) {
    peak = std::max(peak, std::fabs(x * out_a[i]));
    worst = std::max(worst, std::fabs(out_b[i] - x * out_a[i]));
    fresh_worst = std::max(fresh_worst, std::fabs(out_fresh[i] - x * out_a[i]));
  }
  // Rejects a near-silent run, in which the relative bounds below would prove nothing.
  ASSERT_GT(peak, 0.1);
  // A bound of 2e-6 of the peak allows only float rounding between B and x times A.
  EXPECT_LT(worst, 2e-6 * peak);
  EXPECT_GT(fresh_worst, 1e-2 * peak);  // without the hand-over the start differs audibly
}

TEST(InheritStream, FastSwitchCopiesMeasurementBlocksAndSetsTheMix) {
  GraphDescription d = base_graph();
  auto old_graph = load(d);
  // 30000 stereo frames: 60000 samples of noise.
  run(*old_graph, noise(2 * 30000, 0.3f, 3));  // a finished measurement's worth
  ASSERT_GT(old_graph->match.measured_frames, 0u);
  d.flags |= 1;  // start_dry: the only difference
  auto dry = load(d);
  ASSERT_TRUE(dry->can_update(*old_graph));
  dry->inherit_stream(*old_graph);
  // With the default argument, inherit_stream itself compares the sources. On a fast switch it
  // copies the match and comparison blocks byte for byte and sets the wet mix to 0.
  EXPECT_EQ(std::memcmp(&dry->match, &old_graph->match, sizeof(LevelMatch)), 0);
  EXPECT_EQ(std::memcmp(&dry->comparison, &old_graph->comparison, sizeof(LevelMatch)), 0);
  EXPECT_EQ(dry->wet_mix, 0.0);

  // The caller's precomputed result stands in for the byte comparison.
  auto dry2 = load(d);
  // Passing false overrides the byte comparison: there is no fast switch, so the old graph's mix
  // of 1.0 is kept.
  dry2->inherit_stream(*old_graph, false);
  EXPECT_EQ(dry2->wet_mix, 1.0);  // old's mix, no fast switch
  // The two sources differ only in the start_dry flag, and is_fast_switch accepts that difference.
  EXPECT_TRUE(is_fast_switch(dry->source.data(), dry->source.size(), old_graph->source.data(),
                             old_graph->source.size()));
  std::vector<std::uint8_t> other = dry->source;
  // One flipped bit at a fixed offset, and below one in the last byte, each make the sources no
  // longer a fast switch.
  other[56] ^= 2;
  EXPECT_FALSE(is_fast_switch(other.data(), other.size(), old_graph->source.data(),
                              old_graph->source.size()));
  other = dry->source;
  other.back() ^= 1;
  EXPECT_FALSE(is_fast_switch(other.data(), other.size(), old_graph->source.data(),
                              old_graph->source.size()));
}

TEST(InheritMatch, ZeroGainGraphCarriesTheMeasurementToTheNextGraph) {
  GraphDescription d = base_graph();
  auto measured = load(d);
  // 25000 stereo frames gives the measured graph a measurement to hand on.
  run(*measured, noise(2 * 25000, 0.3f, 4));
  const LevelMatch measured_match = measured->match;

  GraphDescription silent = d;
  silent.input_gain = 0.0;
  auto zero = load(silent);
  const LevelMatch own_match = zero->match;
  // A zero-gain graph keeps its own match block untouched. It stores the incoming measurement in
  // saved_match and marks it valid, so it can pass the measurement on.
  zero->inherit_match(*measured);
  EXPECT_EQ(std::memcmp(&zero->match, &own_match, sizeof(LevelMatch)), 0);
  EXPECT_EQ(std::memcmp(&zero->saved_match, &measured_match, sizeof(LevelMatch)), 0);
  EXPECT_EQ(zero->saved_valid, 1);

  auto next = load(d);
  next->inherit_match(*zero);  // from the saved blocks, not zero's own
  // The next graph gets the measured frame count and reference power, which zero's own block never
  // had.
  EXPECT_EQ(next->match.measured_frames, measured_match.measured_frames);
  EXPECT_EQ(next->match.reference_power, measured_match.reference_power);

  // Twice in a row leaves what once leaves.
  auto once = load(d);
  once->inherit_match(*measured);
  auto twice = load(d);
  twice->inherit_match(*measured);
  twice->inherit_match(*measured);
  EXPECT_EQ(std::memcmp(&once->match, &twice->match, sizeof(LevelMatch)), 0);
  EXPECT_EQ(std::memcmp(&once->comparison, &twice->comparison, sizeof(LevelMatch)), 0);
  EXPECT_EQ(std::memcmp(&once->leveler, &twice->leveler, sizeof(AutoLeveler)), 0);
}

TEST(InheritMatch, LevellerGainIsLimitedByTheNewLift) {
  GraphDescription d = GraphDescription::simple(2, 2);
  d.level_mode = 1;
  d.level_lift_db = 2.0;
  auto old_graph = load(d);
  // The old leveler is at 5 dB, above the new graph's 2 dB lift.
  old_graph->leveler.gain_db = 5.0;
  auto smooth = load(d);
  smooth->inherit_match(*old_graph);
  // With the leveler on, the inherited gain is clamped to the new lift, 2.0 dB.
  EXPECT_EQ(smooth->leveler.gain_db, 2.0);
  d.level_mode = 0;
  auto off = load(d);
  off->inherit_match(*old_graph);
  // With level_mode 0 the gain resets to 0 dB, but the leveler's frame count is still carried
  // over.
  EXPECT_EQ(off->leveler.gain_db, 0.0);
  EXPECT_EQ(off->leveler.frames, old_graph->leveler.frames);
}

// Builds an active auto-gain stereo block at 48 kHz with reference power 1.0 and processed power
// 0.25. Only ratio, target, processed gain and measured frames vary.
LevelMatch block(double ratio, double target, double processed_gain, std::uint64_t measured) {
  LevelMatch m;
  m.active = 1;
  m.auto_gain = 1;
  m.ratio = ratio;
  m.target = target;
  m.processed_gain = processed_gain;
  m.reference_power = 1.0;
  m.processed_power = 0.25;
  m.measured_frames = measured;
  m.sample_rate = 48000;
  m.channels = 2;
  return m;
}

TEST(LevelMatchInherit, TranslatesMeasurementAndGains) {
  const LevelMatch old_block = block(2.0, 0.5, 0.4, 20000);
  LevelMatch n = block(4.0, 0.5, 1.0, 0);
  // The powers are zeroed so that any value seen after inherit() must come from the old block.
  n.reference_power = n.processed_power = 0.0;
  n.inherit(old_block);
  // The reference power is taken unchanged. The processed power scales by k squared, where k = 4 /
  // 2 is the ratio of the ratios.
  EXPECT_EQ(n.reference_power, 1.0);
  EXPECT_EQ(n.processed_power, 1.0);  // 0.25 * k^2 with k = 2
  EXPECT_EQ(n.measured_frames, 20000u);
  EXPECT_DOUBLE_EQ(n.processed_gain, 0.2);  // 0.4 * 0.5 / 0.5 / 2
  // Each target equals its gain, so nothing ramps after the hand-over. The reference gain stays
  // 1.0 because neither block enables it.
  EXPECT_EQ(n.processed_gain_target, n.processed_gain);
  EXPECT_EQ(n.reference_gain, 1.0);

  struct RefCase {
    const char* name;
    std::uint8_t old_enabled;
    std::uint64_t old_measured;
    double expected;
  };
  // When both blocks enable the reference gain, the old 0.3 is taken. When the old block measured
  // without enabling it, 0.2 results. With only 100 old frames, the new block's own 0.7 is kept.
  for (const RefCase& c : {RefCase{"both scale the reference", 1, 20000, 0.3},
                           RefCase{"old measured without scaling", 0, 20000, 0.2},
                           RefCase{"old not measured: own gain kept", 0, 100, 0.7}}) {
    LevelMatch o = block(2.0, 0.5, 0.4, c.old_measured);
    o.reference_gain_enabled = c.old_enabled;
    o.reference_gain = 0.3;
    LevelMatch m = block(4.0, 0.5, 1.0, 0);
    m.reference_gain_enabled = 1;
    m.reference_gain = 0.7;
    m.inherit(o);
    EXPECT_DOUBLE_EQ(m.reference_gain, c.expected) << c.name;
    EXPECT_EQ(m.reference_gain_target, m.reference_gain) << c.name;
  }
}

TEST(LevelMatchInherit, RefusedCasesChangeNothing) {
  const LevelMatch o = block(2.0, 0.5, 0.4, 20000);
  struct Refusal {
    const char* name;
    std::function<void(LevelMatch&)> set;
  };
  for (const Refusal& r :
       {Refusal{"inactive", [](LevelMatch& m) { m.active = 0; }},
        Refusal{"other channel count", [](LevelMatch& m) { m.channels = 3; }},
        Refusal{"other rate", [](LevelMatch& m) { m.sample_rate = 44100; }},
        Refusal{"one-shot done",
                [](LevelMatch& m) {
                  m.one_shot = 1;
                  m.done = 1;
                }},
        Refusal{"own measurement", [](LevelMatch& m) { m.measured_frames = 19200; }}}) {
    LevelMatch m = block(4.0, 0.5, 1.0, 0);
    r.set(m);
    const LevelMatch before = m;
    m.inherit(o);
    // A byte comparison of the whole struct shows that a refused inherit leaves every field as it
    // was.
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << r.name;
  }
}

TEST(Warmup, TailBlockAndLatency) {
  // A 300-sample tail sets the warm-up to 300. A 5-sample tail still gives 128.
  EXPECT_EQ(load(tailed(2, 2, 1.0, 300))->transition_warmup(), 300);
  EXPECT_EQ(load(tailed(2, 2, 1.0, 5))->transition_warmup(), 128);
  GraphDescription dry = tailed(2, 2, 1.0, 300);
  dry.flags = 1;
  EXPECT_EQ(load(dry)->transition_warmup(), 128);  // bypassed: latency 0
  GraphDescription plain = GraphDescription::simple(2, 2);
  plain.flags = 1;
  // A bypassed graph without a tail needs no warm-up at all.
  EXPECT_EQ(load(plain)->transition_warmup(), 0);
}

TEST(LevelEstimate, GainDryPathAndLeveller) {
  GraphDescription d = GraphDescription::simple(2, 2);
  d.input_gain = 0.5;
  auto g = load(d);
  EXPECT_EQ(g->level_estimate(), 0.5);
  g->leveler.gain_db = 20.0;
  // 20 dB of leveler gain is a factor of 10, so 0.5 becomes 5.0.
  EXPECT_DOUBLE_EQ(g->level_estimate(), 5.0);
  d.input_gain = 0.0;
  EXPECT_EQ(load(d)->level_estimate(), 0.0);

  GraphDescription m = GraphDescription::simple(2, 2);
  m.level_match = auto_match(0.5);
  m.level_match->ratio = 0.8;
  m.level_match->processed_gain = 0.5;
  // 0.8 * 0.5 = 0.4.
  EXPECT_DOUBLE_EQ(load(m)->level_estimate(), 0.4);  // ratio x processed gain
  m.flags = 1;
  auto dry = load(m);  // start_dry: the attenuated, scaled dry path
  // With start_dry the estimate follows the dry path: extra_attenuation times the comparison's
  // reference gain.
  EXPECT_DOUBLE_EQ(dry->level_estimate(), dry->extra_attenuation * dry->comparison.reference_gain);
}

TEST(FinishSequences, OrderRescaleAndMeters) {
  GraphDescription d = GraphDescription::simple(2, 2);
  d.level_match = auto_match(0.5);
  auto measured = load(d);
  run(*measured, noise(2 * 25000, 0.3f, 5));
  // Enough frames are measured that finishing produces a real gain rather than nothing.
  ASSERT_GE(measured->match.measured_frames, measured->match.threshold());
  ASSERT_GT(measured->frames, 0u);

  // Three clones of the same measured graph each run one of the finish sequences, so their results
  // can be compared against a shared reference.
  auto library = clone(*measured);
  library->finish_preroll();
  auto live = clone(*measured);
  live->finish_live_preroll();
  auto held = clone(*measured);
  held->finish_held_match();

  LevelMatch m = measured->match;
  m.finish();
  // r is the factor by which the match finish changes the processed gain. The checks below use it
  // to tell whether the comparison followed that change.
  const double r = m.processed_gain / measured->match.processed_gain;
  ASSERT_LT(r, 0.99);  // the match finish changes the gain

  // Library: comparison finishes after its power followed the match gain.
  LevelMatch c = measured->comparison;
  // Power goes with the square of gain, so following a gain change of r scales the power by r
  // squared.
  c.processed_power *= r * r;
  c.finish();
  EXPECT_DOUBLE_EQ(library->comparison.reference_gain, c.reference_gain);
  // The library finish also clears the meters: the frame count and the input peak.
  EXPECT_EQ(library->frames, 0u);
  EXPECT_EQ(library->input_peak, 0.0);

  // Live preroll: no rescale.
  LevelMatch c2 = measured->comparison;
  c2.finish();
  EXPECT_DOUBLE_EQ(live->comparison.reference_gain, c2.reference_gain);
  // The live preroll finishes the comparison on its measured power and leaves that power unscaled.
  EXPECT_EQ(live->comparison.processed_power, measured->comparison.processed_power);
  EXPECT_EQ(live->output_peak, 0.0);

  // Held measurement: comparison first, then its gain follows the match.
  EXPECT_DOUBLE_EQ(held->comparison.reference_gain, std::fmin(1.0, r * c2.reference_gain));
  EXPECT_DOUBLE_EQ(held->comparison.processed_power, measured->comparison.processed_power * r * r);
  EXPECT_EQ(held->frames, measured->frames);  // meters untouched
  EXPECT_EQ(held->match.processed_gain, m.processed_gain);
}

}  // namespace
}  // namespace corvane
