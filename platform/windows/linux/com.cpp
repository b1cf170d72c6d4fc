// COM and MMCSS no-ops with a call log.
#include "platform/windows/com.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"
#include "platform/windows/time_source.h"

namespace corvane::platform {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_log;
int g_next_task = 1;

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_log.push_back(std::to_string(sim_thread_index()) + " " + line);
}

win::HRESULT injected(const char* call) { return system_failure(call); }

std::string hex(win::HRESULT r) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(r));
  return b;
}

struct TaskObject : win::KernelObject {
  int number;
};

thread_local int t_com_depth = 0;
thread_local win::DWORD t_com_mode = 0;

}  // namespace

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
  if (platform::t_com_depth > 0) --platform::t_com_depth;
  log_line("CoUninitialize");
}

void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* p) { std::free(p); }

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR task_name, DWORD* task_index) {
  const std::string name = platform::to_utf8(task_name);
  const HRESULT r = injected("AvSetMmThreadCharacteristicsW");
  if (r != 0 || task_name == nullptr || task_index == nullptr) {
    SetLastError(r != 0 ? static_cast<DWORD>(r) & 0xFFFFu : ERROR_INVALID_PARAMETER);
    log_line("AvSetMmThreadCharacteristicsW " + name + " -> null");
    return nullptr;
  }
  auto* task = new platform::TaskObject;
  task->kind = KernelObject::Kind::Task;
  task->fd = -1;
  task->manual = true;
  {
    std::lock_guard<std::mutex> lk(platform::g_mutex);
    task->number = platform::g_next_task++;
  }
  *task_index = static_cast<DWORD>(task->number);
  log_line("AvSetMmThreadCharacteristicsW " + name + " -> task " + std::to_string(task->number));
  return task;
}

BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority) {
  if (task == nullptr || task->kind != KernelObject::Kind::Task) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const HRESULT r = injected("AvSetMmThreadPriority");
  const BOOL ok = r == 0 ? TRUE : FALSE;
  if (!ok) SetLastError(static_cast<DWORD>(r) & 0xFFFFu);
  log_line("AvSetMmThreadPriority task " +
           std::to_string(static_cast<platform::TaskObject*>(task)->number) + " " +
           std::to_string(static_cast<int>(priority)) + " -> " + std::to_string(ok));
  return ok;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE task) {
  if (task == nullptr || task->kind != KernelObject::Kind::Task) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* t = static_cast<platform::TaskObject*>(task);
  log_line("AvRevertMmThreadCharacteristics task " + std::to_string(t->number) + " -> 1");
  delete t;
  return TRUE;
}

}  // namespace corvane::win
