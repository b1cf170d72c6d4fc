// PeriodHold against the simulator in real time (the ThreadSanitizer run): the hold
// thread, the engine's timer thread and the owner's reads meet only through the layer.
#include <gtest/gtest.h>

#include "period_hold/period_hold.h"
#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "platform/sim/sim_audio.h"

using namespace corvane::host;
using namespace corvane::win;
namespace sim = corvane::platform::sim;

TEST(RealTimeHold, HoldsTheEngineWhileTheOwnerCaptures) {
  sim::EndpointSpec e;
  e.id = L"{held}";
  e.min_period = 96;
  e.fundamental_period = 48;
  e.source.kind = sim::SourceKind::Sine;
  auto system = sim::Builder().endpoint(e).build();
  system->install();
  {
    PeriodHold hold;
    hold.open(L"{held}");
    ASSERT_EQ(hold.status.load(), S_OK);
    EXPECT_EQ(hold.period_frames.load(), 96);

    ComPtr<IMMDeviceEnumerator> en;
    ASSERT_EQ(corvane::win::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                             IID_IMMDeviceEnumerator, en.put_void()),
              S_OK);
    ComPtr<IMMDevice> d;
    ASSERT_EQ(en->GetDevice(L"{held}", d.put()), S_OK);
    ComPtr<IAudioClient> loopback;
    ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, loopback.put_void()), S_OK);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(loopback->GetMixFormat(&mix), S_OK);
    ASSERT_EQ(loopback->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                   mix, nullptr),
              S_OK);
    CoTaskMemFree(mix);
    ComPtr<IAudioCaptureClient> capture;
    ASSERT_EQ(loopback->GetService(IID_IAudioCaptureClient, capture.put_void()), S_OK);
    ASSERT_EQ(loopback->Start(), S_OK);
    // Three hundred milliseconds of capture, and longer (ten seconds at most) until the first
    // frames where a loaded machine held the engine's timer thread off the processor.
    std::uint64_t frames = 0;
    for (int i = 0; i < 60 || (frames == 0 && i < 2000); ++i) {
      Sleep(5);
      UINT32 next = 0;
      while (capture->GetNextPacketSize(&next) == S_OK && next > 0) {
        BYTE* data = nullptr;
        UINT32 n = 0;
        DWORD flags = 0;
        ASSERT_EQ(capture->GetBuffer(&data, &n, &flags, nullptr, nullptr), S_OK);
        frames += n;
        capture->ReleaseBuffer(n);
      }
    }
    EXPECT_GT(frames, 0u);  // the hold's stream keeps the engine, and so the loopback, running
    EXPECT_EQ(system->engine_period(L"{held}"), 96u);
    hold.close();
    EXPECT_FALSE(system->engine_running(L"{held}"));
  }
  sim::AudioSystem::uninstall();
}
