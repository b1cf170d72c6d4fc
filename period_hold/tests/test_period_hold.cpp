// PeriodHold: pending, running, failures at each stage, the 3000 ms time-out with a later
// start, a failing call inside the loop, and close in every state.
#include <gtest/gtest.h>

#include "period_hold/period_hold.h"
#include "platform/windows/com.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_time.h"
#include "testsupport/case_name.h"
#include "testsupport/sim_endpoints.h"

using namespace corvane::host;
using namespace corvane::win;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;

namespace {

// The endpoint id every passing test opens; it is built from held_spec and so has the
// minimum-period extension.
constexpr const wchar_t* kHeld = L"{held}";
// Built with client3 = false, so its audio client does not answer IAudioClient3 and open on it
// ends in E_NOINTERFACE.
constexpr const wchar_t* kPlain = L"{plain}";

// At 44100 Hz the engine's default period is 441 frames (10 ms) and its least is 105 frames, with
// 21-frame steps between them. The running tests expect the hold to pick 105, the minimum.
sim::EndpointSpec held_spec() {
  sim::EndpointSpec e;
  e.id = kHeld;
  e.rate = 44100;
  e.default_period = 441;
  e.fundamental_period = 21;
  e.min_period = 105;
  e.max_period = 441;
  return e;
}

// With result S_OK and a delay, the rule only stalls the call, which then succeeds; the pending
// and time-out tests use it that way.
sim::FailureRule rule(const char* method, HRESULT result, std::uint32_t delay_ms = 0) {
  sim::FailureRule r;
  r.method = method;
  r.result = result;
  r.delay_ms = delay_ms;
  return r;
}

// Each test builds the held and plain endpoints plus its own failure rules, then hands the builder
// to SimulatedEndpoints::build.
class Hold : public corvane::testsupport::SimulatedEndpoints {
 protected:
  void build(std::vector<sim::FailureRule> rules = {}) {
    sim::EndpointSpec plain;
    plain.id = kPlain;
    plain.client3 = false;
    sim::Builder b;
    b.endpoint(held_spec()).endpoint(plain);
    for (auto& r : rules) b.fail(r);
    SimulatedEndpoints::build(b);
  }
};

// One parameter of HoldFailure: the test's name, the id given to open, an optional rule (an empty
// method means none), the status open must leave and the period_frames it must leave.
struct FailureCase {
  const char* name;
  const wchar_t* id;
  sim::FailureRule rule;
  HRESULT status;
  std::int32_t period = 0;  // set once the stream is initialised, before the fill and start
};

// Cases that fail before the stream is initialised expect period 0. The fill and start cases
// expect 105, because the period is already published when they fail.
std::vector<FailureCase> failure_cases() {
  return {
    {"no minimum-period extension", kPlain, {}, E_NOINTERFACE},
    {"unknown endpoint", L"{gone}", {}, E_NOTFOUND},
    {"null id", nullptr, {}, E_NOTFOUND},
    {"COM initialisation", kHeld, rule("CoInitializeEx", RPC_E_CHANGED_MODE), RPC_E_CHANGED_MODE},
    {"enumerator", kHeld, rule("CoCreateInstance", REGDB_E_CLASSNOTREG), REGDB_E_CLASSNOTREG},
    {"engine periods", kHeld,
     rule("IAudioClient3::GetSharedModeEnginePeriod", AUDCLNT_E_UNSUPPORTED_FORMAT),
     AUDCLNT_E_UNSUPPORTED_FORMAT},
    {"stream initialisation", kHeld,
     rule("IAudioClient3::InitializeSharedAudioStream", AUDCLNT_E_ENGINE_PERIODICITY_LOCKED),
     AUDCLNT_E_ENGINE_PERIODICITY_LOCKED},
    {"render service", kHeld, rule("IAudioClient::GetService", E_NOINTERFACE), E_NOINTERFACE},
    {"silent fill", kHeld, rule("IAudioRenderClient::GetBuffer", AUDCLNT_E_BUFFER_TOO_LARGE),
     AUDCLNT_E_BUFFER_TOO_LARGE, 105},
    {"start", kHeld, rule("IAudioClient::Start", AUDCLNT_E_DEVICE_INVALIDATED),
     AUDCLNT_E_DEVICE_INVALIDATED, 105},
    {"stream event", kHeld,
     [] {
       // nth = 3 aims the failure at one later CreateEventW call rather than the one
       // MissingEventsGiveThePlatformErrorAndNoThread breaks. Its expected period of 0 shows that
       // event comes before the stream is initialised.
       auto r = rule("CreateEventW", hresult_from_win32(ERROR_NOT_ENOUGH_MEMORY));
       r.nth = 3;
       return r;
     }(),
     hresult_from_win32(ERROR_NOT_ENOUGH_MEMORY)},
  };
}

// Joins the Hold fixture to the FailureCase parameter, so each case builds its own simulator.
class HoldFailure : public Hold, public ::testing::WithParamInterface<FailureCase> {};

// A call of the hold's thread that fails from the run's 500th ms on.
struct LoopFailure {
  const char* name;
  sim::FailureRule rule;
};

// Both rules set nth = 0 and from_ms = 500. open therefore succeeds, and the failure reaches the
// hold's running loop well inside the test's one-second wait.
std::vector<LoopFailure> loop_failures() {
  sim::FailureRule padding = rule("IAudioClient::GetCurrentPadding", AUDCLNT_E_DEVICE_INVALIDATED);
  padding.nth = 0;
  padding.from_ms = 500;
  sim::FailureRule release = rule("IAudioRenderClient::ReleaseBuffer", AUDCLNT_E_INVALID_SIZE);
  release.nth = 0;
  release.from_ms = 500;
  return {{"GetCurrentPadding", padding}, {"ReleaseBuffer", release}};
}

class HoldLoopFailure : public Hold, public ::testing::WithParamInterface<LoopFailure> {};

}  // namespace

TEST_F(Hold, RunningHoldKeepsTheEngineAtItsMinimumPeriodWithoutGlitches) {
  build();
  // Clears the log so the scan after the block sees only calls made while this hold lived.
  platform::clear_system_call_log();
  {
    PeriodHold hold;
    hold.open(kHeld);
    EXPECT_EQ(hold.status.load(), S_OK);
    EXPECT_EQ(hold.period_frames.load(), 105);
    EXPECT_EQ(hold.sample_rate.load(), 44100);
    EXPECT_EQ(system_->engine_period(kHeld), 105u);
    EXPECT_TRUE(system_->engine_running(kHeld));
    Sleep(10'000);
    EXPECT_TRUE(system_->glitches(kHeld).empty());
    // Ten seconds at 44100 Hz is 441000 frames, and 441000 / 105 = 4200. The integer division lets
    // a partly counted last tick pass.
    EXPECT_EQ(system_->device_frames(kHeld) / 105, 4200u);  // ten seconds of 105-frame ticks
    hold.close();
    // close must clear both event handles and join the thread, not only stop the stream.
    EXPECT_EQ(hold.stop_event, nullptr);
    EXPECT_EQ(hold.ready_event, nullptr);
    EXPECT_FALSE(hold.thread.joinable());
    EXPECT_FALSE(system_->engine_running(kHeld));
    // Once the hold's stream is gone the engine falls back to the endpoint's default period of 441
    // frames.
    EXPECT_EQ(system_->engine_period(kHeld), 441u);
    hold.close();  // a second close does nothing
  }
  // The hold's own thread joined "Pro Audio" at default priority and reverted it.
  std::vector<std::string> hold_thread;
  // Entries that start with "1 " are taken as the hold's thread. substr keeps the word between
  // that prefix and the next space, so "1 CoInitializeEx ..." yields "CoInitializeEx".
  for (const auto& line : platform::system_call_log()) {
    if (line.rfind("1 ", 0) == 0) hold_thread.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  const std::vector<std::string> expected = {"CoInitializeEx", "AvSetMmThreadCharacteristicsW",
                                             "AvRevertMmThreadCharacteristics", "CoUninitialize"};
  // Exact equality means the hold's thread made no other system call, and made these four in this
  // order.
  EXPECT_EQ(hold_thread, expected);
}

TEST_P(HoldFailure, EndsInStatusWithoutARunningStream) {
  const FailureCase& c = GetParam();
  std::vector<sim::FailureRule> rules;
  // Cases with no rule leave the method empty and run against a simulator with no failures.
  if (!c.rule.method.empty()) rules.push_back(c.rule);
  build(rules);
  PeriodHold hold;
  hold.open(c.id);
  EXPECT_EQ(hold.status.load(), c.status);
  EXPECT_EQ(hold.period_frames.load(), c.period);
  // The held endpoint is checked even for other ids, since no case may leave it running.
  EXPECT_FALSE(system_->engine_running(kHeld));
  hold.close();
}
INSTANTIATE_TEST_SUITE_P(Hold, HoldFailure, ::testing::ValuesIn(failure_cases()),
                         corvane::testsupport::NamedCase());

TEST_F(Hold, MissingEventsGiveThePlatformErrorAndNoThread) {
  build({rule("CreateEventW", hresult_from_win32(ERROR_NOT_ENOUGH_MEMORY))});
  PeriodHold hold;
  hold.open(kHeld);
  // 0x80070008 is hresult_from_win32(ERROR_NOT_ENOUGH_MEMORY), the code the rule above injects,
  // with Win32 error 8 in the low word.
  EXPECT_EQ(hold.status.load(), hr(0x80070008));
  EXPECT_FALSE(hold.thread.joinable());
  EXPECT_EQ(hold.stop_event, nullptr);
  hold.close();
}

TEST_F(Hold, StatusIsPendingUntilTheThreadReports) {
  // Activate stalls 2000 ms and then succeeds. After the 1000 ms sleep below, the thread has
  // therefore not yet reported.
  build({rule("IMMDevice::Activate", S_OK, 2000)});
  PeriodHold hold;
  platform::Thread opener;
  // open blocks until the thread reports or times out, so it runs on a second thread while this
  // one reads the status.
  opener.start([&] { hold.open(kHeld); });
  Sleep(1000);
  EXPECT_EQ(hold.status.load(), PeriodHold::kPending);
  opener.join();
  EXPECT_EQ(hold.status.load(), S_OK);
  hold.close();
}

TEST_F(Hold, TimesOutAfter3000MsAndStartsLater) {
  // A 3500 ms stall outlasts the 3000 ms wait in open. open returns kTimeout, and the thread goes
  // on to start the stream about 500 ms later.
  build({rule("IMMDevice::Activate", S_OK, 3500)});
  PeriodHold hold;
  const std::int64_t t0 = time_.now();
  hold.open(kHeld);
  // 3000 ms in 100-ns units is 30,000,000.
  EXPECT_EQ(time_.now() - t0, 30'000'000);
  EXPECT_EQ(hold.status.load(), PeriodHold::kTimeout);
  EXPECT_FALSE(system_->engine_running(kHeld));
  // By now 4000 ms have passed, more than the 3500 ms stall, so the late start has completed.
  Sleep(1000);
  EXPECT_EQ(hold.status.load(), S_OK);
  EXPECT_EQ(hold.period_frames.load(), 105);
  EXPECT_EQ(system_->engine_period(kHeld), 105u);
  hold.close();
  EXPECT_FALSE(system_->engine_running(kHeld));
}

TEST_F(Hold, CloseAfterATimeOutEndsTheThread) {
  // The stall is far longer than the time-out, so close is called while the thread is still inside
  // Activate.
  build({rule("IMMDevice::Activate", S_OK, 10'000)});
  PeriodHold hold;
  hold.open(kHeld);
  EXPECT_EQ(hold.status.load(), PeriodHold::kTimeout);
  hold.close();  // waits for the stalled call, then the thread sees the stop at once
  EXPECT_FALSE(hold.thread.joinable());
  EXPECT_FALSE(system_->engine_running(kHeld));
  // The period falling back to 441 shows the thread never initialised a stream after the stall
  // ended.
  EXPECT_EQ(system_->engine_period(kHeld), 441u);
}

TEST_P(HoldLoopFailure, EndsTheHoldWithItsCode) {
  const sim::FailureRule& r = GetParam().rule;
  build({r});
  PeriodHold hold;
  hold.open(kHeld);
  EXPECT_EQ(hold.status.load(), S_OK);
  // One second passes the 500 ms mark from which the rule fails, so the loop has met the failure
  // by the next check.
  Sleep(1000);
  EXPECT_EQ(hold.status.load(), r.result);
  EXPECT_FALSE(system_->engine_running(kHeld));  // the thread stopped its stream
  hold.close();
}
INSTANTIATE_TEST_SUITE_P(Hold, HoldLoopFailure, ::testing::ValuesIn(loop_failures()),
                         corvane::testsupport::NamedCase());
