// The cvg_period_ exports through dlopen, as a caller uses them. The library
// carries its own copy of the platform layer, so a system installed in this
// process would not reach it; it finds its simulated endpoints the way another
// process does, through the scenario file named in CORVANE_AUDIO_SCENARIO
// (read once, at the library's first endpoint lookup, and run in real time).
// The hold's thread is seen from here as a thread of this process.
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "graph_library/tests/graph_library_fixture.h"
#include "testsupport/threads.h"

namespace corvane::graph_library::testing {
namespace {

// Every endpoint is used by one test only, so the call counts of the rules
// hold in whatever order the tests run. Slow and Late are slow on their first
// activation only.
constexpr const char* kScenario = R"(trace off
endpoint id=Held rate=44100 default_period=441 fundamental_period=21 min_period=105 max_period=441
endpoint id=Other rate=96000 default_period=960 fundamental_period=32 min_period=128 max_period=960
endpoint id=Slow rate=48000 default_period=480 fundamental_period=48 min_period=240 max_period=480
endpoint id=Late rate=48000 default_period=480 fundamental_period=48 min_period=144 max_period=480
endpoint id=Plain client3=0
endpoint id=NoMinimum min_period=0
endpoint id=Refuses
fail method=IMMDevice::Activate endpoint=Slow nth=1 count=1 hr=0 delay_ms=1500
fail method=IMMDevice::Activate endpoint=Late nth=1 count=1 hr=0 delay_ms=4500
fail method=IAudioClient::Start endpoint=Refuses nth=0 hr=0x88890004
)";

using testsupport::thread_count;
using testsupport::threads_are;

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class Period : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(_WIN32)
    static const std::string path = ::testing::TempDir() + "corvane_period_" +
                                    std::to_string(::GetCurrentProcessId()) + ".scenario";
    std::ofstream(path) << kScenario;
    _putenv_s("CORVANE_AUDIO_SCENARIO", path.c_str());
#else
    static const std::string path =
        ::testing::TempDir() + "corvane_period_" + std::to_string(getpid()) + ".scenario";
    std::ofstream(path) << kScenario;
    setenv("CORVANE_AUDIO_SCENARIO", path.c_str(), 1);
#endif
    // The first lookup loads the scenario, whose engine timer thread then
    // stays for the life of the process: counts are taken after it.
    period().close(period().open(L"{not there}"));
    std::remove(path.c_str());
  }
};

TEST_F(Period, NullAndEmptyArgumentsGiveZeroAndNull) {
  const int threads = thread_count();
  EXPECT_EQ(period().open(nullptr), nullptr);
  EXPECT_EQ(period().open(L""), nullptr);
  EXPECT_EQ(period().frames(nullptr), 0);
  EXPECT_EQ(period().rate(nullptr), 0);
  period().close(nullptr);
  EXPECT_TRUE(threads_are(threads));
}

TEST_F(Period, OpenHoldReportsTheMinimumPeriodAndRateUntilClosed) {
  const int threads = thread_count();
  PeriodHold* held = period().open(L"Held");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(period().frames(held), 105);
  EXPECT_EQ(period().rate(held), 44100);
  EXPECT_TRUE(threads_are(threads + 1));

  // A second hold is a record and a thread of its own; closing one leaves
  // the other as it was.
  PeriodHold* other = period().open(L"Other");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(threads_are(threads + 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  period().close(held);
  EXPECT_TRUE(threads_are(threads + 1));
  EXPECT_EQ(period().frames(other), 128);
  EXPECT_EQ(period().rate(other), 96000);

  // Closed from a thread other than the one that opened it.
  std::thread([other] { period().close(other); }).join();
  EXPECT_TRUE(threads_are(threads));
}

TEST_F(Period, EndpointsThatCannotBeHeldGiveNullAndLeaveNoThread) {
  const struct {
    const wchar_t* id;
    const char* why;
  } cases[] = {
      {L"{gone}", "unknown endpoint"},
      {L"Plain", "no minimum-period extension"},
      {L"NoMinimum", "minimum period 0"},
      {L"Refuses", "stream start fails"},
  };
  const int threads = thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(period().open(c.id), nullptr);
    EXPECT_TRUE(threads_are(threads));
  }
}

TEST_F(Period, ASlowStartWithinTheWaitGivesAHoldAndBlocksOnlyItsCaller) {
  const int threads = thread_count();
  std::atomic<bool> slow_returned{false};
  PeriodHold* slow = nullptr;
  const Clock::time_point t0 = Clock::now();
  long long slow_ms = 0;
  std::thread opener([&] {
    slow = period().open(L"Slow");
    slow_ms = ms_since(t0);
    slow_returned = true;
  });
  // While Slow is pending, another endpoint opens and closes on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  PeriodHold* held = period().open(L"Held");
  EXPECT_NE(held, nullptr);
  EXPECT_FALSE(slow_returned.load());
  period().close(held);
  opener.join();

  ASSERT_NE(slow, nullptr);
  EXPECT_GE(slow_ms, 1500);
  EXPECT_EQ(period().frames(slow), 240);
  EXPECT_EQ(period().rate(slow), 48000);
  EXPECT_TRUE(threads_are(threads + 1));
  period().close(slow);
  EXPECT_TRUE(threads_are(threads));
}

TEST_F(Period, ATimedOutOpenEndsItsLateStartAndALaterOpenHolds) {
  const int threads = thread_count();
  const Clock::time_point t0 = Clock::now();
  // Times out at 3000 ms; the hold thread starts its stream at 4500 ms and is
  // then stopped and joined before open returns.
  EXPECT_EQ(period().open(L"Late"), nullptr);
  EXPECT_GE(ms_since(t0), 4500);
  EXPECT_TRUE(threads_are(threads));

  PeriodHold* late = period().open(L"Late");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(period().frames(late), 144);
  EXPECT_EQ(period().rate(late), 48000);
  period().close(late);
  EXPECT_TRUE(threads_are(threads));
}

}  // namespace
}  // namespace corvane::graph_library::testing
