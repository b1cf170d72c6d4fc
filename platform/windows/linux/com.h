// COM initialisation, task memory and the MMCSS task, recording what was asked. COM is a
// no-op. Joining "Pro Audio" in real time puts the calling thread under SCHED_FIFO at
// kTaskFifoPriority (where the system grants it; a refusal shows in the call log and the
// join still succeeds), AvSetMmThreadPriority moves it by two FIFO levels a step (critical:
// kTaskFifoPriority + 4) and the revert gives the thread back its earlier policy. In
// simulated time the task is recorded only. The system failure hook (kernel.h) may fail
// CoInitializeEx and the MMCSS calls by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/windows/win_types.h"

namespace corvane::win {

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK on the first call of a thread, S_FALSE on later ones in the same mode,
// RPC_E_CHANGED_MODE for another mode.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* p);

enum AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2
};

// Joins the calling thread to an MMCSS task: a task handle, or null (last error set).
// Must be reverted on the thread that joined, or after it ended.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR task_name, DWORD* task_index);
BOOL AvSetMmThreadPriority(HANDLE task, AVRT_PRIORITY priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE task);

}  // namespace corvane::win

namespace corvane::platform {

// The FIFO priority of a "Pro Audio" thread at normal task priority.
inline constexpr int kTaskFifoPriority = 10;
// The highest FIFO priority that a joined task's thread runs at now, 0 when none does.
int highest_task_priority();

// What the COM and MMCSS calls were asked, one line per call, in order:
// "<thread> CoInitializeEx 0 -> 0x00000000",
// "<thread> AvSetMmThreadCharacteristicsW Pro Audio -> task 1 SCHED_FIFO 10",
// "<thread> AvSetMmThreadPriority task 1 2 -> 1 SCHED_FIFO 14",
// "<thread> AvRevertMmThreadCharacteristics task 1 -> 1", "<thread> CoUninitialize".
// <thread> is sim_thread_index(). The scheduling suffix is " (SCHED_FIFO refused: <reason>)"
// where the system refuses, and absent in simulated time.
std::vector<std::string> system_call_log();
void clear_system_call_log();

}  // namespace corvane::platform
