/*
 * Tests LevelMatch's per-frame measure and its finish step against hand-worked numbers and a plain
 * reference model. configured() builds an active block with both weighting stages on each channel,
 * the way the loader leaves it. ModelBlock recomputes the same filtering, weighting, holdoff and
 * smoothing frame by frame, so measure's powers and counted frames can be compared. Finish tests
 * skip measuring and set the powers and measured_frames directly. They then check gains derived
 * from L, the square root of processed over reference power, with floors and a max_gain limit.
 */
#include "engine/level_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/tests/direct_form.h"

using corvane::BiquadSection;
using corvane::LevelMatch;

namespace {

// The five biquad coefficients, in the same order as BiquadSection's.
struct Coefs {
  double b0, b1, b2, a1, a2;
};
const Coefs kStage1{1.53, -2.69, 1.19, -1.69, 0.73};  // a shelf-like boost
const Coefs kStage2{1.0, -2.0, 1.0, -1.98, 0.9801};   // a high-pass

// Copies only the coefficients. The section's state stays at its defaults.
BiquadSection section(const Coefs& c) {
  BiquadSection s;
  s.b0 = c.b0;
  s.b1 = c.b1;
  s.b2 = c.b2;
  s.a1 = c.a1;
  s.a2 = c.a2;
  return s;
}

// An active block as the loader leaves it, with both weighting stages on
// every channel.
LevelMatch configured(int channels, int rate) {
  // Power smoothing uses a one-second constant and gain smoothing 0.15 s, e.g. 7200 samples at
  // 48000 Hz.
  LevelMatch m;
  m.active = 1;
  m.channels = channels;
  m.sample_rate = rate;
  m.power_coef = 1.0 - std::exp(-1.0 / rate);
  m.gain_coef = 1.0 - std::exp(-1.0 / (0.15 * rate));
  for (int c = 0; c < channels; ++c) {
    const auto i = static_cast<std::size_t>(c);
    m.reference_filters[i][0] = m.processed_filters[i][0] = section(kStage1);
    m.reference_filters[i][1] = m.processed_filters[i][1] = section(kStage2);
    m.channel_weight[i] = 1.0;
  }
  return m;
}

using DirectForm = corvane::fixture::DirectForm<Coefs>;

// Reference model: each channel runs two direct-form stages, and the weighted squares are summed.
// Held-off frames advance the filters but skip the one-pole smoothing. A frame counts only when
// reference power exceeds 1e-7 and processed power exceeds 1e-11.
struct ModelBlock {
  std::vector<DirectForm> ref1, ref2, proc1, proc2;
  std::vector<double> weight;
  double coef;
  int holdoff;
  double reference_power = 0, processed_power = 0;
  std::uint64_t counted = 0;

  ModelBlock(const std::vector<double>& w, double c, int hold)
      : ref1(w.size(), {kStage1}),
        ref2(w.size(), {kStage2}),
        proc1(w.size(), {kStage1}),
        proc2(w.size(), {kStage2}),
        weight(w),
        coef(c),
        holdoff(hold) {}

  // p is float and r is double, matching measure's arguments.
  void step(const float* p, const double* r) {
    double R = 0, P = 0;
    for (std::size_t c = 0; c < weight.size(); ++c) {
      const double rr = ref2[c].step(ref1[c].step(r[c]));
      const double pp = proc2[c].step(proc1[c].step(p[c]));
      R += weight[c] * rr * rr;
      P += weight[c] * pp * pp;
    }
    if (holdoff > 0) {
      --holdoff;
      return;
    }
    reference_power += coef * (R - reference_power);
    processed_power += coef * (P - processed_power);
    if (reference_power > 1e-7 && processed_power > 1e-11) ++counted;
  }
};

// True when both stages on every channel have zero state, which shows measure never ran the
// filters.
bool filters_at_rest(const LevelMatch& m) {
  for (int c = 0; c < m.channels; ++c) {
    for (int s = 0; s < 2; ++s) {
      const auto& r = m.reference_filters[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)];
      const auto& p = m.processed_filters[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)];
      if (r.s1 != 0 || r.s2 != 0 || p.s1 != 0 || p.s2 != 0) return false;
    }
  }
  return true;
}

}  // namespace

// Channel 2 is three times louder but weighted 0, so counting it by mistake would visibly change
// both powers.
TEST(LevelMatchMeasure, WeightedPowersMatchModelWithAndWithoutHoldoff) {
  for (int holdoff : {0, 100}) {
    SCOPED_TRACE(holdoff);
    LevelMatch m = configured(3, 8000);
    m.channel_weight = {};
    m.channel_weight[0] = 1.0;
    m.channel_weight[1] = 0.5;
    m.channel_weight[2] = 0.0;  // filtered but not counted
    m.holdoff = holdoff;
    m.processed_gain = 0.8;
    m.processed_gain_target = 0.3;
    ModelBlock model({1.0, 0.5, 0.0}, m.power_coef, holdoff);
    std::mt19937 rng(11);
    std::normal_distribution<double> dist(0.0, 0.2);
    for (int n = 0; n < 3000; ++n) {
      const double r[3] = {dist(rng), dist(rng), 3.0 * dist(rng)};
      const float p[3] = {static_cast<float>(0.5 * r[0] + 0.1 * dist(rng)),
                          static_cast<float>(dist(rng)), static_cast<float>(dist(rng))};
      m.measure(p, r);
      model.step(p, r);
      // At n = holdoff - 1 the last held-off frame has just run.
      if (holdoff > 0 && n == holdoff - 1) {
        // The held-off frames ran the filters only.
        EXPECT_EQ(m.holdoff, 0);
        EXPECT_EQ(m.reference_power, 0.0);
        EXPECT_EQ(m.processed_power, 0.0);
        EXPECT_EQ(m.measured_frames, 0u);
        // The gain also stays at 0.8 during holdoff despite its 0.3 target.
        EXPECT_EQ(m.processed_gain, 0.8);
        EXPECT_FALSE(filters_at_rest(m));
      }
    }
    EXPECT_NEAR(m.reference_power, model.reference_power, 1e-9 * model.reference_power);
    EXPECT_NEAR(m.processed_power, model.processed_power, 1e-9 * model.processed_power);
    EXPECT_EQ(m.measured_frames, model.counted);
    // Every frame after holdoff counts, e.g. 3000 - 100 = 2900.
    EXPECT_EQ(m.measured_frames, 3000u - static_cast<unsigned>(holdoff));
  }
}

// measured_frames of 30000 is past the 19200-frame threshold at 48000 Hz, so an active block would
// act in finish. An inactive one must not, and its filters must stay at rest.
TEST(LevelMatchMeasure, InactiveBlockChangesNothing) {
  LevelMatch m = configured(2, 48000);
  m.active = 0;
  m.holdoff = 5;
  m.processed_gain_target = 0.5;
  m.measured_frames = 30000;
  m.reference_power = 0.01;
  m.processed_power = 0.01;
  const LevelMatch before = m;
  const float p[2] = {0.5f, -0.5f};
  const double r[2] = {0.25, 0.75};
  for (int n = 0; n < 10; ++n) m.measure(p, r);
  m.finish();
  EXPECT_TRUE(filters_at_rest(m));
  EXPECT_EQ(m.holdoff, before.holdoff);
  EXPECT_EQ(m.processed_gain, before.processed_gain);
  EXPECT_EQ(m.reference_gain, before.reference_gain);
  EXPECT_EQ(m.reference_power, before.reference_power);
  EXPECT_EQ(m.measured_frames, before.measured_frames);
}

// Zero reference keeps reference power below the 1e-7 floor, so no frame counts and finish leaves
// both gains as they were.
TEST(LevelMatchMeasure, SilentReferenceNeverCountsAndFinishDoesNothing) {
  LevelMatch m = configured(2, 1000);
  m.auto_gain = 1;
  m.reference_gain_enabled = 1;
  m.processed_gain = m.processed_gain_target = 0.7;
  const float p[2] = {0.5f, 0.5f};
  const double r[2] = {0.0, 0.0};
  for (int n = 0; n < 2000; ++n) m.measure(p, r);
  EXPECT_EQ(m.measured_frames, 0u);
  m.finish();
  EXPECT_EQ(m.processed_gain, 0.7);
  EXPECT_EQ(m.reference_gain, 1.0);
}

// 7200 frames is one time constant at 48000 Hz, so each gain's remaining distance is e⁻¹ of its
// start: 0.5 e⁻¹ above 0.5, and 0.8 e⁻¹ below the reference target of 1.0.
TEST(LevelMatchMeasure, GainsApproachTargetsWithPointFifteenSecondConstant) {
  LevelMatch m = configured(1, 48000);
  m.processed_gain_target = 0.5;
  m.reference_gain = 0.2;
  const float p[1] = {0.0f};
  const double r[1] = {0.0};
  for (int n = 0; n < 7200; ++n) m.measure(p, r);  // 0.15 s
  EXPECT_NEAR(m.processed_gain - 0.5, 0.5 * std::exp(-1.0), 1e-4);
  EXPECT_NEAR(1.0 - m.reference_gain, 0.8 * std::exp(-1.0), 1e-4);
}

TEST(LevelMatchFinish, GainsFromMeasuredRatio) {
  struct Case {
    const char* name;
    int auto_gain, reference_enabled;
    double target, max_gain, reference_power, level;
    double processed_gain, reference_gain;
  };
  // Worked rows: auto gain is target / L, e.g. 0.5 / 2 = 0.25, capped at max_gain and floored at
  // 1e-6. The reference gain alone is L, capped at 1. With both enabled the reference is L × g = 2
  // × 0.25 = 0.5. Neither enabled gives unit gains.
  const Case cases[] = {
      {"auto: target 0.5 at L 2", 1, 0, 0.5, 1.0, 0.01, 2.0, 0.25, 1.0},
      {"auto: 2.0 limited to max 1", 1, 0, 0.5, 1.0, 0.01, 0.25, 1.0, 1.0},
      {"auto: 2.0 within max 4", 1, 0, 0.5, 4.0, 0.01, 0.25, 2.0, 1.0},
      {"auto: floor 1e-6", 1, 0, 1e-3, 1.0, 1e-2, 1e4, 1e-6, 1.0},
      {"reference: L 0.5", 0, 1, 1.0, 1.0, 0.01, 0.5, 1.0, 0.5},
      {"reference: L 3 limited to 1", 0, 1, 1.0, 1.0, 0.01, 3.0, 1.0, 1.0},
      {"reference: floor 1e-6", 0, 1, 1.0, 1.0, 100.0, 5e-7, 1.0, 1e-6},
      {"both: reference follows L g", 1, 1, 0.5, 1.0, 0.01, 2.0, 0.25, 0.5},
      {"neither: unit gains", 0, 0, 0.5, 1.0, 0.01, 2.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    LevelMatch m = configured(2, 48000);
    m.auto_gain = static_cast<std::uint8_t>(c.auto_gain);
    m.reference_gain_enabled = static_cast<std::uint8_t>(c.reference_enabled);
    m.one_shot = 1;
    m.target = c.target;
    m.max_gain = c.max_gain;
    m.processed_gain = m.processed_gain_target = 0.6;
    m.reference_gain = m.reference_gain_target = 0.4;
    m.reference_power = c.reference_power;
    // Processed power is set to L² times reference power, so the measured ratio is exactly L.
    m.processed_power = c.level * c.level * c.reference_power;
    // Exactly threshold() frames is enough.
    m.measured_frames = m.threshold();
    m.finish();
    EXPECT_NEAR(m.processed_gain, c.processed_gain, 1e-12 * c.processed_gain) << c.name;
    EXPECT_NEAR(m.reference_gain, c.reference_gain, 1e-12 * c.reference_gain) << c.name;
    EXPECT_EQ(m.processed_gain_target, m.processed_gain) << c.name;
    EXPECT_EQ(m.reference_gain_target, m.reference_gain) << c.name;
    // With one_shot set, finish marks the block done.
    EXPECT_EQ(m.done, 1) << c.name;
  }
}

TEST(LevelMatchFinish, NeedsThresholdFrames) {
  struct Case {
    int rate;
    std::uint64_t frames;
  };
  // The threshold is 0.4 s of frames, e.g. 0.4 × 44100 = 17640.
  for (const Case c : {Case{48000, 19200}, Case{44100, 17640}, Case{192000, 76800}}) {
    LevelMatch m = configured(2, c.rate);
    EXPECT_EQ(m.threshold(), c.frames) << c.rate;
    m.auto_gain = 1;
    m.target = 0.5;
    m.reference_power = 0.01;
    m.processed_power = 0.04;  // L = 2
    m.measured_frames = c.frames - 1;
    m.finish();
    // One frame short leaves the gain at its default. At the threshold it becomes 0.5 / 2 = 0.25.
    EXPECT_EQ(m.processed_gain, 1.0) << c.rate;
    m.measured_frames = c.frames;
    m.finish();
    EXPECT_NEAR(m.processed_gain, 0.25, 1e-12) << c.rate;
    EXPECT_EQ(m.done, 0) << "not one-shot";
  }
}

TEST(LevelMatchFinish, MeasuredSignalAtHalfTheReferenceLevel) {
  LevelMatch m = configured(2, 1000);  // threshold 400 frames
  m.auto_gain = 1;
  m.reference_gain_enabled = 1;
  m.one_shot = 1;
  m.target = 0.25;
  m.holdoff = 50;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (int n = 0; n < 3000; ++n) {
    const float x0 = dist(rng), x1 = dist(rng);
    const double r[2] = {x0, x1};
    const float p[2] = {0.5f * x0, 0.5f * x1};
    m.measure(p, r);
    // Frames 0 to 49 are held off, so at n = 448 only 399 frames have counted.
    if (n == 50 + 398) {
      m.finish();  // one frame short of the threshold
      EXPECT_EQ(m.processed_gain, 1.0);
      EXPECT_EQ(m.done, 0);
    }
  }
  m.finish();
  EXPECT_NEAR(m.processed_gain, 0.5, 1e-9);   // 0.25 / 0.5
  EXPECT_NEAR(m.reference_gain, 0.25, 1e-9);  // 0.5 * 0.5
  EXPECT_EQ(m.done, 1);
}
