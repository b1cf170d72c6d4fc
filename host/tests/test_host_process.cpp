// The CorvaneHost executable in child processes: the argument checks, lifetime
// monitoring, the graph files, a failure at each named start-up step with the exact
// error-file bytes, the orderly stop on the stop event or the owner's end, and the
// number conversion of the numeric arguments; the demo's graph and stop-event tools.
// On Windows the same cases run against CorvaneHost.exe with real named events and
// process handles; the cases over POSIX file kinds, argument bytes and the simulated
// system's call failures are Linux's only.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/control_file.h"
#include "graphkit/graph_writer.h"
#include "host/clock_resampler.h"
#include "host/host_run.h"
#include "platform/sim/sim_audio.h"
#include "platform/windows/com.h"
#include "platform/windows/kernel.h"
#include "testsupport/child_process.h"
#include "testsupport/failure_text.h"
#include "testsupport/load_repeat.h"
#include "testsupport/opening_steps.h"
#ifndef _WIN32
#include "testsupport/local_input.h"
#include "testsupport/sim_endpoints.h"
#endif

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testsupport::ChildProcess;

namespace {

constexpr const char* kVirtual = "VirtualCable";
constexpr const char* kListening = "Speakers";
constexpr const char* kStopName = "Corvane host test stop";
constexpr auto kTimeout = std::chrono::seconds(20);

// The virtual input takes the minimum period; the listening output has no IAudioClient3
// and falls back to a shared stream with a (failing) period hold.
const std::string kScenario = std::string("endpoint id=") + kVirtual +
                              " min_period=128 fundamental_period=32\n"
                              "endpoint id=" +
                              kListening + " client3=0 default_period=128\n";

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

void write_graph(const fs::path& p, const graphkit::GraphDescription& d) {
  const std::vector<std::uint8_t> bytes = graphkit::serialize(d);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder under the temporary folder.
fs::path make_temp_dir() {
#ifdef _WIN32
  static int count = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("corvane-host-" + std::to_string(win::GetCurrentProcessId()) + "-" +
                        std::to_string(++count));
  fs::remove_all(dir);
  return fs::create_directory(dir) ? dir : fs::path();
#else
  std::string templ = (fs::temp_directory_path() / "corvane-host-XXXXXX").string();
  return ::mkdtemp(templ.data()) != nullptr ? fs::path(templ) : fs::path();
#endif
}

std::string own_pid() { return std::to_string(win::GetCurrentProcessId()); }

// A process that lives for the given time and exits 0, as an owning application.
bool start_owner(ChildProcess& owner, const char* seconds) {
#ifdef _WIN32
  const int ms = static_cast<int>(std::stod(seconds) * 1000);
  return owner.start(CORVANE_OWNER_PROCESS, {std::to_string(ms)});
#else
  return owner.start("/bin/sleep", {seconds});
#endif
}

#ifndef _WIN32
// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
  ChildProcess p;
  EXPECT_TRUE(p.start("/bin/true", {})) << p.why();
  const pid_t pid = p.pid();
  EXPECT_EQ(p.wait(kTimeout), 0);
  return pid;
}
#endif

class HostProcess : public ::testing::Test {
 protected:
  fs::path dir_;
  std::string scenario_ = kScenario;

  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    fs::create_directory(dir_ / "events");
    fs::create_directory(dir_ / "resampler");
    const std::string extension = host::kResamplerLibraryExtension;
#ifdef _WIN32
    // Copies: the host loads each of the two files as a library of its own.
    fs::copy_file(CORVANE_STUB_RESAMPLER, dir_ / "resampler" / ("avutil-0" + extension));
    fs::copy_file(CORVANE_STUB_RESAMPLER, dir_ / "resampler" / ("swresample-0" + extension));
#else
    // Only the user may write the event folder, whatever the umask.
    fs::permissions(dir_ / "events", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(CORVANE_STUB_RESAMPLER, dir_ / "resampler" / ("avutil-0" + extension));
    fs::create_symlink(CORVANE_STUB_RESAMPLER, dir_ / "resampler" / ("swresample-0" + extension));
    // The test opens the stop event itself, in the same folder as the host.
    ::setenv("CORVANE_EVENT_DIR", (dir_ / "events").c_str(), 1);
#endif
    write_graph(dir_ / "graph", graphkit::GraphDescription::simple(2, 2));
  }
  void TearDown() override {
#ifndef _WIN32
    ::unsetenv("CORVANE_EVENT_DIR");
#endif
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> args() const {
    return {kVirtual,
            kListening,
            (dir_ / "graph").string(),
            (dir_ / "control").string(),
            own_pid(),
            kStopName,
            (dir_ / "ready").string(),
            "3",
            "3",
            (dir_ / "resampler").string()};
  }
  bool spawn(ChildProcess& p, const std::vector<std::string>& a) {
    write_text(dir_ / "scenario", scenario_);
    return p.start(CORVANE_HOST_EXE, a,
                   {{"CORVANE_AUDIO_SCENARIO", (dir_ / "scenario").string()},
                    {"CORVANE_EVENT_DIR", (dir_ / "events").string()}});
  }
  // The exit code, or why there is none (a failed start's wait gives the start's error).
  testsupport::ChildExit run(const std::vector<std::string>& a) {
    ChildProcess p;
    spawn(p, a);
    return p.wait(kTimeout);
  }
  // Runs a start-up that is expected to fail: exit 1 and the error text.
  std::string failure(const std::vector<std::string>& a) {
    EXPECT_EQ(run(a), 1);
    EXPECT_FALSE(fs::exists(dir_ / "ready"));
    return read_text(dir_ / "ready.error").value_or("(no error file)");
  }
  std::string failure() { return failure(args()); }
  // Starts the host and waits until its readiness file holds its text. A start that the
  // machine's load ends in qualification proves nothing of the host and is made again
  // (load_repeat.h).
  ::testing::AssertionResult start_ready(ChildProcess& host, const std::vector<std::string>& a) {
    return start_ready(host, a, dir_ / "ready");
  }
  // The same with the readiness file at `ready` (the one a[6] names).
  ::testing::AssertionResult start_ready(ChildProcess& host, const std::vector<std::string>& a,
                                         const fs::path& ready) {
    fs::path error_file = ready;
    error_file += ".error";
    testsupport::LoadRepeat repeat;
    for (;;) {
      fs::remove(error_file);
      if (!spawn(host, a)) return ::testing::AssertionFailure() << host.why();
      std::optional<int> code;
      const auto by = std::chrono::steady_clock::now() + kTimeout;
      while (read_text(ready) != "ready" && !code && std::chrono::steady_clock::now() < by) {
        code = host.wait(std::chrono::milliseconds(20));
      }
      if (read_text(ready) == "ready") return ::testing::AssertionSuccess();
      const std::string error = read_text(error_file).value_or("(no error file)");
      if (code == 1 && repeat.again(error)) continue;
      return ::testing::AssertionFailure() << host.why() << ": " << error;
    }
  }

  // The host's exit code once it ends, and its error text.
  std::pair<testsupport::ChildExit, std::string> wait_end(ChildProcess& host) const {
    const testsupport::ChildExit code = host.wait(kTimeout);
    return {code, read_text(dir_ / "ready.error").value_or("")};
  }

  // The scenario's call trace, written by the child when it ends.
  std::vector<std::string> trace_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "trace");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string traced() const {
    return "trace releases\ntrace_file path=" + (dir_ / "trace").string() + "\n";
  }
};

// A manual-reset event that starts non-signalled, as the owning application makes it.
win::HANDLE make_stop_event(const wchar_t* name) {
  using namespace corvane::win;
  return CreateEventW(nullptr, TRUE, FALSE, name);
}

// The stop event as the owning application holds it.
struct StopEvent {
  win::HANDLE handle = make_stop_event(L"Corvane host test stop");
  StopEvent() = default;
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  ~StopEvent() { win::CloseHandle(handle); }
};

// A trace line without its time, thread and result: "[endpoint ]method".
std::string traced_call(const std::string& line) {
  const std::size_t begin = line.find(' ', line.find(' ') + 1) + 1;
  return line.substr(begin, line.rfind(" -> ") - begin);
}

// What every run that opened all endpoint objects releases last, in this order: services,
// the listening output's period hold when one is still open (its stream, device and
// enumerator), streams, volume controls, devices, enumerator. The volume observer, joined
// before any of them, calls and releases nothing after the first.
void expect_release_order(const std::vector<std::string>& lines) {
  const std::vector<std::string> services = {
      "Speakers IAudioClock::Release", "VirtualCable IAudioRenderClient::Release",
      "Speakers IAudioRenderClient::Release", "VirtualCable IAudioCaptureClient::Release"};
  const std::vector<std::string> hold = {"Speakers IAudioClient::Release",
                                         "Speakers IMMDevice::Release",
                                         "IMMDeviceEnumerator::Release"};
  const std::vector<std::string> endpoints = {"VirtualCable IAudioClient::Release",
                                              "Speakers IAudioClient::Release",
                                              "VirtualCable IAudioClient::Release",
                                              "Speakers IAudioEndpointVolume::Release",
                                              "VirtualCable IAudioEndpointVolume::Release",
                                              "Speakers IMMDevice::Release",
                                              "VirtualCable IMMDevice::Release",
                                              "IMMDeviceEnumerator::Release"};
  std::vector<std::string> calls;
  for (const std::string& line : lines) calls.push_back(traced_call(line));
  ASSERT_GE(calls.size(), services.size() + endpoints.size());
  std::size_t end = calls.size() - endpoints.size();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + end, calls.end()), endpoints);
  // A hold's releases, each at most once, sit between the services and the streams.
  for (auto h = hold.rbegin(); h != hold.rend() && end > services.size(); ++h) {
    if (calls[end - 1] == *h) --end;
  }
  ASSERT_GE(end, services.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin() + end - services.size(), calls.begin() + end),
            services);
}

// Stream stops of the trace, as "endpoint method" in call order.
std::vector<std::string> stream_stops(const std::vector<std::string>& lines, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("IAudioClient::Stop") == std::string::npos) continue;
    out.push_back(lines[i].find(kListening) != std::string::npos ? "output" : "virtual");
  }
  return out;
}

// The numeric arguments' conversion failures, as the conversion itself reports them.
std::string conversion_text(const wchar_t* text) {
  try {
    (void)std::stoul(std::wstring(text), nullptr, 10);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// A step's text as a test name: its words joined, each starting with a capital.
std::string test_name(const std::string& text) {
  std::string name;
  bool capital = true;
  for (const char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
      capital = true;
      continue;
    }
    name.push_back(capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch);
    capital = false;
  }
  return name;
}

}  // namespace

TEST_F(HostProcess, AWrongArgumentCountExitsWithTwoAndWritesNothing) {
  for (const std::size_t count : {0u, 9u, 11u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> a = args();
    a.resize(count, "extra");
    EXPECT_EQ(run(a), 2);
    EXPECT_FALSE(fs::exists(dir_ / "ready"));
    EXPECT_FALSE(fs::exists(dir_ / "ready.error")) << read_text(dir_ / "ready.error").value_or("");
  }
}

TEST_F(HostProcess, ArgumentFailuresBeforeTheEndpoints) {
  struct Case {
    const char* name;
    std::size_t position;  // 1-based argument replaced
    std::string value;
    std::string text;
  };
  const std::string invalid = conversion_text(L"x");
  const std::string range = conversion_text(L"99999999999999999999999");
  const std::vector<Case> cases = {
      {"ids equal apart from case", 2, "virtualcable",
       "Capture and listening output must be different endpoints"},
      {"app_pid without digits", 5, "pid", invalid},
      {"app_pid above 32 bits", 5, "4294967296", range},
#ifndef _WIN32
      // Windows gives an ended process's id to the next process at once.
      {"app_pid of an ended process", 5, std::to_string(ended_pid()),
       "Could not establish app lifetime monitoring"},
#endif
      {"app_pid 0", 5, "0", "Could not establish app lifetime monitoring"},
      {"missing graph", 3, (dir_ / "none").string(), "Invalid initial audio graph"},
      {"capture mask without digits", 8, "", invalid},
      {"output mask above 32 bits", 9, "-4294967296", range},
      // Masks reach the stream formats: the endpoint's mask is 3.
      {"output mask not the endpoint's", 9, "51",
       "Endpoint format changed during connection; refresh and check the output again"},
      {"no resampler", 10, (dir_ / "events").string(), "Bundled audio resampler is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = args();
    a[c.position - 1] = c.value;
    EXPECT_EQ(failure(a), c.text);
    fs::remove(dir_ / "ready.error");
  }
}

TEST_F(HostProcess, AnInvalidGraphFailsAndAnEmptyGraphFileToo) {
  graphkit::GraphDescription broken = graphkit::GraphDescription::simple(2, 2);
  broken.magic = "XXXX";
  write_graph(dir_ / "graph", broken);
  EXPECT_EQ(failure(), "Invalid initial audio graph");
  fs::remove(dir_ / "ready.error");
  write_text(dir_ / "graph", "");
  EXPECT_EQ(failure(), "Invalid initial audio graph");
}

// Without a scenario there is no enumerator on Linux; on Windows it is the system's own,
// which knows no endpoint of the simulated system's ids.
TEST_F(HostProcess, WithoutAScenarioEnumerationFails) {
  ChildProcess p;
  ASSERT_TRUE(p.start(CORVANE_HOST_EXE, args(), {{"CORVANE_AUDIO_SCENARIO", ""}})) << p.why();
  EXPECT_EQ(p.wait(kTimeout), 1);
#ifdef _WIN32
  EXPECT_EQ(read_text(dir_ / "ready.error").value_or("").rfind("Find virtual input: HRESULT 0x8", 0),
            0u)
      << read_text(dir_ / "ready.error").value_or("(no error file)");
#else
  EXPECT_EQ(read_text(dir_ / "ready.error"), "Enumerate endpoints: HRESULT 0x80040154");
#endif
}

namespace corvane::testsupport {
void PrintTo(const OpeningStep& step, std::ostream* out) { *out << step.step << " via " << step.method; }
}  // namespace corvane::testsupport

// A failure at each named start-up step of the opening, each step a test of its own.
class HostOpeningStep : public HostProcess,
                        public ::testing::WithParamInterface<testsupport::OpeningStep> {};

TEST_P(HostOpeningStep, AFailureShowsTheStepAndItsCode) {
  using testsupport::StepEndpoint;
  const testsupport::OpeningStep& c = GetParam();
  SCOPED_TRACE(std::string(c.step) + " via " + c.method);
  const char* endpoint = c.endpoint == StepEndpoint::virtual_input      ? kVirtual
                         : c.endpoint == StepEndpoint::listening_output ? kListening
                                                                        : "";
  scenario_ = kScenario + "fail method=" + c.method + " endpoint=" + endpoint +
              " nth=" + std::to_string(c.nth) + " hr=0x88890004\n";
  EXPECT_EQ(failure(), std::string(c.step) + ": HRESULT 0x88890004");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostOpeningStep, ::testing::ValuesIn(testsupport::kOpeningSteps),
    [](const ::testing::TestParamInfo<testsupport::OpeningStep>& step) {
      using testsupport::StepEndpoint;
      const StepEndpoint e = step.param.endpoint;
      return test_name(step.param.step) + (e == StepEndpoint::virtual_input      ? "_Virtual"
                                           : e == StepEndpoint::listening_output ? "_Listening"
                                                                                 : "");
    });

TEST_F(HostProcess, StaleResultFilesAreLeftUntilThisRunWritesItsOwn) {
  write_text(dir_ / "ready", "stale ready");
  write_text(dir_ / "ready.error", "a much longer error text from an earlier run");
  std::vector<std::string> a = args();
  a[1] = "VIRTUALCABLE";
  EXPECT_EQ(run(a), 1);
  EXPECT_EQ(read_text(dir_ / "ready"), "stale ready");
  // Truncated and rewritten: exactly the text, no line end.
  EXPECT_EQ(read_text(dir_ / "ready.error"),
            "Capture and listening output must be different endpoints");
}

TEST_F(HostProcess, AnUnwritableErrorFileIsIgnored) {
  std::vector<std::string> a = args();
  a[1] = a[0];
  a[6] = (dir_ / "no such folder" / "ready").string();
  EXPECT_EQ(run(a), 1);
}

TEST(HostNumbers, ConversionHeldToThirtyTwoBits) {
  struct Case {
    const wchar_t* text;
    std::uint32_t value;
    const char* failure;  // null: converts
  };
  const Case cases[] = {
      {L"42", 42, nullptr},
      {L"  \t7", 7, nullptr},
      {L"+9", 9, nullptr},
      {L"12abc", 12, nullptr},
      {L"0x10", 0, nullptr},
      {L"4294967295", 4294967295u, nullptr},
      {L"-1", 4294967295u, nullptr},  // negated in 32 bits
      {L"-4294967295", 1, nullptr},
      {L"4294967296", 0, "range"},
      {L"-4294967296", 0, "range"},
      {L"-18446744073709551615", 0, "range"},  // negates to 1 in 64 bits
      {L"99999999999999999999999", 0, "range"},
      {L"", 0, "invalid"},
      {L"abc", 0, "invalid"},
      {L" -", 0, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::to_utf8(c.text));
    if (c.failure == nullptr) {
      EXPECT_EQ(host::to_u32(c.text), c.value);
    } else if (std::string(c.failure) == "range") {
      try {
        host::to_u32(c.text);
        ADD_FAILURE() << "converted";
      } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), conversion_text(L"99999999999999999999999"));
      }
    } else {
      EXPECT_THROW(host::to_u32(c.text), std::invalid_argument);
    }
  }
}

TEST(HostNumbers, EndpointIdsCompareWithoutCase) {
  EXPECT_TRUE(host::same_endpoint_id(L"{0.0.0}.{AbC}", L"{0.0.0}.{aBc}"));
  EXPECT_FALSE(host::same_endpoint_id(L"{0.0.0}.{abc}", L"{0.0.0}.{abcd}"));
  EXPECT_FALSE(host::same_endpoint_id(L"a", L""));
}

TEST_F(HostProcess, TheDemoGraphsStartTheHostAndTheSignalToolStopsIt) {
  write_text(dir_ / "kernels", "0 0 0.5 0.25\n0 1 0.1\n1 0 0.1\n1 1 0.5 0.25\n");
  ASSERT_EQ(testsupport::run_child(CORVANE_DEMO_GRAPHS,
                                   {(dir_ / "kernels").string(), (dir_ / "graph").string(),
                                    (dir_ / "control").string(), "7"},
                                   {}, kTimeout),
            0);
  const std::optional<std::string> envelope = read_text(dir_ / "control");
  ASSERT_TRUE(envelope.has_value());
  const ControlEnvelope parsed =
      parse_envelope(reinterpret_cast<const std::uint8_t*>(envelope->data()), envelope->size());
  EXPECT_TRUE(parsed.valid);
  EXPECT_EQ(parsed.revision, 7u);
  EXPECT_EQ(parsed.expires_ms, 0u);

  // Nothing to signal before the host made its event.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE_EVENT_DIR", (dir_ / "events").string()}};
  EXPECT_EQ(testsupport::run_child(CORVANE_SIGNAL_EVENT, {"Corvane demo stop"}, env, kTimeout), 1);
  std::vector<std::string> a = args();
  a[5] = "Corvane demo stop";
  ChildProcess host;
  // A stop before the loop runs would be a cancelled qualification.
  ASSERT_TRUE(start_ready(host, a));
  std::optional<int> signalled;
  for (int i = 0; i < 400 && signalled != 0; ++i) {
    signalled = testsupport::run_child(CORVANE_SIGNAL_EVENT, {"Corvane demo stop"}, env, kTimeout);
    if (signalled != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(host.wait(kTimeout), 0);
  EXPECT_FALSE(fs::exists(dir_ / "ready.error")) << read_text(dir_ / "ready.error").value_or("");

  // A malformed kernel line is refused.
  write_text(dir_ / "kernels", "0 0 0.5 x\n");
  EXPECT_EQ(testsupport::run_child(
                CORVANE_DEMO_GRAPHS,
                {(dir_ / "kernels").string(), (dir_ / "g2").string(), (dir_ / "c2").string()}, {},
                kTimeout),
            1);
  EXPECT_FALSE(fs::exists(dir_ / "g2"));
}

#ifndef _WIN32
namespace {

// run_host in this process over an installed simulated system, for the failures of the
// system calls a child's scenario cannot reach (they come before its enumeration). On
// Linux only: the system-call failure hook belongs to the stand-in kernel.
class HostInProcess : public testsupport::SimulatedEndpoints {
 protected:
  fs::path dir_;
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "corvane-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ::setenv("CORVANE_EVENT_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    SimulatedEndpoints::TearDown();
    ::unsetenv("CORVANE_EVENT_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int run(const std::string& call) {
    platform::sim::FailureRule rule;
    rule.method = call;
    rule.result = win::hr(0x80070005);
    build(platform::sim::Builder().fail(rule));
    platform::clear_system_call_log();
    const std::wstring ready = platform::from_utf8((dir_ / "ready").string());
    const std::wstring pid = std::to_wstring(::getpid());
    const wchar_t* argv[] = {L"CorvaneHost", L"a",          L"b", L"graph", L"control", pid.c_str(),
                             L"stop",        ready.c_str(), L"3", L"3",     L"dir"};
    return host::run_host(11, argv);
  }
  bool uninitialised() const {
    for (const std::string& line : platform::system_call_log()) {
      if (line.find("CoUninitialize") != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(HostInProcess, AFailedComInitialisationFailsAndIsNotUndone) {
  EXPECT_EQ(run("CoInitializeEx"), 1);
  EXPECT_EQ(read_text(dir_ / "ready.error"), "Initialize COM: HRESULT 0x80070005");
  EXPECT_FALSE(uninitialised());
}

TEST_F(HostInProcess, AStopEventThatCannotBeMadeFailsAfterComIsUp) {
  EXPECT_EQ(run("CreateEventW"), 1);
  EXPECT_EQ(read_text(dir_ / "ready.error"), "Could not establish app lifetime monitoring");
  EXPECT_TRUE(uninitialised());
}
#endif

TEST_F(HostProcess, AStopDuringQualificationIsAFailure) {
  {
    // Set before the start: the first qualification wait sees it.
    StopEvent stop;
    ASSERT_TRUE(win::SetEvent(stop.handle));
    EXPECT_EQ(failure(), "Audio connection cancelled during transport qualification");
    fs::remove(dir_ / "ready.error");
  }
  {
    // The owner ends while the output's first start is held up.
    scenario_ = kScenario + "fail method=IAudioClient::Start endpoint=" + kListening +
                " nth=1 hr=0 delay_ms=1000\n";
    ChildProcess owner;
    ASSERT_TRUE(start_owner(owner, "0.3")) << owner.why();
    std::vector<std::string> a = args();
    a[4] = std::to_string(owner.pid());
    EXPECT_EQ(failure(a), "Audio connection cancelled during transport qualification");
  }
}

TEST_F(HostProcess, AStopOrTheOwnersEndWhileRunningStopsInOrder) {
  // Once ready, the host holds the route until the stop: its own end before it fails.
  {
    fs::remove(dir_ / "ready");
    StopEvent stop;
    scenario_ = kScenario + traced();
    ChildProcess host;
    ASSERT_TRUE(start_ready(host, args()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(win::SetEvent(stop.handle));
    const auto [code, error] = wait_end(host);
    EXPECT_EQ(code, 0) << error;
    EXPECT_EQ(read_text(dir_ / "ready"), "ready");
    EXPECT_FALSE(fs::exists(dir_ / "ready.error")) << error;
    // The orderly stop stops the capture, the output and the virtual clock, in this order, and
    // nothing is called after them but the volume observer's last cycle.
    const std::vector<std::string> lines = trace_lines();
    const std::vector<std::string> stops = stream_stops(lines, 0);
    ASSERT_GE(stops.size(), 4u);  // qualification stops the output once per run
    EXPECT_EQ(std::vector<std::string>(stops.end() - 3, stops.end()),
              (std::vector<std::string>{"virtual", "output", "virtual"}));
    // Then the observer's last cycle (its default device released), and the release order.
    std::size_t last_stop = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("IAudioClient::Stop") != std::string::npos) last_stop = i;
    }
    for (std::size_t i = last_stop + 1; i < lines.size(); ++i) {
      const std::string call = traced_call(lines[i]);
      if (call.find("::Release") != std::string::npos) break;
      EXPECT_TRUE(call.find("IAudioEndpointVolume::") != std::string::npos ||
                  call.find("GetDefaultAudioEndpoint") != std::string::npos ||
                  call.find("IMMDevice::GetId") != std::string::npos)
          << lines[i];
    }
    expect_release_order(lines);
  }
  {
    fs::remove(dir_ / "ready");
    // The owner outlives the start-up (qualification included) on a loaded machine under
    // Wine, so that it ends while the host runs.
    scenario_ = kScenario;
    ChildProcess owner;
    ASSERT_TRUE(start_owner(owner, "6")) << owner.why();
    std::vector<std::string> a = args();
    a[4] = std::to_string(owner.pid());
    ChildProcess host;
    ASSERT_TRUE(start_ready(host, a));
    EXPECT_EQ(owner.wait(kTimeout), 0);
    const auto [code, error] = wait_end(host);
    EXPECT_EQ(code, 0) << error;
    EXPECT_FALSE(fs::exists(dir_ / "ready.error")) << error;
  }
}

TEST_F(HostProcess, AStopAfterQualificationBeforeTheFirstRenderPassIsAnOrderlyStop) {
  // The output's qualification stop is held up (its mark file made as it begins); the stop
  // request lands in between and the loop's first wait sees it before any render pass. The
  // listening output's driver gives a buffer of 200 ms, room for the jitter of a loaded
  // machine and the guard's room beside it; a delay beyond it would make the fit reopen the
  // output, whose second qualification then meets the stop request and fails: such a
  // start-up proves nothing here and is repeated. So is a start that the load ends in
  // qualification.
  const fs::path in_stop = dir_ / "qualification-stop.mark";  // a scenario path has no spaces
  scenario_ = std::string("endpoint id=") + kVirtual + " min_period=128 fundamental_period=32\n" +
              "endpoint id=" + kListening + " client3=0 min_buffer=9600\n" +
              "fail method=IAudioClient::Stop endpoint=" + kListening +
              " nth=1 hr=0 delay_ms=3000 mark=" + in_stop.string() + "\n";
  testsupport::LoadRepeat repeat;
  for (;;) {
    fs::remove(dir_ / "ready.error");
    fs::remove(in_stop);
    StopEvent stop;
    ChildProcess host;
    ASSERT_TRUE(spawn(host, args())) << host.why();
    std::optional<int> code;
    const auto by = std::chrono::steady_clock::now() + kTimeout;
    while (!fs::exists(in_stop) && !code && std::chrono::steady_clock::now() < by) {
      code = host.wait(std::chrono::milliseconds(10));
    }
    if (!code) {
      ASSERT_TRUE(fs::exists(in_stop)) << "the host did not reach its qualification stop";
      ASSERT_TRUE(win::SetEvent(stop.handle));
      code = host.wait(kTimeout);
    }
    const std::string error = read_text(dir_ / "ready.error").value_or("");
    if (code == 1 && (repeat.again(error) ||
                      (error == host::message::kCancelledInQualification &&
                       repeat.again_for("output reopened", error)))) {
      continue;
    }
    EXPECT_EQ(code, 0) << error;
    EXPECT_FALSE(fs::exists(dir_ / "ready"));
    EXPECT_FALSE(fs::exists(dir_ / "ready.error")) << error;
    return;
  }
}

TEST_F(HostProcess, AReadinessFileThatCannotBeWrittenFailsWithoutAnErrorFile) {
  std::vector<std::string> a = args();
  a[6] = (dir_ / "no such folder" / "ready").string();
  ChildProcess host;
  ASSERT_TRUE(spawn(host, a)) << host.why();
  EXPECT_EQ(host.wait(kTimeout), 1);
  EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
  EXPECT_FALSE(fs::exists(dir_ / "ready.error")) << read_text(dir_ / "ready.error").value_or("");
}

#ifndef _WIN32
// Linux only, the three cases below: FIFOs, device links and argument words that are
// bytes rather than UTF-16 exist only there, and there named events are FIFOs in a folder.

// A result file's path held by something other than a regular file fails that write at
// once, as a write into a missing folder does; the host never waits for a FIFO's reader.
TEST_F(HostProcess, AResultPathThatIsNoRegularFileFailsItsWriteWithoutBlocking) {
  using testsupport::FileKind;
  struct Case {
    const char* name;
    std::optional<FileKind> ready;  // what holds the readiness path
    std::optional<FileKind> error;  // and the error path
    bool start_fails;               // the endpoint ids are equal
  };
  const Case cases[] = {
      {"FIFO at the readiness path", FileKind::fifo, std::nullopt, false},
      {"link to a FIFO at the readiness path", FileKind::fifo_link, std::nullopt, false},
      {"link to /dev/zero at the readiness path", FileKind::device_link, std::nullopt, false},
      {"FIFO at the error path of a failed start", std::nullopt, FileKind::fifo, true},
      {"link to /dev/zero at the error path", std::nullopt, FileKind::device_link, true},
      {"FIFOs at both paths", FileKind::fifo, FileKind::fifo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"ready", "ready.error", "aside ready", "aside ready.error"}) {
      fs::remove(dir_ / name);
    }
    if (c.ready) {
      ASSERT_TRUE(testsupport::make_file(*c.ready, dir_ / "ready", dir_ / "aside ready"));
    }
    if (c.error) {
      ASSERT_TRUE(
          testsupport::make_file(*c.error, dir_ / "ready.error", dir_ / "aside ready.error"));
    }
    std::vector<std::string> a = args();
    if (c.start_fails) a[1] = "virtualcable";
    if (c.error) {
      EXPECT_EQ(run(a), 1);
      continue;
    }
    // A start that the machine's load ends in qualification never reaches the write: again.
    std::string text;
    testsupport::LoadRepeat repeat;
    do {
      fs::remove(dir_ / "ready.error");
      EXPECT_EQ(run(a), 1);
      text = read_text(dir_ / "ready.error").value_or("(no error file)");
    } while (repeat.again(text));
    EXPECT_EQ(text, "Could not report host readiness");
  }
}

// Argument words name their files and their event byte for byte, also where they are not
// UTF-8: no byte is dropped, replaced or read as another character.
TEST_F(HostProcess, ArgumentBytesThatAreNotUtf8ReachTheirFilesAndEventUnchanged) {
  fs::create_directory(dir_ / "sub");
  const std::vector<std::uint8_t> envelope =
      make_envelope(7, 0, graphkit::serialize(graphkit::GraphDescription::simple(2, 2)));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVANE_EVENT_DIR", (dir_ / "events").string()}};
  for (const auto& c : testsupport::not_utf8_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path ready = dir_ / ("sub" + c.bytes + "ready");
    const fs::path control = dir_ / ("ctl" + c.bytes);
    const std::string stop = "stop" + c.bytes;
    std::ofstream(control, std::ios::binary)
        .write(reinterpret_cast<const char*>(envelope.data()),
               static_cast<std::streamsize>(envelope.size()));
    std::vector<std::string> a = args();
    a[3] = control.string();
    a[5] = stop;
    a[6] = ready.string();
    ChildProcess host;
    ASSERT_TRUE(start_ready(host, a, ready));
    // The envelope at the control path is applied; the status file is written beside it.
    const fs::path status = dir_ / ("ctl" + c.bytes + ".status");
    // The file is rewritten whole and can be met mid-rewrite: judge the text the wait read.
    const auto end = std::chrono::steady_clock::now() + kTimeout;
    std::string seen = read_text(status).value_or("");
    while (seen.find("\"revision\":7") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen = read_text(status).value_or(seen);
    }
    EXPECT_NE(seen.find("\"revision\":7"), std::string::npos) << seen;
    // The name with the replacement character in place of the bytes is another event.
    EXPECT_EQ(testsupport::run_child(CORVANE_SIGNAL_EVENT, {"stop\xEF\xBF\xBD"}, env, kTimeout), 1);
    EXPECT_EQ(testsupport::run_child(CORVANE_SIGNAL_EVENT, {stop}, env, kTimeout), 0);
    EXPECT_EQ(host.wait(kTimeout), 0);
    EXPECT_TRUE(fs::is_empty(dir_ / "sub"));

    // The error file of a failed start is the readiness path's bytes and ".error".
    a[1] = "virtualcable";
    EXPECT_EQ(run(a), 1);
    EXPECT_EQ(read_text(dir_ / ("sub" + c.bytes + "ready.error")),
              "Capture and listening output must be different endpoints");
    EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
  }
  // One event for each name.
  const auto events = std::distance(fs::directory_iterator(dir_ / "events"), {});
  EXPECT_EQ(static_cast<std::size_t>(events), testsupport::not_utf8_cases().size());
}

// The stop event is a FIFO of its own in a folder only its user can write; anything else
// holding its name, or a folder open to others, fails the start instead of stopping it.
TEST_F(HostProcess, AStopEventNameHeldByAnotherKindOfFileFailsTheStart) {
  const fs::path at = platform::named_event_path(platform::from_utf8(kStopName).c_str());
  for (const auto& k : testsupport::kFileKinds) {
    if (k.kind == testsupport::FileKind::fifo) continue;
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(testsupport::make_file(k.kind, at, dir_ / (std::string("aside ") + k.name)));
    EXPECT_EQ(failure(), "Could not establish app lifetime monitoring");
    fs::remove(at);
    fs::remove(dir_ / "ready");
    fs::remove(dir_ / "ready.error");
  }
  ASSERT_EQ(::chmod((dir_ / "events").c_str(), 0777), 0);
  EXPECT_EQ(failure(), "Could not establish app lifetime monitoring");
  EXPECT_TRUE(fs::is_empty(dir_ / "events"));
}
#endif

TEST_F(HostProcess, TheQualificationCompanionIsUsedOrFallsBackToTheInitialGraph) {
  // Another channel count than the running graph's is refused.
  write_graph(dir_ / "graph.qualification", graphkit::GraphDescription::simple(1, 1));
  EXPECT_EQ(failure(), "Invalid transport qualification graph");
  fs::remove(dir_ / "ready.error");
  write_graph(dir_ / "graph.qualification", graphkit::GraphDescription::simple(2, 2));
  for (const char* companion : {"same shape", "empty"}) {
    SCOPED_TRACE(companion);
    if (std::string(companion) == "empty") write_text(dir_ / "graph.qualification", "");
    StopEvent stop;
    ChildProcess host;
    ASSERT_TRUE(start_ready(host, args()));
    ASSERT_TRUE(win::SetEvent(stop.handle));
    EXPECT_EQ(host.wait(kTimeout), 0);
    fs::remove(dir_ / "ready");
  }
}

// A failure at each step after the opening: qualification's, the volume observer's and the
// loop's. Each step a test of its own.
struct LaterStep {
  const char* text;  // the step name, or the fixed text
  const char* rule;  // the scenario's fail directive after "fail "
  bool ready;        // whether the failure comes after the first render pass
  const char* more = "";            // scenario lines beside the rule
  const char* endpoints = nullptr;  // the endpoint lines in place of kScenario's
};

// The second start of the listening output is the first render pass's, unless the output
// fit reopened the output (its second start is then the restarted qualification's): the
// output's 200 ms of buffer leave the fit no cause to.
const std::string kRoomyOutput = std::string("endpoint id=") + kVirtual +
                                 " min_period=128 fundamental_period=32\n"
                                 "endpoint id=" +
                                 kListening + " client3=0 default_period=128 min_buffer=9600\n";
// Loop calls are failed from a time by which the loop surely runs (qualification ends
// within two seconds). A capture packet's size is read first in a wake and again after each
// packet, and the playback clock is read for the probes of a render pass and for the audible
// revision of every pass. The loop's first keep-alive call of the last 100 ms before that
// time is held up past it: the pass it belongs to goes on with the capture's first size read
// and then renders with the output's room, before it reads the audible revision.
constexpr const char* kPassHeldOverTheTime =
    "fail method=IAudioClient::GetCurrentPadding endpoint=VirtualCable from_ms=2400 to_ms=2500 "
    "hr=0 delay_ms=150\n";

const LaterStep kLaterSteps[] = {
    {"Qualification output clock", "method=IAudioClient::GetService endpoint=Speakers nth=3", false},
    {"Qualification clock frequency", "method=IAudioClock::GetFrequency endpoint=Speakers nth=2",
     false},
    {"Virtual keepalive padding", "method=IAudioClient::GetCurrentPadding endpoint=VirtualCable",
     false},
    {"Virtual keepalive buffer", "method=IAudioRenderClient::GetBuffer endpoint=VirtualCable",
     false},
    {"Virtual keepalive release", "method=IAudioRenderClient::ReleaseBuffer endpoint=VirtualCable",
     false},
    {"Start virtual period qualification", "method=IAudioClient::Start endpoint=VirtualCable",
     false},
    {"Start capture qualification", "method=IAudioClient::Start endpoint=VirtualCable nth=2",
     false},
    {"Start output qualification", "method=IAudioClient::Start endpoint=Speakers", false},
    {"Read qualification capture size", "method=IAudioCaptureClient::GetNextPacketSize", false},
    {"Read qualification capture", "method=IAudioCaptureClient::GetBuffer", false},
    {"Release qualification capture", "method=IAudioCaptureClient::ReleaseBuffer", false},
    {"Stop output qualification", "method=IAudioClient::Stop endpoint=Speakers", false},
    {"Reset output before live start", "method=IAudioClient::Reset endpoint=Speakers", false},
    // The volume observer starts beside the loop; its failing call waits 300 ms first, by
    // which the loop has rendered its first pass.
#ifndef _WIN32
    // The stand-in kernel's failure hook fails CoInitializeEx; the system's cannot be.
    {"Initialize volume observer", "method=CoInitializeEx nth=2 delay_ms=300", true},
#endif
    {"Read volume control owner",
     "method=IMMDeviceEnumerator::GetDefaultAudioEndpoint delay_ms=300", true},
    {"Read volume output identity", "method=IMMDevice::GetId delay_ms=300", true},
    {"Read Windows volume",
     "method=IAudioEndpointVolume::GetMasterVolumeLevelScalar endpoint=VirtualCable nth=2 "
     "delay_ms=300",
     true},
    {"Read Windows mute",
     "method=IAudioEndpointVolume::GetMute endpoint=VirtualCable nth=2 delay_ms=300", true},
    {"Start primed output", "method=IAudioClient::Start endpoint=Speakers nth=2", false, "",
     kRoomyOutput.c_str()},
    {"Read capture packet size", "method=IAudioCaptureClient::GetNextPacketSize from_ms=2500",
     true, kPassHeldOverTheTime},
    {"Read virtual audio", "method=IAudioCaptureClient::GetBuffer from_ms=2500", true},
    {"Release capture packet", "method=IAudioCaptureClient::ReleaseBuffer from_ms=2500", true},
    {"Output padding", "method=IAudioClient::GetCurrentPadding endpoint=Speakers from_ms=2500",
     true},
    {"Get output buffer", "method=IAudioRenderClient::GetBuffer endpoint=Speakers from_ms=2500",
     true},
    {"Release output buffer",
     "method=IAudioRenderClient::ReleaseBuffer endpoint=Speakers from_ms=2500", true},
    {"Read playback timestamp", "method=IAudioClock::GetPosition endpoint=Speakers from_ms=2500",
     true, kPassHeldOverTheTime},
};

void PrintTo(const LaterStep& step, std::ostream* out) { *out << step.text; }

class HostLaterStep : public HostProcess, public ::testing::WithParamInterface<LaterStep> {};

TEST_P(HostLaterStep, AFailureShowsItsTextAndReleasesInOrder) {
  const LaterStep& c = GetParam();
  SCOPED_TRACE(c.text);
  scenario_ = (c.endpoints != nullptr ? std::string(c.endpoints) : kScenario) + traced() + c.more +
              "fail " + c.rule + " hr=0x88890004\n";
  const std::string suffix = ": HRESULT 0x88890004";
  // A start that a loaded machine ends in qualification proves nothing: again. So does one
  // that the load slows so that a loop call's failure comes before the loop, or one whose
  // output the fit reopened for the load's jitter. Once ready, the host holds the route up
  // to the failing step: an underrun fails the case.
  std::string text;
  testsupport::LoadRepeat repeat;
  for (;;) {
    fs::remove(dir_ / "ready");
    fs::remove(dir_ / "ready.error");
    fs::remove(dir_ / "trace");
    ChildProcess host;
    ASSERT_TRUE(spawn(host, args())) << host.why();
    EXPECT_EQ(host.wait(kTimeout), 1);
    text = read_text(dir_ / "ready.error").value_or("(no error file)");
    // A loop call's failure that came before readiness met a qualification still running
    // at its time: the load slowed the start-up.
    const bool early = c.ready && !fs::exists(dir_ / "ready");
    const bool reopened = c.endpoints == kRoomyOutput.c_str() &&
                          text == std::string("Start output qualification") + suffix;
    if (!repeat.again(text) && !(early && repeat.again_for("slow start-up", text)) &&
        !(reopened && repeat.again_for("output reopened", text))) {
      break;
    }
  }
  EXPECT_EQ(text, c.text + suffix);
  EXPECT_EQ(fs::exists(dir_ / "ready"), c.ready);
  // The failure path releases in the orderly stop's order, without its stream stops.
  const std::vector<std::string> lines = trace_lines();
  std::size_t failed_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("-> 0x88890004") != std::string::npos) {
      failed_at = i;
      break;
    }
  }
  ASSERT_LT(failed_at, lines.size()) << "no failed call in the trace";
  EXPECT_TRUE(stream_stops(lines, failed_at + 1).empty());
  expect_release_order(lines);
}

INSTANTIATE_TEST_SUITE_P(Steps, HostLaterStep, ::testing::ValuesIn(kLaterSteps),
                         [](const ::testing::TestParamInfo<LaterStep>& step) {
                           return test_name(step.param.text);
                         });
