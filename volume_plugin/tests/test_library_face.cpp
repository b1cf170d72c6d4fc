// The cv_ library face of CorvaneVolume, loaded with dlopen, and the levelling
// dynamics a caller sees through it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "volume_plugin/tests/volume_fixture.h"

namespace {

using namespace corvane;
using namespace corvane::volume::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

class CvCreateRate : public ::testing::TestWithParam<std::pair<double, bool>> {};

TEST_P(CvCreateRate, AcceptsOnlyFiniteRatesFrom8000To192000) {
  const auto [rate, accepted] = GetParam();
  void* h = cv().create(rate);
  EXPECT_EQ(h != nullptr, accepted) << "rate " << rate;
  cv().destroy(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CvCreateRate,
    ::testing::Values(std::pair{7999.0, false}, std::pair{std::nextafter(8000.0, 0.0), false},
                      std::pair{8000.0, true}, std::pair{44100.0, true}, std::pair{192000.0, true},
                      std::pair{std::nextafter(192000.0, 1e9), false}, std::pair{0.0, false},
                      std::pair{-48000.0, false}, std::pair{kNaN, false}, std::pair{kInf, false},
                      std::pair{-kInf, false}));

TEST(CvLibrary, NullHandleAndBufferDoNothing) {
  float buffer[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  cv().destroy(nullptr);
  cv().settings(nullptr, 1, 6.0f, 0.0f);
  cv().process(nullptr, buffer, 2);
  EXPECT_EQ(cv().latency(nullptr), 0);
  EXPECT_EQ(cv().boost(nullptr), 0.0f);
  EXPECT_EQ(cv().reduction(nullptr), 0.0f);
  EXPECT_EQ(buffer[0], 0.1f);

  CvHandle h(48000.0);
  ASSERT_NE(h.h, nullptr);
  cv().settings(h.h, 2, 12.0f, 0.0f);
  cv().process(h.h, nullptr, 16);
  cv().process(h.h, buffer, 0);
  cv().process(h.h, buffer, -1);
  EXPECT_EQ(buffer[0], 0.1f);
  EXPECT_EQ(buffer[3], 0.4f);
}

std::vector<float> steady(std::size_t frames, float level) {
  return square_stereo(frames, level, -1.0f);
}

// One block through cv_process, in place; returns the levelled copy.
std::vector<float> levelled(void* h, std::vector<float> stereo) {
  cv().process(h, stereo.data(), static_cast<int>(stereo.size() / 2));
  return stereo;
}

struct SettingsStep {
  int level_mode;
  float lift_db, offset_db;
  AutoLevelerSettings expect;  // what the following blocks must run with
};

TEST(CvLibrary, SettingsChangeEachFieldIndependently) {
  // Each step changes what cv_settings accepts and leaves the rest; the
  // output must match the engine's leveller fed the expected settings block
  // by block over the same state. Small lifts and offsets make the gain reach
  // its target within a step, so a wrong lift or offset shows.
  const std::vector<SettingsStep> steps = {
      {1, 3.0f, kNaNf, {1, 3.0, 0.0}},       // the 2 s hold
      {-1, 0.375f, kNaNf, {1, 0.375, 0.0}},  // lift only: rises at 0.1 dB/s
      {2, kNaNf, kNaNf, {2, 0.375, 0.0}},    // mode only: reaches the lift
      {3, kNaNf, 16.5f, {2, 0.375, 16.5}},   // mode 3 ignored, offset only: 0.2 dB target
      {7, 100.0f, kInff, {2, 12.0, 16.5}},   // lift clamped to 12 dB
      {1, -kInff, 100.0f, {1, 12.0, 48.0}},  // offset clamped to 48 dB: falls to 0
      {0, -1.0f, -5.0f, {0, 0.0, 0.0}},      // negatives clamp to 0
      {2, 3.0f, 24.0f, {2, 3.0, 24.0}},
  };
  CvHandle h(48000.0);
  ASSERT_NE(h.h, nullptr);
  AutoLeveler ref;
  ref.reset(48000.0);
  const auto block = steady(2 * 48000, 0.01f);  // 2 s per step
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const SettingsStep& s = steps[i];
    cv().settings(h.h, s.level_mode, s.lift_db, s.offset_db);
    const auto out = levelled(h.h, block);
    const auto expect = reference_levelled(block, 48000.0, s.expect, &ref);
    ASSERT_TRUE(same_bits(out, expect)) << "step " << i;
    EXPECT_EQ(cv().boost(h.h), static_cast<float>(ref.gain_db)) << "step " << i;
    EXPECT_EQ(cv().reduction(h.h), 0.0f);
    EXPECT_EQ(cv().latency(h.h), 0);
    // The gain reached the lift, then the offset's target, then fell away.
    if (i == 2) {
      EXPECT_NEAR(cv().boost(h.h), 0.375f, 1e-6f);
    } else if (i == 3) {
      EXPECT_NEAR(cv().boost(h.h), 0.2f, 1e-6f);
    } else if (i == 5) {
      EXPECT_EQ(cv().boost(h.h), 0.0f);
    }
  }
}

// Processes `seconds` of a steady level in 10 ms blocks, recording the boost
// after each block.
std::vector<float> boost_trace(void* h, double seconds, float level, double rate = 48000.0) {
  const auto frames = static_cast<std::size_t>(rate / 100.0);
  const auto block = steady(frames, level);
  std::vector<float> trace;
  for (int i = 0; i < static_cast<int>(seconds * 100.0 + 0.5); ++i) {
    levelled(h, block);
    trace.push_back(cv().boost(h));
  }
  return trace;
}

struct RiseCase {
  int mode;
  float lift_db;
  double rise_db_per_s;
  double target_db;
};

class CvDynamics : public ::testing::TestWithParam<RiseCase> {};

TEST_P(CvDynamics, SteadyQuietSignalHoldsThenRisesAtTheModeRateToTheTarget) {
  const RiseCase& c = GetParam();
  CvHandle h(48000.0);
  ASSERT_NE(h.h, nullptr);
  cv().settings(h.h, c.mode, c.lift_db, 0.0f);
  // -40 dB: the target is min(17 x k, lift), k 0.25 (Smooth) or 0.4 (More).
  const double rise_time = c.target_db / c.rise_db_per_s;
  const auto trace = boost_trace(h.h, 2.0 + rise_time + 5.0, 0.01f);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(trace[static_cast<std::size_t>(i)], 0.0f) << i;
  // Rising at the mode's rate: after 5 s of rise.
  EXPECT_NEAR(trace[200 + 500 - 1], 5.0 * c.rise_db_per_s, 1e-3);
  // Reaches the target after target / rate seconds and stays there.
  const auto reached = static_cast<std::size_t>((2.0 + rise_time) * 100.0);
  EXPECT_LT(trace[reached - 20], c.target_db);
  EXPECT_NEAR(trace[reached + 10], c.target_db, 1e-3);
  EXPECT_NEAR(trace.back(), c.target_db, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Modes, CvDynamics,
                         ::testing::Values(RiseCase{1, 3.0f, 0.1, 3.0},
                                           RiseCase{2, 12.0f, 0.15, 6.8},
                                           RiseCase{2, 4.0f, 0.15, 4.0}));

TEST(CvLibrary, OffModeNeverBoosts) {
  CvHandle h(48000.0);
  ASSERT_NE(h.h, nullptr);
  cv().settings(h.h, 0, 12.0f, 0.0f);
  const auto trace = boost_trace(h.h, 6.0, 0.01f);
  EXPECT_EQ(trace.back(), 0.0f);
}

// Sets Smooth with a 3 dB lift and plays 40 s of quiet material at 16 kHz: the
// boost reaches its full 3 dB.
void boost_fully_in_smooth(void* h) {
  ASSERT_NE(h, nullptr);
  cv().settings(h, 1, 3.0f, 0.0f);
  boost_trace(h, 40.0, 0.01f, 16000.0);
  ASSERT_NEAR(cv().boost(h), 3.0f, 1e-3);
}

TEST(CvLibrary, LoudMaterialReleasesTheBoost) {
  CvHandle h(16000.0);
  ASSERT_NO_FATAL_FAILURE(boost_fully_in_smooth(h.h));
  // At -10 dB the slow level climbs past -23 dB and the target drops to 0;
  // the boost falls no faster than Smooth's 0.2 dB/s.
  const auto trace = boost_trace(h.h, 40.0, 0.3f, 16000.0);
  for (std::size_t i = 1; i < trace.size(); ++i) {
    ASSERT_LE(trace[i], trace[i - 1]) << i;
    ASSERT_GE(trace[i], trace[i - 1] - 0.2f / 100.0f - 1e-5f) << i;
  }
  EXPECT_EQ(trace.back(), 0.0f);
}

TEST(CvLibrary, LongSilenceLetsTheBoostFallAway) {
  CvHandle h(16000.0);
  ASSERT_NO_FATAL_FAILURE(boost_fully_in_smooth(h.h));
  const auto trace = boost_trace(h.h, 20.0, 0.0f, 16000.0);
  // The fast level falls 4.3 dB/s: while it is between -45 and -55 dB the
  // target shrinks with it and the boost eases down at Smooth's 0.2 dB/s;
  // below -55 dB the boost holds; after 10 s below -60 dB it falls at 1 dB/s.
  EXPECT_GT(trace[400], 2.0f);
  EXPECT_EQ(trace[800], trace[400]);  // 4 s to 8 s of silence: held
  EXPECT_EQ(trace.back(), 0.0f);      // 20 s: gone
  std::size_t first_fall = 0;
  for (std::size_t i = 1; i < trace.size() && first_fall == 0; ++i) {
    if (trace[i] < trace[i - 1] - 0.005f) first_fall = i;  // a 10 ms block at 1 dB/s
  }
  ASSERT_GT(first_fall, 1000u);
  EXPECT_NEAR(trace[first_fall + 100], trace[first_fall] - 1.0f, 0.02f);
}

TEST(CvLibrary, NonFiniteSamplesComeOutAsZero) {
  CvHandle h(48000.0);
  ASSERT_NE(h.h, nullptr);
  cv().settings(h.h, 2, 12.0f, 0.0f);
  std::vector<float> buffer = {kNaNf, 0.1f, kInff, -kInff, 0.2f, kNaNf};
  cv().process(h.h, buffer.data(), 3);
  EXPECT_EQ(buffer, (std::vector<float>{0.0f, 0.1f, 0.0f, 0.0f, 0.2f, 0.0f}));
}

}  // namespace
