// The MMCSS task in real time: "Pro Audio" runs its thread under SCHED_FIFO where the
// system grants it, the priority steps move it, the revert restores the earlier policy, and
// the simulated endpoint engines' timer thread runs above every such thread. Skipped where
// the system refuses real-time scheduling.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/endpoint_streams.h"
#include "period_hold/period_hold.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_time.h"
#include "platform/windows/com.h"
#include "platform/windows/kernel.h"

using namespace corvane::host;
using namespace corvane::win;
namespace fs = std::filesystem;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;

namespace {

struct Policy {
  int policy = -1;
  int priority = -1;
};

// Policy and real-time priority of one thread of this process, from its stat line.
Policy policy_of(const fs::path& task) {
  std::ifstream in(task / "stat");
  std::string line;
  std::getline(in, line);
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) return {};
  std::istringstream fields(line.substr(end + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // Fields from the state on (field 3): rt_priority is field 40, policy field 41.
  if (f.size() < 39) return {};
  return Policy{std::stoi(f[38]), std::stoi(f[37])};
}

Policy own_policy() {
  sched_param p{};
  sched_getparam(0, &p);
  return Policy{sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, p.sched_priority};
}

// FIFO priorities of this process's threads, highest first.
std::vector<int> fifo_threads() {
  std::vector<int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const Policy p = policy_of(task.path());
    if (p.policy == SCHED_FIFO) out.push_back(p.priority);
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Waits up to a second for the FIFO threads to become `wanted` (the timer thread follows at
// its next tick).
std::vector<int> await_fifo_threads(const std::vector<int>& wanted) {
  std::vector<int> now = fifo_threads();
  for (int i = 0; i < 200 && now != wanted; ++i) {
    Sleep(5);
    now = fifo_threads();
  }
  return now;
}

bool refused(const std::vector<std::string>& log) {
  for (const std::string& line : log) {
    if (line.find("SCHED_FIFO refused") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(RealTimeMmcss, ProAudioRunsUnderFifoUntilRevertedAndTheEnginesRunAbove) {
  const Policy before = own_policy();
  ASSERT_NE(before.policy, SCHED_FIFO) << "the test runs under normal scheduling";
  sim::EndpointSpec e;
  e.id = L"{held}";
  e.min_period = 96;
  e.fundamental_period = 48;
  auto system = sim::Builder().endpoint(e).build();
  system->install();
  struct Uninstall {
    ~Uninstall() { sim::AudioSystem::uninstall(); }
  } uninstall;

  platform::clear_system_call_log();
  HANDLE task = join_mmcss_main();
  ASSERT_NE(task, nullptr);
  const std::vector<std::string> log = platform::system_call_log();
  if (refused(log)) {
    revert_mmcss(task);
    GTEST_SKIP() << "the system refuses SCHED_FIFO here: " << log.front();
  }
  // Joined at the normal task priority, then raised to critical.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("Pro Audio -> task"), std::string::npos);
  EXPECT_NE(log[0].find(" SCHED_FIFO 10"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(" 2 -> 1 SCHED_FIFO 14"), std::string::npos) << log[1];
  EXPECT_EQ(own_policy().policy, SCHED_FIFO);
  EXPECT_EQ(own_policy().priority, 14);
  EXPECT_EQ(platform::highest_task_priority(), 14);

  {
    // A hold's thread joins at the normal task priority; its stream runs the engine, whose
    // timer thread goes one level above the highest "Pro Audio" thread.
    PeriodHold hold;
    hold.open(L"{held}");
    ASSERT_EQ(hold.status.load(), S_OK);
    EXPECT_EQ(await_fifo_threads({15, 14, 10}), (std::vector<int>{15, 14, 10}));
    revert_mmcss(task);
    EXPECT_EQ(own_policy().policy, before.policy);
    EXPECT_EQ(own_policy().priority, before.priority);
    EXPECT_EQ(platform::highest_task_priority(), 10);
    EXPECT_EQ(await_fifo_threads({11, 10}), (std::vector<int>{11, 10}));
    hold.close();
  }
  EXPECT_EQ(platform::highest_task_priority(), 0);
}

// Simulated time runs its threads one at a time as fast as they go: a join there is only
// recorded and the thread keeps its policy.
TEST(RealTimeMmcss, SimulatedTimeKeepsNormalScheduling) {
  const Policy before = own_policy();
  HANDLE task = nullptr;
  std::vector<std::string> log;
  {
    platform::SimulatedTime time;
    platform::clear_system_call_log();
    task = join_mmcss_main();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(own_policy().policy, before.policy);
    revert_mmcss(task);
    log = platform::system_call_log();
  }
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].find("SCHED_FIFO"), std::string::npos) << log[0];
  EXPECT_EQ(log[1].find("SCHED_FIFO"), std::string::npos) << log[1];
}
