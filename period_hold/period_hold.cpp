// PeriodHold: open, the hold thread and close.
#include "period_hold/period_hold.h"

#include <system_error>

#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"

namespace corvane::host {

using namespace corvane::win;

namespace {

// Turns the thread's last error into a failing HRESULT. Any value that is not negative, as when no
// error was recorded, becomes E_FAIL, so a failure never reads as success.
HRESULT last_error_hresult() {
  const HRESULT r = hresult_from_win32(GetLastError());
  return r < 0 ? r : E_FAIL;
}

}  // namespace

void PeriodHold::open(const wchar_t* id) {
  endpoint_id = id != nullptr ? id : L"";
  // These are reset before the thread starts, because run reports through status and the timeout
  // below acts only on kPending.
  status.store(kPending);
  period_frames.store(0);
  sample_rate.store(0);
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Both events are tried, and the code of the first failure is the one kept.
  HRESULT create_error = stop_event == nullptr ? last_error_hresult() : S_OK;
  ready_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ready_event == nullptr && create_error == S_OK) create_error = last_error_hresult();
  if (stop_event == nullptr || ready_event == nullptr) {
    status.store(create_error);
    return;
  }
  try {
    // run signals ready_event on every path that reports, so the wait below ends early on success
    // or on an early failure.
    thread.start([this] { run(); });
  } catch (const std::system_error&) {
    status.store(hresult_from_win32(ERROR_NOT_ENOUGH_MEMORY));
    return;
  }
  if (WaitForSingleObject(ready_event, kReadyTimeoutMs) != WAIT_OBJECT_0) {
    // Only a hold that has not reported yet times out; a report that raced the wait stands.
    HRESULT expected = kPending;
    status.compare_exchange_strong(expected, kTimeout);
  }
}

void PeriodHold::close() {
  // The thread's loop waits on stop_event, so the event is signalled and the thread joined before
  // either handle is closed.
  if (stop_event != nullptr) SetEvent(stop_event);
  if (thread.joinable()) thread.join();
  if (ready_event != nullptr) {
    CloseHandle(ready_event);
    ready_event = nullptr;
  }
  if (stop_event != nullptr) {
    CloseHandle(stop_event);
    stop_event = nullptr;
  }
  // Swapping with an empty string frees the id's storage, not just its length.
  std::wstring().swap(endpoint_id);
}

void PeriodHold::run() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(com)) {
    status.exchange(com);
    SetEvent(ready_event);
    return;
  }
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient3> client;
  ComPtr<IAudioRenderClient> render;
  WAVEFORMATEX* mix = nullptr;
  HANDLE stream_event = nullptr;
  HANDLE task = nullptr;
  bool started = false;
  // Every report also signals ready_event, which ends open's wait.
  auto report = [this](HRESULT code) {
    status.exchange(code);
    SetEvent(ready_event);
  };
  // The lambda's returns leave the setup at any failure, while the cleanup after it still runs
  // exactly once.
  [&] {
    HRESULT r = win::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                      IID_IMMDeviceEnumerator, enumerator.put_void());
    if (SUCCEEDED(r)) r = enumerator->GetDevice(endpoint_id.c_str(), device.put());
    if (SUCCEEDED(r))
      r = device->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, client.put_void());
    if (SUCCEEDED(r)) r = client->GetMixFormat(&mix);
    UINT32 default_frames = 0, fundamental = 0, min_frames = 0, max_frames = 0;
    if (SUCCEEDED(r))
      r = client->GetSharedModeEnginePeriod(mix, &default_frames, &fundamental, &min_frames,
                                            &max_frames);
    // A minimum of 0 frames gives no period to ask for, so it fails as E_FAIL.
    if (FAILED(r) || min_frames == 0) return report(FAILED(r) ? r : E_FAIL);

    r = client->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, min_frames, mix,
                                            nullptr);
    if (FAILED(r)) return report(r);
    stream_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stream_event == nullptr) return report(last_error_hresult());
    UINT32 buffer_frames = 0;
    r = client->SetEventHandle(stream_event);
    if (SUCCEEDED(r)) r = client->GetService(IID_IAudioRenderClient, render.put_void());
    if (SUCCEEDED(r)) r = client->GetBufferSize(&buffer_frames);
    if (FAILED(r)) return report(r);
    period_frames.store(static_cast<std::int32_t>(min_frames));
    sample_rate.store(static_cast<std::int32_t>(mix->nSamplesPerSec));

    BYTE* data = nullptr;
    r = render->GetBuffer(buffer_frames, &data);
    // The whole buffer is filled with silence before Start, so the stream has data for its first
    // periods.
    if (SUCCEEDED(r)) r = render->ReleaseBuffer(buffer_frames, AUDCLNT_BUFFERFLAGS_SILENT);
    if (SUCCEEDED(r)) r = client->Start();
    if (FAILED(r)) return report(r);
    started = true;
    DWORD task_index = 0;
    // A failure to raise the thread's scheduling class is not reported; task stays null and
    // nothing is reverted.
    task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
    report(S_OK);

    // stop_event comes first because WaitForMultipleObjects returns the lowest signalled index, so
    // a stop wins over a pending stream event.
    const HANDLE waits[2] = {stop_event, stream_event};
    for (;;) {
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) return;
      if (w != WAIT_OBJECT_0 + 1) {
        status.exchange(last_error_hresult());
        return;
      }
      UINT32 padding = 0;
      r = client->GetCurrentPadding(&padding);
      if (FAILED(r)) {
        status.exchange(r);
        return;
      }
      if (padding > buffer_frames) return;
      // Each event refills what the engine has played. For example, with a 960-frame buffer and
      // 480 frames of padding, 480 silent frames are written.
      const UINT32 free_frames = buffer_frames - padding;
      if (free_frames == 0) continue;
      r = render->GetBuffer(free_frames, &data);
      if (SUCCEEDED(r)) r = render->ReleaseBuffer(free_frames, AUDCLNT_BUFFERFLAGS_SILENT);
      if (FAILED(r)) {
        status.exchange(r);
        return;
      }
    }
  }();
  if (started) client->Stop();
  if (task != nullptr) AvRevertMmThreadCharacteristics(task);
  if (stream_event != nullptr) CloseHandle(stream_event);
  CoTaskMemFree(mix);
  // The interfaces are released before CoUninitialize, which must follow the release of the last
  // COM object on this thread.
  render.reset();
  client.reset();
  device.reset();
  enumerator.reset();
  CoUninitialize();
}

}  // namespace corvane::host
