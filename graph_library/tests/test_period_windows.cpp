// The cvg_period_ exports on Windows over the system's own Core Audio (under Wine, Wine's),
// as the library opens it when no scenario is named: arguments that name no endpoint, and
// the default render endpoint when the machine has one. A program of its own, so that no
// scenario has reached the library first.
#include <string>

#include "graph_library/tests/graph_library_fixture.h"
#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "testsupport/threads.h"

namespace corvane::graph_library::testing {
namespace {

using namespace win;
using testsupport::thread_count;
using testsupport::threads_are;

// The default render endpoint as an application finds it: its id (empty when the machine
// has none), its mix-format rate and its minimum shared-mode engine period (0 when the
// system's audio client lacks the minimum-period extension, as Wine 8's does).
std::wstring default_render_endpoint(int& rate, int& min_frames) {
  std::wstring id;
  rate = 0;
  min_frames = 0;
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IAudioClient3> client;
    LPWSTR text = nullptr;
    WAVEFORMATEX* mix = nullptr;
    if (SUCCEEDED(::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   IID_IMMDeviceEnumerator, enumerator.put_void())) &&
        SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put())) &&
        SUCCEEDED(device->GetId(&text))) {
      id = text;
      UINT32 fallback = 0, fundamental = 0, minimum = 0, maximum = 0;
      if (SUCCEEDED(device->Activate(IID_IAudioClient3, CLSCTX_ALL, nullptr, client.put_void())) &&
          SUCCEEDED(client->GetMixFormat(&mix))) {
        rate = static_cast<int>(mix->nSamplesPerSec);
        if (SUCCEEDED(client->GetSharedModeEnginePeriod(mix, &fallback, &fundamental, &minimum,
                                                        &maximum))) {
          min_frames = static_cast<int>(minimum);
        }
      }
    }
    CoTaskMemFree(text);
    CoTaskMemFree(mix);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return id;
}

TEST(PeriodWindows, ArgumentsThatNameNoEndpointGiveNullAndLeaveNoThread) {
  const int threads = thread_count();
  EXPECT_EQ(period().open(nullptr), nullptr);
  EXPECT_EQ(period().open(L""), nullptr);
  EXPECT_EQ(period().open(L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}"), nullptr);
  EXPECT_EQ(period().frames(nullptr), 0);
  EXPECT_EQ(period().rate(nullptr), 0);
  period().close(nullptr);
  EXPECT_TRUE(threads_are(threads));
}

// Held at its minimum period where the system can; where it cannot, null and no thread.
TEST(PeriodWindows, TheDefaultRenderEndpointIsHeldWhereTheSystemCan) {
  int rate = 0;
  int min_frames = 0;
  const std::wstring id = default_render_endpoint(rate, min_frames);
  if (id.empty()) GTEST_SKIP() << "this machine has no render endpoint";
  const int threads = thread_count();
  PeriodHold* held = period().open(id.c_str());
  if (min_frames == 0) {
    EXPECT_EQ(held, nullptr);
    EXPECT_TRUE(threads_are(threads));
    return;
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(period().frames(held), min_frames);
  EXPECT_EQ(period().rate(held), rate);
  EXPECT_TRUE(threads_are(threads + 1));
  period().close(held);
  EXPECT_TRUE(threads_are(threads));
}

}  // namespace
}  // namespace corvane::graph_library::testing
