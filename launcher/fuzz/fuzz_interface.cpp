// libFuzzer target: the launcher's interface.json, written to a file, read back as
// the launcher reads it (at most the first 64 KiB) and applied to its settings. The
// three preferences are compared with the rules applied step by step to the text
// here; motion keeps its value unless reduced_motion holds true or false. The
// reader never fails on a readable regular file.
#include <cstdint>
#include <string>
#include <string_view>

#include "testsupport/fuzz_seeds.h"
#include "launcher/common/start_rules.h"
#include "launcher/startup.h"

namespace {

using namespace corvane::launcher;
using corvane::fuzz::Bytes;
using corvane::fuzz::expect;

std::string g_path;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A file whose theme lies across the 64 KiB that are read.
Bytes beyond_limit() {
  std::string t = "{\"skin\": \"canyon\", \"pad\": \"";
  t.append(kInterfaceReadLimit - t.size() - 12, ' ');
  return text(t + "\", \"theme\": \"dark\"}");
}

// The application's own files, as it writes them, and a few near misses.
std::vector<Bytes> seeds() {
  return {text(R"({"theme": "dark", "skin": "canyon", "reduced_motion": true})"),
          text("{\n  \"reduced_motion\": false,\n  \"skin\": \"classic\",\n  \"theme\": \"light\"\n}"),
          text(R"({"theme":"darker","skin":"Canyon","reduced_motion":TRUE})"),
          text(R"({"note": "\"theme\": \"dark\"", "theme": "light"})"), text(""), beyond_limit()};
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the value of the first quoted `key` starts; text.size() when nothing is there.
std::size_t value_at(std::string_view t, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (std::size_t i = 0; i + quoted.size() <= t.size(); ++i) {
    if (t.compare(i, quoted.size(), quoted) != 0) continue;
    std::size_t j = i + quoted.size();
    while (j < t.size() && t[j] != ':') ++j;
    if (j >= t.size()) return t.size();
    ++j;
    while (j < t.size() && space(t[j])) ++j;
    return j;
  }
  return t.size();
}

bool starts(std::string_view t, std::size_t at, std::string_view expected) {
  return at < t.size() && t.size() - at >= expected.size() && t.compare(at, expected.size(), expected) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_path = (corvane::fuzz::make_temp_folder("fuzz_interface") / "interface.json").string();
  corvane::fuzz::add_seed_corpus(argc, argv, "fuzz_interface_seeds", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::write_bytes(g_path, Bytes(data, data + size));
  const std::optional<std::string> read = read_interface_text(g_path);
  expect(read.has_value(), "a regular file reads");
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const std::string_view t = whole.substr(0, kInterfaceReadLimit);
  expect(*read == t, "the first 64 KiB are read, byte for byte");

  for (const std::uint8_t motion : {0, 1}) {
    LaunchSettings<char> s;
    s.motion = motion;
    apply_interface_preferences(*read, s);
    expect(s.theme_dark == (starts(t, value_at(t, "theme"), "\"dark\"") ? 1 : 0), "theme");
    expect(s.skin_canyon == (starts(t, value_at(t, "skin"), "\"canyon\"") ? 1 : 0), "skin");
    const std::size_t at = value_at(t, "reduced_motion");
    const std::uint8_t want = starts(t, at, "true") ? 0 : starts(t, at, "false") ? 1 : motion;
    expect(s.motion == want, "reduced_motion");
  }
  return 0;
}
