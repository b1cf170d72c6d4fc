// The graph hand-over through the exports: the same audio and results as the
// same steps on the engine directly; incompatible hand-overs and hand-overs
// from a handle to itself change nothing.
#include <string>

#include "graph_library/tests/graph_library_fixture.h"

namespace corvane::graph_library::testing {
namespace {

constexpr std::size_t kSecond = 48000;

// Frames a..b (in seconds) of interleaved stereo.
std::vector<float> slice(const std::vector<float>& stereo, double from_s, double to_s) {
  const auto at = [](double s) { return static_cast<std::ptrdiff_t>(2.0 * s * kSecond); };
  return std::vector<float>(stereo.begin() + at(from_s), stereo.begin() + at(to_s));
}

// The new graph: close to rich_stereo(0.5) in every compared parameter.
GraphDescription successor() {
  GraphDescription d = rich_stereo(0.55);
  d.biquads[0].coefs.b1 += 0.01;
  for (auto& fir : d.firs)
    for (double& t : fir.taps) t *= 1.02;
  d.level_match->ratio = 0.52;
  d.level_lift_db = 4.0;
  return d;
}

// What a hand-over reports and plays, through either path.
struct HandOver {
  int can_update = -1, inherited = -1;
  int warmup_before = -1, warmup_after = -1;
  double old_level = -1, new_level_before = -1, new_level_after = -1;
  std::vector<float> old_out, new_out;
  std::vector<double> new_meters, new_match, new_comparison;
};

std::vector<double> engine_meters(const GraphEngine& e) {
  return {double(e.frames),  e.input_peak, e.output_peak,   double(e.nonfinite),
          e.leveler.gain_db, 0.0,          e.reserved_meter};
}

std::vector<double> engine_match_meters(const GraphEngine& e) {
  return {e.match.processed_gain, e.comparison.reference_gain, e.match.reference_power,
          e.match.processed_power, double(e.match.measured_frames)};
}

TEST(CvgHandOver, ExportsGiveTheSameAudioAsTheEngineDirectly) {
  const auto old_bytes = bytes_of(rich_stereo(0.5));
  const auto new_bytes = bytes_of(successor());
  const std::vector<float> signal = noise(2 * 2 * kSecond, 0.4f, 21);
  const std::vector<float> played = slice(signal, 0.0, 1.2);
  const std::vector<float> recent = slice(signal, 0.7, 1.2);  // the preroll input
  const std::vector<float> next = slice(signal, 1.2, 2.0);

  // The caller's steps with the exports.
  HandOver lib;
  Handle old_h = create(old_bytes);
  ASSERT_NE(old_h, nullptr);
  run(old_h.get(), played, 2, 2);
  Handle new_h = create(new_bytes);
  ASSERT_NE(new_h, nullptr);
  lib.can_update = cvg().can_update(new_h.get(), old_h.get());
  run(new_h.get(), recent, 2, 2);
  cvg().finish_preroll(new_h.get());
  lib.warmup_before = cvg().transition_warmup(new_h.get());
  lib.old_level = cvg().level_estimate(old_h.get());
  lib.new_level_before = cvg().level_estimate(new_h.get());
  lib.inherited = cvg().inherit_stream(new_h.get(), old_h.get());
  lib.warmup_after = cvg().transition_warmup(new_h.get());
  lib.new_level_after = cvg().level_estimate(new_h.get());
  lib.old_out = run(old_h.get(), next, 2, 2);
  lib.new_out = run(new_h.get(), next, 2, 2);
  lib.new_meters = meters(new_h.get());
  lib.new_match = match_meters(new_h.get());
  lib.new_comparison = comparison_meters(new_h.get());

  // The same steps on engines of this process.
  HandOver direct;
  EnginePtr old_e = load_engine(old_bytes);
  ASSERT_NE(old_e, nullptr);
  run_engine(*old_e, played, false);
  EnginePtr new_e = load_engine(new_bytes);
  ASSERT_NE(new_e, nullptr);
  direct.can_update = new_e->can_update(*old_e) ? 1 : 0;
  run_engine(*new_e, recent, false);
  new_e->finish_preroll();
  direct.warmup_before = new_e->transition_warmup();
  direct.old_level = old_e->level_estimate();
  direct.new_level_before = new_e->level_estimate();
  new_e->inherit_stream(*old_e);
  direct.inherited = 1;
  direct.warmup_after = new_e->transition_warmup();
  direct.new_level_after = new_e->level_estimate();
  direct.old_out = run_engine(*old_e, next, false);
  direct.new_out = run_engine(*new_e, next, false);
  direct.new_meters = engine_meters(*new_e);
  direct.new_match = engine_match_meters(*new_e);

  EXPECT_EQ(lib.can_update, 1);
  EXPECT_EQ(lib.inherited, 1);
  EXPECT_EQ(lib.warmup_before, direct.warmup_before);
  EXPECT_EQ(lib.warmup_after, direct.warmup_after);
  EXPECT_EQ(lib.warmup_after, 128);  // the tail block outlasts the 43-frame latency
  EXPECT_EQ(lib.old_level, direct.old_level);
  EXPECT_EQ(lib.new_level_before, direct.new_level_before);
  EXPECT_EQ(lib.new_level_after, direct.new_level_after);
  EXPECT_TRUE(same_bits(lib.old_out, direct.old_out));
  EXPECT_TRUE(same_bits(lib.new_out, direct.new_out));
  EXPECT_EQ(lib.new_meters, direct.new_meters);
  EXPECT_EQ(lib.new_match, direct.new_match);
  // The measurement carried over is already valid (more than 0.4 s seen).
  EXPECT_EQ(lib.new_comparison[1], 1.0);

  // The hand-over is audible: without it the new graph plays differently.
  Handle fresh = create(new_bytes);
  run(fresh.get(), recent, 2, 2);
  cvg().finish_preroll(fresh.get());
  EXPECT_FALSE(same_bits(run(fresh.get(), next, 2, 2), lib.new_out));
}

// Everything a caller can observe of a handle after it processes `probe`.
struct Observed {
  std::vector<float> out;
  std::vector<double> meters, match, comparison;
  int latency, warmup;
  double level;
  bool operator==(const Observed&) const = default;
};

Observed observe(GraphHandle* h, const std::vector<float>& probe) {
  Observed o;
  o.latency = cvg().latency(h);
  o.warmup = cvg().transition_warmup(h);
  o.level = cvg().level_estimate(h);
  o.out = run(h, probe, 2, 2);
  o.meters = meters(h);
  o.match = match_meters(h);
  o.comparison = comparison_meters(h);
  return o;
}

TEST(CvgHandOver, IncompatibleReturnsZeroAndChangesNothing) {
  const std::vector<float> signal = noise(2 * kSecond, 0.4f, 5);
  Handle source = create(bytes_of(rich_stereo(0.5)));
  ASSERT_NE(source, nullptr);
  run(source.get(), slice(signal, 0.0, 0.6), 2, 2);

  struct Case {
    std::string name;
    GraphDescription target;
  };
  std::vector<Case> cases;
  cases.push_back({"another dry matrix", rich_stereo(0.5)});
  cases.back().target.matrix[0][1] = 0.2;
  cases.push_back({"input gain ratio beyond the tolerance", rich_stereo(0.58)});
  cases.push_back({"no reverb", rich_stereo(0.5)});
  cases.back().target.reverb.reset();
  cases.push_back({"input gain 0", rich_stereo(0.0)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = bytes_of(c.target);
    Handle target = create(bytes);
    Handle twin = create(bytes);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(twin, nullptr);
    run(target.get(), slice(signal, 0.6, 0.8), 2, 2);
    run(twin.get(), slice(signal, 0.6, 0.8), 2, 2);
    EXPECT_EQ(cvg().can_update(target.get(), source.get()), 0);
    EXPECT_EQ(cvg().inherit_stream(target.get(), source.get()), 0);
    EXPECT_EQ(observe(target.get(), slice(signal, 0.8, 1.0)),
              observe(twin.get(), slice(signal, 0.8, 1.0)));
  }

  // A compatible target takes the source's state over: it no longer plays
  // like its untouched twin.
  const auto bytes = bytes_of(successor());
  Handle target = create(bytes);
  Handle twin = create(bytes);
  EXPECT_EQ(cvg().can_update(target.get(), source.get()), 1);
  EXPECT_EQ(cvg().inherit_stream(target.get(), source.get()), 1);
  EXPECT_NE(observe(target.get(), slice(signal, 0.8, 1.0)),
            observe(twin.get(), slice(signal, 0.8, 1.0)));
}

TEST(CvgHandOver, StreamFromTheSameHandleChangesNothing) {
  // Bypassed and faded out: a self hand-over must not reset the crossfade.
  const auto bytes = bytes_of(rich_stereo(0.5));
  const std::vector<float> signal = noise(2 * kSecond, 0.4f, 8);
  Handle h = create(bytes);
  Handle twin = create(bytes);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(twin, nullptr);
  for (GraphHandle* g : {h.get(), twin.get()}) {
    cvg().bypass(g, 1);
    run(g, slice(signal, 0.0, 0.5), 2, 2);
  }
  EXPECT_EQ(cvg().can_update(h.get(), h.get()), 1);
  EXPECT_EQ(cvg().inherit_stream(h.get(), h.get()), 1);
  EXPECT_EQ(observe(h.get(), slice(signal, 0.5, 0.7)),
            observe(twin.get(), slice(signal, 0.5, 0.7)));
}

TEST(CvgHandOver, MatchFromTheSameHandleChangesNothing) {
  // A graph with input gain 0 keeps the blocks it inherits for the graph
  // after it; inheriting from itself must not store a snapshot of its own.
  const auto silent_bytes = bytes_of(rich_stereo(0.0));
  const std::vector<float> signal = noise(2 * kSecond, 0.4f, 13);
  Handle z = create(silent_bytes);
  Handle twin = create(silent_bytes);
  ASSERT_NE(z, nullptr);
  ASSERT_NE(twin, nullptr);
  run(z.get(), slice(signal, 0.0, 0.2), 2, 2);
  run(twin.get(), slice(signal, 0.0, 0.2), 2, 2);
  cvg().inherit_match(z.get(), z.get());
  EXPECT_EQ(observe(z.get(), slice(signal, 0.2, 0.5)),
            observe(twin.get(), slice(signal, 0.2, 0.5)));

  const auto next_bytes = bytes_of(rich_stereo(0.5));
  Handle after_z = create(next_bytes);
  Handle after_twin = create(next_bytes);
  cvg().inherit_match(after_z.get(), z.get());
  cvg().inherit_match(after_twin.get(), twin.get());
  EXPECT_GT(match_meters(after_twin.get())[2], 0.0);
  EXPECT_EQ(observe(after_z.get(), slice(signal, 0.5, 0.7)),
            observe(after_twin.get(), slice(signal, 0.5, 0.7)));
}

}  // namespace
}  // namespace corvane::graph_library::testing
