// The 32 builds: descriptor, strings and fixed answers of each, its channel
// count as the only one it accepts, its single export, and builds loaded
// together into one process (symbols made global) staying apart.
#if defined(_WIN32)
#include "platform/windows/kernel.h"
#else
#include <dlfcn.h>
#endif

#include <cstdio>

#include "graph_plugin_fixture.h"

namespace corvane::graph_plugin::testing {
namespace {

std::string unique_id_text(std::int32_t id) {
  const auto u = static_cast<std::uint32_t>(id);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

class EveryBuild : public ::testing::TestWithParam<int> {};

TEST_P(EveryBuild, DescriptorIdAndChannels) {
  const int n = GetParam();
  auto p = new_plugin(n);
  ASSERT_NE(p, nullptr);
  const vst2::AEffect* e = p->effect();
  EXPECT_EQ(e->magic, vst2::kEffectMagic);
  EXPECT_EQ(e->numInputs, n);
  EXPECT_EQ(e->numOutputs, n);
  EXPECT_EQ(e->numPrograms, 1);
  EXPECT_EQ(e->numParams, 1);
  EXPECT_EQ(e->flags, 0x30);
  EXPECT_EQ(e->initialDelay, 0);
  EXPECT_EQ(e->ioRatio, 1.0f);
  EXPECT_EQ(e->version, 700);
  EXPECT_NE(e->processReplacing, nullptr);
  EXPECT_EQ(e->process, e->processReplacing);
  EXPECT_EQ(e->processDoubleReplacing, nullptr);
  EXPECT_EQ(e->resvd1, 0);
  EXPECT_EQ(e->resvd2, 0);
  // CvG1..CvG9, then the characters after '9': CvG: for 10 up to CvGP for 32.
  const std::string last = "123456789:;<=>?@ABCDEFGHIJKLMNOP";
  const std::string want = "CvG" + last.substr(static_cast<std::size_t>(n - 1), 1);
  EXPECT_EQ(unique_id_text(e->uniqueID), want);
  EXPECT_EQ(e->uniqueID, vst2::four_char(want[0], want[1], want[2], want[3]));
}

TEST_P(EveryBuild, StringsAndFixedAnswers) {
  auto p = new_plugin(GetParam());
  ASSERT_NE(p, nullptr);
  struct Case {
    std::int32_t opcode;
    std::size_t size;
    const char* text;
  };
  const Case cases[] = {
      {vst2::effGetProgramName, 24, "Corvane sound"},
      {vst2::effGetParamLabel, 8, ""},
      {vst2::effGetParamDisplay, 8, "On"},
      {vst2::effGetParamName, 8, "Bypass"},
      {vst2::effGetEffectName, 32, "Corvane Graph"},
      {vst2::effGetVendorString, 64, "Corvane"},
      {vst2::effGetProductString, 64, "Corvane Graph"},
  };
  for (const Case& c : cases) {
    for (std::int32_t index : {0, 5}) {  // the index is ignored
      auto a = p->string_answer(c.opcode, index, c.size);
      EXPECT_EQ(a.result, 1) << c.opcode;
      EXPECT_EQ(a.text, c.text) << c.opcode;
      EXPECT_FALSE(a.overrun) << c.opcode;
    }
    EXPECT_EQ(p->dispatch(c.opcode, 0, 0, nullptr), 1) << c.opcode;  // null buffer: nothing written
  }
  EXPECT_EQ(p->dispatch(vst2::effOpen), 1);
  EXPECT_EQ(p->dispatch(vst2::effSetBlockSize, 0, 512), 1);
  EXPECT_EQ(p->dispatch(vst2::effGetVendorVersion), 700);
  EXPECT_EQ(p->dispatch(vst2::effGetVstVersion), 2400);
  EXPECT_EQ(p->dispatch(vst2::effGetPlugCategory), 1);
  EXPECT_EQ(p->dispatch(vst2::effGetTailSize), 0);
  EXPECT_EQ(p->dispatch(vst2::effStartProcess), 1);
  EXPECT_EQ(p->dispatch(vst2::effStopProcess), 1);
  EXPECT_EQ(p->dispatch(vst2::effCanBeAutomated, 0), 1);
  EXPECT_EQ(p->dispatch(vst2::effCanBeAutomated, 1), 0);
  for (std::int32_t other :
       std::initializer_list<std::int32_t>{vst2::effSetProgram, vst2::effEditOpen, vst2::effCanDo,
                                           vst2::effSetBypass, vst2::effIdle, 73, 78, 1000, -1}) {
    EXPECT_EQ(p->dispatch(other, 0, 0, nullptr), 0) << other;
  }
  void* data = reinterpret_cast<void*>(1);
  EXPECT_EQ(p->dispatch(vst2::effGetChunk, 0, 0, &data), 0);  // nothing stored yet
}

TEST_P(EveryBuild, AcceptsOnlyItsOwnChannelCount) {
  const int n = GetParam();
  auto p = new_plugin(n);
  ASSERT_NE(p, nullptr);
  struct Counts {
    int inputs, outputs;
  };
  for (Counts c : {Counts{n + 1, n + 1}, Counts{n - 1, n - 1}, Counts{n, n + 1}, Counts{n + 1, n},
                   Counts{n, n - 1}, Counts{n - 1, n}}) {
    if (c.inputs < 1 || c.outputs < 1 || c.inputs > 32 || c.outputs > 32) continue;
    const Bytes wrong = graphkit::serialize(gain_graph(c.inputs, c.outputs, 0.5));
    EXPECT_EQ(p->set_chunk(wrong), 0) << c.inputs << "x" << c.outputs;
    EXPECT_TRUE(p->chunk().empty());
  }
  // A fresh instance plays silence.
  p->start();
  const Channels x = tones(n, 300);
  EXPECT_TRUE(is_silent(p->process(x)));

  // The own count is accepted, stored as given, and runs the engine on
  // every channel in order.
  GraphDescription d = gain_graph(n, n, 0.5, 3);
  for (int o = 0; o < n; ++o) d.firs[static_cast<std::size_t>(o)].taps = {0.25 + 0.01 * o, -0.125};
  const Bytes right = graphkit::serialize(d);
  p->stop();
  EXPECT_EQ(p->set_chunk(right), 1);
  EXPECT_EQ(p->chunk(), right);
  EXPECT_EQ(initial_delay(*p), 3);
  EXPECT_EQ(p->dispatch(vst2::effGetTailSize), 3);
  p->start();
  EXPECT_EQ(p->process(x), reference(right, x));
}

INSTANTIATE_TEST_SUITE_P(GraphPlugin, EveryBuild, ::testing::Range(1, 33),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return "N" + std::to_string(param.param);
                         });

TEST(GraphPluginEntry, RefusesHostsAndKeepsNoCallback) {
  auto module = graph_module(2);
  ASSERT_NE(module, nullptr);
  ASSERT_NE(module->entry(), nullptr);
  EXPECT_EQ(module->entry()(nullptr), nullptr);
  testsupport::HostConfig refusing;
  refusing.version = 0;
  EXPECT_EQ(VstInstance::create(module, refusing), nullptr);

  auto p = VstInstance::create(module);
  ASSERT_NE(p, nullptr);
  p->start();
  p->set_chunk(gain_bytes(2, 0.5, 4));
  p->set_parameter(0, 1.0f);
  p->process(tones(2, 1000));
  p->chunk();
  p->string_answer(vst2::effGetParamDisplay, 0, 8);
  const auto calls = p->calls();
  ASSERT_EQ(calls.size(), 1u);  // the version question during creation, nothing after
  EXPECT_EQ(calls[0].opcode, vst2::audioMasterVersion);
  EXPECT_FALSE(calls[0].with_effect);
  EXPECT_EQ(p->close(), 1);
}

// The dynamic symbol table of every build defines one symbol.
TEST(GraphPluginEntry, VstPluginMainIsTheOnlyExport) {
  for (int n = 1; n <= 32; ++n) {
    const std::string cmd = "nm -D --defined-only '" + plugin_path(n) + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      const auto space = s.find_last_of(' ');
      names.push_back(space == std::string::npos ? s : s.substr(space + 1));
    }
    EXPECT_EQ(::pclose(pipe), 0) << n;
    EXPECT_EQ(names, std::vector<std::string>{"VSTPluginMain"}) << plugin_path(n);
  }
}

// All builds in one process with their symbols made global, as a host that
// loads with RTLD_GLOBAL would: each still answers with its own N, refuses the
// other counts and runs its own graph.
TEST(GraphPluginTogether, BuildsLoadedTogetherStayApart) {
  std::vector<void*> global;
  for (int n = 1; n <= 32; ++n) {
#if defined(_WIN32)
    // Windows has no global symbol scope: every build is simply loaded first.
    void* h = ::LoadLibraryW(platform::from_utf8(plugin_path(n)).c_str());
    ASSERT_NE(h, nullptr) << ::GetLastError();
#else
    void* h = ::dlopen(plugin_path(n).c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
#endif
    global.push_back(h);
  }
  std::vector<std::unique_ptr<VstInstance>> plugins;
  for (int n = 1; n <= 32; ++n) {
    std::string error;
    auto module = VstModule::open(plugin_path(n), &error);
    ASSERT_NE(module, nullptr) << error;
    auto p = VstInstance::create(module);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->effect()->numInputs, n);
    EXPECT_EQ(p->effect()->uniqueID, vst2::four_char('C', 'v', 'G', static_cast<char>('0' + n)));
    if (n > 1) {
      EXPECT_EQ(p->set_chunk(gain_bytes(n - 1, 0.5)), 0) << n;
    }
    EXPECT_EQ(p->set_chunk(gain_bytes(n, 1.0 / n, n)), 1) << n;
    p->start();
    plugins.push_back(std::move(p));
  }
  // Interleaved processing, two blocks each: every instance plays its own
  // gain and latency.
  std::vector<Channels> first(33), second(33);
  for (int half = 0; half < 2; ++half) {
    for (int n = 1; n <= 32; ++n) {
      const Channels x = tones(n, 256, static_cast<std::size_t>(half) * 256);
      (half == 0 ? first : second)[n] = plugins[static_cast<std::size_t>(n - 1)]->process(x);
    }
  }
  for (int n = 1; n <= 32; ++n) {
    Channels y = first[n];
    ASSERT_EQ(y.size(), static_cast<std::size_t>(n));
    for (std::size_t c = 0; c < y.size(); ++c)
      y[c].insert(y[c].end(), second[n][c].begin(), second[n][c].end());
    EXPECT_LT(max_abs_diff(y, scaled(tones(n, 512), 1.0f / static_cast<float>(n), n)), 1e-6f) << n;
    EXPECT_EQ(initial_delay(*plugins[static_cast<std::size_t>(n - 1)]), n);
  }
  // Bypass in one build leaves the others processing.
  plugins[4]->set_parameter(0, 1.0f);
  EXPECT_EQ(plugins[4]->parameter(0), 1.0f);
  EXPECT_EQ(plugins[5]->parameter(0), 0.0f);
  plugins.clear();
#if defined(_WIN32)
  for (void* h : global) ::FreeLibrary(static_cast<HMODULE>(h));
#else
  for (void* h : global) ::dlclose(h);
#endif
}

}  // namespace
}  // namespace corvane::graph_plugin::testing
