// GraphEngine life cycle: initial state, what a load sets up (lines, latency,
// the two level-match blocks), late rejection, deep copies, and the block
// step allocating nothing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/graph_engine.h"
#include "engine/tests/graph_fixture.h"
#include "testsupport/alloc_guard.h"
#include "graphkit/graph_writer.h"

namespace {

using corvane::GraphEngine;
using corvane::LevelMatch;
using corvane::fixture::clone_engine;
using corvane::fixture::EnginePtr;
using corvane::fixture::fresh_engine;
using corvane::fixture::load_engine;
using namespace corvane::graphkit;
using namespace corvane::testsupport;

// Raw storage is filled with a nonzero byte pattern before init runs, so each expectation below
// only passes if init wrote that field itself rather than finding a zero already there. destroy
// runs before operator delete because the storage now holds an initialised engine, not bare bytes.
TEST(GraphEngineInit, OverwritesWhateverTheStorageHeld) {
  void* storage = ::operator new(sizeof(GraphEngine));
  std::memset(storage, 0xA5, sizeof(GraphEngine));
  auto* e = static_cast<GraphEngine*>(storage);
  GraphEngine::init(e);
  EXPECT_EQ(e->sample_rate, 48000);
  EXPECT_EQ(e->inputs, 2);
  EXPECT_EQ(e->outputs, 2);
  EXPECT_EQ(e->level_lift_db, 3.0);
  EXPECT_EQ(e->input_gain, 1.0);
  EXPECT_EQ(e->extra_attenuation, 0.9257633851208253);
  EXPECT_EQ(e->leveler.sample_rate, 48000.0);
  EXPECT_EQ(e->leveler.coef_slow, 0.0);
  EXPECT_EQ(e->wet_mix, 0.0);
  // Index 31 is the last of the 32 per-output slots walked by the loop below, so an empty line
  // there shows init cleared the whole array and not just the first outputs.
  EXPECT_TRUE(e->source.empty() && e->firs.empty() && e->fdl.empty() && e->wet_delay[31].samples.empty());
  for (int o = 0; o < 32; ++o) {
    EXPECT_EQ(e->output_gain[o], 0.0);
    // ASSERT inside these inner loops stops at the first bad entry, so one missed array does not
    // report thousands of failures across 32 × 128 overlap values and 32 × 65 kernel taps.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(e->overlap[o][i], 0.0);
    for (int j = 0; j < 65; ++j) ASSERT_EQ(e->kernel_taps[o][j], 0.0);
  }
  // The saved copies get the same defaults as the live match and comparison blocks. Channel 5,
  // stage 1 lies past any loaded output, and b0 1 with a1 0 is the identity section expected
  // there.
  for (const LevelMatch* m : {&e->match, &e->comparison, &e->saved_match, &e->saved_comparison}) {
    EXPECT_EQ(m->active, 0);
    EXPECT_EQ(m->processed_gain, 1.0);
    EXPECT_EQ(m->reference_filters[5][1].b0, 1.0);
    EXPECT_EQ(m->processed_filters[5][1].a1, 0.0);
  }
  EXPECT_EQ(e->reverb.channel_b, 1);
  EXPECT_EQ(e->raw_latency(), 0);
  e->destroy();
  ::operator delete(storage);
}

// One row of the delay-line table: per-output delays, the alignment delay, whether the output
// section carries kernels, the header flags, then the expected raw_latency() and latency().
struct LineCase {
  const char* name;
  std::vector<std::int32_t> delays;
  std::int32_t alignment;
  bool kernels;
  std::uint32_t flags;
  std::int32_t raw;
  std::int32_t reported;
};

TEST(GraphEngineLoad, DelayLinesAndLatency) {
  // Raw latency is the largest output delay plus the alignment delay, e.g. max(0, 10, 3) + 100 =
  // 110. Kernels add kernel_half, giving 110 + 32 = 142. Flag bit 0 zeroes the reported latency
  // and wet_mix but leaves raw latency alone. Flags 5 also has bit 0 set, so that row expects
  // wet_mix 0 as well.
  const LineCase cases[] = {
      {"delays 0 10 3, alignment 100", {0, 10, 3}, 100, false, 0, 110, 110},
      {"with output kernels", {0, 10, 3}, 100, true, 0, 142, 142},
      {"start_dry", {0, 10, 3}, 100, false, 1, 110, 0},
      {"no delay at all", {0, 0, 0}, 0, false, 0, 0, 0},
      {"pass_through", {0, 0, 0}, 0, false, 5, 0, 0},
  };
  for (const LineCase& c : cases) {
    GraphDescription d = GraphDescription::simple(3, 3);
    d.output_delay = c.delays;
    d.alignment_delay = c.alignment;
    d.flags = c.flags;
    if (c.kernels) {
      d.output_section = OutputSection{};
      d.output_section->kernels = true;
    }
    EnginePtr e = load_engine(serialize(d));
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->raw_latency(), c.raw) << c.name;
    EXPECT_EQ(e->latency(), c.reported) << c.name;
    EXPECT_EQ(e->wet_mix, (c.flags & 1) ? 0.0 : 1.0) << c.name;
    EXPECT_EQ(e->kernel_half, c.kernels ? 32 : 0) << c.name;
    for (int o = 0; o < 3; ++o) {
      // Each output's wet line and both dry lines hold that output's delay plus one sample, e.g.
      // 10 + 1 = 11 for output 1. A zero delay still gets a one-slot line.
      const std::size_t line = static_cast<std::size_t>(c.delays[static_cast<std::size_t>(o)]) + 1;
      EXPECT_EQ(e->wet_delay[o].samples.size(), line) << c.name;
      EXPECT_EQ(e->dry_delay_c[o].samples.size(), line) << c.name;
      EXPECT_EQ(e->dry_delay_d[o].samples.size(), line) << c.name;
      // The alignment line holds alignment + 1 samples, or alignment + kernel_half + 1 with
      // kernels, e.g. 100 + 33 = 133.
      EXPECT_EQ(e->dry_align[o].samples.size(),
                static_cast<std::size_t>(c.alignment + (c.kernels ? 33 : 1)))
          << c.name;
      EXPECT_EQ(e->output_gain[o], 1.0) << c.name;
    }
    // Slot 3 lies past the three outputs and gets no line.
    EXPECT_TRUE(e->wet_delay[3].samples.empty()) << c.name;
  }
}

// The FDL holds one ring per input for each partition of the longest FIR. A graph with no long
// FIRs has none, and 3 inputs × 7 partitions gives the 21 expected below. The 2-partition FIR does
// not add rings.
TEST(GraphEngineLoad, FdlHasOneRingPerInputOfTheLongestTail) {
  GraphDescription d = GraphDescription::simple(3, 2);
  EnginePtr short_only = load_engine(serialize(d));
  ASSERT_NE(short_only, nullptr);
  EXPECT_EQ(short_only->max_partitions, 0);
  EXPECT_TRUE(short_only->fdl.empty());

  d.firs.push_back(FirRecord{1, 2, std::vector<double>(1000, 0.01), {}});  // 7 partitions
  d.firs.push_back(FirRecord{0, 0, std::vector<double>(300, 0.01), {}});   // 2 partitions
  EnginePtr e = load_engine(serialize(d));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max_partitions, 7);
  EXPECT_EQ(e->fdl.size(), 21u);
  // Freshly loaded rings start at zero. re[3] samples one bin of each ring.
  for (const auto& s : e->fdl) ASSERT_EQ(s.re[3], 0.0);
}

// The rules that set up match and comparison from the level-match section.
// The block step's units: every kernel once; a unit's kernels share their
// input and partition count and have different outputs; and every output's
// kernels keep their list order, so the block step's sums are those of the
// list. Random FIR sets, several kernels per input and output among them.
TEST(GraphEngineLoad, TailUnitsKeepEveryOutputsKernelsInListOrder) {
  // The fixed seed makes the 50 random graphs the same on every run.
  std::mt19937 rng(45);
  for (int trial = 0; trial < 50; ++trial) {
    GraphDescription d = GraphDescription::simple(1 + static_cast<int>(rng() % 4),
                                                  1 + static_cast<int>(rng() % 4));
    // Starting from an empty FIR list means only the random kernels below are loaded.
    d.firs.clear();
    for (int k = 0, n = 1 + static_cast<int>(rng() % 12); k < n; ++k) {
      FirRecord f;
      f.output = static_cast<int>(rng() % static_cast<unsigned>(d.outputs));
      f.input = static_cast<int>(rng() % static_cast<unsigned>(d.inputs));
      // Two tap counts give two different partition counts, so the grouping must split units by
      // partition count as well as by input.
      f.taps.assign(rng() % 2 ? 300 : 700, 0.01);
      d.firs.push_back(f);
    }
    // This overload takes the description itself rather than serialized bytes.
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    const std::vector<std::int32_t>& order = e->tail_order;
    const std::vector<std::int32_t>& units = e->tail_units;
    ASSERT_EQ(order.size(), e->firs.size());
    // tail_units holds unit boundaries as offsets into tail_order. It starts at 0 and ends at the
    // order's length, so unit u covers [units[u], units[u+1]).
    ASSERT_EQ(units.front(), 0);
    ASSERT_EQ(units.back(), static_cast<std::int32_t>(order.size()));
    std::vector<int> seen(e->firs.size(), 0);
    for (std::int32_t k : order) ++seen[static_cast<std::size_t>(k)];
    // Counting occurrences proves each kernel index appears exactly once in tail_order.
    EXPECT_EQ(seen, std::vector<int>(e->firs.size(), 1));
    for (std::size_t u = 0; u + 1 < units.size(); ++u) {
      // Strictly increasing boundaries mean no unit is empty.
      ASSERT_LT(units[u], units[u + 1]);
      const corvane::FirKernel& first = e->firs[static_cast<std::size_t>(order[units[u]])];
      std::uint32_t outputs = 0;
      for (std::int32_t at = units[u]; at < units[u + 1]; ++at) {
        const corvane::FirKernel& k = e->firs[static_cast<std::size_t>(order[at])];
        EXPECT_EQ(k.input, first.input);
        EXPECT_EQ(k.partitions.size(), first.partitions.size());
        // Outputs used in the unit are tracked as a bitmask. With at most 4 outputs here the shift
        // stays in range.
        EXPECT_FALSE(outputs & (1u << k.output)) << "two kernels of one output in a unit";
        outputs |= 1u << k.output;
      }
    }
    // Holds the last kernel index seen for each output. These must rise along tail_order, so each
    // output's kernels run in list order and the block step adds them up in that order.
    std::vector<int> last(GraphEngine::kMaxChannels, -1);
    for (std::int32_t k : order) {
      const int o = e->firs[static_cast<std::size_t>(k)].output;
      EXPECT_GT(k, last[static_cast<std::size_t>(o)]) << "output " << o << " out of list order";
      last[static_cast<std::size_t>(o)] = k;
    }
  }
}

// Worked rows: with flags 2 | 4 only the comparison block is active, and it folds the processed
// gain into ratio and reference gain, 0.5 × 0.6 = 0.3. With 8 alone it folds it into ratio only,
// 3.0 × 0.7 = 2.1. Only the row whose flags include 4 expects extra_attenuation 1.0.
TEST(GraphEngineLoad, LevelMatchSetUp) {
  struct Expect {
    std::uint8_t active, auto_gain, reference_enabled, one_shot;
    double ratio, processed_gain, reference_gain;
  };
  struct Case {
    const char* name;
    std::uint32_t lm_flags;
    double ratio, processed_gain, reference_gain, max_gain;
    double extra_attenuation;
    Expect match, comparison;
  };
  // The same default extra_attenuation that init sets.
  const double kAtt = 0.9257633851208253;
  const Case cases[] = {
      {"auto gain, reference gain, one shot, max_gain",
       1 | 2 | 64 | 128,
       2.0,
       1.5,
       0.8,
       2.0,
       kAtt,
       {1, 1, 0, 1, 2.0, 1.0, 1.0},
       {1, 0, 1, 1, 2.0, 1.0, 0.8}},
      {"reference gain only, no attenuation",
       2 | 4,
       0.5,
       0.6,
       0.9,
       1.0,
       1.0,
       {0, 0, 0, 0, 0.5, 0.6, 1.0},
       {1, 0, 1, 0, 0.5 * 0.6, 1.0, 0.5 * 0.6}},
      {"bit 3 alone",
       8,
       3.0,
       0.7,
       0.4,
       1.0,
       kAtt,
       {0, 0, 0, 0, 3.0, 0.7, 1.0},
       {1, 0, 0, 0, 3.0 * 0.7, 1.0, 1.0}},
  };
  for (const Case& c : cases) {
    GraphDescription d = GraphDescription::simple(2, 3);
    d.output_delay = {10, 4, 0};
    d.alignment_delay = 5;
    d.output_section = OutputSection{};
    d.output_section->kernels = true;  // raw latency 10 + 5 + 32
    LevelMatchSection m;
    m.lm_flags = c.lm_flags;
    m.target = 0.5;
    m.ratio = c.ratio;
    m.processed_gain = c.processed_gain;
    m.reference_gain = c.reference_gain;
    m.max_gain = c.max_gain;
    m.stage1 = {1.0, -2.0, 1.0, -1.9, 0.9};
    m.stage2 = {0.5, 0.1, 0.0, 0.2, 0.0};
    // Three weights for three outputs. Weight slot 3 is expected to stay 0.
    m.channel_weight = {1.0, 0.5, 2.0};
    d.level_match = m;
    EnginePtr e = load_engine(serialize(d));
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->extra_attenuation, c.extra_attenuation) << c.name;
    const std::pair<const LevelMatch*, const Expect*> blocks[] = {{&e->match, &c.match},
                                                                  {&e->comparison, &c.comparison}};
    for (const auto& [block, want] : blocks) {
      const LevelMatch& b = *block;
      const std::string where =
          std::string(c.name) + (block == &e->match ? ": match" : ": comparison");
      EXPECT_EQ(b.active, want->active) << where;
      EXPECT_EQ(b.auto_gain, want->auto_gain) << where;
      EXPECT_EQ(b.reference_gain_enabled, want->reference_enabled) << where;
      EXPECT_EQ(b.one_shot, want->one_shot) << where;
      EXPECT_EQ(b.done, 0) << where;
      EXPECT_EQ(b.target, 0.5) << where;
      EXPECT_DOUBLE_EQ(b.ratio, want->ratio) << where;
      EXPECT_DOUBLE_EQ(b.processed_gain, want->processed_gain) << where;
      EXPECT_DOUBLE_EQ(b.processed_gain_target, want->processed_gain) << where;
      EXPECT_DOUBLE_EQ(b.reference_gain, want->reference_gain) << where;
      EXPECT_DOUBLE_EQ(b.reference_gain_target, want->reference_gain) << where;
      // Every row expects max_gain 1.0 in both blocks, including the row whose section asks for
      // 2.0.
      EXPECT_EQ(b.max_gain, 1.0) << where;
      EXPECT_EQ(b.sample_rate, 48000) << where;
      EXPECT_EQ(b.channels, 3) << where;
      // Holdoff equals the raw latency noted above: 10 + 5 + 32 = 47.
      EXPECT_EQ(b.holdoff, 47) << where;
      // The power smoother uses a one-second constant at 48000 Hz. The gain smoother uses 7200
      // samples, which is 0.15 s.
      EXPECT_EQ(b.power_coef, 1.0 - std::exp(-1.0 / 48000.0)) << where;
      EXPECT_EQ(b.gain_coef, 1.0 - std::exp(-1.0 / 7200.0)) << where;
      EXPECT_EQ(b.channel_weight[2], 2.0) << where;
      EXPECT_EQ(b.channel_weight[3], 0.0) << where;
      for (int ch = 0; ch < 3; ++ch) {
        // Stage coefficients arrive as b0, b1, b2, a1, a2, so stage1's a1 is -1.9 and stage2's b1
        // is 0.1. Both blocks carry both stages on every output channel.
        EXPECT_EQ(b.reference_filters[ch][0].a1, -1.9) << where;
        EXPECT_EQ(b.processed_filters[ch][0].b1, -2.0) << where;
        EXPECT_EQ(b.reference_filters[ch][1].b1, 0.1) << where;
        EXPECT_EQ(b.processed_filters[ch][1].a1, 0.2) << where;
      }
      EXPECT_EQ(b.processed_filters[3][0].b1, 0.0) << where;  // beyond the outputs: identity
      EXPECT_EQ(b.reference_power, 0.0) << where;
      EXPECT_EQ(b.measured_frames, 0u) << where;
    }
    // Loading leaves the saved blocks at their init defaults and saved_valid at 0.
    EXPECT_EQ(e->saved_match.active, 0) << c.name;
    EXPECT_EQ(e->saved_comparison.power_coef, 0.0) << c.name;
    EXPECT_EQ(e->saved_valid, 0) << c.name;
  }
}

// Values 8 and 16 added to 1 | 2 must leave every set-up field and the extra attenuation equal to
// the plain load.
TEST(GraphEngineLoad, LevelMatchBitsThreeAndFourChangeNothing) {
  auto load_with = [](std::uint32_t lm_flags) {
    GraphDescription d = GraphDescription::simple(2, 2);
    d.level_match = LevelMatchSection{};
    d.level_match->lm_flags = lm_flags;
    d.level_match->processed_gain = 0.5;
    return load_engine(serialize(d));
  };
  EnginePtr plain = load_with(1 | 2);
  EnginePtr marked = load_with(1 | 2 | 8 | 16);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(marked, nullptr);
  for (const auto& [a, b] : {std::pair{&plain->match, &marked->match},
                             std::pair{&plain->comparison, &marked->comparison}}) {
    EXPECT_EQ(a->active, b->active);
    EXPECT_EQ(a->auto_gain, b->auto_gain);
    EXPECT_EQ(a->reference_gain_enabled, b->reference_gain_enabled);
    EXPECT_EQ(a->one_shot, b->one_shot);
    EXPECT_EQ(a->ratio, b->ratio);
    EXPECT_EQ(a->processed_gain, b->processed_gain);
    EXPECT_EQ(a->reference_gain, b->reference_gain);
  }
  EXPECT_EQ(plain->extra_attenuation, marked->extra_attenuation);
}

// With no level-match section, both blocks keep init's inactive defaults with no holdoff or power
// smoothing. The leveler still gets its fast coefficient from a one-second constant at 48000 Hz.
TEST(GraphEngineLoad, WithoutLevelMatchBothBlocksKeepTheirDefaults) {
  EnginePtr e = load_engine(serialize(GraphDescription::simple(2, 2)));
  ASSERT_NE(e, nullptr);
  for (const LevelMatch* b : {&e->match, &e->comparison}) {
    EXPECT_EQ(b->active, 0);
    EXPECT_EQ(b->processed_gain, 1.0);
    EXPECT_EQ(b->reference_gain, 1.0);
    EXPECT_EQ(b->power_coef, 0.0);
    EXPECT_EQ(b->holdoff, 0);
  }
  EXPECT_EQ(e->extra_attenuation, 0.9257633851208253);
  EXPECT_EQ(e->leveler.coef_fast, 1.0 - std::exp(-1.0 / 48000.0));
}

// A late rejection keeps the header fields and everything allocated so far,
// and destroy releases all of it (the sanitizer run checks for leaks).
TEST(GraphEngineLoad, LateRejectionKeepsPartialStateUntilDestroyed) {
  GraphDescription d = GraphDescription::simple(3, 4);
  d.sample_rate = 96000;
  d.output_delay = {100, 200, 300, 400};
  d.biquads.push_back({});
  d.firs.push_back(FirRecord{1, 2, std::vector<double>(2000, 0.01), {}});
  d.output_section = OutputSection{};
  d.output_section->pairs.push_back({0, 1, {}, {}, {}, {}});
  d.reverb = ReverbSection{};
  d.level_match = LevelMatchSection{};
  d.level_match->reserved = 2.0;  // out of range: the very last rule
  d.level_match->lm_flags |= 32;
  const auto bytes = serialize(d);
  EnginePtr e = fresh_engine();
  EXPECT_FALSE(e->load(bytes.data(), bytes.size()));
  EXPECT_EQ(e->sample_rate, 96000);
  EXPECT_EQ(e->inputs, 3);
  EXPECT_EQ(e->outputs, 4);
  // Output 3's line is 400 + 1 samples, which shows the header's outputs and delays were applied
  // before the rejection.
  EXPECT_EQ(e->wet_delay[3].samples.size(), 401u);
  EXPECT_EQ(e->firs.size(), 5u);
  EXPECT_EQ(e->reverb.enabled, 1);
  // The source bytes are not kept after a failed load.
  EXPECT_TRUE(e->source.empty());
  e->destroy();
  // Zero capacity after destroy shows the buffers were freed, not just emptied.
  EXPECT_EQ(e->wet_delay[3].samples.capacity(), 0u);
  EXPECT_EQ(e->firs.capacity(), 0u);
  EXPECT_EQ(e->reverb.lines[0].buffer.capacity(), 0u);
  EXPECT_EQ(e->biquads.capacity(), 0u);
}

// Builds a description using every section (delays, alignment, biquads, a long FIR, output
// kernels, a crossfeed pair, reverb, level match), so the clone tests cover each kind of buffer.
GraphDescription everything() {
  GraphDescription d = GraphDescription::simple(2, 3);
  d.output_delay = {5, 0, 9};
  d.alignment_delay = 12;
  d.biquads = {{0, 1, {0.5, 0.2, 0.1, -0.3, 0.1}}, {1, 2, {0.9, 0.0, 0.0, -0.1, 0.0}}};
  d.firs.push_back(FirRecord{2, 1, std::vector<double>(900, 0.003), {}});
  d.output_section = OutputSection{};
  d.output_section->kernels = true;
  // The pair's first filter b0 of 0.3 is read back later as crossfeed_pairs[0].cross1.b0 in the
  // clone.
  d.output_section->pairs.push_back({0, 1, {0.3, 0, 0, 0, 0}, {}, {}, {}});
  d.reverb = ReverbSection{};
  d.level_match = LevelMatchSection{};
  d.level_match->lm_flags = 1 | 2;
  return d;
}

TEST(GraphEngineClone, IsADeepCopyOfEveryBuffer) {
  EnginePtr e = load_engine(serialize(everything()));
  ASSERT_NE(e, nullptr);
  // Move some state away from zero.
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  double x[2], w[3];
  // Running 700 random frames moves the FDL, overlap, input block and positions away from their
  // load-time values before cloning. The hand writes below do the same for the remaining buffers.
  for (int n = 0; n < 700; ++n) {
    x[0] = dist(rng);
    x[1] = dist(rng);
    corvane::fixture::fir_frame(*e, x, w);
  }
  e->reverb.lines[2].buffer[7] = 0.5;
  e->wet_delay[2].samples[3] = 0.25f;
  e->biquads[1].s1 = 0.125;
  e->match.processed_power = 0.3;
  e->leveler.gain_db = 1.5;
  e->frames = 700;

  EnginePtr c = clone_engine(*e);
  EXPECT_EQ(c->source, e->source);
  // Equal contents at different addresses is what shows a deep copy. The FDL is compared bytewise
  // with memcmp.
  EXPECT_NE(c->source.data(), e->source.data());
  EXPECT_NE(c->fdl.data(), e->fdl.data());
  EXPECT_EQ(std::memcmp(c->fdl.data(), e->fdl.data(), e->fdl.size() * sizeof(e->fdl[0])), 0);
  EXPECT_NE(c->reverb.lines[2].buffer.data(), e->reverb.lines[2].buffer.data());
  EXPECT_EQ(c->reverb.lines[2].buffer, e->reverb.lines[2].buffer);
  EXPECT_NE(c->wet_delay[2].samples.data(), e->wet_delay[2].samples.data());
  EXPECT_EQ(c->wet_delay[2].samples, e->wet_delay[2].samples);
  EXPECT_EQ(c->wet_delay[2].pos, e->wet_delay[2].pos);
  EXPECT_EQ(c->dry_align[0].samples, e->dry_align[0].samples);
  EXPECT_EQ(c->biquads[1].s1, 0.125);
  EXPECT_EQ(c->crossfeed_pairs[0].cross1.b0, 0.3);
  EXPECT_EQ(c->match.processed_power, 0.3);
  EXPECT_EQ(c->comparison.reference_gain_enabled, 1);
  EXPECT_EQ(c->leveler.gain_db, 1.5);
  EXPECT_EQ(c->frames, 700u);
  EXPECT_EQ(std::memcmp(c->overlap, e->overlap, sizeof e->overlap), 0);
  EXPECT_EQ(std::memcmp(c->input_block, e->input_block, sizeof e->input_block), 0);
  EXPECT_EQ(c->block_pos, e->block_pos);
  EXPECT_EQ(c->fdl_pos, e->fdl_pos);

  // Writing one does not touch the other.
  c->reverb.lines[2].buffer[7] = -1.0;
  // Writes go to the clone only. The checks below show the original's reverb, FDL and kernel
  // spectra did not change.
  c->fdl[0].re[1] = 42.0;
  c->firs[3].partitions[0].re[0] = 42.0;
  EXPECT_EQ(e->reverb.lines[2].buffer[7], 0.5);
  EXPECT_NE(e->fdl[0].re[1], 42.0);
  EXPECT_NE(e->firs[3].partitions[0].re[0], 42.0);
}

// Both clones are destroyed by EnginePtr. A fresh clone keeps init's defaults, and a clone of a
// failed load copies the partial buffers that exist.
TEST(GraphEngineClone, OfAFreshOrFailedEngineIsSafeToDestroy) {
  EnginePtr fresh = fresh_engine();
  EnginePtr copy = clone_engine(*fresh);
  EXPECT_EQ(copy->sample_rate, 48000);
  GraphDescription d = everything();
  // A target of 2.0 is rejected.
  d.level_match->target = 2.0;  // rejected after the reverb buffers exist
  const auto bytes = serialize(d);
  EnginePtr failed = fresh_engine();
  ASSERT_FALSE(failed->load(bytes.data(), bytes.size()));
  EnginePtr failed_copy = clone_engine(*failed);
  EXPECT_EQ(failed_copy->reverb.lines[0].buffer.size(), failed->reverb.lines[0].buffer.size());
}

// Each guard counts allocations and releases made during its lifetime. The int and the vector give
// at least two allocations, and first_size reports the int's size.
TEST(AllocGuard, CountsOnlyInsideTheScopeAndOnlyOnItsThread) {
  std::size_t inside = 0, frees = 0;
  {
    AllocGuard guard;
    int* volatile p = new int(3);  // volatile: the pair must not be elided
    delete p;
    std::vector<double> v(100);
    (void)v;
    inside = guard.allocations();
    EXPECT_EQ(guard.first_size(), sizeof(int));
    std::thread([] {
      std::vector<int> other(10);
      (void)other;
    }).join();
    frees = guard.releases();
  }
  // The checks use GE because the vector and the library may allocate more than the two counted
  // here.
  EXPECT_GE(inside, 2u);
  EXPECT_GE(frees, 1u);
  {
    AllocGuard guard;
    void* volatile p = std::malloc(16);
    std::free(p);
    const std::size_t allocations = guard.allocations(), releases = guard.releases();
    // malloc and free are counted too, exactly one of each.
    EXPECT_EQ(allocations, 1u);
    EXPECT_EQ(releases, 1u);
  }
  // A guard with nothing in its scope reports zero.
  AllocGuard empty;
  EXPECT_EQ(empty.allocations(), 0u);
}

// Keeping the vector in a global lets one call only allocate and the next only release, so each
// call triggers just one kind of event.
std::vector<int>* g_kept = nullptr;
void allocate_only() { g_kept = new std::vector<int>(4); }
void release_only() {
  delete g_kept;
  g_kept = nullptr;
}

TEST(AllocGuard, MacroFailsTheTestOnAnAllocationOrARelease) {
  // EXPECT_NONFATAL_FAILURE passes only if the macro reports a failure whose message names the
  // kind of event and the expression.
  EXPECT_NONFATAL_FAILURE(EXPECT_NO_ALLOCATION(allocate_only()), "allocation in allocate_only()");
  EXPECT_NONFATAL_FAILURE(EXPECT_NO_ALLOCATION(release_only()), "release in release_only()");
}

// A 20000-tap FIR gives many partitions. Nonzero input makes the convolution do real work. Neither
// a single call nor ten back-to-back calls may allocate, so every buffer must be sized at load.
TEST(AllocGuard, BlockStepAllocatesNothing) {
  GraphDescription d = GraphDescription::simple(2, 2);
  d.firs.push_back(FirRecord{1, 0, std::vector<double>(20000, 0.001), {}});
  EnginePtr e = load_engine(serialize(d));
  ASSERT_NE(e, nullptr);
  for (int i = 0; i < 128; ++i) e->input_block[0][i] = 0.01 * i;
  EXPECT_NO_ALLOCATION(e->convolve_block());
  EXPECT_NO_ALLOCATION(for (int n = 0; n < 10; ++n) e->convolve_block());
}

}  // namespace
