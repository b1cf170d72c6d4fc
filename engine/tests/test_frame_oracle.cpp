// The frame processor against the independent step-by-step model, frame by
// frame, on graphs with every stage on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/tests/test_frame_oracle_graphs.h"
#include "engine/tests/test_frame_oracle_model.h"

namespace {

using namespace frametest;

struct OracleCase {
  std::string name;
  std::function<gk::GraphDescription()> graph;
  int frames;
  float amplitude;
  // Bypass is held over [bypass_from, bypass_to).
  int bypass_from, bypass_to;
};

// 48 kHz stereo, all stages, a bypass excursion over the crossfade.
gk::GraphDescription stereo_all() { return every_stage(48000, 1000); }

// 44.1 kHz, three outputs (the leveller's peak rule), a FIR long enough for
// the 129-bin tail path, a one-channel reverb on the third output, "CVS1"
// gains with crossfeed, and no extra attenuation.
gk::GraphDescription three_outputs() {
  gk::GraphDescription d;
  d.sample_rate = 44100;
  d.inputs = 2;
  d.outputs = 3;
  d.level_mode = 2;
  d.input_gain = 1.0;
  d.level_lift_db = 12.0;
  d.alignment_delay = 40;
  d.output_delay = {3, 0, 11};
  d.matrix = {{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}};
  const double r = 44100;
  d.biquads = {{1, 2, peaking(500, 6, 0.7, r)}, {0, 1, peaking(80, -4, 0.6, r)}};
  d.firs = {fir(0, 0, decaying_fir(8400, 11, 0, 0.05)), fir(1, 1, decaying_fir(200, 12, 2)),
            fir(2, 0, decaying_fir(40, 13)), fir(2, 1, decaying_fir(700, 14))};
  gk::OutputSection out;
  out.output_gain = {1.1, -0.9, 0.7};
  gk::CrossfeedRecord pair;
  pair.source = 1;
  pair.target = 0;
  pair.cross1 = lowpass(900, 0.7, r);
  pair.cross2 = gk::Coefs{0.4, 0.0, 0.0, 0.0, 0.0};
  pair.direct1 = peaking(4000, -1, 0.7, r);
  out.pairs = {pair};
  d.output_section = out;
  d.reverb = room(44100, 2, 2, true);
  gk::LevelMatchSection lm;
  lm.lm_flags = 2 | 4 | 128;  // reference gain, no extra attenuation, one-shot; match inactive
  lm.ratio = 0.5;
  lm.processed_gain = 0.9;
  lm.reference_gain = 0.7;
  lm.stage1 = peaking(2000, 3, 1.0, r);
  lm.stage2 = lowpass(15000, 0.7, r);
  lm.channel_weight = {1.0, 1.0, 2.0};
  d.level_match = lm;
  return d;
}

// A start_dry graph that is un-bypassed after a while: the crossfade up.
gk::GraphDescription dry_start() {
  gk::GraphDescription d = every_stage(96000, 300);
  d.flags = 1;
  return d;
}

// One output, quiet material, More mode with a large lift: past 2 s the
// leveller boosts, with the match gain's offset, through the peak rule.
gk::GraphDescription leveller_boost() {
  gk::GraphDescription d;
  d.sample_rate = 44100;
  d.inputs = 1;
  d.outputs = 1;
  d.level_mode = 2;
  d.level_lift_db = 12.0;
  d.alignment_delay = 7;
  d.output_delay = {2};
  d.matrix = {{1.0}};
  d.firs = {fir(0, 0, decaying_fir(200, 21, 0, 1.0))};
  d.biquads = {{0, 0, peaking(300, 3, 0.7, 44100)}};
  gk::OutputSection out;
  out.kernels = true;
  out.kernel_taps = {kernel_lowpass(0.3)};
  d.output_section = out;
  gk::LevelMatchSection lm;
  lm.lm_flags = 1 | 2;
  lm.processed_gain = 0.6;
  lm.target = 0.5;
  lm.stage1 = peaking(1000, 2, 0.7, 44100);
  d.level_match = lm;
  return d;
}

// Heads only (every FIR of at most 128 taps, so no block step), quiet start
// over its switch at 4 s, and the stereo leveller boosting past 2 s.
gk::GraphDescription heads_quiet_start() {
  gk::GraphDescription d = every_stage(44100);
  d.flags = 2;
  d.reverb.reset();
  d.level_match.reset();
  d.level_mode = 1;
  d.level_lift_db = 12.0;
  d.level_offset_db = 0.0;
  d.firs = {fir(0, 0, decaying_fir(128, 51)), fir(1, 1, decaying_fir(100, 52, 4)),
            fir(1, 0, decaying_fir(7, 53)), fir(0, 1, decaying_fir(128, 54, 9))};
  return d;
}

// Frame n of noise under a slow amplitude swell, so that levels and the
// leveller's averages move.
void swell(Noise& noise, float amplitude, int n, std::vector<float>& in) {
  const float amp = amplitude * (0.5f + 0.5f * static_cast<float>(std::sin(n * 0.0007)));
  for (float& v : in) v = noise.next(amp);
}

class FrameOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(FrameOracle, MatchesStepByStepModel) {
  const OracleCase& c = GetParam();
  const gk::GraphDescription desc = c.graph();
  EnginePtr engine = load_engine(desc);
  ASSERT_TRUE(engine) << "description rejected";
  oracle::Model model(oracle::from_description(desc));

  Noise noise(7);
  std::vector<float> in(desc.inputs), out(desc.outputs), expect(desc.outputs);
  double worst = 0.0, loudest = 0.0;
  int worst_frame = -1;
  for (int n = 0; n < c.frames; ++n) {
    swell(noise, c.amplitude, n, in);
    const bool bypass = n >= c.bypass_from && n < c.bypass_to;
    engine->process_frame(in.data(), out.data(), bypass);
    model.frame(in.data(), expect.data(), bypass);
    for (int o = 0; o < desc.outputs; ++o) {
      const double diff = std::fabs(static_cast<double>(out[o]) - expect[o]);
      loudest = std::max(loudest, std::fabs(static_cast<double>(expect[o])));
      if (diff > worst) {
        worst = diff;
        worst_frame = n;
      }
    }
  }
  EXPECT_GT(loudest, 0.01) << "the graph should carry signal";
  EXPECT_LT(worst, 2e-6) << "largest difference at frame " << worst_frame;
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", worst);
  RecordProperty("largest_difference", text);

  EXPECT_EQ(engine->frames, model.frames);
  EXPECT_EQ(engine->nonfinite, 0u);
  EXPECT_DOUBLE_EQ(engine->input_peak, model.input_peak);
  EXPECT_NEAR(engine->output_peak, model.output_peak, 2e-6);
  EXPECT_NEAR(engine->wet_mix, model.wet_mix(), 1e-12);
  // The measurements see the processed path and its aligned references.
  auto near_rel = [](double a, double b) {
    return std::fabs(a - b) <= 1e-6 * std::max(std::fabs(b), 1e-300);
  };
  for (const auto& [name, got, want] :
       {std::tuple{"match", &engine->match, &model.match()},
        std::tuple{"comparison", &engine->comparison, &model.comparison()}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got->active != 0, want->active);
    EXPECT_TRUE(near_rel(got->reference_power, want->reference_power))
        << got->reference_power << " vs " << want->reference_power;
    EXPECT_TRUE(near_rel(got->processed_power, want->processed_power))
        << got->processed_power << " vs " << want->processed_power;
    EXPECT_NEAR(static_cast<double>(got->measured_frames),
                static_cast<double>(want->measured_frames), 1.0);
    EXPECT_DOUBLE_EQ(got->processed_gain, want->processed_gain);
    EXPECT_DOUBLE_EQ(got->reference_gain, want->reference_gain);
  }
  EXPECT_NEAR(engine->leveler.gain_db, model.leveler().gain_db, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, FrameOracle,
    ::testing::Values(
        OracleCase{"stereo_all_stages", stereo_all, 6000, 0.5f, 3000, 3700},
        OracleCase{"three_outputs_129_bins", three_outputs, 5000, 0.4f, 4500, 4800},
        OracleCase{"start_dry_crossfade_up", dry_start, 4000, 0.5f, 0, 1000},
        OracleCase{"one_output_leveller_boost", leveller_boost, 44100 * 2 + 20000, 0.02f, -1, -1},
        OracleCase{"heads_only_quiet_start", heads_quiet_start, 4 * 44100 + 3000, 0.05f, -1, -1}),
    [](const auto& param_info) { return param_info.param.name; });

// The leveller cases only prove something if the boost actually moved (and
// the heads-only graph really has no block step).
TEST(FrameOracleSanity, LevellerCasesBoost) {
  struct Case {
    gk::GraphDescription (*graph)();
    int frames;
    float amplitude;
  };
  for (const Case& c : {Case{leveller_boost, 44100 * 2 + 20000, 0.02f},
                        Case{heads_quiet_start, 4 * 44100 + 3000, 0.05f}}) {
    const gk::GraphDescription desc = c.graph();
    EnginePtr engine = load_engine(desc);
    ASSERT_TRUE(engine);
    Noise noise(7);
    std::vector<float> in(desc.inputs), out(desc.outputs);
    for (int n = 0; n < c.frames; ++n) {
      swell(noise, c.amplitude, n, in);
      engine->process_frame(in.data(), out.data(), false);
    }
    EXPECT_GT(engine->leveler.gain_db, 0.01);
    if (c.graph == heads_quiet_start) {
      EXPECT_EQ(engine->max_partitions, 0);
    }
  }
}

}  // namespace
