// The shared object exports the plug-in entry and the seven cv_ functions,
// and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "volume_plugin/tests/volume_fixture.h"

namespace {

using namespace corvane::volume::testing;

std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only --format=posix '" + path + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    names.insert(s.substr(0, s.find(' ')));
  }
  EXPECT_EQ(pclose(pipe), 0) << cmd;
  return names;
}

TEST(VolumeExports, OnlyTheEntryAndTheCvFunctions) {
  const std::set<std::string> expected = {"VSTPluginMain", "cv_boost",   "cv_create",
                                          "cv_destroy",    "cv_latency", "cv_process",
                                          "cv_reduction",  "cv_settings"};
  EXPECT_EQ(defined_dynamic_symbols(CORVANE_VOLUME_PATH), expected);

  // As a caller sees them: every name resolves, the leveller inside does not,
  // and the older plug-in entry name is not offered.
  auto module = volume_module();
  ASSERT_NE(module, nullptr);
  for (const auto& name : expected) EXPECT_NE(module->symbol(name.c_str()), nullptr) << name;
  EXPECT_EQ(module->symbol("_ZN7corvane11AutoLeveler5resetEd"), nullptr);
  EXPECT_EQ(module->symbol("main"), nullptr);
}

}  // namespace
