// COM no-ops and the MMCSS task over real-time scheduling, with a call log.
#include "platform/windows/com.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"
#include "platform/windows/time_source.h"

namespace corvane::platform {
namespace {

// Guards the log, the task counter, g_scheduled and each task's scheduled and priority fields.
std::mutex g_mutex;
std::vector<std::string> g_log;
// Task numbers start at 1 and are never reused, even after a task is reverted.
int g_next_task = 1;

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_mutex);
  // Each entry starts with the calling thread's simulated-time index, then the call and its
  // result.
  g_log.push_back(std::to_string(sim_thread_index()) + " " + line);
}

win::HRESULT injected(const char* call) { return system_failure(call); }

// Prints the HRESULT's bit pattern as eight hex digits, so S_FALSE logs as 0x00000001.
std::string hex(win::HRESULT r) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(r));
  return b;
}

struct TaskObject : win::KernelObject {
  int number;
  pid_t thread = 0;        // the joined thread
  bool scheduled = false;  // the thread runs under SCHED_FIFO for this task
  int priority = 0;        // its FIFO priority while scheduled
  int old_policy = SCHED_OTHER;
  sched_param old_param{};
};

// Tasks whose thread runs under SCHED_FIFO, and the highest priority among them. Lock held.
std::vector<TaskObject*> g_scheduled;
// Written only under g_mutex, but atomic so highest_task_priority can read it without the lock.
std::atomic<int> g_highest{0};

// Recomputes the maximum over every scheduled task, falling to 0 when none remain.
void update_highest() {
  int highest = 0;
  for (const TaskObject* t : g_scheduled) highest = std::max(highest, t->priority);
  g_highest.store(highest);
}

// The FIFO priority of each task priority: low, well below the kernel's interrupt threads.
int fifo_priority(win::AVRT_PRIORITY priority) {
  // Levels outside -2..2 are clamped, and each level is two FIFO steps apart; AVRT_PRIORITY_NORMAL
  // (0) gives kTaskFifoPriority itself.
  return kTaskFifoPriority + 2 * std::clamp(static_cast<int>(priority), -2, 2);
}

// The kernel thread id lets sched_setscheduler act on this one thread instead of the whole
// process.
pid_t current_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Puts the joined thread under SCHED_FIFO at priority; "" or the refusal.
std::string schedule(TaskObject& task, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // SCHED_RESET_ON_FORK keeps child processes from inheriting FIFO; on refusal the task's state is
  // left untouched.
  if (::sched_setscheduler(task.thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
    return std::strerror(errno);
  }
  std::lock_guard<std::mutex> lk(g_mutex);
  // Added only once, so later priority changes update the entry instead of duplicating it.
  if (!task.scheduled) g_scheduled.push_back(&task);
  task.scheduled = true;
  task.priority = priority;
  update_highest();
  return "";
}

// Gives the thread back its policy from before the join.
void unschedule(TaskObject& task) {
  // A task whose FIFO request was refused or never made has nothing to restore.
  if (!task.scheduled) return;
  ::sched_setscheduler(task.thread, task.old_policy, &task.old_param);
  std::lock_guard<std::mutex> lk(g_mutex);
  g_scheduled.erase(std::remove(g_scheduled.begin(), g_scheduled.end(), &task),
                    g_scheduled.end());
  task.scheduled = false;
  update_highest();
}

// Per-thread COM state: how many initialisations are outstanding and the mode the first one chose.
thread_local int t_com_depth = 0;
thread_local win::DWORD t_com_mode = 0;

}  // namespace

int highest_task_priority() { return g_highest.load(std::memory_order_relaxed); }

std::vector<std::string> system_call_log() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_log;
}

void clear_system_call_log() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_log.clear();
}

}  // namespace corvane::platform

namespace corvane::win {

using platform::hex;
using platform::injected;
using platform::log_line;

// An injected failure changes no state; otherwise the first call gives S_OK, a repeat in the same
// mode S_FALSE and raises the depth, and a different mode gives RPC_E_CHANGED_MODE without
// counting.
HRESULT CoInitializeEx(void*, DWORD coinit) {
  HRESULT r = injected("CoInitializeEx");
  if (r >= 0) {
    if (platform::t_com_depth > 0 && platform::t_com_mode != coinit) {
      r = RPC_E_CHANGED_MODE;
    } else {
      r = platform::t_com_depth > 0 ? S_FALSE : S_OK;
      platform::t_com_mode = coinit;
      ++platform::t_com_depth;
    }
  }
  log_line("CoInitializeEx " + std::to_string(coinit) + " -> " + hex(r));
  return r;
}

void CoUninitialize() {
  // Extra calls beyond the outstanding initialisations leave the depth at 0.
  if (platform::t_com_depth > 0) --platform::t_com_depth;
  log_line("CoUninitialize");
}

// A zero-byte request still asks for a one-byte block.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* p) { std::free(p); }

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR task_name, DWORD* task_index) {
  const std::string name = platform::to_utf8(task_name);
  const HRESULT r = injected("AvSetMmThreadCharacteristicsW");
  if (r != 0 || task_name == nullptr || task_index == nullptr) {
    // An injected failure's low 16 bits become the last error; missing arguments give
    // ERROR_INVALID_PARAMETER.
    SetLastError(r != 0 ? static_cast<DWORD>(r) & 0xFFFFu : ERROR_INVALID_PARAMETER);
    log_line("AvSetMmThreadCharacteristicsW " + name + " -> null");
    return nullptr;
  }
  // The caller owns the task until AvRevertMmThreadCharacteristics deletes it.
  auto* task = new platform::TaskObject;
  task->kind = KernelObject::Kind::Task;
  task->fd = -1;
  task->manual = true;
  {
    std::lock_guard<std::mutex> lk(platform::g_mutex);
    task->number = platform::g_next_task++;
  }
  *task_index = static_cast<DWORD>(task->number);
  task->thread = platform::current_thread();
  std::string scheduling;
  // Simulated time runs its threads flat out, one at a time: it keeps normal scheduling.
  if (name == "Pro Audio" && platform::installed_time_source() == nullptr) {
    // The previous policy is saved for unschedule; a failed query falls back to SCHED_OTHER.
    task->old_policy = ::sched_getscheduler(task->thread);
    ::sched_getparam(task->thread, &task->old_param);
    if (task->old_policy < 0) task->old_policy = SCHED_OTHER;
    const int priority = platform::fifo_priority(AVRT_PRIORITY_NORMAL);
    // A refusal such as missing permission is only logged; the task handle is still returned.
    const std::string refused = platform::schedule(*task, priority);
    scheduling = refused.empty() ? " SCHED_FIFO " + std::to_string(priority)
                                 : " (SCHED_FIFO refused: " + refused + ")";
  }
  log_line("AvSetMmThreadCharacteristicsW " + name + " -> task " + std::to_string(task->number) +
           scheduling);
  return task;
}

BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority) {
  if (task == nullptr || task->kind != KernelObject::Kind::Task) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* t = static_cast<platform::TaskObject*>(task);
  const HRESULT r = injected("AvSetMmThreadPriority");
  const BOOL ok = r == 0 ? TRUE : FALSE;
  if (!ok) SetLastError(static_cast<DWORD>(r) & 0xFFFFu);
  std::string scheduling;
  // Only tasks already running under FIFO are moved to the new level; others just log the call.
  if (ok && t->scheduled) {
    const int fifo = platform::fifo_priority(priority);
    const std::string refused = platform::schedule(*t, fifo);
    scheduling = refused.empty() ? " SCHED_FIFO " + std::to_string(fifo)
                                 : " (SCHED_FIFO refused: " + refused + ")";
  }
  log_line("AvSetMmThreadPriority task " + std::to_string(t->number) + " " +
           std::to_string(static_cast<int>(priority)) + " -> " + std::to_string(ok) + scheduling);
  return ok;
}

// After this the handle is freed and must not be used again.
BOOL AvRevertMmThreadCharacteristics(HANDLE task) {
  if (task == nullptr || task->kind != KernelObject::Kind::Task) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* t = static_cast<platform::TaskObject*>(task);
  platform::unschedule(*t);
  log_line("AvRevertMmThreadCharacteristics task " + std::to_string(t->number) + " -> 1");
  delete t;
  return TRUE;
}

}  // namespace corvane::win
