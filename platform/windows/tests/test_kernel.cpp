// Kernel services: events, named events across processes, process handles, waits,
// threads, simulated time, files and UTF conversion.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows/kernel.h"
#include "platform/sim/sim_time.h"

using namespace corvane::win;
namespace platform = corvane::platform;

namespace {

std::wstring unique_name(const char* stem) {
  return platform::from_utf8(std::string("Local\\corvane-test-") + stem + "-" +
                             std::to_string(::getpid()));
}

}  // namespace

TEST(KernelEvents, AutoResetReleasesOneWaitManualStaysUntilReset) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE m = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(a);
  SetEvent(a);  // a second set before any wait still releases one wait
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ResetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  HANDLE initially_set = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(initially_set, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(m);
  CloseHandle(initially_set);
}

TEST(KernelEvents, LowestSignalledIndexWinsAndOnlyItsAutoResetIsConsumed) {
  HANDLE h[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                 CreateEventW(nullptr, FALSE, FALSE, nullptr),
                 CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  SetEvent(h[2]);
  SetEvent(h[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);  // 1 consumed, 2 manual
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 2);
  SetEvent(h[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0);
  for (HANDLE x : h) CloseHandle(x);
}

TEST(KernelEvents, InvalidWaitsFail) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE with_null[2] = {e, nullptr};
  EXPECT_EQ(WaitForMultipleObjects(2, with_null, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(1, &e, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(e);
}

TEST(KernelEvents, RealTimeWaitTimesOutAndWakesOnSignalFromAnotherThread) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
  platform::Thread t;
  t.start([e] {
    Sleep(10);
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t.exit_handle(), 5000), WAIT_OBJECT_0);
  t.join();
  CloseHandle(e);
}

TEST(KernelNamedEvents, CreateOpenAndSignalFromAnotherProcess) {
  const std::wstring name = unique_name("named");
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE again = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, name.c_str()),
            nullptr);  // named events are manual-reset
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);

  const pid_t child = ::fork();
  if (child == 0) {
    HANDLE theirs = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ::_exit(theirs != nullptr && SetEvent(theirs) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(WaitForSingleObject(mine, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);  // manual: every opener sees it
  ResetEvent(again);
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
  CloseHandle(mine);
  CloseHandle(again);
  std::filesystem::remove(platform::named_event_path(name.c_str()));
}

TEST(KernelProcess, HandleSignalsWhenTheProcessEnds) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    ::close(pipe_fds[1]);
    (void)!::read(pipe_fds[0], &c, 1);  // runs until the parent closes the pipe
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitForSingleObject(p, 20), WAIT_TIMEOUT);
  ::close(pipe_fds[1]);
  EXPECT_EQ(WaitForSingleObject(p, 5000), WAIT_OBJECT_0);
  CloseHandle(p);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SimulatedTime, SleepsAndTimeOutsAdvanceTheClockExactly) {
  platform::SimulatedTime sim(1'000'000);
  const std::int64_t t0 = sim.now();
  Sleep(60'000);
  EXPECT_EQ(sim.now() - t0, 600'000'000);
  EXPECT_EQ(platform::unix_time_ms(), 1'000'000u + 60'000u);
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 5), WAIT_TIMEOUT);
  EXPECT_EQ(sim.now() - t0, 600'050'000);
  std::int64_t qpc = 0;
  QueryPerformanceCounter(&qpc);
  EXPECT_EQ(qpc, sim.now());
  EXPECT_EQ(GetTickCount64(), static_cast<UINT64>(sim.now() / 10'000));
  sim.set_unix_ms(5'000'000);
  EXPECT_EQ(platform::unix_time_ms(), 5'000'000u);
  EXPECT_EQ(qpc, sim.now());  // the wall-clock jump leaves the counter alone
  CloseHandle(e);
}

namespace {

// Two threads that wake each other and sleep; the log is the interleaving.
std::vector<std::string> ping_pong_log() {
  platform::SimulatedTime sim;
  std::vector<std::string> log;
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto stamp = [&](const char* who) {
    log.push_back(std::string(who) + "@" +
                  std::to_string((platform::now_hns() - sim.kStartHns) / 10'000));
  };
  platform::Thread a, b;
  a.start([&] {
    for (int i = 0; i < 5; ++i) {
      HANDLE hs[1] = {ping};
      if (WaitForMultipleObjects(1, hs, FALSE, 7) == WAIT_TIMEOUT)
        stamp("a-timeout");
      else
        stamp("a-ping");
      SetEvent(pong);
    }
  });
  b.start([&] {
    for (int i = 0; i < 5; ++i) {
      Sleep(3);
      stamp("b");
      SetEvent(ping);
      WaitForSingleObject(pong, INFINITE);
    }
  });
  Sleep(2);
  stamp("main");
  a.join();
  b.join();
  stamp("joined");
  CloseHandle(ping);
  CloseHandle(pong);
  return log;
}

}  // namespace

TEST(SimulatedTime, ThreadsInterleaveDeterministically) {
  const std::vector<std::string> first = ping_pong_log();
  EXPECT_EQ(first, ping_pong_log());
  const std::vector<std::string> expected = {"main@2",    "b@3",  "a-ping@3",  "b@6",
                                             "a-ping@6",  "b@9",  "a-ping@9",  "b@12",
                                             "a-ping@12", "b@15", "a-ping@15", "joined@15"};
  EXPECT_EQ(first, expected);
}

namespace {

struct EveryTenMs : platform::TimerSource {
  std::int64_t due;
  std::vector<std::int64_t> fired;
  HANDLE event;
  explicit EveryTenMs(std::int64_t start, HANDLE e) : due(start + 100'000), event(e) {}
  std::int64_t next_due_hns() override { return due; }
  void fire(std::int64_t now) override {
    while (due <= now) {
      fired.push_back(due);
      due += 100'000;
    }
    SetEvent(event);
  }
};

}  // namespace

TEST(SimulatedTime, TimersFireAtTheirDueTimesAndWakeWaiters) {
  platform::SimulatedTime sim;
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EveryTenMs timer(sim.now(), e);
  platform::attach_timer(&timer);
  int wakes = 0;
  while (sim.now() - sim.kStartHns < 1'000'000) {
    if (WaitForSingleObject(e, 100) == WAIT_OBJECT_0) ++wakes;
  }
  platform::detach_timer(&timer);
  EXPECT_EQ(wakes, 10);
  ASSERT_EQ(timer.fired.size(), 10u);
  EXPECT_EQ(timer.fired.front(), sim.kStartHns + 100'000);
  EXPECT_EQ(timer.fired.back(), sim.kStartHns + 1'000'000);
  CloseHandle(e);
}

TEST(SimulatedTime, RealTimerThreadFiresWhenNoSimulationRuns) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EveryTenMs timer(platform::now_hns(), e);
  platform::attach_timer(&timer);
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  platform::detach_timer(&timer);
  EXPECT_FALSE(timer.fired.empty());
  CloseHandle(e);
}

TEST(KernelFiles, WholeReadsRespectTheCapAndWritesTruncate) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("corvane-kernel-file-" + std::to_string(::getpid())))
                               .string();
  ASSERT_TRUE(platform::write_file_truncate(path, "0123456789", 10));
  ASSERT_TRUE(platform::write_file_truncate(path, "abc", 3));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(platform::read_file(path, 3, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  EXPECT_FALSE(platform::read_file(path, 2, bytes));
  EXPECT_TRUE(bytes.empty());
  std::filesystem::remove(path);
  EXPECT_FALSE(platform::read_file(path, 100, bytes));
  EXPECT_FALSE(platform::write_file_truncate("/nonexistent-folder/x", "a", 1));
}

TEST(KernelText, Utf8RoundTripsAndReplacesInvalidInput) {
  const std::wstring text = L"Gr\u00fc\u00dfe \u266b \U0001F3B5";
  EXPECT_EQ(platform::from_utf8(platform::to_utf8(text.c_str())), text);
  EXPECT_EQ(platform::to_utf8(L"\u00e9"), "\xc3\xa9");
  EXPECT_EQ(platform::from_utf8("a\xff"
                                "b"),
            L"a\ufffdb");
  EXPECT_EQ(platform::to_utf8(nullptr), "");
}

TEST(SimulatedTime, APollingThreadStepsWithTheTestThreadAndSeesWallClockJumps) {
  // The shape of a control loop: a pass, then a 5 ms sleep, until told to stop.
  platform::SimulatedTime sim(2'000'000);
  std::atomic<bool> running{true};
  std::atomic<int> passes{0};
  std::atomic<std::uint64_t> last_seen_ms{0};
  platform::Thread control;
  control.start([&] {
    while (running.load()) {
      last_seen_ms.store(platform::unix_time_ms());
      passes.fetch_add(1);
      Sleep(5);
    }
  });
  Sleep(100);  // the control thread ran its passes at 0, 5, ..., 95 ms
  EXPECT_EQ(passes.load(), 20);
  EXPECT_EQ(last_seen_ms.load(), 2'000'095u);
  sim.set_unix_ms(9'000'000);  // a lease can be run out without waiting for it
  Sleep(5);
  EXPECT_EQ(passes.load(), 21);
  EXPECT_EQ(last_seen_ms.load(), 9'000'000u);
  running.store(false);
  control.join();
}
