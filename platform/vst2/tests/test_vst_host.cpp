// The test host and the recorder plug-in the host-level tests rely on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testsupport/vst_host.h"

namespace {

using namespace corvane;
using testsupport::HostConfig;
using testsupport::VstInstance;
using testsupport::VstModule;

// Opens the recorder plug-in from the path the build supplies, reporting the loader's error text
// through the test when it fails; callers still assert on the null result.
std::shared_ptr<VstModule> recorder_module() {
  std::string error;
  auto module = VstModule::open(CORVANE_RECORDER_PATH, &error);
  EXPECT_NE(module, nullptr) << error;
  return module;
}

TEST(VstHost, CreatesThroughTheEntryAndRecordsHostCalls) {
  auto module = recorder_module();
  ASSERT_NE(module, nullptr);
  // A symbol the shared object does not export looks up as null rather than failing the open.
  EXPECT_EQ(module->symbol("no_such_symbol"), nullptr);
  auto plugin = VstInstance::create(module);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->effect()->magic, vst2::kEffectMagic);
  EXPECT_EQ(plugin->effect()->uniqueID, vst2::four_char("CvRc"));
  ASSERT_FALSE(plugin->calls().empty());
  EXPECT_EQ(plugin->calls()[0].opcode, vst2::audioMasterVersion);
  // The first host call is the version query made inside the entry, before the plug-in has handed
  // back its record, so it carries no effect pointer.
  EXPECT_FALSE(plugin->calls()[0].with_effect);

  auto name = plugin->string_answer(vst2::effGetEffectName, 0, vst2::kVstMaxEffectNameLen);
  EXPECT_EQ(name.result, 1);
  EXPECT_EQ(name.text, "Corvane Recorder");
  EXPECT_FALSE(name.overrun);
  // A buffer too small for the name shows up as an overrun.
  EXPECT_TRUE(plugin->string_answer(vst2::effGetEffectName, 0, 8).overrun);

  // close answers with the plug-in's reply to effClose and marks the instance closed.
  EXPECT_EQ(plugin->close(), 1);
  EXPECT_TRUE(plugin->closed());
  EXPECT_EQ(plugin->dispatch(vst2::effGetVstVersion), 0);  // nothing reaches a closed instance
}

// With the host answering audioMasterVersion with 0, the test expects creation to yield no
// instance.
TEST(VstHost, HostAnsweringVersionZeroIsRefused) {
  auto module = recorder_module();
  ASSERT_NE(module, nullptr);
  HostConfig config;
  config.version = 0;
  EXPECT_EQ(VstInstance::create(module, config), nullptr);
}

TEST(VstHost, ProcessesInBlocksSeparateAndInPlace) {
  auto module = recorder_module();
  ASSERT_NE(module, nullptr);
  // The process id keeps parallel test processes from sharing one recording file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("corvane_recorder_" + std::to_string(getpid())))
          .string();
  // Clears a leftover file so the size check below counts only this run's writes.
  std::filesystem::remove(path);
  ASSERT_EQ(setenv("CORVANE_RECORDER_FILE", path.c_str(), 1), 0);

  HostConfig config;
  config.block_size = 100;  // 1050 frames: ten full blocks and a short one
  auto plugin = VstInstance::create(module, config);
  ASSERT_NE(plugin, nullptr);
  plugin->start();
  testsupport::Channels in(2, std::vector<float>(1050));
  for (std::size_t i = 0; i < 1050; ++i) {
    in[0][i] = static_cast<float>(i);
    in[1][i] = -static_cast<float>(i);
  }
  // The recorder passes audio through unchanged, first with separate input and output buffers,
  // then in place.
  EXPECT_EQ(plugin->process(in), in);
  EXPECT_EQ(plugin->process(in, true), in);
  plugin->stop();
  plugin->close();
  // Unset so later tests in this process do not append to the file.
  unsetenv("CORVANE_RECORDER_FILE");

  // The recorder wrote both passes, interleaved.
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  // Two passes of 1050 frames, two channels, four bytes each: 2 * 1050 * 2 * 4 = 16800 bytes.
  ASSERT_EQ(bytes.size(), 2 * 1050 * 2 * sizeof(float));
  std::vector<float> recorded(bytes.size() / sizeof(float));
  std::memcpy(recorded.data(), bytes.data(), bytes.size());
  // Indices 0 to 2099 cover both passes; frame wraps at 1050, so i = 1051 is frame 1 of the second
  // pass and expects recorded[2102] = 1.0 and recorded[2103] = -1.0.
  for (std::size_t i = 0; i < 2100; ++i) {
    const std::size_t frame = i % 1050;
    ASSERT_EQ(recorded[2 * i], in[0][frame]) << i;
    ASSERT_EQ(recorded[2 * i + 1], in[1][frame]) << i;
  }
}

}  // namespace
