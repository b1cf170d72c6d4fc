// The single-handle exports as a caller sees them: null arguments, creation,
// start_dry and bypass, the checksum, and the three meter arrays.
#if defined(_WIN32)
#define MAP_FAILED nullptr  // VirtualAlloc's failure
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "graph_library/tests/graph_library_fixture.h"

namespace corvane::graph_library::testing {
namespace {

// One page that faults on any access: proves that a call does not read it.
struct NoAccessPage {
#if defined(_WIN32)
  // Reserves and commits 4096 bytes as PAGE_NOACCESS. A failure leaves p null, which matches
  // MAP_FAILED as defined above.
  NoAccessPage() {
    size = 4096;
    p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  }
  ~NoAccessPage() { ::VirtualFree(p, 0, MEM_RELEASE); }
#else
  // Maps one page with no access rights, so any read through p faults and a call given p that
  // returns normally never touched it. A failed mmap leaves p as MAP_FAILED, which the test
  // asserts against.
  NoAccessPage() {
    size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~NoAccessPage() { munmap(p, size); }
#endif
  void* p;
  std::size_t size;
};

// 1 input, 1 output: dry mix 0.5 x input, processed path the input delayed by
// 10 frames (unit FIR, output delay 10).
GraphDescription half_dry_delayed(bool start_dry) {
  GraphDescription d = GraphDescription::simple(1, 1);
  d.matrix = {{0.5}};
  d.output_delay = {10};
  // Flag value 1 marks start_dry, so the handle begins bypassed and plays the 0.5 dry mix.
  d.flags = start_dry ? 1u : 0u;
  return d;
}

// Each case calls one export with a null, empty or negative argument, and must return 0 or
// nothing. It must also leave m, out and the live handle's meters as they were. m and out are
// pre-filled with -1 and 7 so that any stray write shows.
TEST(CvgNull, EveryExportIgnoresNullPointers) {
  const auto bytes = bytes_of(GraphDescription::simple(2, 2));
  Handle h = create(bytes);
  ASSERT_NE(h, nullptr);
  GraphHandle* g = h.get();
  std::vector<float> in(16, 0.25f);
  std::vector<float> out(16, 7.0f);
  std::vector<double> m(7, -1.0);
  const NoAccessPage page;
  ASSERT_NE(page.p, MAP_FAILED);

  struct Case {
    std::string name;
    std::function<double()> call;  // the result as a double; 0 for void calls
  };
  const CvgApi& api = cvg();
  // The size-0 and negative-size create cases pass the unreadable page rather than null. A create
  // that read the data before checking the size would therefore fault.
  const std::vector<Case> cases = {
      {"create null data", [&] { return api.create(nullptr, 100) == nullptr ? 0.0 : 1.0; }},
      {"create size 0", [&] { return api.create(page.p, 0) == nullptr ? 0.0 : 1.0; }},
      {"create negative size", [&] { return api.create(page.p, -5) == nullptr ? 0.0 : 1.0; }},
      {"destroy null",
       [&] {
         api.destroy(nullptr);
         return 0.0;
       }},
      {"latency", [&] { return double(api.latency(nullptr)); }},
      {"transition_warmup", [&] { return double(api.transition_warmup(nullptr)); }},
      {"level_estimate", [&] { return api.level_estimate(nullptr); }},
      {"bypass",
       [&] {
         api.bypass(nullptr, 1);
         return 0.0;
       }},
      {"process null handle",
       [&] {
         api.process(nullptr, in.data(), out.data(), 8);
         return 0.0;
       }},
      {"process null input",
       [&] {
         api.process(g, nullptr, out.data(), 8);
         return 0.0;
       }},
      {"process null output",
       [&] {
         api.process(g, in.data(), nullptr, 8);
         return 0.0;
       }},
      {"process 0 frames",
       [&] {
         api.process(g, in.data(), out.data(), 0);
         return 0.0;
       }},
      {"process negative frames",
       [&] {
         api.process(g, in.data(), out.data(), -3);
         return 0.0;
       }},
      {"meters null handle",
       [&] {
         api.meters(nullptr, m.data());
         return 0.0;
       }},
      {"meters null array",
       [&] {
         api.meters(g, nullptr);
         return 0.0;
       }},
      {"match_meters null handle",
       [&] {
         api.match_meters(nullptr, m.data());
         return 0.0;
       }},
      {"match_meters null array",
       [&] {
         api.match_meters(g, nullptr);
         return 0.0;
       }},
      {"comparison_meters null handle",
       [&] {
         api.comparison_meters(nullptr, m.data());
         return 0.0;
       }},
      {"comparison_meters null array",
       [&] {
         api.comparison_meters(g, nullptr);
         return 0.0;
       }},
      {"finish_preroll",
       [&] {
         api.finish_preroll(nullptr);
         return 0.0;
       }},
      {"inherit_match null target",
       [&] {
         api.inherit_match(nullptr, g);
         return 0.0;
       }},
      {"inherit_match null source",
       [&] {
         api.inherit_match(g, nullptr);
         return 0.0;
       }},
      {"can_update null target", [&] { return double(api.can_update(nullptr, g)); }},
      {"can_update null source", [&] { return double(api.can_update(g, nullptr)); }},
      {"inherit_stream null target", [&] { return double(api.inherit_stream(nullptr, g)); }},
      {"inherit_stream null source", [&] { return double(api.inherit_stream(g, nullptr)); }},
      {"checksum null data, size 3", [&] { return double(api.checksum(nullptr, 3)); }},
  };
  // before is taken once, and every case compares against it. A call that processed or reset g
  // despite a null argument would change g's meters.
  const std::vector<double> before = meters(g);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0.0);
    EXPECT_EQ(m, std::vector<double>(7, -1.0));
    EXPECT_EQ(out, std::vector<float>(16, 7.0f));
    EXPECT_EQ(meters(g), before);
  }
  // The page was never read: a zero size with unreadable data is still the basis.
  EXPECT_EQ(api.checksum(page.p, 0), 2166136261u);
  // A null pointer with size 0 also gives the hash of no bytes, the same value the empty text
  // gives in the known vectors.
  EXPECT_EQ(api.checksum(nullptr, 0), 2166136261u);
}

TEST(CvgCreate, RejectedDescriptionsGiveNull) {
  auto bytes = bytes_of(GraphDescription::simple(1, 1));
  ASSERT_NE(create(bytes), nullptr);

  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  // Byte 3 lies in the magic. A trailing extra byte is refused like a missing one, so the size
  // must match exactly. 63 bytes falls short of a header.
  const std::vector<Case> cases = {
      {"wrong magic", [](auto& b) { b[3] = '2'; }},
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"one byte left over", [](auto& b) { b.push_back(0); }},
      {"shorter than a header", [](auto& b) { b.resize(63); }},
      {"non-finite input gain",
       [](auto& b) {
         const double nan = std::numeric_limits<double>::quiet_NaN();
         // Bytes 28 to 35 are where this test places the input gain as a double. A NaN there must
         // be refused even though the length is still right.
         std::memcpy(b.data() + 28, &nan, sizeof nan);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> broken = bytes;
    c.change(broken);
    EXPECT_EQ(create(broken), nullptr);
  }
}

TEST(CvgChecksum, KnownVectors) {
  struct Case {
    std::string text;
    std::uint32_t hash;
  };
  // Fixed texts with their expected 32-bit hashes. The empty text yields the starting value, which
  // the null test also checks.
  const std::vector<Case> cases = {
      {"", 2166136261u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      {"chongo was here!\n", 0xd49930d5u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cvg().checksum(c.text.data(), c.text.size()), c.hash);
  }
}

TEST(CvgBypass, StartDryGivesAHandleAlreadyBypassed) {
  const std::vector<float> x = noise(4000, 0.5f, 3);
  std::vector<float> dry(x.size()), wet(x.size(), 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) dry[i] = 0.5f * x[i];
  // wet is the input 10 frames late. Its first 10 frames are zero because the output delay starts
  // empty.
  for (std::size_t i = 10; i < x.size(); ++i) wet[i] = x[i - 10];

  Handle bypassed = create(bytes_of(half_dry_delayed(true)));
  Handle normal = create(bytes_of(half_dry_delayed(false)));
  ASSERT_NE(bypassed, nullptr);
  ASSERT_NE(normal, nullptr);
  // Latency follows the active path: 0 while bypassed, and the 10-frame output delay while
  // processing.
  EXPECT_EQ(cvg().latency(bypassed.get()), 0);
  EXPECT_EQ(cvg().latency(normal.get()), 10);
  // Dry from the first frame and still dry long after a crossfade's length.
  EXPECT_EQ(run(bypassed.get(), x, 1, 1), dry);
  EXPECT_EQ(run(normal.get(), x, 1, 1), wet);

  // Switching the flag crossfades over 25 ms (1200 frames) and then stays.
  cvg().bypass(bypassed.get(), 0);
  cvg().bypass(normal.get(), 1);
  const std::vector<float> a = run(bypassed.get(), x, 1, 1);
  const std::vector<float> b = run(normal.get(), x, 1, 1);
  EXPECT_EQ(cvg().latency(bypassed.get()), 10);
  EXPECT_EQ(cvg().latency(normal.get()), 0);
  for (std::size_t i = 1200; i < x.size(); ++i) {
    ASSERT_EQ(a[i], x[i - 10]) << i;
    ASSERT_EQ(b[i], dry[i]) << i;
  }
  // Frame 600 lies mid-crossfade, so a's output there equals neither the dry sample nor the
  // delayed one.
  EXPECT_NE(a[600], dry[600]);
  EXPECT_NE(a[600], x[590]);
}

TEST(CvgMeters, SlotsFollowTheGraphAndFiveAndSixStayZero) {
  // Mode 2 with 12 dB of lift on a quiet input: the leveller's gain rises
  // after 2 s, so slot 4 moves while the others are checked.
  GraphDescription d = GraphDescription::simple(2, 2);
  d.level_mode = 2;
  d.level_lift_db = 12.0;
  d.matrix = {{0.5, 0.0}, {0.0, 0.5}};
  Handle h = create(bytes_of(d));
  ASSERT_NE(h, nullptr);

  std::vector<double> m = meters(h.get());
  // A fresh handle reports all seven slots as 0.
  EXPECT_EQ(m, std::vector<double>(7, 0.0));

  // 3 s at 48 kHz is 144000 frames, or 288000 interleaved samples. That is long enough for the
  // leveller's 2 s warm-up.
  const std::size_t frames = 3 * 48000;
  std::vector<float> in = noise(2 * frames, 0.01f, 5);
  in[10] = 0.02f;
  // The test expects 0.02 as the input peak. The NaN and infinity are expected to count as two
  // non-finite values in slot 3 and not to raise either peak.
  in[11] = std::numeric_limits<float>::quiet_NaN();
  in[20] = std::numeric_limits<float>::infinity();
  const std::vector<float> out = run(h.get(), in, 2, 2);
  float out_peak = 0.0f;
  for (float v : out) out_peak = std::fmax(out_peak, std::fabs(v));

  m = meters(h.get());
  // Slot 0 holds the frame count, 1 the input peak and 2 the output peak. Slot 3 counts non-finite
  // samples, and slot 4 holds the leveller's value, between 0 and the 12 of lift.
  EXPECT_EQ(m[0], double(frames));
  EXPECT_EQ(m[1], double(0.02f));
  EXPECT_EQ(m[2], double(out_peak));
  EXPECT_EQ(m[3], 2.0);
  EXPECT_GT(m[4], 0.0);
  EXPECT_LT(m[4], 12.0);
  EXPECT_EQ(m[5], 0.0);
  EXPECT_EQ(m[6], 0.0);

  // The preroll finish resets frames and peaks; the non-finite count and the
  // leveller stay.
  cvg().finish_preroll(h.get());
  const std::vector<double> after = meters(h.get());
  // Slots 0 to 2 return to 0, while slot 4 keeps the value read before the finish.
  EXPECT_EQ(after, (std::vector<double>{0.0, 0.0, 0.0, 2.0, m[4], 0.0, 0.0}));
}

// 1 input, 1 output; the processed path is the input at half amplitude and the
// comparison reference is the input itself, so the measured power ratio is
// exactly 1/4 (-6.02 dB) from the first frame on.
struct ComparisonCase {
  std::string name;
  bool start_dry;
  std::uint32_t lm_flags;
  double ratio;
  double delta_db;
};

// p_db is about -6.02 dB, the power of the half-amplitude path against the input. With lm_flags 4
// the expected delta is -p_db, about +6.02, and start_dry flips its sign. With flags 2 and ratio
// 0.5, the expected delta also involves the fixed factor times 0.5, in dB.
TEST(CvgComparisonMeters, DeltaBeforeAndAfterTheMeasurementThreshold) {
  const double p_db = 10.0 * std::log10(0.25);
  const double attenuated_half_db = 20.0 * std::log10(0.9257633851208253 * 0.5);
  const std::vector<ComparisonCase> cases = {
      {"processed against the plain reference", false, 4, 1.0, -p_db},
      {"start_dry reverses the sign", true, 4, 1.0, p_db},
      {"reference gain and attenuation", false, 2, 0.5, attenuated_half_db - p_db},
      {"reference gain, start_dry", true, 2, 0.5, p_db - attenuated_half_db},
  };
  for (const ComparisonCase& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDescription d = GraphDescription::simple(1, 1);
    d.firs[0].taps = {0.5};
    d.flags = c.start_dry ? 1u : 0u;
    graphkit::LevelMatchSection lm;
    lm.lm_flags = c.lm_flags;
    lm.ratio = c.ratio;
    d.level_match = lm;
    Handle h = create(bytes_of(d));
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(comparison_meters(h.get()), (std::vector<double>{0.0, 0.0}));

    // 0.4 s at 48 kHz is 19200 frames; every frame counts here.
    const std::vector<float> x = noise(19200, 0.5f, 9);
    // 19199 frames is one short of 0.4 s. Slot 0 already holds the delta, but slot 1 is still 0.
    // The 19200th frame sets slot 1 to 1 and leaves the delta unchanged.
    const std::vector<float> first(x.begin(), x.begin() + 19199);
    run(h.get(), first, 1, 1);
    std::vector<double> m = comparison_meters(h.get());
    EXPECT_NEAR(m[0], c.delta_db, 1e-9);
    EXPECT_EQ(m[1], 0.0);

    run(h.get(), std::vector<float>{x.back()}, 1, 1);
    m = comparison_meters(h.get());
    EXPECT_NEAR(m[0], c.delta_db, 1e-9);
    EXPECT_EQ(m[1], 1.0);
  }
}

TEST(CvgComparisonMeters, NoLevelMatchSectionIsNeverValid) {
  Handle h = create(bytes_of(GraphDescription::simple(1, 1)));
  ASSERT_NE(h, nullptr);
  // 20000 frames passes the 19200-frame threshold. Without a level-match section the comparison
  // stays at zero anyway, and the match meters keep their start values 1, 1, 0, 0, 0.
  run(h.get(), noise(20000, 0.5f, 1), 1, 1);
  EXPECT_EQ(comparison_meters(h.get()), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(match_meters(h.get()), (std::vector<double>{1.0, 1.0, 0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace corvane::graph_library::testing
