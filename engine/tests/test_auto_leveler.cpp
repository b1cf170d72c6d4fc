/*
 * Tests for AutoLeveler, a stereo gain rider. reset picks a sample rate and clears the state. Each
 * process call updates a fast (1 s) and a slow (10 s) power average. It also updates a silence
 * timer and moves gain_db toward a target at a capped rate in dB per second. The timeline tests
 * run at 8 kHz and trace the hold, rise and fall rules with worked dB figures. process_channels is
 * checked against process. A reference step takes every level through its logarithm and must match
 * process bit for bit.
 */
#include "engine/auto_leveler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "engine/elementary.h"

using corvane::AutoLeveler;
using corvane::AutoLevelerSettings;

namespace {

// Long timelines run at 8000 Hz: every rule is in seconds, so the rate only
// changes the frame counts.
constexpr double kRate = 8000.0;
// The same rate in whole frames, so 2 * kSecond is two seconds of frames.
constexpr std::uint64_t kSecond = 8000;

// Feeds the same sample pair for every frame and discards the outputs, so only the leveller's
// state advances.
void run(AutoLeveler& lev, std::uint64_t frames, float a, float b, const AutoLevelerSettings& s) {
  float oa = 0, ob = 0;
  for (std::uint64_t n = 0; n < frames; ++n) lev.process(a, b, oa, ob, s);
}

// Sets only mode, lift and offset; every other field keeps its default.
AutoLevelerSettings settings(int mode, double lift, double offset = 0.0) {
  AutoLevelerSettings s;
  s.level_mode = mode;
  s.level_lift_db = lift;
  s.level_offset_db = offset;
  return s;
}

// Fast level in dB with no offset, floored at 1e-20 (-200 dB) so that silence stays finite; use it
// only where the offset is 0.
double fast_db(const AutoLeveler& lev) {
  return 10.0 * std::log10(std::fmax(lev.power_fast, 1e-20));
}

}  // namespace

// 8000 and 192000 are kept as the bounds. One rate just outside each bound, NaN and infinity all
// fall back to 48000. The fields are set nonzero first so that reset must clear them.
TEST(AutoLevelerReset, RateFallbackAndTimeConstants) {
  struct Case {
    double rate;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{44100, 44100},
                        {8000, 8000},
                        {192000, 192000},
                        {7999, 48000},
                        {192001, 48000},
                        {nan, 48000},
                        {std::numeric_limits<double>::infinity(), 48000}};
  for (const Case& c : cases) {
    AutoLeveler lev;
    lev.frames = 9;
    lev.gain_db = 2.0;
    lev.power_slow = lev.power_fast = lev.silence_seconds = 1.0;
    lev.reset(c.rate);
    EXPECT_EQ(lev.sample_rate, c.expected) << c.rate;
    EXPECT_EQ(lev.frames, 0u);
    EXPECT_EQ(lev.gain_db, 0.0);
    EXPECT_EQ(lev.power_slow, 0.0);
    EXPECT_EQ(lev.power_fast, 0.0);
    EXPECT_EQ(lev.silence_seconds, 0.0);
    // 1 s and 10 s time constants: after that many frames a step has risen to 1 - 1/e.
    EXPECT_NEAR(std::pow(1.0 - lev.coef_fast, c.expected), std::exp(-1.0), 1e-9);
    EXPECT_NEAR(std::pow(1.0 - lev.coef_slow, 10.0 * c.expected), std::exp(-1.0), 1e-9);
  }
}

// 0.01 is -40 dB, 17 dB short of -23; 17 x 0.25 = 4.25 is clamped to the 3 dB lift. The fast
// factor (−40 + 60) / 15 clamps to 1.
TEST(AutoLevelerTimeline, SmoothModeHoldsTwoSecondsThenRisesToThreeDb) {
  AutoLeveler lev;
  lev.reset(kRate);
  const AutoLevelerSettings s = settings(1, 3.0);
  run(lev, 2 * kSecond, 0.01f, 0.01f, s);
  EXPECT_EQ(lev.gain_db, 0.0) << "no boost during the first 2 s";
  // The hold test compares the frame count before it is incremented, so frame 16000 is the first
  // one that rises.
  run(lev, 1, 0.01f, 0.01f, s);
  EXPECT_NEAR(lev.gain_db, 0.1 / kRate, 1e-15) << "rising starts on the frame after 2 s";
  run(lev, 15 * kSecond - 1, 0.01f, 0.01f, s);
  EXPECT_NEAR(lev.gain_db, 1.5, 1e-9) << "0.1 dB/s";
  // 15 s of rising so far plus 15 s + 10 frames brings the total to 30 s + 10 frames; the step is
  // clamped at the target, so the gain lands exactly on 3.0.
  run(lev, 15 * kSecond - 10, 0.01f, 0.01f, s);
  EXPECT_LT(lev.gain_db, 3.0);
  run(lev, 20, 0.01f, 0.01f, s);
  EXPECT_DOUBLE_EQ(lev.gain_db, 3.0) << "target min(17 x 0.25, 3) reached 30 s after rising starts";
  float oa = 0, ob = 0;
  lev.process(0.01f, -0.02f, oa, ob, s);
  EXPECT_FLOAT_EQ(oa, static_cast<float>(0.01f * std::pow(10.0, 3.0 / 20.0)));
  EXPECT_FLOAT_EQ(ob, static_cast<float>(-0.02f * std::pow(10.0, 3.0 / 20.0)));
}

// Mode 2 rises at 0.15 dB/s: 10 s gives 1.5 dB. The 6.8 target needs 35.3 s more, inside the next
// 40 s.
TEST(AutoLevelerTimeline, MoreModeAimsAtPointFourOfTheShortfall) {
  AutoLeveler lev;
  lev.reset(kRate);
  const AutoLevelerSettings s = settings(2, 12.0);
  run(lev, 2 * kSecond + 10 * kSecond, 0.01f, 0.01f, s);
  EXPECT_NEAR(lev.gain_db, 1.5, 1e-9) << "0.15 dB/s";
  run(lev, 40 * kSecond, 0.01f, 0.01f, s);
  EXPECT_NEAR(lev.gain_db, 6.8, 1e-5) << "min(17 x 0.4, 12)";
}

TEST(AutoLevelerTimeline, QuietFastLevelScalesTheTarget) {
  // -50 dB: the fast-level factor is (−50 + 60) / 15, of a 0.4 x 27 dB boost.
  AutoLeveler lev;
  lev.reset(kRate);
  const AutoLevelerSettings s = settings(2, 12.0);
  const auto x = static_cast<float>(std::pow(10.0, -50.0 / 20.0));
  run(lev, 70 * kSecond, x, x, s);
  // The target is 7.2 dB; at 0.15 dB/s it is reached 48 s after the 2 s hold, inside 70 s.
  EXPECT_NEAR(lev.gain_db, (10.0 / 15.0) * 0.4 * 27.0, 1e-5);
}

TEST(AutoLevelerTimeline, OffsetShiftsBothLevels) {
  // A -60 dB signal with a 20 dB offset is judged as -40 dB.
  AutoLeveler lev;
  lev.reset(kRate);
  // The judged level is -40 dB, so the target is 6.8 dB. It is reached at about 47.3 s, before 50
  // s.
  run(lev, 50 * kSecond, 0.001f, 0.001f, settings(2, 12.0, 20.0));
  EXPECT_NEAR(lev.gain_db, 6.8, 1e-4);
}

TEST(AutoLevelerTimeline, SilenceHoldsThenFallsAtOneDbPerSecond) {
  AutoLeveler lev;
  lev.reset(kRate);
  const AutoLevelerSettings s = settings(1, 3.0);
  run(lev, 20 * kSecond, 0.01f, 0.01f, s);
  // 18 s of rising at 0.1 dB/s, still below the 3 dB target.
  ASSERT_NEAR(lev.gain_db, 1.8, 1e-9);

  float oa = 0, ob = 0;
  // Silence: the fast level sinks; below -55 dB the gain holds until the fast
  // level has been below -60 dB for 10 s.
  while (fast_db(lev) >= -55.0) lev.process(0.0f, 0.0f, oa, ob, s);
  while (fast_db(lev) >= -60.0) {
    ASSERT_EQ(lev.silence_seconds, 0.0) << "silence is counted below -60 dB only";
    lev.process(0.0f, 0.0f, oa, ob, s);
  }
  const double held = lev.gain_db;
  EXPECT_GT(held, 0.5);
  std::uint64_t silent_frames = 0;
  for (;;) {
    lev.process(0.0f, 0.0f, oa, ob, s);
    if (lev.silence_seconds > 0) ++silent_frames;
    // Once the timer reaches 10 s the silence branch applies (fall 1 dB/s, target 0) on this same
    // frame.
    if (lev.silence_seconds >= 10.0) break;  // this frame already falls
    ASSERT_EQ(lev.gain_db, held);
    ASSERT_LT(silent_frames, 20 * kSecond);
  }
  // The timer sums 1/rate once per frame, so rounding can shift the count by one frame.
  EXPECT_NEAR(static_cast<double>(silent_frames), 10.0 * kRate, 1.0);
  // Together with the breaking frame this makes kSecond / 2 falling frames, i.e. 0.5 dB at 1 dB/s.
  run(lev, kSecond / 2 - 1, 0.0f, 0.0f, s);
  EXPECT_NEAR(held - lev.gain_db, 0.5, 1e-9) << "1 dB/s";
  // Two more seconds at 1 dB/s is more than the remaining gain; the step is clamped at the target
  // of 0.
  run(lev, 2 * kSecond, 0.0f, 0.0f, s);
  EXPECT_EQ(lev.gain_db, 0.0) << "never below 0 dB";
}

TEST(AutoLevelerTimeline, LoudMaterialReleasesTheBoost) {
  AutoLeveler lev;
  lev.reset(kRate);
  const AutoLevelerSettings s = settings(1, 3.0);
  run(lev, 20 * kSecond, 0.01f, 0.01f, s);
  // -10 dB: once the slow level passes -23 dB the target is 0 and the gain
  // falls at 0.2 dB/s.
  run(lev, kSecond, 0.316f, 0.316f, s);
  const double boosted = lev.gain_db;
  run(lev, 2 * kSecond, 0.316f, 0.316f, s);
  EXPECT_NEAR(boosted - lev.gain_db, 0.4, 1e-9);
}

// Modes other than 1 and 2 aim at 0 and fall at max(4 x lift, 1) dB/s, with the lift clamped to
// [0, 12]. Lift 20 gives 48, lift 0.1 gives 1, and mode 3 or -1 acts like mode 0.
TEST(AutoLevelerTimeline, ModeOffFallRateFollowsClampedLift) {
  struct Case {
    int mode;
    double lift;
    double rate_db_per_s;
  };
  const Case cases[] = {{0, 3.0, 12.0}, {0, 0.0, 1.0},  {0, 0.1, 1.0}, {0, 20.0, 48.0},
                        {0, -1.0, 1.0}, {3, 3.0, 12.0}, {-1, 0.0, 1.0}};
  for (const Case& c : cases) {
    AutoLeveler lev;
    lev.reset(kRate);
    lev.gain_db = 6.0;
    // 0.05 s is 400 frames; at 48 dB/s the gain drops 2.4 dB.
    const double step_s = 0.05;
    run(lev, static_cast<std::uint64_t>(step_s * kRate), 0.01f, 0.01f, settings(c.mode, c.lift));
    EXPECT_NEAR(6.0 - lev.gain_db, std::fmin(6.0, c.rate_db_per_s * step_s), 1e-9)
        << "mode " << c.mode << " lift " << c.lift;
    run(lev, 10 * kSecond, 0.01f, 0.01f, settings(c.mode, c.lift));
    EXPECT_EQ(lev.gain_db, 0.0) << "mode " << c.mode << " lift " << c.lift;
  }
}

TEST(AutoLevelerTimeline, NegativeLiftGivesNoBoost) {
  AutoLeveler lev;
  lev.reset(kRate);
  run(lev, 20 * kSecond, 0.01f, 0.01f, settings(2, -1.0));
  // The lift clamps to 0, so the clamped shortfall and the target are always 0.
  EXPECT_EQ(lev.gain_db, 0.0);
}

TEST(AutoLevelerProcess, NonFiniteSamplesActAsSilence) {
  AutoLeveler lev, twin;
  lev.reset(kRate);
  const AutoLevelerSettings s = settings(1, 3.0);
  // After 3 s the gain is rising; the twin copy then gets zeros wherever lev gets a non-finite
  // sample.
  run(lev, 3 * kSecond, 0.01f, 0.01f, s);
  twin = lev;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  float oa = 1, ob = 1, ta = 1, tb = 1;
  lev.process(nan, 0.02f, oa, ob, s);
  twin.process(0.0f, 0.02f, ta, tb, s);
  // The NaN channel is replaced by 0 before the gain is applied, so its output is exactly 0 while
  // the other channel matches the twin's.
  EXPECT_EQ(oa, 0.0f);
  EXPECT_EQ(ob, tb);
  for (int n = 0; n < 1000; ++n) {
    lev.process(nan, -inf, oa, ob, s);
    twin.process(0.0f, 0.0f, ta, tb, s);
    ASSERT_EQ(oa, 0.0f);
    ASSERT_EQ(ob, 0.0f);
  }
  EXPECT_EQ(std::memcmp(&lev, &twin, sizeof lev), 0) << "state identical to feeding zeros";
}

TEST(AutoLevelerChannels, TwoChannelsGoThroughProcessDirectly) {
  AutoLeveler lev, twin;
  lev.reset(kRate);
  twin.reset(kRate);
  const AutoLevelerSettings s = settings(2, 6.0);
  // Two channels from doubles must give the same floats as process fed the float-cast samples.
  for (int n = 0; n < 5 * static_cast<int>(kSecond); ++n) {
    const double w[2] = {0.01 * std::sin(n * 0.01), 0.02 * std::cos(n * 0.013)};
    float l[2], t[2];
    lev.process_channels(w, l, 2, s);
    twin.process(static_cast<float>(w[0]), static_cast<float>(w[1]), t[0], t[1], s);
    ASSERT_EQ(l[0], t[0]);
    ASSERT_EQ(l[1], t[1]);
  }
}

TEST(AutoLevelerChannels, OtherCountsApplyThePeakRatio) {
  AutoLeveler lev, twin;
  lev.reset(kRate);
  twin.reset(kRate);
  const AutoLevelerSettings s = settings(2, 6.0);
  lev.gain_db = twin.gain_db = 2.0;
  // The twin is fed the frame's peak magnitude on both inputs, so its output a is gain x peak.
  // Each channel is then scaled by a / peak. The peak is never 0, because channel 1 is a constant
  // -0.013.
  for (int n = 0; n < 3 * static_cast<int>(kSecond); ++n) {
    const double w[3] = {0.01 * std::sin(n * 0.01), -0.013, 0.002 * n / kRate};
    float l[3];
    lev.process_channels(w, l, 3, s);
    double peak = 0;
    for (double v : w) peak = std::fmax(peak, std::fabs(v));
    float a = 0, unused = 0;
    twin.process(static_cast<float>(peak), static_cast<float>(peak), a, unused, s);
    for (int o = 0; o < 3; ++o) ASSERT_EQ(l[o], static_cast<float>(w[o] * (a / peak))) << n;
  }
  // Only the last second is past the 2 s hold, and the gain rises during it.
  EXPECT_GT(lev.gain_db, 2.0);
}

TEST(AutoLevelerChannels, OneOutputOnSilenceAppliesTheCurrentGain) {
  AutoLeveler lev;
  lev.reset(kRate);
  lev.gain_db = 4.0;
  const AutoLevelerSettings s = settings(1, 6.0);
  const double g = std::pow(10.0, 4.0 / 20.0);
  float l[1];
  // These are zero or below -600 dB, and 1e-40 is subnormal as a float. The current gain is
  // applied to the sample directly, and the frame is still counted.
  for (double v : {0.0, 1e-31, -1e-30, 1e-40}) {
    const double w[1] = {v};
    lev.process_channels(w, l, 1, s);
    EXPECT_EQ(l[0], static_cast<float>(v * g)) << v;
    EXPECT_EQ(lev.gain_db, 4.0) << "silence during the first 2 s holds the gain";
  }
  EXPECT_EQ(lev.frames, 4u);
  const double w[1] = {-0.25};
  // Frame 5 is still inside the 2 s hold, so the gain stays 4 dB.
  lev.process_channels(w, l, 1, s);
  EXPECT_FLOAT_EQ(l[0], static_cast<float>(-0.25 * g));
}

namespace {

// The frame step with both levels taken through their logarithms every
// frame, as the rules state them.
void reference_step(AutoLeveler& lev, float a, float b, float& out_a, float& out_b,
                    const AutoLevelerSettings& s) {
  namespace el = corvane::elementary;
  // A NaN v compares false both times and yields lo.
  const auto clamp_to = [](double v, double lo, double hi) { return v > hi ? hi : (v > lo ? v : lo); };
  const auto larger = [](double x, double y) { return x > y ? x : y; };
  // Flushes subnormal powers to 0.
  const auto normal = [](double v) { return v < std::numeric_limits<double>::min() ? 0.0 : v; };
  const double x = std::isfinite(a) ? a : 0.0, y = std::isfinite(b) ? b : 0.0;
  const double p = larger(x * x, y * y);
  lev.power_slow = normal(lev.power_slow + lev.coef_slow * (p - lev.power_slow));
  lev.power_fast = normal(lev.power_fast + lev.coef_fast * (p - lev.power_fast));
  const double fast_db = 10.0 * el::log10(larger(lev.power_fast, 1e-20)) + s.level_offset_db;
  // Adds 1/rate per frame while the offset fast level is below -60 dB; any frame at or above it
  // resets the timer to 0.
  lev.silence_seconds = fast_db < -60.0 ? lev.silence_seconds + 1.0 / lev.sample_rate : 0.0;
  const double lift = clamp_to(s.level_lift_db, 0.0, 12.0);
  // These defaults are the rules for every mode other than 1 and 2.
  double target = 0.0, rise = 0.1, fall = larger(4.0 * lift, 1.0);
  if (s.level_mode == 1 || s.level_mode == 2) {
    rise = s.level_mode == 1 ? 0.1 : 0.15;
    if (lev.silence_seconds < 10.0) {
      fall = s.level_mode == 1 ? 0.2 : 0.25;
      target = lev.gain_db;
      if (fast_db >= -55.0 && lev.frames >= static_cast<std::uint64_t>(2.0 * lev.sample_rate)) {
        // Bias correction for the slow average, which starts from 0. After frames + 1 updates, a
        // constant input has reached 1 − exp(−(frames + 1) / (10 x rate)) of its power. At 2.5 s
        // this is about 0.22. The floor of 1e-12 keeps the division finite.
        const double c = larger(
            1.0 - el::exp(-static_cast<double>(lev.frames + 1) / (10.0 * lev.sample_rate)), 1e-12);
        const double slow_db = 10.0 * el::log10(larger(lev.power_slow / c, 1e-20)) + s.level_offset_db;
        const double k = s.level_mode == 1 ? 0.25 : 0.4;
        target = clamp_to((fast_db + 60.0) / 15.0, 0.0, 1.0) * clamp_to((-23.0 - slow_db) * k, 0.0, lift);
      }
    } else {
      fall = 1.0;
    }
  }
  // Limits each frame's move to fall / rate downward and rise / rate upward.
  lev.gain_db += clamp_to(target - lev.gain_db, -fall / lev.sample_rate, rise / lev.sample_rate);
  const double g = el::exp10(lev.gain_db / 20.0);
  out_a = static_cast<float>(g * x);
  out_b = static_cast<float>(g * y);
  // Incremented last, so the 2 s test and the bias correction see the count of earlier frames.
  lev.frames += 1;
}

}  // namespace

// Fast and slow powers at, a hair off and far from the powers of -60, -55
// and -23 dB (after the offset), early and late after a reset, in every mode
// and with offsets that move the thresholds: the leveller's output and state
// after a frame are those of taking every level through its logarithm.
TEST(AutoLeveler, ThresholdShortcutsChangeNoBit) {
  // An offset of 2000 moves every threshold to powers near 1e-200.
  const double offsets[] = {0.0, -7.25, 13.0, 2000.0};
  const double levels[] = {-60.0, -55.0, -23.0, -40.0, -10.0, -90.0};
  const double nudges[] = {0.0, 1e-15, -1e-15, 1e-10, -1e-10, 1e-9, -1e-9, 2e-9, -2e-9, 1e-6, -1e-3};
  // Age 100 is inside the 2 s hold, 20000 is early with strong bias correction, and 10000000 makes
  // the correction close to 1.
  const std::uint64_t ages[] = {100, 20000, 10000000};  // frames since the reset, at 8 kHz
  int checked = 0;
  // 3 x 4 x 6 x 11 x 6 x 11 x 3 x 2 = 313632 cases.
  for (const int mode : {0, 1, 2})
    for (const double offset : offsets)
      for (const double fast_db : levels)
        for (const double fast_nudge : nudges)
          for (const double slow_db : levels)
            for (const double slow_nudge : nudges)
              for (const std::uint64_t age : ages)
                for (const double gain_db : {0.0, 1.5}) {
                AutoLeveler lev;
                lev.reset(8000.0);
                lev.frames = age;
                lev.gain_db = gain_db;
                lev.power_fast = std::pow(10.0, (fast_db - offset) / 10.0) * (1.0 + fast_nudge);
                lev.power_slow = std::pow(10.0, (slow_db - offset) / 10.0) * (1.0 + slow_nudge);
                AutoLeveler ref = lev;
                const AutoLevelerSettings s{mode, 6.0, offset};
                // The sample keeps the slow power where it stands.
                const float v = static_cast<float>(std::sqrt(lev.power_slow));
                float a, b, ra, rb;
                lev.process(v, 0.0f, a, b, s);
                reference_step(ref, v, 0.0f, ra, rb, s);
                // memcmp compares bits, so a -0 against a 0 would also fail.
                ASSERT_EQ(std::memcmp(&a, &ra, sizeof a), 0);
                ASSERT_EQ(std::memcmp(&lev.gain_db, &ref.gain_db, sizeof(double)), 0)
                    << "mode " << mode << " offset " << offset << " fast " << fast_db << " "
                    << fast_nudge << " slow " << slow_db << " " << slow_nudge << " age " << age;
                ASSERT_EQ(std::memcmp(&lev.silence_seconds, &ref.silence_seconds, sizeof(double)),
                          0);
                ++checked;
                }
  EXPECT_GT(checked, 0);
}
