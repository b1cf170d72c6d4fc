// PeriodHold: a silent shared-mode render stream on a thread of its own that keeps an
// endpoint's audio engine at its minimum period. Best effort: failures end in `status`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/windows/kernel.h"
#include "platform/windows/win_types.h"

namespace corvane::host {

struct PeriodHold {
  static constexpr win::HRESULT kPending = win::hr(0x8000000A);   // E_PENDING
  static constexpr win::HRESULT kTimeout = win::HRESULT_TIMEOUT;  // 0x800705B4
  static constexpr win::DWORD kReadyTimeoutMs = 3000;

  win::HANDLE stop_event = nullptr;   // manual-reset; close signals it to end the thread
  win::HANDLE ready_event = nullptr;  // manual-reset; the thread signals it once running or failed
  platform::Thread thread;            // runs run()
  std::wstring endpoint_id;           // the endpoint held
  std::atomic<win::HRESULT> status{
      kPending};  // pending, 0 while the stream runs, or the failing code
  std::atomic<std::int32_t> period_frames{0};  // the endpoint's minimum shared-mode engine period
  std::atomic<std::int32_t> sample_rate{0};    // the rate of the endpoint's mix format

  PeriodHold() = default;
  PeriodHold(const PeriodHold&) = delete;
  PeriodHold& operator=(const PeriodHold&) = delete;
  ~PeriodHold() { close(); }

  // Starts the hold on an endpoint (null id: empty) and waits up to 3000 ms for it to
  // report; the caller reads `status` (kTimeout when the thread did not report in time,
  // which it may still do later). Any thread but the hold's own.
  void open(const wchar_t* id);
  // Ends the thread and releases the handles; the record may then be freed.
  void close();

 private:
  void run();
};

}  // namespace corvane::host
