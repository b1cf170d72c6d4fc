// Drift control over a recording resampler stub: the initial compensation from the seed,
// sampling, forgetting, and the update's limits as a property over random samples.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "host/check_hresult.h"
#include "host/clock_resampler.h"
#include "host/drift_control.h"
#include "host/tests/stub_resampler.h"
#include "platform/windows/kernel.h"

using namespace corvane::host;
namespace fs = std::filesystem;
namespace platform = corvane::platform;

namespace {

// Each test gets its own folder, named by process id and test name, holding the recording stub
// under both library names, so the resampler's context is a StubResamplerContext the test can read
// and steer.
class Drift : public ::testing::Test {
 public:
  fs::path dir_;
  ClockResampler resampler_;

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane-drift-" + std::to_string(corvane::win::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* prefix : {"avutil-0", "swresample-0"}) {
      const fs::path file = dir_ / (std::string(prefix) + kResamplerLibraryExtension);
#ifdef _WIN32
      // A symlink would make both names one file, and each name must load as a library of its own
      // here.
      fs::copy_file(CORVANE_STUB_RESAMPLER, file);  // each name a library of its own
#else
      fs::create_symlink(CORVANE_STUB_RESAMPLER, file);
#endif
    }
  }
  void TearDown() override {
    // Closed before the folder goes, so the stub library is no longer in use when its file is
    // removed.
    resampler_.close();
    fs::remove_all(dir_);
  }
  // Closing first lets a test reopen at another rate in a loop; the log is cleared afterwards so
  // the init and priming calls of open do not count against the expectations.
  void open(std::int32_t rate) {
    resampler_.close();
    resampler_.open(platform::from_utf8(dir_.string()).c_str(), rate, 2, 480);
    stub()->log[0] = '\0';
  }
  StubResamplerContext* stub() { return static_cast<StubResamplerContext*>(resampler_.context); }
  std::string log() const {
    return static_cast<const StubResamplerContext*>(resampler_.context)->log;
  }
  // The delta of the last compensation the stub saw.
  int last_delta() const {
    // rfind takes the last compensation call; 21 is the length of "swr_set_compensation ", so stoi
    // reads the delta up to the space before the distance.
    const std::string l = log();
    const auto at = l.rfind("swr_set_compensation ");
    if (at == std::string::npos) return 999999;
    return std::stoi(l.substr(at + 21));
  }
};

// Sets only the fields drift control reads in these tests; the rest keep their defaults.
TransportDerived derived(bool measured, double seed, std::uint64_t queue_target) {
  TransportDerived d;
  d.clock_measured = measured;
  d.clock_ratio_seed = seed;
  d.queue_target = queue_target;
  return d;
}

TransportQualification qualification(std::int32_t rate, std::int32_t period,
                                     std::uint32_t transfer) {
  TransportQualification q;
  q.rate = rate;
  q.render_period = period;
  q.capture_transfer = transfer;
  return q;
}

}  // namespace

TEST_F(Drift, TheSeedSetsTheStartingCorrectionAndTheInitialDelta) {
  struct Case {
    std::int32_t rate;
    bool measured;
    double seed;
    double correction;
    const char* log;
  };
  for (const Case& c : {
           // The distance is ten times the rate and the delta is minus the excess ratio times it:
           // 0.0015 × 480000 = 720 gives -720; at 44100 it is 661.5, which becomes -662; a seed of
           // 0.999 gives +480.
           Case{48000, true, 1.0015, 0.0015, "swr_set_compensation -720 480000\n"},
           Case{44100, true, 1.0015, 0.0015, "swr_set_compensation -662 441000\n"},
           Case{48000, true, 0.999, -0.001, "swr_set_compensation 480 480000\n"},
           Case{48000, false, 1.0, 0.0, "swr_set_compensation 0 480000\n"},
       }) {
    SCOPED_TRACE(c.log);
    open(c.rate);
    DriftControl d;
    // Stale values from an earlier run, to show that the start clears them.
    d.phase_target.store(5.0);  // left from an earlier start
    d.sample_count = 3;
    // An unmeasured clock runs on the queue with a target of 960; a measured one runs in phase
    // mode with no queue target.
    start_drift_control(d, derived(c.measured, c.seed, c.measured ? 0 : 960), resampler_);
    EXPECT_EQ(d.phase_mode(), c.measured);
    EXPECT_NEAR(d.correction, c.correction, 1e-12);
    EXPECT_NEAR(d.integral, c.correction, 1e-12);
    EXPECT_EQ(d.sample_count, 0u);
    EXPECT_EQ(d.phase_target.load(), 0.0);
    EXPECT_EQ(log(), c.log);
  }
  // Halves go away from zero on both sides.
  EXPECT_EQ(compensation_delta(1, 1.25), -3);
  // With rate 1 the distance is 10: 0.25 × 10 = 2.5, and the half goes to 3 on either side.
  EXPECT_EQ(compensation_delta(1, 0.75), 3);
  EXPECT_EQ(compensation_delta(1, 1.0), 0);
}

TEST_F(Drift, SamplesWithinTheIntervalAccumulateIntoOneAverage) {
  open(48000);
  DriftControl d;
  const auto q = qualification(48000, 480, 480);
  const auto der = derived(false, 1.0, 960);
  start_drift_control(d, der, resampler_);
  d.last_update_tick = 1000;
  // No samples: nothing changes, not even the tick.
  EXPECT_FALSE(update_drift_control(d, q, der, resampler_, 5000));
  EXPECT_EQ(d.last_update_tick, 1000u);

  add_queue_sample(d, 1000);
  EXPECT_FALSE(update_drift_control(d, q, der, resampler_, 1100));
  add_queue_sample(d, 1200);
  // 249 ms after the last update is one short of the 250 ms interval, so the two samples wait.
  EXPECT_FALSE(update_drift_control(d, q, der, resampler_, 1249));
  stub()->log[0] = '\0';
  ASSERT_TRUE(update_drift_control(d, q, der, resampler_, 1250));
  // avg 1100 over a target of 960, normalised by the target, filtered over 0.25 / 2.5.
  const double e = (1100.0 - 960.0) / 960.0 * 0.1;
  // With 1100 against 960, e = 140 / 960 × 0.1, about 0.01458, so r is about 29 ppm.
  EXPECT_NEAR(d.error, e, 1e-12);
  EXPECT_NEAR(d.integral, 0.25 * e * 0.00001, 1e-15);
  const double r = 0.002 * e + d.integral;  // within the rate limit of 0.00025
  EXPECT_NEAR(d.correction, r, 1e-15);
  EXPECT_EQ(last_delta(), compensation_delta(48000, 1.0 + r));
  EXPECT_LT(last_delta(), 0);  // a full queue drops samples
  // drift_ppm truncates r × 1e6, about 29.2 here, to 29.
  EXPECT_EQ(d.drift_ppm.load(), static_cast<std::int32_t>(r * 1e6));
  EXPECT_EQ(d.sample_count, 0u);
  EXPECT_EQ(d.sample_sum, 0.0);
  EXPECT_EQ(d.last_update_tick, 1250u);
}

TEST_F(Drift, PhaseModeTakesItsFirstSampleAsTargetAndForgetStartsAgain) {
  open(48000);
  DriftControl d;
  const auto q = qualification(48000, 480, 96);
  const auto der = derived(true, 1.0, 0);
  start_drift_control(d, der, resampler_);
  d.last_update_tick = 0;
  // The first sample after a start becomes the target; the second, 1596, leaves it at 1500.
  add_phase_sample(d, 1500);
  add_phase_sample(d, 1596);
  EXPECT_EQ(d.phase_target.load(), 1500.0);
  ASSERT_TRUE(update_drift_control(d, q, der, resampler_, 2500));
  // Normalised by the larger of the capture transfer and the render period.
  EXPECT_NEAR(d.error, (1548.0 - 1500.0) / 480.0 * 1.0, 1e-12);
  EXPECT_GT(d.correction, 0.0);

  add_phase_sample(d, 1400);
  // Forgetting clears the target with the samples, so the next sample, 1700, becomes the new
  // target.
  forget_drift_samples(d);
  EXPECT_EQ(d.phase_target.load(), 0.0);
  EXPECT_EQ(d.sample_count, 0u);
  EXPECT_EQ(d.sample_sum, 0.0);
  add_phase_sample(d, 1700);
  EXPECT_EQ(d.phase_target.load(), 1700.0);
  EXPECT_EQ(d.sample_sum, 1700.0);
}

// With the least delay that holds the route given, that delay is the target whatever the
// first sample (above or below it), again after a forget; the samples still count as taken.
TEST_F(Drift, AHeldDelayIsTheTargetFromTheFirstSampleOn) {
  open(48000);
  DriftControl d;
  const auto q = qualification(48000, 480, 96);
  const auto der = derived(true, 1.0, 0);
  start_drift_control(d, der, resampler_);
  d.last_update_tick = 0;
  // The held delay of 1300 is the target even though the sample is 1900; the samples still add up,
  // 1900 + 1800 = 3700.
  add_phase_sample(d, 1900, 1300);
  add_phase_sample(d, 1800, 1350);
  EXPECT_EQ(d.phase_target.load(), 1300.0);
  EXPECT_EQ(d.sample_sum, 3700.0);
  ASSERT_TRUE(update_drift_control(d, q, der, resampler_, 2500));
  EXPECT_NEAR(d.error, (1850.0 - 1300.0) / 480.0, 1e-12);
  EXPECT_GT(d.correction, 0.0);  // above the target: the resampler drops samples

  forget_drift_samples(d);
  // A sample below the held delay gets the same rule after a forget: the held 1250 is the target.
  add_phase_sample(d, 1000, 1250);
  EXPECT_EQ(d.phase_target.load(), 1250.0);
}

// Whatever the samples, r moves at most 0.001 per second and stays within +-0.002, and the
// integral within +-0.0015.
TEST_F(Drift, UpdatesKeepTheirRateAndBoundsOverRandomSamples) {
  open(48000);
  // A fixed seed makes the random samples the same on every run.
  std::mt19937_64 gen(7);
  for (int run = 0; run < 40; ++run) {
    const bool phase = run % 2 == 1;
    const auto q = qualification(48000, 480, 480);
    // A seed of 1.0019 starts the correction just inside the bound of 0.002, so the bound is
    // exercised from the first update.
    const auto der = derived(phase, phase ? 1.0019 : 1.0, phase ? 0 : 960);
    DriftControl d;
    start_drift_control(d, der, resampler_);
    d.last_update_tick = 0;
    std::uint64_t now = 0;
    std::uniform_real_distribution<double> sample(-50000.0, 50000.0);
    std::uniform_int_distribution<int> step(1, 4000);
    std::uniform_int_distribution<int> count(0, 5);
    for (int u = 0; u < 300; ++u) {
      for (int k = count(gen); k > 0; --k) {
        // The queue samples are shifted by 50000, so they run from 0 to 100000 and are never
        // negative.
        phase ? add_phase_sample(d, sample(gen)) : add_queue_sample(d, sample(gen) + 50000.0);
      }
      now += static_cast<std::uint64_t>(step(gen));
      const std::uint64_t before_tick = d.last_update_tick;
      const double before = d.correction;
      // No update without samples or before the interval is up, and then nothing is checked.
      if (!update_drift_control(d, q, der, resampler_, now)) continue;
      // Ticks are in milliseconds, so dt is in seconds.
      const double dt = static_cast<double>(now - before_tick) / 1000.0;
      ASSERT_GE(dt, 0.25);
      ASSERT_LE(std::fabs(d.correction - before), 0.001 * dt + 1e-15);
      ASSERT_LE(std::fabs(d.correction), 0.002 + 1e-15);
      ASSERT_LE(std::fabs(d.integral), 0.0015);
      ASSERT_EQ(last_delta(), compensation_delta(48000, 1.0 + d.correction));
      // Cleared so that last_delta reads only the next update's call.
      stub()->log[0] = '\0';
    }
  }
}

TEST_F(Drift, ANegativeCompensationResultFailsWithItsCode) {
  open(48000);
  DriftControl d;
  const auto q = qualification(48000, 480, 480);
  const auto der = derived(false, 1.0, 960);
  // The starting compensation call already fails, so start_drift_control throws with this code.
  stub()->compensation_result = -22;
  std::string text = "no failure";
  try {
    start_drift_control(d, der, resampler_);
  } catch (const HostError& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "Audio clock resampler failed: -22");
  stub()->compensation_result = 0;
  // One sample, and 300 ms since tick 0, pass the 250 ms interval, so the update reaches the
  // compensation call that answers -5.
  add_queue_sample(d, 2000);
  d.last_update_tick = 0;
  stub()->compensation_result = -5;
  EXPECT_THROW(update_drift_control(d, q, der, resampler_, 300), HostError);
}
