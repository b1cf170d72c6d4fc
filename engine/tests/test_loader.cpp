// Acceptance rules of graph descriptions: one table of accepted and rejected
// descriptions, byte fixtures written straight from the layout, and what a
// late rejection leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/graph_engine.h"
#include "engine/tests/graph_fixture.h"
#include "graphkit/graph_writer.h"

namespace {

using corvane::GraphEngine;
using corvane::fixture::EnginePtr;
using corvane::fixture::fresh_engine;
using namespace corvane::graphkit;
using Bytes = std::vector<std::uint8_t>;

// Quiet NaN fails every `>=`/`<=` comparison, so any range check in the tables below classifies it
// as rejected without a special case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity lies above every finite upper limit, so range cases built from this value always expect
// rejection.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two inputs and two outputs give the size formula below its 100-byte header-plus-output-records
// part and two single-tap FIRs (40 bytes).
GraphDescription base() { return GraphDescription::simple(2, 2); }

// Description with every optional section present and valid.
GraphDescription full() {
  // The writer emits CVS2 when `kernels` is set (CVS1 otherwise), CVV2 for a mono reverb, and
  // writes `max_gain` only while `lm_flags` bit 64 is set.
  GraphDescription d = base();
  d.output_section = OutputSection{};
  d.output_section->kernels = true;
  d.output_section->pairs.push_back(CrossfeedRecord{});
  d.reverb = ReverbSection{};
  d.level_match = LevelMatchSection{};
  d.level_match->lm_flags = 1 | 2 | 32 | 64;
  d.level_match->max_gain = 2.0;
  return d;
}

// Builds a 65-tap output kernel whose first `nonzero` taps each hold 1/nonzero, so the taps sum to
// 1 and only the non-zero count varies; `nonzero` 0 would divide by zero.
std::array<double, 65> spread_kernel(int nonzero) {
  std::array<double, 65> k{};
  for (int j = 0; j < nonzero; ++j) k[static_cast<std::size_t>(j)] = 1.0 / nonzero;
  return k;
}

// One table row: a display name, a lazy byte generator called only when the test runs, and the
// expected load verdict.
struct Case {
  std::string name;
  std::function<Bytes()> bytes;
  bool accepted;
};

// A case built from a description changed by `edit`.
Case edit(std::string name, std::function<void(GraphDescription&)> change, bool accepted,
          GraphDescription (*start)() = base) {
  // The generator captures `change` and the start function by value, so each call rebuilds the
  // description from scratch and cases cannot leak edits into each other.
  return {std::move(name),
          [change, start] {
            GraphDescription d = start();
            change(d);
            return serialize(d);
          },
          accepted};
}

// A case built from serialised bytes changed by `change`.
Case raw(std::string name, std::function<void(Bytes&)> change, bool accepted,
         GraphDescription (*start)() = base) {
  // Mutates the serialised bytes rather than the description, for cases the writer could never
  // produce, such as truncation or trailing bytes.
  return {std::move(name),
          [change, start] {
            Bytes b = serialize(start());
            change(b);
            return b;
          },
          accepted};
}

// Cases are grouped header, pass-through, output records, biquads, FIRs, output section, reverb,
// level match; each probes a limit from both sides, usually by one step or one ulp.
std::vector<Case> cases() {
  std::vector<Case> c;
  // Length, magic and the smallest description.
  c.push_back(edit(
      "smallest 92 bytes", [](GraphDescription& d) { d = GraphDescription::simple(1, 1); }, true));
  // Below the 64-byte minimum; the loader rejects this on length alone.
  c.push_back(raw(
      "63 bytes", [](Bytes& b) { b.resize(63); }, false));
  // 64 bytes passes the length rule, but a 2×2 description's header and output records alone take
  // 100 bytes, so parsing runs out inside them.
  c.push_back(raw(
      "64 bytes, cut inside a record", [](Bytes& b) { b.resize(64); }, false));
  c.push_back(raw(
      "one trailing byte", [](Bytes& b) { b.push_back(0); }, false));
  // Starts from `full()` so the dropped byte comes from the level-match section at the very end.
  c.push_back(raw(
      "one byte short", [](Bytes& b) { b.pop_back(); }, false, full));
  // One byte past 16 MiB (16777216); the zero padding is irrelevant because length is checked
  // first.
  c.push_back(raw(
      "16 MiB + 1", [](Bytes& b) { b.resize(16777217, 0); }, false));
  c.push_back(edit(
      "magic CVG2", [](GraphDescription& d) { d.magic = "CVG2"; }, false));
  c.push_back(edit(
      "every section", [](GraphDescription&) {}, true, full));

  // Header ranges.
  struct IntField {
    const char* name;
    // Pointer to member lets one loop write any of the int32 header fields through `d.*field`.
    std::int32_t GraphDescription::*field;
    std::int32_t ok_lo, ok_hi;
  };
  const IntField ints[] = {
      {"sample_rate", &GraphDescription::sample_rate, 44100, 192000},
      {"level_mode", &GraphDescription::level_mode, 0, 2},
      {"alignment_delay", &GraphDescription::alignment_delay, 0, 32768},
  };
  for (const IntField& f : ints) {
    // Four probes per field: just below, both ends and just above, e.g. sample_rate 44099, 44100,
    // 192000, 192001, of which only the middle two are accepted.
    for (std::int32_t v : {f.ok_lo - 1, f.ok_lo, f.ok_hi, f.ok_hi + 1}) {
      const bool ok = v >= f.ok_lo && v <= f.ok_hi;
      auto field = f.field;
      c.push_back(edit(
          std::string(f.name) + " " + std::to_string(v),
          [field, v](GraphDescription& d) { d.*field = v; }, ok));
    }
  }
  // 0 and 33 fall outside 1..32; `simple` builds the records and the count is then forced into the
  // header so the probed value reaches the loader.
  for (int n : {0, 1, 32, 33}) {
    const bool ok = n >= 1 && n <= 32;
    c.push_back(edit(
        "inputs " + std::to_string(n),
        [n](GraphDescription& d) {
          d = GraphDescription::simple(n, 2);
          d.inputs = n;
        },
        ok));
    c.push_back(edit(
        "outputs " + std::to_string(n),
        [n](GraphDescription& d) {
          d = GraphDescription::simple(2, n);
          d.outputs = n;
        },
        ok));
  }
  c.push_back(edit(
      "128 FIRs", [](GraphDescription& d) { d.firs.resize(128); }, true));
  c.push_back(edit(
      "129 FIRs", [](GraphDescription& d) { d.firs.resize(129); }, false));
  c.push_back(edit(
      "no FIR", [](GraphDescription& d) { d.firs.clear(); }, false));
  c.push_back(edit(
      "2048 biquads, 512 per side and channel",
      [](GraphDescription& d) {
        // Side n%2 and channel (n/2)%2 cycle through the four side/channel pairs: n=0 gives (0,0),
        // 1 gives (1,0), 2 gives (0,1), 3 gives (1,1), so 2048 records spread 512 to each.
        for (int n = 0; n < 2048; ++n)
          d.biquads.push_back({static_cast<std::uint32_t>(n % 2), (n / 2) % 2, {}});
      },
      true));
  c.push_back(edit(
      "513 biquads on one side and channel",
      [](GraphDescription& d) {
        // All 513 go to output side, channel 1, one past the 512 accepted per side and channel.
        d.biquads.assign(513, BiquadRecord{1, 1, {}});
      },
      false));
  c.push_back(edit(
      "biquad_count 2049", [](GraphDescription& d) { d.biquad_count = 2049; }, false));
  struct DoubleField {
    const char* name;
    double GraphDescription::*field;
    double ok_lo, ok_hi;
  };
  const DoubleField doubles[] = {
      {"input_gain", &GraphDescription::input_gain, 0.0, 1.0},
      {"level_lift_db", &GraphDescription::level_lift_db, 0.0, 12.0},
      {"level_offset_db", &GraphDescription::level_offset_db, 0.0, 96.0},
  };
  for (const DoubleField& f : doubles) {
    auto field = f.field;
    const double lo = f.ok_lo, hi = f.ok_hi;
    // `nextafter` steps one ulp past each limit; NaN and infinity are added because the integer
    // loop above has no equivalent.
    for (double v : {std::nextafter(lo, -1.0), lo, hi, std::nextafter(hi, 1e9), kNaN, kInf}) {
      const bool ok = v >= lo && v <= hi;
      c.push_back(edit(
          std::string(f.name) + " " + std::to_string(v),
          [field, v](GraphDescription& d) { d.*field = v; }, ok));
    }
  }
  // Bit 64 is outside the header flags this table accepts.
  c.push_back(edit(
      "flags 64", [](GraphDescription& d) { d.flags = 64; }, false));
  // Bit 1 is start_dry and bit 2 quiet_start, per the case name; together they are accepted.
  c.push_back(edit(
      "flags start_dry and quiet_start", [](GraphDescription& d) { d.flags = 3; }, true));
  // Bit 8 claims an optional section that base() does not contain. The writer sets section bits
  // itself: the packed fixture below writes 1|8|16|32 for a description whose `flags` is 1.
  c.push_back(edit(
      "section flag without its section", [](GraphDescription& d) { d.flags = 8; }, false));

  // Pass-through.
  static GraphDescription (*const pass_fn)() = [] {
    GraphDescription d = GraphDescription::simple(3, 3);
    d.flags = 5;
    return d;
  };
  c.push_back(edit(
      "pass_through flags 5", [](GraphDescription&) {}, true, pass_fn));
  // Bit 4 alone is rejected, so this table requires pass-through to come with start_dry (flags 5).
  c.push_back(edit(
      "pass_through flags 4", [](GraphDescription& d) { d.flags = 4; }, false, pass_fn));
  c.push_back(edit(
      "pass_through with quiet_start", [](GraphDescription& d) { d.flags = 7; }, false, pass_fn));
  // The FIR removed with the third output keeps the remaining records in range, so only the
  // 3-in/2-out shape is being tested.
  c.push_back(edit(
      "pass_through 3 in 2 out",
      [](GraphDescription& d) {
        d.outputs = 2;
        d.firs.pop_back();
      },
      false, pass_fn));
  c.push_back(edit(
      "pass_through level_mode 1", [](GraphDescription& d) { d.level_mode = 1; }, false, pass_fn));
  c.push_back(edit(
      "pass_through with a biquad", [](GraphDescription& d) { d.biquads.push_back({}); }, false,
      pass_fn));
  c.push_back(edit(
      "pass_through input_gain 0.5", [](GraphDescription& d) { d.input_gain = 0.5; }, false,
      pass_fn));
  c.push_back(edit(
      "pass_through alignment 1", [](GraphDescription& d) { d.alignment_delay = 1; }, false,
      pass_fn));
  // Pass-through requires an identity matrix: 1.0 on the diagonal and exactly 0 elsewhere, so 0.5
  // off-diagonal or 0.999 on it is rejected.
  c.push_back(edit(
      "pass_through matrix not identity", [](GraphDescription& d) { d.matrix[0][1] = 0.5; }, false,
      pass_fn));
  c.push_back(edit(
      "pass_through diagonal 0.999", [](GraphDescription& d) { d.matrix[2][2] = 0.999; }, false,
      pass_fn));
  // Negative zero compares equal to 0.0, so the matrix still counts as identity and the case is
  // accepted.
  c.push_back(edit(
      "pass_through negative zero", [](GraphDescription& d) { d.matrix[1][0] = -0.0; }, true,
      pass_fn));
  c.push_back(edit(
      "pass_through with output section",
      [](GraphDescription& d) { d.output_section = OutputSection{}; }, false, pass_fn));
  c.push_back(edit(
      "pass_through with level match",
      [](GraphDescription& d) { d.level_match = LevelMatchSection{}; }, false, pass_fn));

  // Output records.
  c.push_back(edit(
      "output delay rate/4",
      [](GraphDescription& d) {
        // With the default 48000 Hz, rate/4 is 12000, the largest accepted delay; 12001 below is
        // one past it.
        d.output_delay = {12000, 0};
      },
      true));
  c.push_back(edit(
      "output delay rate/4 + 1",
      [](GraphDescription& d) {
        d.output_delay = {0, 12001};
      },
      false));
  c.push_back(edit(
      "output delay 11025 at 44100",
      [](GraphDescription& d) {
        // At 44100 Hz the limit scales to 44100/4 = 11025, so 11025 passes and 11026 fails.
        d.sample_rate = 44100;
        d.output_delay = {11025};
      },
      true));
  c.push_back(edit(
      "output delay 11026 at 44100",
      [](GraphDescription& d) {
        d.sample_rate = 44100;
        d.output_delay = {11026};
      },
      false));
  c.push_back(edit(
      "output delay -1", [](GraphDescription& d) { d.output_delay = {-1}; }, false));
  // Matrix entries are accepted down to -4.0; one ulp above +4.0 is rejected.
  c.push_back(edit(
      "matrix -4.0", [](GraphDescription& d) { d.matrix[1][0] = -4.0; }, true));
  c.push_back(edit(
      "matrix 4.0 + ulp", [](GraphDescription& d) { d.matrix[1][0] = std::nextafter(4.0, 5.0); },
      false));
  c.push_back(edit(
      "matrix NaN", [](GraphDescription& d) { d.matrix[1][1] = kNaN; }, false));

  // Biquad records.
  auto biquad = [&c](std::string name, BiquadRecord q, bool ok) {
    c.push_back(edit(
        std::move(name),
        [q](GraphDescription& d) {
          // One input and two outputs make the channel limits differ by side: input side (0) has
          // only channel 0, output side (1) has channels 0 and 1.
          d = GraphDescription::simple(1, 2);
          d.biquads.push_back(q);
        },
        ok));
  };
  biquad("biquad side 2", {2, 0, {}}, false);
  biquad("biquad input side channel 1 of 1", {0, 1, {}}, false);
  biquad("biquad output side channel 1 of 2", {1, 1, {}}, true);
  biquad("biquad output side channel 2 of 2", {1, 2, {}}, false);
  biquad("biquad channel -1", {1, -1, {}}, false);
  // Feed-forward coefficients reach ±64 inclusive; the next case goes one ulp past.
  biquad("biquad b 64", {0, 0, {64.0, -64.0, 64.0, 0.0, 0.0}}, true);
  biquad("biquad b 64 + ulp", {0, 0, {1.0, std::nextafter(64.0, 65.0), 0.0, 0.0, 0.0}}, false);
  // |a2| = 1 puts both poles on the unit circle, so a2 of 1 and -1 are rejected as unstable.
  biquad("biquad a2 1", {0, 0, {1.0, 0.0, 0.0, 0.0, 1.0}}, false);
  biquad("biquad a2 -1", {0, 0, {1.0, 0.0, 0.0, 0.0, -1.0}}, false);
  // 1 + (-1.5) + 0.5 = 0 gives a pole at z = 1; the next case, 1 - 1.5 + 0.5 = 0, gives one at z =
  // -1. Both lie on the stability boundary and are rejected.
  biquad("biquad 1 + a1 + a2 = 0", {0, 0, {1.0, 0.0, 0.0, -1.5, 0.5}}, false);
  biquad("biquad 1 - a1 + a2 = 0", {0, 0, {1.0, 0.0, 0.0, 1.5, 0.5}}, false);
  // a1 = -1.8, a2 = 0.81 gives a double pole at 0.9, inside the unit circle, so this resonant
  // filter is accepted.
  biquad("biquad stable resonance", {0, 0, {0.1, 0.2, 0.1, -1.8, 0.81}}, true);
  biquad("biquad NaN", {0, 0, {1.0, 0.0, kNaN, 0.0, 0.0}}, false);

  // FIR records.
  auto fir = [&c](std::string name, FirRecord f, bool ok) {
    c.push_back(edit(
        std::move(name), [f](GraphDescription& d) { d.firs.push_back(f); }, ok));
  };
  // On the 2×2 base, output and input indices must be 0 or 1; 2 and -1 are out of range.
  fir("fir output 2 of 2", {2, 0, {1.0}, {}}, false);
  fir("fir input 2 of 2", {0, 2, {1.0}, {}}, false);
  fir("fir output -1", {-1, 0, {1.0}, {}}, false);
  fir("fir 0 taps", {0, 0, {}, {}}, false);
  // 32768 taps is the largest accepted FIR; the cost limit below is not reached by this single
  // filter.
  fir("fir 32768 taps", {0, 0, std::vector<double>(32768, 0.001), {}}, true);
  fir("fir 32769 taps", {0, 0, std::vector<double>(32769, 0.001), {}}, false);
  fir("fir tap -32", {0, 0, {0.0, -32.0}, {}}, true);
  fir("fir tap 32 + ulp", {0, 0, {std::nextafter(32.0, 33.0)}, {}}, false);
  // The NaN sits at tap 150, past the first 128 taps, so the rule is enforced across the whole tap
  // list.
  fir("fir tap NaN in the tail",
      {0,
       0,
       [] {
         std::vector<double> t(200, 0.0);
         t[150] = kNaN;
         return t;
       }(),
       {}},
      false);
  // The fourth field overrides the written tap count: the record claims 3 taps but only 2 follow.
  fir("fir taps count past the end", {0, 0, {1.0, 1.0}, 3u}, false);

  // FIR cost at 48 kHz: 5000 partitions (head included) pass, 5001 do not.
  c.push_back(edit(
      "fir cost 240,000,000",
      [](GraphDescription& d) {
        // Cost appears to be counted in 128-tap blocks, the FIR fixture below puts tap 129 at
        // entry 1 of the only partition. 32000/128 = 250 blocks, and 20 × 250 × 48000 =
        // 240,000,000 passes.
        d = GraphDescription::simple(1, 1);
        d.firs.assign(20, FirRecord{0, 0, std::vector<double>(32000, 0.01), {}});  // 250 each
      },
      true));
  c.push_back(edit(
      "fir cost 240,048,000",
      [](GraphDescription& d) {
        d = GraphDescription::simple(1, 1);
        d.firs.assign(20, FirRecord{0, 0, std::vector<double>(32000, 0.01), {}});
        // One extra tap needs a 251st block, so 5001 × 48000 = 240,048,000 goes over and is
        // rejected.
        d.firs[0].taps.resize(32001, 0.01);  // 251
      },
      false));

  // Output section.
  auto out_section = [&c](std::string name,
                          std::function<void(OutputSection&, GraphDescription&)> f, bool ok) {
    c.push_back(edit(
        std::move(name),
        [f](GraphDescription& d) {
          // A fresh section replaces any previous one before `f` adjusts it, so each case starts
          // from the writer's default output section.
          d.output_section = OutputSection{};
          f(*d.output_section, d);
        },
        ok));
  };
  // With `kernels` unset the section is written as CVS1; CVS2 is reserved for kernels, and CVS3
  // below is unknown.
  out_section(
      "CVS1 without pairs", [](OutputSection&, GraphDescription&) {}, true);
  out_section(
      "CVS3", [](OutputSection& s, GraphDescription&) { s.magic = "CVS3"; }, false);
  out_section(
      "output gain -2",
      [](OutputSection& s, GraphDescription&) {
        // Output gains are accepted from -2 to 2 inclusive.
        s.output_gain = {-2.0, 2.0};
      },
      true);
  out_section(
      "output gain 2 + ulp",
      [](OutputSection& s, GraphDescription&) {
        s.output_gain = {1.0, std::nextafter(2.0, 3.0)};
      },
      false);
  out_section(
      "output gain inf", [](OutputSection& s, GraphDescription&) { s.output_gain = {kInf}; },
      false);
  out_section(
      "kernel_half 31",
      [](OutputSection& s, GraphDescription&) {
        s.kernels = true;
        // Only `kernel_half` 32 (65 taps) appears accepted in this file; 31 is rejected.
        s.kernel_half = 31;
      },
      false);
  out_section(
      "kernel sum 1 + 2e-7",
      [](OutputSection& s, GraphDescription&) {
        s.kernels = true;
        std::array<double, 65> k{};
        // A tap sum of 1 + 2e-7 is rejected while 1 + 0.5e-7 below is accepted, so the allowed
        // deviation from 1 lies between those two values.
        k[32] = 1.0 + 2e-7;
        s.kernel_taps = {k};
      },
      false);
  out_section(
      "kernel sum 1 + 0.5e-7",
      [](OutputSection& s, GraphDescription&) {
        s.kernels = true;
        std::array<double, 65> k{};
        k[32] = 1.0 + 0.5e-7;
        s.kernel_taps = {k, k};
      },
      true);
  out_section(
      "kernel absolute sum 4",
      [](OutputSection& s, GraphDescription&) {
        s.kernels = true;
        std::array<double, 65> k{};
        // The signed sum is 2.5 - 1.5 = 1, satisfying the sum rule, and the absolute sum 4 is at
        // the accepted limit. The next case keeps the signed sum at 1 (2.6 - 1.6) but raises the
        // absolute sum to 4.2, which is rejected.
        k[0] = 2.5;
        k[64] = -1.5;
        s.kernel_taps = {k};
      },
      true);
  out_section(
      "kernel absolute sum 4.2",
      [](OutputSection& s, GraphDescription&) {
        s.kernels = true;
        std::array<double, 65> k{};
        k[0] = 2.6;
        k[64] = -1.6;
        s.kernel_taps = {k};
      },
      false);
  out_section(
      "kernel tap NaN",
      [](OutputSection& s, GraphDescription&) {
        s.kernels = true;
        std::array<double, 65> k{};
        k[32] = 1.0;
        k[3] = kNaN;
        s.kernel_taps = {k};
      },
      false);
  // Output-kernel cost at 48 kHz: 1736 non-zero taps pass, 1737 do not.
  for (int total : {1736, 1737}) {
    c.push_back(edit(
        "output kernel taps " + std::to_string(total),
        [total](GraphDescription& d) {
          // 27 outputs: the first 26 kernels use all 65 taps (1690), and the last gets total -
          // 1690, i.e. 46 or 47 taps. Every kernel still sums to 1, so only the non-zero count
          // changes.
          d = GraphDescription::simple(1, 27);
          d.output_section = OutputSection{};
          d.output_section->kernels = true;
          for (int o = 0; o < 27; ++o)
            d.output_section->kernel_taps.push_back(spread_kernel(o < 26 ? 65 : total - 26 * 65));
        },
        total == 1736));
  }
  auto pairs = [&c](std::string name, std::vector<CrossfeedRecord> p, bool ok) {
    c.push_back(edit(
        std::move(name),
        [p](GraphDescription& d) {
          // Four outputs give room for pairs. Each pair's target may not also be a source, each
          // source appears at most once, and both indices must be below 4.
          d = GraphDescription::simple(2, 4);
          d.output_section = OutputSection{};
          d.output_section->pairs = p;
        },
        ok));
  };
  pairs("two pairs with one target", {{0, 3, {}, {}, {}, {}}, {1, 3, {}, {}, {}, {}}}, true);
  pairs("pair target is a source", {{0, 1, {}, {}, {}, {}}, {1, 2, {}, {}, {}, {}}}, false);
  pairs("pair target is a later source", {{1, 2, {}, {}, {}, {}}, {2, 3, {}, {}, {}, {}}}, false);
  pairs("two pairs with one source", {{0, 1, {}, {}, {}, {}}, {0, 2, {}, {}, {}, {}}}, false);
  pairs("pair target equals source", {{2, 2, {}, {}, {}, {}}}, false);
  pairs("pair source 4 of 4", {{4, 0, {}, {}, {}, {}}}, false);
  pairs("pair target -1", {{0, -1, {}, {}, {}, {}}}, false);
  // Pair coefficients reach ±8 inclusive, tested in the first section here and one ulp past in the
  // fourth section next.
  pairs("pair coefficient 8", {{0, 1, {8.0, 0.0, -8.0, 0.0, 0.0}, {}, {}, {}}}, true);
  pairs("pair coefficient 8 + ulp",
        {{0, 1, {}, {}, {}, {1.0, std::nextafter(8.0, 9.0), 0.0, 0.0, 0.0}}}, false);
  pairs("pair unstable direct1", {{0, 1, {}, {}, {1.0, 0.0, 0.0, 0.0, 1.0}, {}}}, false);
  pairs("pair NaN in cross2", {{0, 1, {}, {kNaN, 0.0, 0.0, 0.0, 0.0}, {}, {}}}, false);
  c.push_back(edit(
      "31 pairs",
      [](GraphDescription& d) {
        d = GraphDescription::simple(1, 32);
        d.output_section = OutputSection{};
        // Sources 0..30 all feed output 31: 31 pairs, the most a 32-output description can hold
        // without a target also being a source.
        for (int s = 0; s < 31; ++s) d.output_section->pairs.push_back({s, 31, {}, {}, {}, {}});
      },
      true));
  c.push_back(edit(
      "pair_count 32",
      [](GraphDescription& d) {
        d = GraphDescription::simple(1, 32);
        d.output_section = OutputSection{};
        for (int s = 0; s < 31; ++s) d.output_section->pairs.push_back({s, 31, {}, {}, {}, {}});
        // The header claims 32 pairs while only 31 records follow, so the count disagrees with the
        // data.
        d.output_section->pair_count = 32;
      },
      false));

  // Reverb section.
  auto reverb = [&c](std::string name, std::function<void(ReverbSection&, GraphDescription&)> f,
                     bool ok) {
    c.push_back(edit(
        std::move(name),
        [f](GraphDescription& d) {
          // Three outputs make channels 0..2 valid. The default section's channels differ (CVV1
          // accepts them), while mono (CVV2) requires equal channels.
          d = GraphDescription::simple(2, 3);
          d.reverb = ReverbSection{};
          f(*d.reverb, d);
        },
        ok));
  };
  reverb(
      "CVV1 on 0 and 2", [](ReverbSection& r, GraphDescription&) { r.channel_b = 2; }, true);
  reverb(
      "CVV1 with equal channels", [](ReverbSection& r, GraphDescription&) { r.channel_b = 0; },
      false);
  reverb(
      "CVV2 with equal channels",
      [](ReverbSection& r, GraphDescription&) {
        r.mono = true;
        r.channel_a = r.channel_b = 2;
      },
      true);
  reverb(
      "CVV2 with different channels", [](ReverbSection& r, GraphDescription&) { r.mono = true; },
      false);
  reverb(
      "reverb channel 3 of 3", [](ReverbSection& r, GraphDescription&) { r.channel_b = 3; }, false);
  reverb(
      "reverb width 0, predelay 0",
      [](ReverbSection& r, GraphDescription&) {
        r.width = 0.0;
        // Width 0 and predelay 0 are accepted, but wet 0 below is rejected, so wet must be
        // strictly positive.
        r.predelay = 0;
      },
      true);
  reverb(
      "reverb wet 0", [](ReverbSection& r, GraphDescription&) { r.wet = 0.0; }, false);
  reverb(
      "reverb wet NaN", [](ReverbSection& r, GraphDescription&) { r.wet = kNaN; }, false);
  reverb(
      "reverb predelay 2880", [](ReverbSection& r, GraphDescription&) { r.predelay = 2880; }, true);
  reverb(
      "reverb predelay 2881", [](ReverbSection& r, GraphDescription&) { r.predelay = 2881; },
      false);
  reverb(
      "reverb line 11521", [](ReverbSection& r, GraphDescription&) { r.lines[7].length = 11521; },
      false);
  reverb(
      "reverb line gain NaN", [](ReverbSection& r, GraphDescription&) { r.lines[3].gain = kNaN; },
      false);
  reverb(
      "reverb with quiet_start", [](ReverbSection&, GraphDescription& d) { d.flags = 2; }, false);

  // Level-match section.
  auto lm = [&c](std::string name, std::function<void(LevelMatchSection&, GraphDescription&)> f,
                 bool ok) {
    c.push_back(edit(
        std::move(name),
        [f](GraphDescription& d) {
          d.level_match = LevelMatchSection{};
          f(*d.level_match, d);
        },
        ok));
  };
  // 0 and 256 fall outside 1..255; `max_gain` is set even though bit 64 decides whether the writer
  // emits it.
  for (std::uint32_t flags : {0u, 1u, 8u, 255u, 256u}) {
    lm(
        "lm_flags " + std::to_string(flags),
        [flags](LevelMatchSection& m, GraphDescription&) {
          m.lm_flags = flags;
          m.max_gain = 1.0;
        },
        flags >= 1 && flags <= 255);
  }
  lm(
      "CVL2", [](LevelMatchSection& m, GraphDescription&) { m.magic = "CVL2"; }, false);
  lm(
      "level match with quiet_start", [](LevelMatchSection&, GraphDescription& d) { d.flags = 2; },
      false);
  lm(
      "target 0", [](LevelMatchSection& m, GraphDescription&) { m.target = 0.0; }, false);
  lm(
      "target 1 + ulp",
      [](LevelMatchSection& m, GraphDescription&) { m.target = std::nextafter(1.0, 2.0); }, false);
  lm(
      "ratio 1e6", [](LevelMatchSection& m, GraphDescription&) { m.ratio = 1e6; }, true);
  lm(
      "ratio 1e6 + ulp",
      [](LevelMatchSection& m, GraphDescription&) { m.ratio = std::nextafter(1e6, 2e6); }, false);
  lm(
      "processed_gain 1.5 without max_gain",
      [](LevelMatchSection& m, GraphDescription&) { m.processed_gain = 1.5; }, false);
  lm(
      "processed_gain 1.5 with max_gain 2",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 64;
        m.max_gain = 2.0;
        m.processed_gain = 1.5;
      },
      true);
  lm(
      "max_gain 16",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 64;
        m.max_gain = 16.0;
      },
      true);
  lm(
      "max_gain 16 + ulp",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 64;
        m.max_gain = std::nextafter(16.0, 17.0);
      },
      false);
  lm(
      "max_gain 0.99",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 64;
        m.max_gain = 0.99;
      },
      false);
  lm(
      "max_gain NaN",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 64;
        m.max_gain = kNaN;
      },
      false);
  lm(
      "reference_gain 0", [](LevelMatchSection& m, GraphDescription&) { m.reference_gain = 0.0; },
      false);
  lm(
      "reference_gain NaN",
      [](LevelMatchSection& m, GraphDescription&) { m.reference_gain = kNaN; }, false);
  // Stage filters follow the biquad record rules: a2 = 1 is unstable, and b coefficients are
  // limited to ±64.
  lm(
      "stage 1 a2 1", [](LevelMatchSection& m, GraphDescription&) { m.stage1.a2 = 1.0; }, false);
  lm(
      "stage 2 b 64 + ulp",
      [](LevelMatchSection& m, GraphDescription&) { m.stage2.b2 = std::nextafter(64.0, 65.0); },
      false);
  lm(
      "stage 2 b 64", [](LevelMatchSection& m, GraphDescription&) { m.stage2.b2 = 64.0; }, true);
  lm(
      "stage 1 NaN", [](LevelMatchSection& m, GraphDescription&) { m.stage1.a1 = kNaN; }, false);
  lm(
      "channel weight 2",
      [](LevelMatchSection& m, GraphDescription&) {
        m.channel_weight = {0.0, 2.0};
      },
      true);
  lm(
      "channel weight 2 + ulp",
      [](LevelMatchSection& m, GraphDescription&) {
        m.channel_weight = {0.0, std::nextafter(2.0, 3.0)};
      },
      false);
  lm(
      "channel weight -0.1",
      [](LevelMatchSection& m, GraphDescription&) { m.channel_weight = {-0.1}; }, false);
  lm(
      "reserved 1e-6",
      [](LevelMatchSection& m, GraphDescription&) {
        // Bit 32 adds the `reserved` field (8 bytes, see the size formula); its accepted range is
        // 1e-6 to 1.
        m.lm_flags |= 32;
        m.reserved = 1e-6;
      },
      true);
  lm(
      "reserved below 1e-6",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 32;
        m.reserved = 0.9e-6;
      },
      false);
  lm(
      "reserved 1 + ulp",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 32;
        m.reserved = std::nextafter(1.0, 2.0);
      },
      false);
  lm(
      "reserved NaN",
      [](LevelMatchSection& m, GraphDescription&) {
        m.lm_flags |= 32;
        m.reserved = kNaN;
      },
      false);
  // With neither bit 32 nor 64 set, a default level-match section here is 136 bytes, so erasing
  // the last 132 leaves only its 4-byte magic.
  c.push_back(raw(
      "level match cut after its magic", [](Bytes& b) { b.erase(b.end() - 132, b.end()); }, false,
      [] {
        GraphDescription d = base();
        d.level_match = LevelMatchSection{};
        return d;
      }));
  return c;
}

// Each case gets its own fresh engine, so no state survives from one case to the next. On
// acceptance, the engine's `source` must hold exactly the loaded bytes.
TEST(GraphLoader, AcceptsOrRejectsWhole) {
  for (const Case& c : cases()) {
    const Bytes bytes = c.bytes();
    EnginePtr e = fresh_engine();
    const bool ok = e->load(bytes.data(), bytes.size());
    EXPECT_EQ(ok, c.accepted) << c.name << " (" << bytes.size() << " bytes)";
    if (ok) {
      EXPECT_EQ(e->source, bytes) << c.name;
    }
  }
}

// Length comes before anything else: outside 64..16 MiB the header is not even
// stored; inside, it is stored before the other rules reject.
TEST(GraphLoader, LengthIsCheckedBeforeTheHeader) {
  // 96000 differs from a fresh engine's 48000, so `sample_rate` shows whether the header was
  // copied in.
  GraphDescription d = base();
  d.sample_rate = 96000;
  const Bytes valid = serialize(d);
  struct Probe {
    std::size_t size;
    bool header_stored;
  };
  // 64 and 16777216 pass the length rule and store the header before zero padding causes
  // rejection; 63 and 16777217 fail before the header is touched.
  for (const Probe p :
       {Probe{63, false}, Probe{64, true}, Probe{16777216, true}, Probe{16777217, false}}) {
    Bytes b = valid;
    b.resize(p.size, 0);
    EnginePtr e = fresh_engine();
    EXPECT_FALSE(e->load(b.data(), b.size())) << p.size;
    EXPECT_EQ(e->sample_rate, p.header_stored ? 96000 : 48000) << p.size;
  }
  EnginePtr e = fresh_engine();
  // A null pointer is rejected and leaves the default rate in place, even though its length of 100
  // is within range.
  EXPECT_FALSE(e->load(nullptr, 100));
  EXPECT_EQ(e->sample_rate, 48000);
}

void put_text(Bytes& b, const char* t) {
  // Copies exactly four characters; `t` must hold at least four bytes.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}
void put_section(Bytes& b, double b0, double b1, double b2, double a1, double a2) {
  // Writes a five-coefficient section in b0, b1, b2, a1, a2 order, matching the writer's biquad
  // layout.
  for (double v : {b0, b1, b2, a1, a2}) put_f64(b, v);
}

// The smallest description, byte for byte from the layout tables.
const std::uint8_t kSmallest[92] = {
    'C',  'V',  'G',  '1',  0x80, 0xBB, 0x00, 0x00,  // sample_rate 48000
    0x01, 0x00, 0x00, 0x00,                          // inputs 1
    0x01, 0x00, 0x00, 0x00,                          // outputs 1
    0x01, 0x00, 0x00, 0x00,                          // fir_count 1
    0x00, 0x00, 0x00, 0x00,                          // biquad_count 0
    0x00, 0x00, 0x00, 0x00,                          // level_mode 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // input_gain 1.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40,  // level_lift_db 3.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // level_offset_db 0.0
    0x00, 0x00, 0x00, 0x00,                          // alignment_delay 0
    0x00, 0x00, 0x00, 0x00,                          // flags 0
    0x00, 0x00, 0x00, 0x00,                          // output 0: output_delay 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // matrix 1.0
    0x00, 0x00, 0x00, 0x00,                          // FIR: output 0
    0x00, 0x00, 0x00, 0x00,                          // input 0
    0x01, 0x00, 0x00, 0x00,                          // taps 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // tap 0.5
};

TEST(GraphWriterFixture, SmallestDescriptionMatchesHandWrittenBytes) {
  GraphDescription d = GraphDescription::simple(1, 1);
  // The writer's single tap is replaced with 0.5 to match the last eight bytes of the hand-written
  // table.
  d.firs[0].taps = {0.5};
  const Bytes written = serialize(d);
  EXPECT_EQ(written, Bytes(kSmallest, kSmallest + 92));
  EnginePtr e = fresh_engine();
  ASSERT_TRUE(e->load(kSmallest, sizeof kSmallest));
  // The one non-zero tap lands in the head, at slot 0.
  EXPECT_EQ(e->firs[0].head[0], 0.5);
  EXPECT_EQ(e->firs[0].head_count, 1);
  EXPECT_EQ(e->matrix[0][0], 1.0);
}

// Every section packed field by field in table order, compared with the
// writer's bytes, then loaded and checked where each value must land.
TEST(GraphWriterFixture, EverySectionMatchesPackedBytesAndLandsInPlace) {
  Bytes b;
  put_text(b, "CVG1");
  // Header integers in layout order: rate, inputs, outputs, FIR count, biquad count and level
  // mode, each as a little-endian u32.
  for (std::uint32_t v : {44100u, 1u, 2u, 1u, 1u, 2u})
    put_u32(b, v);   // rate ins outs firs biquads mode
  put_f64(b, 0.75);  // input_gain
  put_f64(b, 6.0);   // level_lift_db
  put_f64(b, 10.0);  // level_offset_db
  put_u32(b, 7);     // alignment_delay
  // Bit 1 (start_dry) plus the three section bits 8, 16 and 32. The description below sets only 1,
  // so the writer supplies the rest.
  put_u32(b, 1 | 8 | 16 | 32);
  // Each output record is a delay u32 followed by one matrix double per input; there is one input
  // here.
  put_u32(b, 3);
  put_f64(b, 0.5);  // output 0: delay 3, matrix
  put_u32(b, 9);
  put_f64(b, -0.25);  // output 1: delay 9
  put_u32(b, 1);
  put_u32(b, 1);
  put_section(b, 0.5, 0.25, 0.125, -0.5, 0.25);  // output-side biquad
  put_u32(b, 1);
  put_u32(b, 0);
  put_u32(b, 130);  // FIR output 1, input 0, 130 taps
  for (int t = 0; t < 130; ++t) put_f64(b, t == 2 ? 0.5 : (t == 129 ? -0.125 : 0.0));
  put_text(b, "CVS2");
  // Pair count 1, then one gain per output, then `kernel_half` 32 and 2 × 65 kernel taps.
  put_u32(b, 1);
  put_f64(b, 1.5);
  put_f64(b, -0.5);  // output gains
  put_u32(b, 32);
  for (int o = 0; o < 2; ++o)
    for (int j = 0; j < 65; ++j) put_f64(b, j == 10 + o ? 1.0 : 0.0);
  put_u32(b, 1);
  put_u32(b, 0);  // pair: source 1, target 0
  put_section(b, 1, 0, 0, 0, 0);
  put_section(b, 2, 0, 0, 0, 0);
  put_section(b, 3, 0, 0, 0, 0);
  put_section(b, 4, 0, 0, 0, 0);
  // CVV2 is the mono reverb, so channel_a and channel_b both follow as 1.
  put_text(b, "CVV2");
  put_u32(b, 1);
  put_u32(b, 1);
  for (double v : {0.5, 0.0, 2.0, 0.9, 0.1}) put_f64(b, v);  // wet width feed lowcut highcut
  put_u32(b, 100);                                           // predelay
  for (int a = 0; a < 4; ++a) {
    put_u32(b, static_cast<std::uint32_t>(50 + a));
    put_f64(b, 0.5);
  }
  for (int l = 0; l < 8; ++l) {
    put_u32(b, static_cast<std::uint32_t>(1000 + l));
    put_f64(b, 0.7);
    put_f64(b, 0.2);
  }
  put_text(b, "CVL1");
  // Level-match flags include 64, so max_gain is written as the fifth double, and 32, so
  // `reserved` follows the channel weights.
  put_u32(b, 1 | 2 | 32 | 64 | 128);
  for (double v : {0.5, 4.0, 1.5, 0.8, 2.0}) put_f64(b, v);  // target ratio processed reference max
  put_section(b, 1.0, -1.0, 0.0, -0.5, 0.0);
  put_section(b, 0.5, 0.0, 0.0, 0.0, 0.0);
  put_f64(b, 1.0);
  put_f64(b, 0.5);    // channel weights
  put_f64(b, 0.001);  // reserved

  GraphDescription d;
  d.sample_rate = 44100;
  d.inputs = 1;
  d.outputs = 2;
  d.level_mode = 2;
  d.input_gain = 0.75;
  d.level_lift_db = 6.0;
  d.level_offset_db = 10.0;
  d.alignment_delay = 7;
  d.flags = 1;
  d.output_delay = {3, 9};
  d.matrix = {{0.5}, {-0.25}};
  d.biquads = {{1, 1, {0.5, 0.25, 0.125, -0.5, 0.25}}};
  FirRecord f{1, 0, std::vector<double>(130, 0.0), {}};
  f.taps[2] = 0.5;
  f.taps[129] = -0.125;
  d.firs = {f};
  OutputSection s;
  s.kernels = true;
  s.output_gain = {1.5, -0.5};
  s.kernel_taps.assign(2, {});
  s.kernel_taps[0][10] = 1.0;
  s.kernel_taps[1][11] = 1.0;
  s.pairs = {{1, 0, {1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}, {4, 0, 0, 0, 0}}};
  d.output_section = s;
  ReverbSection r;
  r.mono = true;
  r.channel_a = r.channel_b = 1;
  r.wet = 0.5;
  r.width = 0.0;
  r.feed = 2.0;
  r.lowcut_coef = 0.9;
  r.highcut_coef = 0.1;
  r.predelay = 100;
  for (int a = 0; a < 4; ++a) r.allpasses[static_cast<std::size_t>(a)] = {50 + a, 0.5};
  for (int l = 0; l < 8; ++l) r.lines[static_cast<std::size_t>(l)] = {1000 + l, 0.7, 0.2};
  d.reverb = r;
  LevelMatchSection m;
  m.lm_flags = 1 | 2 | 32 | 64 | 128;
  m.target = 0.5;
  m.ratio = 4.0;
  m.processed_gain = 1.5;
  m.reference_gain = 0.8;
  m.max_gain = 2.0;
  m.stage1 = {1.0, -1.0, 0.0, -0.5, 0.0};
  m.stage2 = {0.5, 0.0, 0.0, 0.0, 0.0};
  m.channel_weight = {1.0, 0.5};
  m.reserved = 0.001;
  d.level_match = m;
  // Packed bytes and writer output must agree before loading, so any later failure is in the
  // loader rather than in how the fixture was built.
  ASSERT_EQ(serialize(d), b);

  EnginePtr e = fresh_engine();
  ASSERT_TRUE(e->load(b.data(), b.size()));
  EXPECT_EQ(e->sample_rate, 44100);
  EXPECT_EQ(e->level_mode, 2);
  EXPECT_EQ(e->input_gain, 0.75);
  EXPECT_EQ(e->level_lift_db, 6.0);
  EXPECT_EQ(e->level_offset_db, 10.0);
  EXPECT_EQ(e->alignment_delay, 7);
  EXPECT_EQ(e->start_dry, 1);
  EXPECT_EQ(e->wet_mix, 0.0);
  // Output 1's delay of 9 gives a delay buffer of 10 samples.
  EXPECT_EQ(e->wet_delay[1].samples.size(), 10u);
  EXPECT_EQ(e->matrix[1][0], -0.25);
  ASSERT_EQ(e->biquads.size(), 1u);
  EXPECT_EQ(e->biquads[0].side, 1u);
  EXPECT_EQ(e->biquads[0].a2, 0.25);
  ASSERT_EQ(e->firs.size(), 1u);
  EXPECT_EQ(e->firs[0].output, 1);
  EXPECT_EQ(e->firs[0].input, 0);
  // Of the first 128 taps only tap 2 is non-zero, so the head stores one index, 2. Tap 129 falls
  // in the single partition that follows.
  EXPECT_EQ(e->firs[0].head_count, 1);
  EXPECT_EQ(e->firs[0].head_index[0], 2);
  ASSERT_EQ(e->firs[0].partitions.size(), 1u);
  EXPECT_DOUBLE_EQ(e->firs[0].partitions[0].re[0], -0.125);  // tap 129 at entry 1
  EXPECT_DOUBLE_EQ(e->firs[0].partitions[0].re[128], 0.125);
  EXPECT_EQ(e->output_gain[0], 1.5);
  EXPECT_EQ(e->output_gain[1], -0.5);
  // A `kernel_half` of 32 matches the 65-tap kernels written above, and output 1's one non-zero
  // tap sits at index 11.
  EXPECT_EQ(e->kernel_half, 32);
  EXPECT_EQ(e->kernel_count[1], 1);
  EXPECT_EQ(e->kernel_index[1][0], 11);
  ASSERT_EQ(e->crossfeed_pairs.size(), 1u);
  EXPECT_EQ(e->crossfeed_pairs[0].source, 1);
  EXPECT_EQ(e->crossfeed_pairs[0].target, 0);
  EXPECT_EQ(e->crossfeed_pairs[0].cross2.b0, 2.0);
  EXPECT_EQ(e->crossfeed_pairs[0].direct2.b0, 4.0);
  EXPECT_EQ(e->reverb.enabled, 1);
  EXPECT_EQ(e->reverb.mono, 1);
  EXPECT_EQ(e->reverb.channel_a, 1);
  EXPECT_EQ(e->reverb.feed, 2.0);
  // Predelay and line buffers are sized straight from the section: 100 samples, and 1000 + 7 for
  // the eighth line.
  EXPECT_EQ(e->reverb.predelay_a.size(), 100u);
  EXPECT_EQ(e->reverb.lines[7].buffer.size(), 1007u);
  EXPECT_EQ(e->match.target, 0.5);
  EXPECT_EQ(e->match.one_shot, 1);
  EXPECT_EQ(e->match.channel_weight[1], 0.5);
  // Stage 1's b1 (-1.0) and stage 2's b0 (0.5) appear in banks indexed by channel then stage.
  EXPECT_EQ(e->match.processed_filters[1][0].b1, -1.0);
  EXPECT_EQ(e->match.reference_filters[0][1].b0, 0.5);
}

// The writer's own size formula also holds for descriptions built here.
TEST(GraphWriterFixture, SizeFormulaHoldsForEveryShape) {
  GraphDescription d = full();
  d.level_match->lm_flags = 1;
  // Header and output records 100, two single-tap FIRs 40, and CVS2 with kernels and one pair 1236
  // (4+4+16+4+1040+168). The reverb is 264 bytes, and level match without bit 64 is 136.
  EXPECT_EQ(serialize(d).size(), 100u + 40u + 1236u + 264u + 136u);
  d.level_match->lm_flags = 1 | 32;
  // Bit 32 adds the 8-byte `reserved` field: 136 becomes 144.
  EXPECT_EQ(serialize(d).size(), 100u + 40u + 1236u + 264u + 144u);
  d.output_section->kernels = false;
  // Without kernels the section drops `kernel_half` and 130 doubles (4 + 1040 bytes), falling from
  // 1236 to 192.
  EXPECT_EQ(serialize(d).size(), 100u + 40u + 192u + 264u + 144u);
}

}  // namespace
