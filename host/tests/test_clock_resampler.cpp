// ClockResampler on the system's FFmpeg libraries (a folder of symlinks; on Windows of
// copies of the FFmpeg build's DLLs): loading rules and texts, priming, one-to-one output,
// compensation and packet limits.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <numeric>
#include <string>
#include <utility>

#include "host/check_hresult.h"
#include "host/clock_resampler.h"
#include "host/tests/stub_resampler.h"
#include "platform/windows/kernel.h"
#include "testsupport/system_libraries.h"
#include "testsupport/failure_text.h"

using namespace corvane::host;
using corvane::testsupport::all_digits;
using corvane::testsupport::failure_text;
namespace fs = std::filesystem;
namespace platform = corvane::platform;

namespace {

// The library's file and its version: the system's libNAME.so.N on Linux, the FFmpeg
// build's NAME-N.dll on Windows; empty when it is not there.
std::pair<fs::path, std::string> system_library(const std::string& name) {
#ifdef _WIN32
  const std::string version = name == "avutil" ? "57" : "4";
  const fs::path path = fs::path(CORVANE_FFMPEG_DLL_DIR) / (name + "-" + version + ".dll");
  if (!fs::exists(path)) return {};
  return {path, version};
#else
  return corvane::testsupport::system_library(name);
#endif
}

// A library file at a name of the folder: a link on Linux, a copy on Windows (where each
// name must be a library of its own).
void place(const fs::path& library, const fs::path& at) {
#ifdef _WIN32
  fs::copy_file(library, at);
#else
  fs::create_symlink(library, at);
#endif
}

// A file name of the folder with the platform's library extension.
std::string library_name(const std::string& stem) { return stem + kResamplerLibraryExtension; }

class Resampler : public ::testing::Test {
 public:
  fs::path dir_;

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane-resampler-" + std::to_string(corvane::win::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Links the system's avutil and swresample into the folder as avutil-N.so / swresample-N.so.
  void link_system(bool avutil = true, bool swresample = true) {
    if (avutil) link("avutil", "avutil-");
    if (swresample) link("swresample", "swresample-");
  }
  void link(const std::string& lib, const std::string& prefix) {
    const auto [path, version] = system_library(lib);
    ASSERT_FALSE(path.empty()) << "lib" << lib << " is not installed";
    place(path, dir_ / library_name(prefix + version));
  }
  std::wstring folder() const { return platform::from_utf8(dir_.string()); }
  std::string open_text(ClockResampler& r, std::int32_t channels = 2) {
    return failure_text([&] { r.open(folder().c_str(), 48000, channels, 480); });
  }
};

std::vector<float> sine(std::int32_t frames, std::int32_t channels, std::int64_t start, double hz) {
  std::vector<float> out(static_cast<std::size_t>(frames * channels));
  for (std::int32_t i = 0; i < frames; ++i) {
    for (std::int32_t c = 0; c < channels; ++c) {
      out[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(
          0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(start + i) / 48000.0));
    }
  }
  return out;
}

}  // namespace

TEST_F(Resampler, PrimingSettlesTheDelayAndSteadyPacketsComeOutOneToOne) {
  link_system();
  ClockResampler r;
  ASSERT_EQ(open_text(r), "no failure");
  EXPECT_EQ(r.output_capacity, 480 + 4 + 256);
  EXPECT_EQ(r.output.size(), static_cast<std::size_t>(r.output_capacity) * 2);
  const std::int32_t settled = r.delay();
  EXPECT_GT(settled, 0);
  EXPECT_LT(settled, 480);
  std::int64_t in = 0;
  double peak = 0.0;
  for (int p = 0; p < 200; ++p) {
    const auto packet = sine(480, 2, in, 1000.0);
    const std::int32_t n = r.push(packet.data(), 480, false);
    ASSERT_EQ(n, 480) << "packet " << p;
    EXPECT_EQ(r.delay(), settled);
    in += 480;
    if (p > 10) {
      for (std::int32_t i = 0; i < n * 2; ++i)
        peak = std::max(peak, static_cast<double>(std::fabs(r.output[i])));
    }
  }
  EXPECT_NEAR(peak, 0.5, 0.01);  // a 1 kHz sine passes at its level
}

// What the libraries see, through a stub that records every call in its context.
TEST_F(Resampler, OptionsPrimingAndCallsAsTheLibrariesSeeThem) {
  place(CORVANE_STUB_RESAMPLER, dir_ / library_name("avutil-0"));
  place(CORVANE_STUB_RESAMPLER, dir_ / library_name("swresample-0"));
  ClockResampler r;
  ASSERT_EQ(failure_text([&] { r.open(folder().c_str(), 44100, 6, 1000); }), "no failure");
  ASSERT_EQ(r.output_capacity, 1000 + 10 + 256);
  auto* stub = static_cast<StubResamplerContext*>(r.context);
  const auto convert = [&](const void* in, int frames) {
    char line[128];
    std::snprintf(line, sizeof line, "swr_convert %p 1266 %p %d\n",
                  static_cast<void*>(r.output.data()), in, frames);
    return std::string(line);
  };
  const void* silence = r.silence.data();
  ASSERT_EQ(r.silence.size(), 6000u);
  ASSERT_EQ(r.output.size(), 1266u * 6);
  std::string expected =
      "av_opt_set in_chlayout 6C 0\n"
      "av_opt_set out_chlayout 6C 0\n"
      "av_opt_set in_sample_fmt flt 0\n"
      "av_opt_set out_sample_fmt flt 0\n"
      "av_opt_set in_sample_rate 44100 0\n"
      "av_opt_set out_sample_rate 44100 0\n"
      "av_opt_set flags res 0\n"
      "av_opt_set filter_size 128 0\n"
      "av_opt_set phase_shift 10 0\n"
      "av_opt_set linear_interp 1 0\n"
      "av_opt_set exact_rational 0 0\n"
      "av_opt_set filter_type kaiser 0\n"
      "av_opt_set kaiser_beta 12 0\n"
      "av_opt_set cutoff 0.97 0\n"
      "swr_init\n";
  expected += convert(silence, 1000) + convert(silence, 1000);  // priming
  EXPECT_EQ(stub->log, expected);

  // Packets: the data as given, silence for silent or data-less ones.
  const std::vector<float> data(6000, 0.25f);
  stub->log[0] = '\0';
  EXPECT_EQ(r.push(data.data(), 1000, false), 1000);
  EXPECT_EQ(r.push(data.data(), 7, true), 7);
  EXPECT_EQ(r.push(nullptr, 0, false), 0);
  EXPECT_EQ(stub->log, convert(data.data(), 1000) + convert(silence, 7) + convert(silence, 0));

  // Delay at the rate as base, low 32 bits kept; compensation passed through.
  stub->log[0] = '\0';
  stub->delay = (std::int64_t{1} << 32) + 37;
  EXPECT_EQ(r.delay(), 37);
  r.set_compensation(-441, 44100);
  EXPECT_EQ(std::string(stub->log), "swr_get_delay 44100\nswr_set_compensation -441 44100\n");

  // Negative answers of the library fail with their code.
  stub->compensation_result = -38;
  EXPECT_EQ(failure_text([&] { r.set_compensation(1, 100); }), "Audio clock resampler failed: -38");
  stub->convert_result = -12;
  EXPECT_EQ(failure_text([&] { r.push(data.data(), 10, false); }),
            "Audio clock resampler failed: -12");
  r.close();
  EXPECT_EQ(r.context, nullptr);
}

TEST_F(Resampler, CompensationAddsOrDropsItsSamplesOverItsDistance) {
  link_system();
  for (const std::int32_t delta : {-480, 240}) {
    SCOPED_TRACE(delta);
    ClockResampler r;
    ASSERT_EQ(open_text(r), "no failure");
    for (int p = 0; p < 10; ++p) r.push(nullptr, 480, true);
    r.set_compensation(delta, 48000);
    std::int64_t during = 0;
    for (int p = 0; p < 100; ++p) during += r.push(sine(480, 2, p * 480, 440.0).data(), 480, false);
    std::int64_t after = 0;
    for (int p = 0; p < 20; ++p) after += r.push(nullptr, 480, true);
    EXPECT_NEAR(static_cast<double>(during), 48000.0 + delta,
                16.0);  // the filter delay shifts a few frames
    EXPECT_NEAR(static_cast<double>(during + after), 48000.0 + 20 * 480 + delta, 2.0);
    EXPECT_EQ(r.push(nullptr, 480, true), 480);  // back to one-to-one
  }
}

TEST_F(Resampler, PacketLimitsAndNullData) {
  link_system();
  ClockResampler r;
  ASSERT_EQ(open_text(r), "no failure");
  const auto full = sine(480, 2, 0, 500.0);
  EXPECT_EQ(r.push(full.data(), 480, false), 480);
  EXPECT_EQ(failure_text([&] { r.push(full.data(), 481, false); }),
            "Oversized audio capture packet");
  EXPECT_EQ(failure_text([&] { r.push(full.data(), -1, false); }),
            "Oversized audio capture packet");
  for (int p = 0; p < 4; ++p) r.push(nullptr, 480, true);  // the sine has left the filter
  const std::int32_t delay = r.delay();
  // A packet without data converts zeros like a silent one; it does not flush.
  EXPECT_EQ(r.push(nullptr, 480, false), 480);
  EXPECT_EQ(r.delay(), delay);
  for (std::int32_t i = 0; i < 480 * 2; ++i) ASSERT_EQ(r.output[i], 0.0f);
  EXPECT_EQ(r.push(nullptr, 0, false), 0);
  EXPECT_EQ(r.delay(), delay);
}

TEST_F(Resampler, FolderRulesAndTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Resampler&)> arrange;
    const char* text;
  };
  const Case cases[] = {
      {"two avutil versions",
       [](Resampler& t) {
         t.link_system();
         place(system_library("avutil").first, t.dir_ / library_name("avutil-56"));
       },
       "Ambiguous bundled resampler version"},
      {"no swresample", [](Resampler& t) { t.link_system(true, false); },
       "Bundled audio resampler is unavailable"},
      {"empty folder", [](Resampler&) {}, "Bundled audio resampler is unavailable"},
      {"names in capitals",
       [](Resampler& t) {
         t.link_system(false, true);
         std::string capitals = library_name("AVUTIL-57");
         for (char& ch : capitals) ch = static_cast<char>(std::toupper(ch));
         place(system_library("avutil").first, t.dir_ / capitals);
       },
       "Bundled audio resampler is unavailable"},
      {"another extension",
       [](Resampler& t) {
         t.link_system(false, true);
         place(system_library("avutil").first, t.dir_ / (library_name("avutil-57") + ".57"));
       },
       "Bundled audio resampler is unavailable"},
      {"a file that does not load",
       [](Resampler& t) {
         t.link_system(false, true);
         platform::write_file_truncate((t.dir_ / library_name("avutil-57")).string(),
                                       "not a library", 13);
       },
       "Bundled audio resampler is unavailable"},
      {"a library in a subfolder only",
       [](Resampler& t) {
         t.link_system(false, true);
         fs::create_directories(t.dir_ / "sub");
         place(system_library("avutil").first, t.dir_ / "sub" / library_name("avutil-57"));
       },
       "Bundled audio resampler is unavailable"},
      {"swresample without swr_free",
       [](Resampler& t) {
         t.link_system(true, false);
         place(CORVANE_STUB_SWRESAMPLE, t.dir_ / library_name("swresample-0"));
       },
       "Missing audio resampler function: swr_free"},
      // The recording stub as libswresample: on Windows the system's one would not load
      // beside a libavutil that is not its own.
      {"avutil without av_opt_set",
       [](Resampler& t) {
         place(CORVANE_STUB_RESAMPLER, t.dir_ / library_name("swresample-0"));
         place(CORVANE_STUB_AVUTIL, t.dir_ / library_name("avutil-0"));
       },
       "Missing audio resampler function: av_opt_set"},
  };
  const fs::path base = dir_;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case: a library stays mapped after its unload, so a path is not reused.
    dir_ = base / std::to_string(index++);
    fs::create_directories(dir_);
    c.arrange(*this);
    ClockResampler r;
    EXPECT_EQ(open_text(r), c.text);
    r.close();
    EXPECT_EQ(r.avutil, nullptr);
    EXPECT_EQ(r.swresample, nullptr);
  }
  dir_ = base;
}

TEST_F(Resampler, AFolderThatCannotBeReadFailsWithThePlatformText) {
  ClockResampler r;
  const std::string text = failure_text([&] { r.open(L"/nonexistent/corvane", 48000, 2, 480); });
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST_F(Resampler, NegativeLibraryResultsCarryTheirCode) {
  link_system();
  ClockResampler r;
  const std::string text = open_text(r, 0);  // "0C" is no channel layout
  const std::string head = "Audio clock resampler failed: -";
  EXPECT_TRUE(text.rfind(head, 0) == 0 && all_digits(text.substr(head.size()))) << text;
  r.close();
  EXPECT_EQ(failure_text([] { check_resampler_result(-22); }), "Audio clock resampler failed: -22");
  EXPECT_EQ(failure_text([] { check_resampler_result(0); }), "no failure");
}
