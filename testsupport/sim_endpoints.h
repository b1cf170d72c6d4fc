#pragma once
// A test fixture over the simulated endpoint system: simulated time, the system
// installed by build and removed after each test, and audio clients by id. With
// CORVANE_TEST_COUNTER_HZ set, every system it builds runs the performance counter at that
// frequency (ctest runs some programs so at other frequencies than the default 10 MHz).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/windows/com.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_time.h"

namespace corvane::testsupport {

class SimulatedEndpoints : public ::testing::Test {
 protected:
  platform::SimulatedTime time_;
  std::shared_ptr<platform::sim::AudioSystem> system_;

  void build(platform::sim::Builder b) {
    if (const char* hz = std::getenv("CORVANE_TEST_COUNTER_HZ"); hz != nullptr && hz[0] != '\0')
      b.counter_frequency(std::atoll(hz));
    system_ = b.build();
    system_->install();
  }
  void TearDown() override {
    platform::sim::AudioSystem::uninstall();
    system_.reset();
  }

  win::ComPtr<win::IMMDevice> device(const wchar_t* id) {
    using namespace win;
    ComPtr<IMMDeviceEnumerator> en;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, en.put_void()),
              S_OK);
    ComPtr<IMMDevice> d;
    EXPECT_EQ(en->GetDevice(id, d.put()), S_OK);
    return d;
  }
  win::ComPtr<win::IAudioClient> client(const wchar_t* id) {
    using namespace win;
    ComPtr<IAudioClient> c;
    EXPECT_EQ(device(id)->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.put_void()), S_OK);
    return c;
  }
};

}  // namespace corvane::testsupport
