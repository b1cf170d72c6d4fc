// Kernel services: events, named events across processes, process handles, waits,
// threads, simulated time, files and UTF conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/file_io.h"
#include "platform/windows/kernel.h"
#include "platform/sim/sim_time.h"
#include "testsupport/local_input.h"

using namespace corvane::win;
namespace platform = corvane::platform;
namespace testsupport = corvane::testsupport;

namespace {

// Formats a mode as four octal digits for SCOPED_TRACE, so 01777 reads "mode 1777" and 0700 reads
// "mode 0700".
std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(mode));
  return text;
}

// Adds the process id to the name, so test runs in separate processes never share a named event.
// The result is built in UTF-8 and widened through from_utf8.
std::wstring unique_name(const char* stem) {
  return platform::from_utf8(std::string("Local\\corvane-test-") + stem + "-" +
                             std::to_string(::getpid()));
}

}  // namespace

TEST(KernelEvents, AutoResetReleasesOneWaitManualStaysUntilReset) {
  // The second argument picks the reset mode: FALSE makes `a` auto-reset, and TRUE makes `m`
  // manual-reset. Both start unset.
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE m = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(a);
  SetEvent(a);  // a second set before any wait still releases one wait
  // One wait consumes the auto-reset signal, so the wait just after it times out. Two sets do not
  // add up to two waits.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // A manual-reset event stays set through any number of waits until ResetEvent.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ResetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  // The third argument TRUE creates the event already set.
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
  // Here h[1] is auto-reset and h[2] is manual-reset, and both are set.
  SetEvent(h[2]);
  SetEvent(h[1]);
  // With wait-all FALSE, the lowest signalled index is returned, and only that handle's auto-reset
  // state is consumed. The trace is index 1, then index 2, and index 2 again because manual-reset
  // stays set. Once h[0] is set it wins over the still-set h[2].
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
  // A null among the handles fails the whole wait with ERROR_INVALID_HANDLE, even though handle 0
  // is valid.
  EXPECT_EQ(WaitForMultipleObjects(2, with_null, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Wait-all (TRUE) is refused with ERROR_INVALID_PARAMETER, even for a single handle.
  EXPECT_EQ(WaitForMultipleObjects(1, &e, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(e);
}

TEST(KernelEvents, RealTimeWaitTimesOutAndWakesOnSignalFromAnotherThread) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Nothing signals the event yet, so the 20 ms real-time wait must run out.
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
  platform::Thread t;
  t.start([e] {
    Sleep(10);
    SetEvent(e);
  });
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  // The exit handle signals once the thread body returns. join still follows to release the
  // thread.
  EXPECT_EQ(WaitForSingleObject(t.exit_handle(), 5000), WAIT_OBJECT_0);
  t.join();
  CloseHandle(e);
}

TEST(KernelNamedEvents, CreateOpenAndSignalFromAnotherProcess) {
  const std::wstring name = unique_name("named");
  // Opening a name that was never created fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE again = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(again, nullptr);
  // A second create of the same name returns a handle to the existing event and reports
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Asking for auto-reset under a name is refused outright.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, name.c_str()),
            nullptr);  // named events are manual-reset
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);

  // The child opens the event by name and sets it. It leaves through _exit, so the parent's test
  // framework state is not torn down in the child. Its exit code reports whether the open and the
  // set both succeeded.
  const pid_t child = ::fork();
  if (child == 0) {
    HANDLE theirs = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ::_exit(theirs != nullptr && SetEvent(theirs) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(WaitForSingleObject(mine, 1000), WAIT_OBJECT_0);
  // Both handles of this process see the child's set. A reset through one handle is seen through
  // the other.
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);  // manual: every opener sees it
  ResetEvent(again);
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
  CloseHandle(mine);
  CloseHandle(again);
  // The event lives at a path of its own, and closing the handles does not remove it, so the path
  // is removed by hand.
  std::filesystem::remove(platform::named_event_path(name.c_str()));
}

// Whatever else holds an event's name is no event: another user's file there would read as
// set, or take the signals.
TEST(KernelNamedEvents, AnythingButAFifoAtTheNameIsRefused) {
  // CORVANE_EVENT_DIR points the named-event folder at a temporary directory. `aside` is the
  // second path that make_file takes for each kind.
  testsupport::TempDir events;
  testsupport::TempDir aside;
  const testsupport::ScopedEnv env{{"CORVANE_EVENT_DIR", events.path().string()}};
  const std::wstring name = unique_name("impostor");
  const std::filesystem::path at = platform::named_event_path(name.c_str());
  for (const auto& k : testsupport::kFileKinds) {
    if (k.kind == testsupport::FileKind::fifo) continue;
    SCOPED_TRACE(k.name);
    // Every kind except a FIFO is placed at the event's path in turn. Both create and open must
    // fail with ERROR_INVALID_HANDLE, and the path is removed before the next kind.
    ASSERT_TRUE(testsupport::make_file(k.kind, at, aside / k.name));
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    std::filesystem::remove(at);
  }
  // A FIFO there is the event.
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  // A FIFO already at the path counts as an existing event, hence ERROR_ALREADY_EXISTS.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(event);
}

TEST(KernelNamedEvents, AFolderOthersCanWriteIsRefused) {
  const std::wstring name = unique_name("folder");
  // Each mode lets the group or others write into the folder: 0770 and 0730 through the group,
  // 0703 and 0777 through others, and 01777 even with the sticky bit. Each iteration gets a fresh
  // TempDir, so the mkfifo below never collides.
  for (const mode_t mode : {0777, 0770, 0730, 0703, 01777}) {
    SCOPED_TRACE(octal(mode));
    testsupport::TempDir events;
    ASSERT_EQ(::chmod(events.path().c_str(), mode), 0);
    const testsupport::ScopedEnv env{{"CORVANE_EVENT_DIR", events.path().string()}};
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The refusal happens before anything is created in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(events.path()));
    // Nor is an event that someone else made there opened.
    ASSERT_EQ(::mkfifo(platform::named_event_path(name.c_str()).c_str(), 0600), 0);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // The user's own folders that only the user can write, as mkdtemp and mkdir make them.
  for (const mode_t mode : {0700, 0755}) {
    SCOPED_TRACE(octal(mode));
    testsupport::TempDir events;
    ASSERT_EQ(::chmod(events.path().c_str(), mode), 0);
    const testsupport::ScopedEnv env{{"CORVANE_EVENT_DIR", events.path().string()}};
    // Modes 0700 and 0755 leave write access to the owner alone, so both create and open succeed.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr);
    CloseHandle(opened);
    CloseHandle(event);
  }
}

TEST(KernelNamedEvents, AFolderOfAnotherUserIsRefused) {
  // chown to another uid needs root. Uid 65534 only has to differ from root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::wstring name = unique_name("owner");
  testsupport::TempDir events;
  ASSERT_EQ(::chmod(events.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(events.path().c_str(), 65534, 65534), 0);
  {
    const testsupport::ScopedEnv env{{"CORVANE_EVENT_DIR", events.path().string()}};
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::is_empty(events.path()));
  }
  // The same at the default folder's name, made first by the other user.
  testsupport::TempDir temp;
  // The default folder's name, TMPDIR/corvane-events-<euid>, is made first and given away. Its
  // mode of 0700 would otherwise be accepted.
  const std::filesystem::path per_user =
      temp / ("corvane-events-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(per_user.c_str(), 0700), 0);
  ASSERT_EQ(::chown(per_user.c_str(), 65534, 65534), 0);
  // Unsetting CORVANE_EVENT_DIR and XDG_RUNTIME_DIR forces the layer to fall back to TMPDIR.
  const testsupport::ScopedEnv env{{"CORVANE_EVENT_DIR", std::nullopt},
                                   {"XDG_RUNTIME_DIR", std::nullopt},
                                   {"TMPDIR", temp.path().string()}};
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(std::filesystem::is_empty(per_user));
}

TEST(KernelNamedEvents, TheDefaultFolderIsTheUsersOwn) {
  testsupport::TempDir runtime;
  testsupport::TempDir temp;
  const std::wstring name = unique_name("default");
  const std::string per_user =
      (temp / ("corvane-events-" + std::to_string(::geteuid()))).string();
  const testsupport::ScopedEnv env{{"CORVANE_EVENT_DIR", std::nullopt},
                                   {"TMPDIR", temp.path().string()}};
  // lstat does not follow links, so a symlink to a private folder does not pass. The mode must be
  // exactly 0700 with no special bits.
  const auto made_private = [](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
  };
  {
    // The user's runtime folder.
    const testsupport::ScopedEnv xdg{{"XDG_RUNTIME_DIR", runtime.path().string()}};
    // With a usable XDG_RUNTIME_DIR, the folder is its "corvane-events" child. Creating the event
    // makes that folder with mode 0700.
    EXPECT_EQ(platform::named_event_dir(), (runtime / "corvane-events").string());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(made_private(platform::named_event_dir()));
    CloseHandle(event);
  }
  // Without a usable runtime folder, a folder named with the user id in the temporary folder.
  testsupport::TempDir open_to_all;
  ASSERT_EQ(::chmod(open_to_all.path().c_str(), 0777), 0);
  // Every one of these counts as unusable and falls back to the per-user folder under TMPDIR:
  // unset, empty, relative, missing, and world-writable (0777).
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative"), std::optional<std::string>("/nonexistent-folder"),
        std::optional<std::string>(open_to_all.path().string())}) {
    SCOPED_TRACE(xdg.value_or("(unset)"));
    const testsupport::ScopedEnv unusable{{"XDG_RUNTIME_DIR", xdg}};
    EXPECT_EQ(platform::named_event_dir(), per_user);
  }
  const testsupport::ScopedEnv no_runtime{{"XDG_RUNTIME_DIR", std::nullopt}};
  // With no runtime folder, the first create makes the per-user folder itself, private.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(made_private(per_user));
  CloseHandle(event);

  // Anything else at the default name that others may have made is refused.
  testsupport::TempDir mine;
  struct Holder {
    const char* name;
    std::function<bool()> make;
  };
  const Holder holders[] = {
      {"folder others can write",
       [&] {
         // chmod comes after mkdir so that umask cannot narrow the 0777.
         return ::mkdir(per_user.c_str(), 0700) == 0 && ::chmod(per_user.c_str(), 0777) == 0;
       }},
      {"link to a folder of the user's",
       [&] { return ::symlink(mine.path().c_str(), per_user.c_str()) == 0; }},
      {"regular file", [&] { return static_cast<bool>(std::ofstream(per_user) << "x"); }},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.name);
    // Clears the previous holder. remove_all on a symlink removes the link, not the folder of the
    // user's it points to.
    std::filesystem::remove_all(per_user);
    ASSERT_TRUE(h.make());
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  }
  // No event was made through the link inside the user's own folder.
  EXPECT_TRUE(std::filesystem::is_empty(mine.path()));
}

TEST(KernelProcess, HandleSignalsWhenTheProcessEnds) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  // The child closes its copy of the write end, so its read returns EOF once the parent closes the
  // write end.
  if (child == 0) {
    char c;
    ::close(pipe_fds[1]);
    (void)!::read(pipe_fds[0], &c, 1);  // runs until the parent closes the pipe
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
  ASSERT_NE(p, nullptr);
  // The child is still blocked in read, so the short wait times out.
  EXPECT_EQ(WaitForSingleObject(p, 20), WAIT_TIMEOUT);
  ::close(pipe_fds[1]);
  // Closing the write end lets the child exit. The handle signals before the parent reaps the
  // child with waitpid.
  EXPECT_EQ(WaitForSingleObject(p, 5000), WAIT_OBJECT_0);
  CloseHandle(p);
  ::waitpid(child, nullptr, 0);

  // An id with no process behind it fails with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SimulatedTime, SleepsAndTimeOutsAdvanceTheClockExactly) {
  // The argument is the starting wall clock in Unix ms. The counter starts at kStartHns.
  platform::SimulatedTime sim(1'000'000);
  const std::int64_t t0 = sim.now();
  Sleep(60'000);
  // One simulated minute is 60'000 ms × 10'000 hns/ms = 600'000'000 counter units. The wall clock
  // moves by the same 60'000 ms.
  EXPECT_EQ(sim.now() - t0, 600'000'000);
  EXPECT_EQ(platform::unix_time_ms(), 1'000'000u + 60'000u);
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The time-out is passed through simulated time, which adds 5 ms = 50'000 units.
  EXPECT_EQ(WaitForSingleObject(e, 5), WAIT_TIMEOUT);
  EXPECT_EQ(sim.now() - t0, 600'050'000);
  std::int64_t qpc = 0;
  QueryPerformanceCounter(&qpc);
  EXPECT_EQ(qpc, sim.now());
  // The tick count is the counter in ms: now / 10'000.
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
  // Several threads write `log` without a lock. Simulated time runs only one of them at a time, so
  // this is sound.
  auto stamp = [&](const char* who) {
    log.push_back(std::string(who) + "@" +
                  std::to_string((platform::now_hns() - sim.kStartHns) / 10'000));
  };
  platform::Thread a, b;
  a.start([&] {
    for (int i = 0; i < 5; ++i) {
      HANDLE hs[1] = {ping};
      // b sets ping every 3 ms, which is sooner than this 7 ms time-out, so the a-timeout branch
      // never appears in the expected log.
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
      // This blocks until a has logged its ping, which ties each b step to an a step.
      WaitForSingleObject(pong, INFINITE);
    }
  });
  // Main runs first and sleeps to 2 ms. It then blocks in join, which lets the two threads run.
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
  // Trace: main stamps at 2. At 3, b stamps, sets ping and waits; a wakes at the same instant and
  // stamps. The pair repeats every 3 ms. After five rounds, a's last pong releases b, both threads
  // end, and join returns at 15.
  const std::vector<std::string> expected = {"main@2",    "b@3",  "a-ping@3",  "b@6",
                                             "a-ping@6",  "b@9",  "a-ping@9",  "b@12",
                                             "a-ping@12", "b@15", "a-ping@15", "joined@15"};
  EXPECT_EQ(first, expected);
}

namespace {

// A test timer due every 10 ms, which is 100'000 counter units, starting one period after `start`.
struct EveryTenMs : platform::TimerSource {
  std::int64_t due;
  std::vector<std::int64_t> fired;
  HANDLE event;
  explicit EveryTenMs(std::int64_t start, HANDLE e) : due(start + 100'000), event(e) {}
  std::int64_t next_due_hns() override { return due; }
  void fire(std::int64_t now) override {
    // Catches up on every period due up to now, so a late call records each missed tick. It then
    // sets the event only once.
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
  // The loop ends after 100 simulated ms, which is 1'000'000 units. The clock jumps to each timer
  // due time, so every 100 ms wait is cut short by the next tick. That makes 10 wakes, at 10, 20,
  // …, 100 ms.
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
  // Without a SimulatedTime, the timer runs on its real-time thread. The first tick is due 10 ms
  // after real now.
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
  // The shorter second write must truncate, leaving "abc" rather than "abc3456789".
  ASSERT_TRUE(platform::write_file_truncate(path, "0123456789", 10));
  ASSERT_TRUE(platform::write_file_truncate(path, "abc", 3));
  std::vector<std::uint8_t> bytes;
  // The cap is inclusive: a 3-byte file reads with a cap of 3 and fails with a cap of 2. On that
  // failure the output is left empty.
  ASSERT_TRUE(platform::read_file(path, 3, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  EXPECT_FALSE(platform::read_file(path, 2, bytes));
  EXPECT_TRUE(bytes.empty());
  std::filesystem::remove(path);
  EXPECT_FALSE(platform::read_file(path, 100, bytes));
  EXPECT_FALSE(platform::write_file_truncate("/nonexistent-folder/x", "a", 1));
}

namespace {

// Runs fn in a forked child: "true" or "false" as it returned, "blocked" when it had not
// returned after five seconds (the child is then killed).
std::string outcome(const std::function<bool()>& fn) {
  // The child reports fn's result as exit code 0 or 1. Any other outcome is spelled out in the
  // returned string, so an unexpected exit 2 from `opens` or a crash is not mistaken for "false".
  const pid_t child = ::fork();
  if (child == 0) ::_exit(fn() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    // WNOHANG with a 2 ms poll lets the loop enforce the five-second deadline itself.
    if (::waitpid(child, &status, WNOHANG) == child) {
      if (!WIFEXITED(status)) return "signal " + std::to_string(WTERMSIG(status));
      if (WEXITSTATUS(status) > 1) return "exit " + std::to_string(WEXITSTATUS(status));
      return WEXITSTATUS(status) == 0 ? "true" : "false";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return "blocked";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Whether CreateFileW opens the path; in a child of outcome, a refusal other than
// ERROR_ACCESS_DENIED exits with 2.
bool opens(const std::wstring& path, DWORD access, DWORD disposition) {
  HANDLE f = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    // Inside an outcome child this exit becomes "exit 2". Called anywhere else it would end the
    // whole process.
    if (GetLastError() != ERROR_ACCESS_DENIED) ::_exit(2);
    return false;
  }
  CloseHandle(f);
  return true;
}

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Every opener takes a regular file (or a link to one) and refuses anything else at once.
TEST(KernelFiles, OnlyRegularFilesOpenAndNothingElseBlocks) {
  for (const auto& k : testsupport::kFileKinds) {
    SCOPED_TRACE(k.name);
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::make_file(k.kind, dir / "file", dir / "aside"));
    const std::string path = (dir / "file").string();
    const std::wstring wide = platform::from_utf8(path);
    // Only regular kinds, including a link to one, are expected to be taken.
    const std::string taken = testsupport::is_regular(k.kind) ? "true" : "false";
    // Each opener runs in a child, so an opener that blocks, for example on a FIFO with no writer,
    // shows as "blocked" instead of hanging the run. A read that fails but still leaves bytes
    // behind counts as taken.
    EXPECT_EQ(outcome([&] {
                std::vector<std::uint8_t> bytes;
                return platform::read_file(path, 100, bytes) || !bytes.empty();
              }),
              taken);
    EXPECT_EQ(outcome([&] { return opens(wide, GENERIC_READ, OPEN_EXISTING); }), taken);
    EXPECT_EQ(outcome([&] { return opens(wide, GENERIC_WRITE, CREATE_ALWAYS); }), taken);
    EXPECT_EQ(outcome([&] { return platform::write_file_truncate(path, "written", 7); }), taken);
    // Nothing here is a library; the load must still come back.
    EXPECT_EQ(outcome([&] { return LoadLibraryExW(wide.c_str(), nullptr, 0) != nullptr; }),
              "false");
    if (testsupport::is_regular(k.kind)) {
      // The children wrote to the shared file system. For a regular file the last write was
      // "written", after the earlier CREATE_ALWAYS open emptied it.
      EXPECT_EQ(text_of(path), "written");
    }
  }
}

// A FIFO whose other end is open takes a write without blocking; it still is no file.
TEST(KernelFiles, AFifoWithAReaderIsNotWritten) {
  testsupport::TempDir dir;
  const std::string path = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return with no writer present, and later keeps the read from
  // blocking.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(platform::write_file_truncate(path, "x", 1));
  const std::wstring wide = platform::from_utf8(path);
  EXPECT_EQ(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  char c = 0;
  // A result of 0 (EOF) or -1 (nothing available) shows that no byte went into the pipe.
  EXPECT_LE(::read(reader, &c, 1), 0);
  ::close(reader);
}

TEST(KernelText, Utf8RoundTripsAndReplacesWhatUtf8CannotCarry) {
  // The text mixes two-byte, three-byte and four-byte UTF-8 characters. U+1F3B5 fits in one
  // wchar_t only where wchar_t holds 32 bits.
  const std::wstring text = L"Gr\u00fc\u00dfe \u266b \U0001F3B5";
  EXPECT_EQ(platform::from_utf8(platform::to_utf8(text.c_str())), text);
  EXPECT_EQ(platform::to_utf8(L"\u00e9"), "\xc3\xa9");
  // The first and last code points of each sequence length, and those around the
  // surrogates, are one code point each.
  for (const wchar_t c : {L'\u0080', L'\u07FF', L'\u0800', L'\uD7FF', L'\uE000', L'\uFFFD',
                          L'\uFFFF', L'\U00010000', L'\U0010FFFF'}) {
    const std::wstring one(1, c);
    EXPECT_EQ(platform::from_utf8(platform::to_utf8(one.c_str())), one)
        << static_cast<std::uint32_t>(c);
  }
  // Surrogates that stand for no byte, and code points above U+10FFFF.
  for (const std::uint32_t c : {0xD800u, 0xDBFFu, 0xDC7Fu, 0xDD00u, 0xDFFFu, 0x110000u}) {
    const std::wstring one(1, static_cast<wchar_t>(c));
    EXPECT_EQ(platform::to_utf8(one.c_str()), "\xEF\xBF\xBD") << c;
  }
  EXPECT_EQ(platform::to_utf8(nullptr), "");
}

TEST(KernelText, BytesThatAreNotUtf8SurviveTheRoundTripOneByOne) {
  std::set<std::wstring> decoded;
  for (const auto& c : testsupport::not_utf8_cases()) {
    SCOPED_TRACE(c.name);
    // Between text, and alone (a truncated sequence at the end).
    for (const bool alone : {false, true}) {
      // Each case is tried between "a" and "b", and alone, where a truncated sequence sits at the
      // end.
      const std::string text = alone ? c.bytes : "a" + c.bytes + "b";
      std::wstring escaped;
      // The expected escape turns each invalid byte b into the code point 0xDC00 + b.
      for (const unsigned char b : c.bytes) escaped.push_back(static_cast<wchar_t>(0xDC00 + b));
      if (!alone) escaped = L"a" + escaped + L"b";
      const std::wstring wide = platform::from_utf8(text);
      EXPECT_EQ(wide, escaped);
      EXPECT_EQ(platform::to_utf8(wide.c_str()), text);
    }
    decoded.insert(platform::from_utf8(c.bytes));
  }
  // No two cases decode to the same string.
  EXPECT_EQ(decoded.size(), testsupport::not_utf8_cases().size());
  // A byte that is not UTF-8 is not the replacement character, nor is a real surrogate.
  EXPECT_NE(platform::from_utf8("\xFF"), platform::from_utf8("\xEF\xBF\xBD"));
  EXPECT_EQ(platform::to_utf8(platform::from_utf8("\xEF\xBF\xBD").c_str()), "\xEF\xBF\xBD");
  // These three bytes are the UTF-8 form of the surrogate U+DCFF. That is rejected, so each byte
  // is escaped on its own. Decoding it would collide with the escape of the lone byte 0xFF.
  EXPECT_EQ(platform::from_utf8("\xED\xB3\xBF"), L"\xDCED\xDCB3\xDCBF");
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
  // Main (index 0) runs before the control thread at each shared instant. At 100 ms main therefore
  // resumes before the 21st pass.
  Sleep(100);  // the control thread ran its passes at 0, 5, ..., 95 ms
  EXPECT_EQ(passes.load(), 20);
  EXPECT_EQ(last_seen_ms.load(), 2'000'095u);
  sim.set_unix_ms(9'000'000);  // a lease can be run out without waiting for it
  Sleep(5);
  // The jump happens at simulated 100 ms. The control pass at that same instant reads the new wall
  // clock before time moves on to 105 ms.
  EXPECT_EQ(passes.load(), 21);
  EXPECT_EQ(last_seen_ms.load(), 9'000'000u);
  // join blocks main inside the layer. This lets control wake from its sleep, see the flag, and
  // return.
  running.store(false);
  control.join();
}
