// Loads real third-party Linux VST 2 plug-ins through the test host: their
// records, strings and audio must read right through the project's own
// interface definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "testsupport/vst_host.h"

namespace {

using namespace corvane;
using testsupport::VstInstance;
using testsupport::VstModule;

struct ThirdParty {
  const char* file;
  const char* name;
  const char* vendor;
  const char* id;  // four-character unique id
  int inputs;
  int outputs;
};

void PrintTo(const ThirdParty& p, std::ostream* os) { *os << p.file; }

std::shared_ptr<VstModule> open_plugin(const char* file) {
  const std::filesystem::path path = std::filesystem::path("/usr/lib/vst") / file;
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << path << " is missing: run tools/setup.sh (Debian package zam-plugins)";
    return nullptr;
  }
  std::string error;
  auto module = VstModule::open(path.string(), &error);
  EXPECT_NE(module, nullptr) << error;
  return module;
}

std::vector<float> sine(std::size_t frames, double hz, double amplitude) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
  }
  return out;
}

double rms(const std::vector<float>& x, std::size_t from) {
  double sum = 0.0;
  for (std::size_t i = from; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return x.size() > from ? std::sqrt(sum / static_cast<double>(x.size() - from)) : 0.0;
}

class ThirdPartyPlugin : public ::testing::TestWithParam<ThirdParty> {};

TEST_P(ThirdPartyPlugin, RecordAndStringsReadThroughOurDefinitions) {
  const ThirdParty& p = GetParam();
  auto module = open_plugin(p.file);
  ASSERT_NE(module, nullptr);
  auto plugin = VstInstance::create(module);
  ASSERT_NE(plugin, nullptr);
  const vst2::AEffect* e = plugin->effect();

  EXPECT_EQ(e->magic, vst2::kEffectMagic);
  EXPECT_EQ(e->numInputs, p.inputs);
  EXPECT_EQ(e->numOutputs, p.outputs);
  EXPECT_EQ(e->uniqueID, vst2::four_char(p.id[0], p.id[1], p.id[2], p.id[3]));
  EXPECT_NE(e->flags & vst2::effFlagsCanReplacing, 0);
  EXPECT_NE(e->processReplacing, nullptr);
  EXPECT_GT(e->numParams, 0);

  // The plug-in asked for the host's version while it was being created.
  bool asked_version = false;
  for (const auto& call : plugin->calls()) asked_version |= call.opcode == vst2::audioMasterVersion;
  EXPECT_TRUE(asked_version);

  plugin->dispatch(vst2::effOpen);
  auto name = plugin->string_answer(vst2::effGetEffectName, 0, vst2::kVstMaxEffectNameLen);
  EXPECT_EQ(name.text, p.name);
  EXPECT_FALSE(name.overrun);
  auto vendor = plugin->string_answer(vst2::effGetVendorString, 0, vst2::kVstMaxVendorStrLen);
  EXPECT_EQ(vendor.text, p.vendor);
  EXPECT_FALSE(vendor.overrun);
  EXPECT_EQ(plugin->dispatch(vst2::effGetVstVersion), vst2::kVstVersion);
  EXPECT_EQ(plugin->dispatch(vst2::effGetPlugCategory), vst2::kPlugCategEffect);

  // Real plug-ins often write longer parameter names than the interface's
  // 8 bytes; the host gives them room, so only the text is checked.
  auto param = plugin->string_answer(vst2::effGetParamName, 0, 64);
  EXPECT_FALSE(param.text.empty());

  // A parameter written through setParameter reads back through getParameter.
  plugin->set_parameter(0, 0.25f);
  EXPECT_NEAR(plugin->parameter(0), 0.25f, 1e-3);
  plugin->close();
}

TEST_P(ThirdPartyPlugin, AudioPassesThroughProcessReplacing) {
  const ThirdParty& p = GetParam();
  auto module = open_plugin(p.file);
  ASSERT_NE(module, nullptr);
  auto plugin = VstInstance::create(module);
  ASSERT_NE(plugin, nullptr);
  plugin->start();

  const std::size_t frames = 48000 / 2;
  testsupport::Channels in(static_cast<std::size_t>(p.inputs), sine(frames, 1000.0, 0.1));
  auto out = plugin->process(in);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(p.outputs));
  const double in_rms = rms(in[0], frames / 2);
  for (const auto& channel : out) {
    // Default settings leave a quiet sine within a few dB.
    const double out_rms = rms(channel, frames / 2);
    EXPECT_GT(out_rms, in_rms * 0.5);
    EXPECT_LT(out_rms, in_rms * 2.0);
  }
  plugin->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Zam, ThirdPartyPlugin,
    ::testing::Values(ThirdParty{"ZamEQ2-vst.so", "ZamEQ2", "Damien Zammit", "ZEQ2", 1, 1},
                      ThirdParty{"ZaMaximX2-vst.so", "ZaMaximX2", "Damien Zammit", "ZMX2", 2, 2}));

}  // namespace
