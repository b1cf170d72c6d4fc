// libFuzzer target: the host's ten positional arguments and the graph file they name,
// through run_host in this process. The input is 16-bit units, as a Windows command
// line carries them (unpaired surrogates included), split at each 0 unit into: a
// flags unit, the two endpoint ids, app_pid, the stop event's name, the two channel
// masks, the resampler folder, and the rest, whose bytes are the graph file. The
// paths the host writes beside (the control path, the readiness path) are kept in a
// scratch folder; without a simulated endpoint system the run ends at the latest
// where it enumerates endpoints. Checked: the exit code, and the failure text of
// the steps before that, in their order.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_owner.h"
#include "testsupport/fuzz_seeds.h"
#include "graphkit/graph_writer.h"
#include "host/host_run.h"
#include "platform/windows/kernel.h"

namespace {

using corvane::fuzz::Bytes;
using corvane::fuzz::expect;
namespace fs = std::filesystem;

fs::path g_folder;

constexpr std::uint16_t kOwnPid = 1;     // flags: app_pid is this process's id
constexpr std::uint16_t kCountBits = 6;  // flags: 0 or 2 ten arguments, 4 nine, 6 eleven

void put_word(Bytes& out, const std::u16string& w) {
  for (const char16_t c : w) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

Bytes input(std::uint16_t flags, const std::vector<std::u16string>& words, const Bytes& graph) {
  Bytes out;
  put_word(out, std::u16string(1, static_cast<char16_t>(flags)));
  for (const auto& w : words) put_word(out, w);
  out.insert(out.end(), graph.begin(), graph.end());
  return out;
}

// The application's arguments as it passes them, around graphkit's graphs.
std::vector<Bytes> seeds() {
  const Bytes two = corvane::graphkit::serialize(corvane::graphkit::GraphDescription::simple(2, 2));
  const Bytes one = corvane::graphkit::serialize(corvane::graphkit::GraphDescription::simple(1, 1));
  const std::u16string vin = u"{0.0.0.00000000}.{5c2b1e0a-0001-4000-8000-000000000001}";
  const std::u16string vout = u"{0.0.0.00000000}.{5c2b1e0a-0002-4000-8000-000000000002}";
  return {input(kOwnPid, {vin, vout, u"", u"SorvelHostStop", u"3", u"3", u"runtime"}, two),
          input(kOwnPid, {vin, vout, u"", u"stop", u"4", u"63", u"r"}, one),
          input(0, {vin, u"{0.0.0.00000000}.{5C2B1E0A-0001-4000-8000-000000000001}", u"12",
                    u"stop", u"3", u"3", u"r"}, two),
          input(kOwnPid, {u"a", u"b", u"", u"e", u" +3", u"-1", u"r"}, two),
          input(4, {u"a", u"b", u"7", u"e", u"3", u"3", u"r"}, two)};
}

struct Parsed {
  std::uint16_t flags = 0;
  std::vector<std::wstring> words;  // the seven fuzzed words
  Bytes graph;
};

Parsed split(const std::uint8_t* data, std::size_t size) {
  Parsed p;
  std::wstring word;
  std::size_t i = 0;
  int field = 0;
  for (; i + 1 < size && field < 8; i += 2) {
    const auto unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
    if (unit != 0) {
      word.push_back(unit);
      continue;
    }
    if (field == 0) p.flags = word.empty() ? 0 : static_cast<std::uint16_t>(word[0]);
    else p.words.push_back(word);
    word.clear();
    ++field;
  }
  while (p.words.size() < 7) p.words.emplace_back();
  if (i < size) p.graph.assign(data + i, data + size);
  return p;
}

// std::stoul's verdict held to 32 bits: the value, or nullopt for the conversion's failure.
std::optional<std::uint32_t> conversion(const std::wstring& w) {
  std::size_t at = 0;
  while (at < w.size() && std::iswspace(static_cast<wint_t>(w[at]))) ++at;
  std::size_t digits = at;
  if (digits < w.size() && (w[digits] == L'+' || w[digits] == L'-')) ++digits;
  if (digits >= w.size() || w[digits] < L'0' || w[digits] > L'9') return std::nullopt;
  std::uint64_t magnitude = 0;
  for (std::size_t k = digits; k < w.size() && w[k] >= L'0' && w[k] <= L'9'; ++k) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(w[k] - L'0');
    if (magnitude > 0xFFFFFFFFu) return std::nullopt;
  }
  const auto low = static_cast<std::uint32_t>(magnitude);
  return w[at] == L'-' ? 0u - low : low;
}

bool same_id(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::towlower(static_cast<wint_t>(a[k])) != std::towlower(static_cast<wint_t>(b[k]))) return false;
  }
  return true;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_folder = corvane::fuzz::make_temp_folder("fuzz_host_args");
  ::setenv("CORVANE_EVENT_DIR", (g_folder / "events").c_str(), 1);
  ::unsetenv("CORVANE_AUDIO_SCENARIO");
  corvane::fuzz::add_seed_corpus(argc, argv, "fuzz_host_args_seeds", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Parsed p = split(data, size);
  std::wstring& pid = p.words[2];
  if ((p.flags & kOwnPid) != 0) pid = std::to_wstring(::getpid());
  corvane::fuzz::write_bytes(g_folder / "graph", p.graph);
  std::error_code ec;
  fs::remove(g_folder / "ready.error", ec);
  const std::wstring graph = (g_folder / "graph").wstring();
  const std::wstring control = (g_folder / "control").wstring();
  const std::wstring ready = (g_folder / "ready").wstring();
  std::vector<const wchar_t*> argv = {L"CorvaneHost", p.words[0].c_str(), p.words[1].c_str(),
                                      graph.c_str(), control.c_str(), pid.c_str(),
                                      p.words[3].c_str(), ready.c_str(), p.words[4].c_str(),
                                      p.words[5].c_str(), p.words[6].c_str()};
  const int count = (p.flags & kCountBits) == 4 ? 9 : (p.flags & kCountBits) == 6 ? 11 : 10;
  if (count == 9) argv.pop_back();
  if (count == 11) argv.push_back(L"extra");

  const int code = corvane::host::run_host(static_cast<int>(argv.size()), argv.data());
  const std::optional<std::string> error = read_text(g_folder / "ready.error");
  expect(!fs::exists(g_folder / "ready"), "no readiness without endpoints");
  if (count != 10) {
    expect(code == 2 && !error, "a wrong argument count: exit code 2 and no file");
    return 0;
  }
  expect(code == 1 && error && !error->empty(), "a failed start-up: exit code 1 and its text");

  // The steps before the endpoints, in their order.
  std::optional<std::string> expected;
  bool after_monitoring = false;  // a stop event name the kernel refuses fails before it
  const corvane::EngineOwner<> loaded = corvane::EngineOwner<>::try_load(p.graph.data(), p.graph.size());
  if (same_id(p.words[0], p.words[1])) {
    expected = "Capture and listening output must be different endpoints";
  } else if (!conversion(pid)) {
    expected = "stoul";
  } else if ((p.flags & kOwnPid) == 0) {
    return 0;  // another process may or may not exist
  } else if (!loaded) {
    expected = "Invalid initial audio graph";
    after_monitoring = true;
  } else if (!conversion(p.words[4]) || !conversion(p.words[5])) {
    expected = "stoul";
    after_monitoring = true;
  }
  if (expected) {
    if (after_monitoring && *error == "Could not establish app lifetime monitoring") return 0;
    expect(*error == *expected, "the first failing step's text");
  }
  return 0;
}
