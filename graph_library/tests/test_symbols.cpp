// The shared object exports exactly the cvg_ functions; the engine linked into
// it stays local, so it never binds to (or lends itself to) another copy.
#include <cstdio>
#include <set>
#include <string>

#include "graph_library/tests/graph_library_fixture.h"

namespace corvane::graph_library::testing {
namespace {

// Defined symbols of the dynamic table (dynamic) or of the full table, with
// their nm type letter appended after a space.
std::set<std::string> defined_symbols(const std::string& path, bool dynamic,
                                      bool with_type = false) {
  std::set<std::string> names;
  const std::string cmd =
      std::string("nm ") + (dynamic ? "-D " : "") + "--defined-only --format=posix '" + path + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string s(line);
    const std::size_t space = s.find(' ');
    names.insert(with_type ? s.substr(0, space + 2) : s.substr(0, space));
  }
  EXPECT_EQ(pclose(pipe), 0) << cmd;
  return names;
}

TEST(CvgSymbols, OnlyTheCvgFunctionsAreExported) {
  const std::set<std::string> expected = {
      "cvg_bypass",         "cvg_can_update",    "cvg_checksum",          "cvg_comparison_meters",
      "cvg_create",         "cvg_destroy",       "cvg_finish_preroll",    "cvg_inherit_match",
      "cvg_inherit_stream", "cvg_latency",       "cvg_level_estimate",    "cvg_match_meters",
      "cvg_meters",         "cvg_process",       "cvg_transition_warmup", "cvg_period_open",
      "cvg_period_close",   "cvg_period_frames", "cvg_period_rate"};
  EXPECT_EQ(defined_symbols(CORVANE_GRAPH_PATH, true), expected);

  void* lib = library();
  ASSERT_NE(lib, nullptr);
  for (const std::string& name : expected) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
  // Engine entry points, the checksum helper, PeriodHold and the platform
  // layer's endpoint factory are inside, as local symbols, and not reachable
  // from outside.
  const std::set<std::string> all = defined_symbols(CORVANE_GRAPH_PATH, false, true);
  for (const std::string hidden :
       {"_ZN7corvane11GraphEngine4loadEPKvm", "_ZN7corvane11GraphEngine4initEPS0_",
        "_ZN7corvane7fnv1a32EPKvm", "_ZN7corvane10LevelMatch6finishEv",
        "_ZN7corvane4host10PeriodHold4openEPKw",
        "_ZN7corvane3win16CoCreateInstanceERKNS0_4GUIDEPNS0_8IUnknownEjS3_PPv"}) {
    EXPECT_EQ(all.count(hidden + " t"), 1u) << hidden;
    EXPECT_EQ(dlsym(lib, hidden.c_str()), nullptr) << hidden;
  }
}

}  // namespace
}  // namespace corvane::graph_library::testing
