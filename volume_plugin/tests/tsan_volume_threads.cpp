// Both faces while a second thread changes and reads values during
// processing, as hosts and callers do; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "volume_plugin/tests/volume_fixture.h"

namespace {

using namespace corvane;
using namespace corvane::volume::testing;

TEST(VolumeThreads, LibraryValuesChangeWhileProcessing) {
  CvHandle h(48000.0);
  ASSERT_NE(h.h, nullptr);
  std::atomic<bool> done{false};
  std::thread control([&] {
    float seen = 0.0f;
    for (int i = 0; !done.load(); ++i) {
      cv().settings(h.h, i % 3, static_cast<float>(i % 13), static_cast<float>(i % 49));
      seen += cv().boost(h.h) + cv().reduction(h.h);
    }
    EXPECT_GE(seen, 0.0f);
  });
  std::vector<float> block(2 * 256, 0.01f);
  for (int i = 0; i < 2000; ++i) cv().process(h.h, block.data(), 256);
  done.store(true);
  control.join();
}

TEST(VolumeThreads, PluginParametersAndChunksChangeWhileProcessing) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  plugin->start();
  std::atomic<bool> done{false};
  std::thread dispatcher([&] {
    char text[8];
    for (int i = 0; !done.load(); ++i) {
      plugin->set_parameter(i % 3, static_cast<float>(i % 11) / 10.0f);
      (void)plugin->parameter((i + 1) % 3);
      plugin->dispatch(vst2::effGetParamDisplay, i % 3, 0, text, 0.0f);
      if (i % 16 == 0) plugin->set_chunk(plugin->chunk());
    }
  });
  std::vector<float> l(256, 0.01f), r(256, 0.01f);
  float* ins[2] = {l.data(), r.data()};
  for (int i = 0; i < 2000; ++i) plugin->process_block(ins, ins, 256);
  done.store(true);
  dispatcher.join();
  plugin->stop();
}

// Hosts should change the rate only while suspended; one that changes it
// while its audio thread runs must not race with the leveller. Afterwards a
// rate set before a block still gives the leveller's output at that rate.
TEST(VolumeThreads, SampleRateChangesWhileProcessing) {
  auto plugin = new_plugin();
  ASSERT_NE(plugin, nullptr);
  plugin->start();
  plugin->set_parameter(0, 0.5f);
  std::atomic<bool> done{false};
  std::thread dispatcher([&] {
    const float rates[] = {44100.0f, 96000.0f, 4000.0f, 8000.0f, 192000.0f, 48000.0f};
    for (int i = 0; !done.load(); ++i) {
      EXPECT_EQ(plugin->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, rates[i % 6]), 1);
      EXPECT_EQ(plugin->dispatch(vst2::effGetTailSize), 0);
    }
  });
  std::vector<float> l(256, 0.01f), r(256, 0.01f);
  float* ins[2] = {l.data(), r.data()};
  for (int i = 0; i < 2000; ++i) plugin->process_block(ins, ins, 256);
  done.store(true);
  dispatcher.join();

  EXPECT_EQ(plugin->dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 44100.0f), 1);
  const auto in = square_stereo(3 * 44100, 0.01f, 0.5f);
  const auto out = interleaved(plugin->process(planar(in)));
  EXPECT_TRUE(same_bits(out, reference_levelled(in, 44100.0, {1, 3.0, 0.0})));
  plugin->stop();
}

}  // namespace
