// The volume observer in simulated time: the link in both directions with its write
// orders and read-back correction, another default device, the failure report, and the
// transport status file (keys, number formats, locales, cadence). On Windows only the
// status line's formatter runs: the observer's runs are in simulated time.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "host/transport_status_file.h"
#include "host/volume_link.h"
#include "platform/windows/com.h"
#include "platform/sim/sim_audio.h"
#include "testsupport/transport_status.h"
#ifndef _WIN32
#include "testsupport/sim_endpoints.h"
#endif

using namespace corvane::host;
using namespace corvane::win;
namespace fs = std::filesystem;
namespace platform = corvane::platform;
namespace sim = corvane::platform::sim;
using corvane::testsupport::ObserverHost;
using corvane::testsupport::scan_status_line;

namespace {

// Endpoint ids the simulated system is built with; the host is started with kVirtualArgument,
// which differs from kVirtual only in letter case.
constexpr const wchar_t* kVirtual = L"{0.0.0.00000000}.{virtual-input}";
constexpr const wchar_t* kListening = L"{0.0.0.00000000}.{listening}";
constexpr const wchar_t* kOther = L"{0.0.0.00000000}.{speakers}";
// The host argument as the application may spell it: ids compare without letter case.
constexpr const wchar_t* kVirtualArgument = L"{0.0.0.00000000}.{VIRTUAL-INPUT}";

// One folder per process and per test, so parallel test processes and successive tests never share
// a status file; callers remove it first so leftovers from an earlier run cannot satisfy a check.
fs::path test_dir() {
  return fs::temp_directory_path() /
         ("corvane-volume-" + std::to_string(GetCurrentProcessId()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// Takes the first pair with the key from the scanned line; an absent key yields "missing", which
// fails any comparison against an expected value and shows up in the failure message.
std::string value_of(const std::string& line, const std::string& key) {
  for (const auto& [k, v] : scan_status_line(line)) {
    if (k == key) return v;
  }
  return "missing";
}

}  // namespace

// Linux only from here to the next #endif: simulated time belongs to the stand-in kernel.
#ifndef _WIN32
namespace {

// Reads at most 1 MiB; a file that is absent or unreadable comes back as an empty string, for
// which value_of answers "missing".
std::string read_text(const fs::path& p) {
  std::vector<std::uint8_t> bytes;
  if (!platform::read_file(p.string(), 1 << 20, bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}

// Only id, volume and mute are set; every other simulated property keeps its default.
sim::EndpointSpec endpoint(const wchar_t* id, float volume, bool muted = false) {
  sim::EndpointSpec e;
  e.id = id;
  e.volume = volume;
  e.muted = muted;
  return e;
}

class Observer : public corvane::testsupport::SimulatedEndpoints {
 protected:
  fs::path dir_ = test_dir();
  ObserverHost host_;

  // The control path sits in the fresh folder, and the status file lives beside it as control_path
  // plus ".transport".
  void SetUp() override {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    host_.control_path = (dir_ / "control.cvc").string();
  }
  // The order is: stop the observer, drop the host's enumerator and volume references, tear down
  // the simulated endpoints, then delete the folder.
  void TearDown() override {
    host_.stop();
    host_.enumerator.reset();
    host_.virtual_volume.reset();
    host_.listening_volume.reset();
    SimulatedEndpoints::TearDown();
    fs::remove_all(dir_);
  }
  // Both endpoints at the given values, the virtual input the default unless a schedule
  // is given, the observer started; returns after its first cycle.
  void run(sim::EndpointSpec listening,
           std::vector<std::pair<std::int64_t, std::wstring>> defaults = {{0, kVirtual}}) {
    // The third endpoint at 0.9 is never linked; it serves as the other default device. Tracing
    // must be on for writes_on to see anything.
    sim::Builder b;
    b.endpoint(endpoint(kVirtual, 0.5f))
        .endpoint(std::move(listening))
        .endpoint(endpoint(kOther, 0.9f))
        .trace(true);
    for (auto& [at, id] : defaults) b.default_device(at, id);
    build(b);
    host_.start(kVirtual, kListening, kVirtualArgument);
    // Cycles fall every 50 ms from the start, so this wait covers cycle 0 only. Clearing the trace
    // afterwards leaves writes_on counting only what later tests cause.
    Sleep(25);
    system_->clear_trace();
  }
  // Each call moves 25 ms past the last cycle to 25 ms past the next one: 25, 75, 125 ms and so
  // on.
  void next_cycle() { Sleep(50); }
  fs::path status_path() const { return host_.control_path + ".transport"; }
  // The observer thread's volume writes on an endpoint, in order.
  std::vector<std::string> writes_on(const wchar_t* id) const {
    std::vector<std::string> out;
    // Keeps only Set calls on the given endpoint and strips the interface prefix, leaving names
    // such as "SetMute".
    for (const auto& t : system_->trace()) {
      if (t.endpoint == id && t.method.rfind("IAudioEndpointVolume::Set", 0) == 0)
        out.push_back(t.method.substr(std::string("IAudioEndpointVolume::").size()));
    }
    return out;
  }
  // Two more cycles write nothing on either endpoint.
  void expect_settled() {
    // A write in either of two quiet cycles would mean the link echoes its own writes back and
    // forth.
    system_->clear_trace();
    next_cycle();
    next_cycle();
    EXPECT_TRUE(writes_on(kListening).empty());
    EXPECT_TRUE(writes_on(kVirtual).empty());
  }
  void expect_volume(const wchar_t* id, float volume, bool muted) const {
    EXPECT_FLOAT_EQ(system_->volume(id), volume) << platform::to_utf8(id);
    EXPECT_EQ(system_->muted(id), muted) << platform::to_utf8(id);
  }
};

using Writes = std::vector<std::string>;
// The orders the tests expect: mute first when a change mutes, volume first when it unmutes or
// leaves mute off.
const Writes kMuteFirst = {"SetMute", "SetMasterVolumeLevelScalar"};
const Writes kVolumeFirst = {"SetMasterVolumeLevelScalar", "SetMute"};

}  // namespace

TEST_F(Observer, VolumeKeysOnTheVirtualInputMoveTheListeningOutputWithinOneCycle) {
  run(endpoint(kListening, 0.5f));
  EXPECT_TRUE(writes_on(kListening).empty());  // nothing changed yet: nothing written

  system_->set_volume(kVirtual, 0.2f, true);
  next_cycle();
  expect_volume(kListening, 0.2f, true);
  // The change mutes, so mute is written before the volume; the virtual input, where the change
  // came from, gets no write.
  EXPECT_EQ(writes_on(kListening), kMuteFirst);
  EXPECT_TRUE(writes_on(kVirtual).empty());

  system_->clear_trace();
  system_->set_volume(kVirtual, 0.6f, false);
  next_cycle();
  expect_volume(kListening, 0.6f, false);
  // Unmuting reverses the order: the volume is written first, then the mute is cleared.
  EXPECT_EQ(writes_on(kListening), kVolumeFirst);

  expect_settled();
  EXPECT_FALSE(host_.failed());
}

TEST_F(Observer, ChangingTheListeningOutputMovesTheVirtualInput) {
  run(endpoint(kListening, 0.5f));
  system_->set_volume(kListening, 0.7f, true);
  next_cycle();
  expect_volume(kVirtual, 0.7f, true);
  EXPECT_EQ(writes_on(kVirtual), kMuteFirst);
  EXPECT_TRUE(writes_on(kListening).empty());
}

TEST_F(Observer, BothChangedInOneCycleEndAtTheLowerVolumeMutedWhenEither) {
  run(endpoint(kListening, 0.5f));
  struct Case {
    float virtual_volume;
    bool virtual_muted;
    float listening_volume;
    bool listening_muted;
    float volume;
    bool muted;
  };
  // Each case resolves to the lower volume, muted if either side is, e.g. 0.8 muted against 0.3
  // unmuted gives 0.3 muted on both.
  for (const Case& c :
       {Case{0.4f, false, 0.6f, true, 0.4f, true}, Case{0.8f, true, 0.3f, false, 0.3f, true},
        Case{0.1f, false, 0.2f, false, 0.1f, false}, Case{0.9f, false, 0.7f, false, 0.7f, false}}) {
    SCOPED_TRACE(c.volume);
    system_->set_volume(kVirtual, c.virtual_volume, c.virtual_muted);
    system_->set_volume(kListening, c.listening_volume, c.listening_muted);
    next_cycle();
    expect_volume(kVirtual, c.volume, c.muted);
    expect_volume(kListening, c.volume, c.muted);
  }
}

TEST_F(Observer, AListeningOutputThatRoundsTheVolumeSetsTheVirtualInputToItsReadBack) {
  sim::EndpointSpec listening = endpoint(kListening, 0.5f);
  // The output rounds to 0.05 steps, so 0.42 reads back as 0.40, and that read-back is written to
  // the virtual input as well.
  listening.volume_step = 0.05f;
  run(listening);
  system_->set_volume(kVirtual, 0.42f, false);
  next_cycle();
  expect_volume(kListening, 0.40f, false);
  expect_volume(kVirtual, 0.40f, false);
  EXPECT_EQ(writes_on(kListening), kVolumeFirst);
  EXPECT_EQ(writes_on(kVirtual), kVolumeFirst);
  expect_settled();  // the corrected values are the baseline: no ping-pong
}

TEST_F(Observer, WhileAnotherDeviceIsTheDefaultNothingIsMirroredAndItsValuesBecomeTheBaseline) {
  // Another device is the default for the first 75 ms (cycles 0 and 1).
  run(endpoint(kListening, 0.5f), {{0, kOther}, {75, kVirtual}});
  // The status file from cycle 0 was written while the other device was the default.
  EXPECT_EQ(value_of(read_text(status_path()), "volume_owned"), "false");
  system_->set_volume(kVirtual, 0.25f, true);
  next_cycle();  // cycle 1, not owned
  expect_volume(kListening, 0.5f, false);
  next_cycle();  // cycle 2, owned again: the change made meanwhile stays where it was made
  next_cycle();
  expect_volume(kListening, 0.5f, false);
  expect_volume(kVirtual, 0.25f, true);
  EXPECT_TRUE(writes_on(kListening).empty());
  EXPECT_TRUE(writes_on(kVirtual).empty());
  // Cycle 4 falls at 200 ms, the next status write after cycle 0.
  next_cycle();  // cycle 4: the file shows the owned state
  const std::string line = read_text(status_path());
  EXPECT_EQ(value_of(line, "volume_owned"), "true");
  EXPECT_EQ(value_of(line, "source_muted"), "true");
  // 0.5f is exact, so twelve significant digits print as "0.5".
  EXPECT_EQ(value_of(line, "output_volume"), "0.5");
  // From the new baseline on, changes are mirrored again.
  system_->set_volume(kListening, 0.75f, false);
  next_cycle();
  expect_volume(kVirtual, 0.75f, false);
}

// Each case builds its own host and simulator, so the loop tears them down by hand at the end; the
// fixture's TearDown covers only host_.
TEST_F(Observer, AFailureEndsTheCyclesAndReportsItsTextBeforeTheFlag) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::wstring>> defaults;
    sim::FailureRule rule;  // empty method: none
    std::string text;
    int uninitialised;  // CoUninitialize calls of the observer
  };
  const std::vector<Case> cases = {
      {"no default device", {{0, L""}}, {}, "Read volume control owner: HRESULT 0x80070490", 1},
      {"id",
       {{0, kVirtual}},
       {.method = "IMMDevice::GetId", .endpoint = L"", .result = E_OUTOFMEMORY},
       "Read volume output identity: HRESULT 0x8007000e",
       1},
      {"COM",
       {{0, kVirtual}},
       {.method = "CoInitializeEx", .endpoint = L"", .result = E_OUTOFMEMORY},
       "Initialize volume observer: HRESULT 0x8007000e",
       0},
      {"volume write",
       {{0, kVirtual}},
       {.method = "IAudioEndpointVolume::SetMute", .endpoint = kListening, .result = E_FAIL},
       "Set Windows mute: HRESULT 0x80004005",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObserverHost host;
    host.control_path = (dir_ / "control.cvc").string();
    fs::remove(status_path());
    sim::Builder b;
    b.endpoint(endpoint(kVirtual, 0.5f)).endpoint(endpoint(kListening, 0.5f));
    for (const auto& [at, id] : c.defaults) b.default_device(at, id);
    build(b);
    host.start(kVirtual, kListening, kVirtualArgument);
    // The rule is added only after start, and the log is cleared after that, so the counts cover
    // only calls made after this point.
    if (!c.rule.method.empty()) system_->add_failure(c.rule);
    platform::clear_system_call_log();
    system_->set_volume(kVirtual, 0.3f, true);  // a change to mirror in the first cycle
    Sleep(25);
    ASSERT_TRUE(host.failed());
    EXPECT_EQ(host.status->report.text, c.text);
    // The thread has ended on its own.
    EXPECT_EQ(WaitForSingleObject(host.observer.exit_handle(), 0), WAIT_OBJECT_0);
    // Per the cases, CoUninitialize appears once unless CoInitializeEx itself failed.
    int uninitialised = 0;
    for (const std::string& line : platform::system_call_log())
      uninitialised += line.find("CoUninitialize") != std::string::npos;
    EXPECT_EQ(uninitialised, c.uninitialised);
    EXPECT_FALSE(fs::exists(status_path()));  // the failing cycle writes no file
    host.stop();
    host.enumerator.reset();
    host.virtual_volume.reset();
    host.listening_volume.reset();
    SimulatedEndpoints::TearDown();
  }
}

TEST_F(Observer, TheStatusFileIsWrittenOnEveryFourthCycleStartingWithTheFirst) {
  run(endpoint(kListening, 0.5f));
  std::vector<std::string> files;
  // Cycles 0, 4 and 8 fall at 0, 200 and 400 ms, so three of these nine checks find a file.
  for (int cycle = 0; cycle <= 8; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle > 0) next_cycle();
    const bool written = fs::exists(status_path());
    EXPECT_EQ(written, cycle % 4 == 0);
    if (!written) continue;
    files.push_back(read_text(status_path()));
    // Removing each file means the next existence check only sees a write made in a later cycle.
    fs::remove(status_path());
  }
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& f : files) {
    // The same 39 keys that the formatter test lists.
    EXPECT_EQ(scan_status_line(f).size(), 39u);
    EXPECT_EQ(value_of(f, "volume_link"), "true");
    EXPECT_EQ(value_of(f, "volume_owned"), "true");
  }
  // Each file carries the system time of its cycle: 200 ms apart.
  const std::uint64_t t0 = std::stoull(value_of(files[0], "time_ms"));
  // Files are four cycles of 50 ms apart.
  EXPECT_EQ(std::stoull(value_of(files[1], "time_ms")), t0 + 200);
  EXPECT_EQ(std::stoull(value_of(files[2], "time_ms")), t0 + 400);
  EXPECT_EQ(time_.unix_ms(), t0 + 425);  // cycle 0 ran at the start, 25 ms before run returned
}

// The folder is never created, so the status file cannot be opened; mirroring continues and no
// failure is reported.
TEST_F(Observer, AStatusFileThatCannotBeOpenedIsSkippedSilently) {
  host_.control_path = (dir_ / "missing-folder" / "control.cvc").string();
  run(endpoint(kListening, 0.5f));
  system_->set_volume(kVirtual, 0.35f, false);
  for (int i = 0; i < 5; ++i) next_cycle();
  EXPECT_FALSE(host_.failed());
  expect_volume(kListening, 0.35f, false);
  EXPECT_FALSE(fs::exists(status_path()));
}

#endif

// The formatter alone, over hand-filled host state.
class StatusLine : public ::testing::Test {
 protected:
  // Values chosen to stress the formats: counts past 32 bits, negative frames and microseconds,
  // and unit conversions from seconds and microseconds to milliseconds.
  ObserverHost host_;
  VolumeCycle cycle_;

  void SetUp() override {
    TransportCounters& c = host_.counters;
    c.captured = 123456789012ull;
    c.rendered = 98765;
    c.queued = 480;
    c.discontinuities = 3;
    c.capture_packet_max = 512;
    c.output_empty = 7;
    c.padding_frames = 960;
    c.resampler_delay_frames = -12;
    c.queue_min = 100;
    c.queue_max = 4000000000ull;
    c.latency_us = 23456;
    c.capture_age_us = -1500;
    c.output_lead_us = 10000;
    // The guard as the loop learnt it, above the qualified one below: the file shows it.
    c.scheduling_guard = 700;
    c.render_target = 1180;
    c.queue_target = 0;
    host_.drift.drift_ppm = -37;
    host_.drift.phase_target = 1234.5;
    host_.capture_period = 128;
    host_.render_period = 480;
    host_.render_buffer_frames = 1440;
    host_.capture_buffer_frames = 256;
    TransportDerived& d = host_.derived;
    d.packet_delivery_guard = 96;
    d.observed_jitter = 0.0123456789;
    d.scheduling_guard = 220;
    d.render_target = 700;
    d.clock_ratio_seed = 1.0;
    d.clock_measured = true;
    d.queue_target = 0;
    TransportQualification& q = host_.record;
    q.capture_lateness = 0.0021;
    q.capture_batch = 640;
    q.capture_transfer = 544;
    // Seconds per frame, printed as microseconds per frame: 0.000025e-6 s shows as 2.5e-05.
    q.work_per_frame = 0.000025e-6;
    host_.runtime.latency_samples = 2048;
    host_.make_status();
    // Set on the status after make_status, so the value comes from here and not from the host
    // state.
    host_.status->clock_ratio_observed = 1.00312345678912;
    // Source 0.3f unmuted and output 1.0 muted; the key list expects these as source_volume,
    // source_muted, output_volume and output_muted.
    cycle_ = VolumeCycle{true, {0.3f, false}, {1.0f, true}};
  }
  // A fixed timestamp, so time_ms is predictable.
  std::string line() const { return format_transport_status(*host_.status, cycle_, 1767225600123); }
};

// Scales traced here: latency_us 23456 prints as 23.456 ms, capture_age_us -1500 as -1.5,
// capture_lateness 0.0021 s as 2.1 ms, and observed_jitter 0.0123456789 s as 12.3457 ms at six
// significant digits.
TEST_F(StatusLine, HoldsThe39KeysInOrderWithTheirTypesAndScales) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"time_ms", "1767225600123"},
      {"captured", "123456789012"},
      {"rendered", "98765"},
      {"queued", "480"},
      {"discontinuities", "3"},
      {"drift_ppm", "-37"},
      {"capture_packet_max", "512"},
      {"capture_period_frames", "128"},
      {"render_period_frames", "480"},
      {"render_capacity_frames", "1440"},
      {"render_target_frames", "1180"},
      {"queue_target_frames", "0"},
      {"scheduling_guard_frames", "700"},
      {"observed_jitter_ms", "12.3457"},
      {"capture_lateness_ms", "2.1"},
      {"capture_batch_frames", "640"},
      {"packet_delivery_guard_frames", "96"},
      {"capture_transfer_frames", "544"},
      {"qualification_work_us_per_frame", "2.5e-05"},
      {"clock_ratio_seed", "1"},
      {"clock_measured", "true"},
      {"clock_ratio_observed", "1.00312345679"},
      {"clock_phase_target_frames", "1234.5"},
      {"queue_min_frames", "100"},
      {"queue_max_frames", "4000000000"},
      {"output_empty", "7"},
      {"capture_age_ms", "-1.5"},
      {"output_lead_ms", "10"},
      {"capture_capacity_frames", "256"},
      {"resampler_delay_frames", "-12"},
      {"padding_frames", "960"},
      {"dsp_latency_frames", "2048"},
      {"latency_ms", "23.456"},
      {"volume_link", "true"},
      {"volume_owned", "true"},
      {"source_volume", "0.300000011921"},
      {"output_volume", "1"},
      {"source_muted", "false"},
      {"output_muted", "true"},
  };
  // 0.3f widened to double and printed with twelve digits gives 0.300000011921;
  // clock_ratio_observed is cut to 1.00312345679.
  const std::string text = line();
  EXPECT_EQ(scan_status_line(text), expected);
  EXPECT_EQ(text.rfind("{\"time_ms\":", 0), 0u);
  EXPECT_NE(text.find(",\"volume_link\":true,\"volume_owned\":"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos);
}

// qualification_work_us_per_frame is the last key with six significant digits, and
// clock_ratio_seed the first with twelve.
TEST_F(StatusLine, SixSignificantDigitsUpToTheQualificationFiguresAndTwelveAfter) {
  // The same value on both sides of the boundary.
  host_.record.work_per_frame = 1.0 / 3.0 / 1'000'000.0;
  host_.derived.clock_ratio_seed = 1.0 / 3.0;
  host_.derived.observed_jitter = 0.1;
  cycle_.owned = false;
  const std::string text = line();
  EXPECT_EQ(value_of(text, "qualification_work_us_per_frame"), "0.333333");
  EXPECT_EQ(value_of(text, "clock_ratio_seed"), "0.333333333333");
  EXPECT_EQ(value_of(text, "observed_jitter_ms"), "100");
  EXPECT_EQ(value_of(text, "volume_owned"), "false");
  // What a default-formatted stream writes with those precisions.
  for (double v : {1.0, 0.1, 12.3456789, 2.5e-05, 1e-300, 123456789.0, -0.0}) {
    std::ostringstream six, twelve;
    six.imbue(std::locale::classic());
    twelve.imbue(std::locale::classic());
    six << v;
    twelve.precision(12);
    twelve << v;
    // Jitter is held in seconds and printed in milliseconds, so dividing by 1000 makes the printed
    // figure equal v.
    host_.derived.observed_jitter = v / 1000.0;
    host_.derived.clock_ratio_seed = v;
    const std::string t = line();
    EXPECT_EQ(value_of(t, "clock_ratio_seed"), twelve.str()) << v;
    if (v != 1e-300) {  // not exact through the scaling
      EXPECT_EQ(value_of(t, "observed_jitter_ms"), six.str()) << v;
    }
  }
}

namespace {

// A decimal comma with digit grouping, as many desktop locales have.
struct CommaPunct : std::numpunct<char> {
  // With these, 1234.5 prints as "1.234,5": a comma decimal point and groups of three digits split
  // by dots.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// Makes a C locale with a decimal comma in `dir` (LOCPATH) and selects it; false when the
// locale sources or localedef are not there.
bool select_comma_c_locale(const fs::path& dir) {
#ifdef _WIN32
  (void)dir;
  return std::setlocale(LC_ALL, "German_Germany.1252") != nullptr &&
         std::localeconv()->decimal_point[0] == ',';
#else
  // Compiles a de_DE locale into the test folder; a nonzero exit, e.g. with no localedef or no
  // locale sources, makes the C-locale part unavailable.
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  ::setenv("LOCPATH", dir.c_str(), 1);
  const bool selected = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
                        std::localeconv()->decimal_point[0] == ',';
  ::unsetenv("LOCPATH");
  return selected;
#endif
}

}  // namespace

// Both the C locale and the global C++ locale are switched before formatting again, and both are
// restored before the checks so a failure cannot leak them into later tests.
TEST_F(StatusLine, NumbersIgnoreTheProcessLocale) {
  const std::string classic = line();
  const fs::path dir = test_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  const bool c_locale = select_comma_c_locale(dir);
  // The C++ comma locale is always installed, so the stream-locale half of the test runs even
  // where the C locale could not be made.
  std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  std::ostringstream probe;
  probe << 1234.5;
  ASSERT_EQ(probe.str(), "1.234,5");  // the global C++ locale is in force
  const std::string localised = line();
  std::locale::global(std::locale::classic());
  std::setlocale(LC_ALL, "C");
  fs::remove_all(dir);
  EXPECT_EQ(localised, classic);
  EXPECT_EQ(value_of(localised, "source_volume"), "0.300000011921");
  EXPECT_EQ(value_of(localised, "observed_jitter_ms"), "12.3457");
  EXPECT_EQ(value_of(localised, "captured"), "123456789012");
  // The skip comes last so the C++ locale checks still count; it only flags that the C-locale half
  // did not run.
  if (!c_locale) GTEST_SKIP() << "no C locale with a decimal comma could be made here";
}
