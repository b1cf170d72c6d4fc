#pragma once
// A test fixture over the simulated endpoint system: simulated time, the system
// installed by build and removed after each test, and audio clients by id.
#include <gtest/gtest.h>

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
