// process_block against process_frame called frame by frame: every output
// sample and every state bit, for the benchmark's shapes, the loader
// fuzzer's seeds and random graphs, at every instruction-set level this
// processor runs, over random block lengths that cross the 128-frame step.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "graphkit/graph_shapes.h"
#include "graphkit/seed_graphs.h"
#include "engine/graph_engine.h"
#include "engine/simd_level.h"
#include "engine/tests/graph_fixture.h"

namespace {

namespace gk = corvane::graphkit;
namespace simd = corvane::simd;
using corvane::BiquadSection;
using corvane::GraphEngine;
using corvane::LevelMatch;
using corvane::fixture::clone_engine;
using corvane::fixture::EnginePtr;
using corvane::fixture::load_engine;

template <typename T>
bool same_bits(const T& a, const T& b) {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_sections(const std::vector<BiquadSection>& a, const std::vector<BiquadSection>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a[k].s1, b[k].s1) || !same_bits(a[k].s2, b[k].s2)) return false;
  return true;
}

// The state a level-match block carries from frame to frame.
std::string match_difference(const LevelMatch& a, const LevelMatch& b) {
  if (!same_bits(a.reference_power, b.reference_power)) return "reference_power";
  if (!same_bits(a.processed_power, b.processed_power)) return "processed_power";
  if (!same_bits(a.processed_gain, b.processed_gain)) return "processed_gain";
  if (!same_bits(a.reference_gain, b.reference_gain)) return "reference_gain";
  if (a.holdoff != b.holdoff) return "holdoff";
  if (a.measured_frames != b.measured_frames) return "measured_frames";
  for (int c = 0; c < LevelMatch::kMaxChannels; ++c)
    for (int s = 0; s < 2; ++s)
      if (!same_bits(a.reference_filters[c][s].s1, b.reference_filters[c][s].s1) ||
          !same_bits(a.reference_filters[c][s].s2, b.reference_filters[c][s].s2) ||
          !same_bits(a.processed_filters[c][s].s1, b.processed_filters[c][s].s1) ||
          !same_bits(a.processed_filters[c][s].s2, b.processed_filters[c][s].s2))
        return "weighting filters";
  return "";
}

// The first part of the processing state in which two engines differ, or "".
std::string state_difference(const GraphEngine& a, const GraphEngine& b) {
  if (a.block_pos != b.block_pos || a.fdl_pos != b.fdl_pos) return "block positions";
  if (a.kernel_pos != b.kernel_pos) return "ring positions";
  if (a.frames != b.frames || a.nonfinite != b.nonfinite) return "frame counts";
  if (!same_bits(a.input_peak, b.input_peak) || !same_bits(a.output_peak, b.output_peak))
    return "meters";
  if (!same_bits(a.wet_mix, b.wet_mix)) return "wet_mix";
  if (!same_bits(a.input_block, b.input_block)) return "input_block";
  if (!same_bits(a.output_block, b.output_block) || !same_bits(a.overlap, b.overlap))
    return "tail output";
  for (std::size_t s = 0; s < a.fdl.size(); ++s)
    if (!same_bits(a.fdl[s], b.fdl[s])) return "fdl";
  if (!same_bits(a.wet_kernel_ring, b.wet_kernel_ring) ||
      !same_bits(a.dry_kernel_ring_a, b.dry_kernel_ring_a) ||
      !same_bits(a.dry_kernel_ring_b, b.dry_kernel_ring_b))
    return "kernel rings";
  for (int o = 0; o < GraphEngine::kMaxChannels; ++o) {
    if (!same_bits(a.wet_delay[o].samples, b.wet_delay[o].samples) ||
        !same_bits(a.dry_align[o].samples, b.dry_align[o].samples) ||
        !same_bits(a.dry_delay_c[o].samples, b.dry_delay_c[o].samples) ||
        !same_bits(a.dry_delay_d[o].samples, b.dry_delay_d[o].samples))
      return "delay lines";
    if (a.wet_delay[o].pos != b.wet_delay[o].pos || a.dry_align[o].pos != b.dry_align[o].pos ||
        a.dry_delay_c[o].pos != b.dry_delay_c[o].pos || a.dry_delay_d[o].pos != b.dry_delay_d[o].pos)
      return "delay positions";
  }
  if (!same_sections(a.biquads, b.biquads)) return "biquads";
  for (std::size_t k = 0; k < a.crossfeed_pairs.size(); ++k) {
    const auto& p = a.crossfeed_pairs[k];
    const auto& q = b.crossfeed_pairs[k];
    if (!same_sections({p.cross1, p.cross2, p.direct1, p.direct2},
                       {q.cross1, q.cross2, q.direct1, q.direct2}))
      return "crossfeed";
  }
  const auto& r = a.reverb;
  const auto& s = b.reverb;
  if (!same_bits(r.highcut_state_a, s.highcut_state_a) ||
      !same_bits(r.highcut_state_b, s.highcut_state_b) ||
      !same_bits(r.lowcut_state_a, s.lowcut_state_a) ||
      !same_bits(r.lowcut_state_b, s.lowcut_state_b) || r.predelay_pos != s.predelay_pos ||
      !same_bits(r.predelay_a, s.predelay_a) || !same_bits(r.predelay_b, s.predelay_b))
    return "reverb input";
  for (std::size_t k = 0; k < r.allpasses.size(); ++k)
    if (r.allpasses[k].pos != s.allpasses[k].pos ||
        !same_bits(r.allpasses[k].buffer, s.allpasses[k].buffer))
      return "reverb allpasses";
  for (std::size_t k = 0; k < r.lines.size(); ++k)
    if (r.lines[k].pos != s.lines[k].pos || !same_bits(r.lines[k].state, s.lines[k].state) ||
        !same_bits(r.lines[k].buffer, s.lines[k].buffer))
      return "reverb lines";
  if (!same_bits(a.leveler, b.leveler)) return "leveller";
  if (std::string m = match_difference(a.match, b.match); !m.empty()) return "match " + m;
  if (std::string m = match_difference(a.comparison, b.comparison); !m.empty())
    return "comparison " + m;
  return "";
}

// Input of `frames` frames: noise about -20 dBFS with a few loud stretches,
// silences, subnormal values and non-finite samples.
std::vector<float> test_input(int channels, int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  std::vector<float> v(static_cast<std::size_t>(channels) * frames);
  for (std::size_t k = 0; k < v.size(); ++k) {
    const std::size_t frame = k / static_cast<std::size_t>(channels);
    v[k] = (frame / 2000) % 3 == 2 ? 0.0f : noise(rng) * ((frame / 700) % 4 == 1 ? 4.0f : 1.0f);
    const auto u = static_cast<std::uint32_t>(rng() % 5000);
    if (u == 0) v[k] = std::numeric_limits<float>::quiet_NaN();
    if (u == 1) v[k] = std::numeric_limits<float>::infinity();
    if (u == 2) v[k] = std::numeric_limits<float>::denorm_min();
  }
  return v;
}

// Block lengths from 1 to 4096 summing to `frames`: mostly short ones, so
// that many stretches start and end inside a 128-frame block.
std::vector<int> block_lengths(int frames, std::mt19937& rng) {
  std::vector<int> v;
  const int picks[] = {1, 2, 3, 5, 31, 64, 127, 128, 129, 255, 256, 500, 1024, 4096};
  while (frames > 0) {
    int n = rng() % 4 == 0 ? picks[rng() % std::size(picks)] : 1 + static_cast<int>(rng() % 300);
    n = std::min(n, frames);
    v.push_back(n);
    frames -= n;
  }
  return v;
}

// Runs `frames` frames through one copy frame by frame and through another
// in random blocks, bypass toggled at some block starts; expects the same
// output bits and state after every block.
void expect_block_equals_frames(const GraphEngine& loaded, int frames, std::uint32_t seed) {
  EnginePtr by_frame = clone_engine(loaded);
  EnginePtr by_block = clone_engine(loaded);
  const int ni = loaded.inputs, no = loaded.outputs;
  const std::vector<float> in = test_input(ni, frames, seed);
  std::vector<float> want(static_cast<std::size_t>(no) * frames);
  std::vector<float> got(want.size());
  std::mt19937 rng(seed);
  bool bypass = false;
  int at = 0;
  for (const int n : block_lengths(frames, rng)) {
    if (rng() % 8 == 0) bypass = !bypass;
    for (int j = at; j < at + n; ++j)
      by_frame->process_frame(&in[static_cast<std::size_t>(j) * ni],
                              &want[static_cast<std::size_t>(j) * no], bypass);
    by_block->process_block(&in[static_cast<std::size_t>(at) * ni],
                            &got[static_cast<std::size_t>(at) * no], n, bypass);
    at += n;
    ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * no * at), 0)
        << "output differs by frame " << at << " (block of " << n << ")";
    ASSERT_EQ(state_difference(*by_frame, *by_block), "") << "after frame " << at;
  }
}

// Runs `body` at every level this processor has, restoring the level after.
template <typename Body>
void at_every_level(const Body& body) {
  const simd::Level start = simd::active();
  for (int l = simd::kBaseline; l <= simd::supported(); ++l) {
    ASSERT_TRUE(simd::set_active(static_cast<simd::Level>(l)));
    SCOPED_TRACE(simd::name(static_cast<simd::Level>(l)));
    body();
  }
  simd::set_active(start);
}

TEST(ProcessBlock, BenchmarkShapesEqualTheFramePath) {
  std::vector<std::pair<std::string, gk::GraphDescription>> graphs;
  for (bench::Shape& s : bench::shapes())
    graphs.emplace_back(s.name + " @" + std::to_string(s.rate), std::move(s.graph));
  graphs.emplace_back("tail 2x2 4 x 32768", bench::fir_only(48000));
  gk::GraphDescription b = gk::GraphDescription::simple(2, 2);
  bench::add_biquads(b, 8);
  graphs.emplace_back("biquads 2x2 32 sections", b);
  graphs.emplace_back("FIR 2x2 4 x 8192", bench::fir_2x2(48000, 8192));
  graphs.emplace_back("8 biquads per channel, FIR 2x2", bench::biquads_then_fir(48000, 8, 8192));
  graphs.emplace_back("16 biquads per channel", bench::biquads_then_fir(48000, 16, 0));
  for (const auto& [name, graph] : graphs) {
    SCOPED_TRACE(name);
    EnginePtr e = load_engine(graph);
    if (!e) continue;  // a shape beyond the loader's limits at its rate
    const int frames = name.find("cost limit") != std::string::npos ? 3000 : 12000;
    at_every_level([&] { expect_block_equals_frames(*e, frames, 7); });
  }
}

TEST(ProcessBlock, FuzzSeedsEqualTheFramePath) {
  int n = 0;
  for (const gk::GraphDescription& d : corvane::fuzz::seed_graphs()) {
    SCOPED_TRACE("seed " + std::to_string(n++));
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    at_every_level([&] { expect_block_equals_frames(*e, 6000, 11 + n); });
  }
}

// Random graphs: channel counts, sparse and dense heads, tails, biquads of
// both sides in mixed order, output kernels, crossfeed, reverb, level match,
// leveller modes, quiet start and start dry.
gk::GraphDescription random_graph(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  auto unit = [&] { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng); };
  gk::GraphDescription d = gk::GraphDescription::simple(1 + pick(4), 1 + pick(4));
  d.level_mode = pick(3);
  d.level_lift_db = 6.0;
  d.input_gain = 0.5 + 0.25 * pick(3);
  d.alignment_delay = pick(3) * 40;
  d.flags = static_cast<std::uint32_t>(pick(2) | (pick(4) == 0 ? 2 : 0));
  d.output_delay.clear();
  for (int o = 0; o < d.outputs; ++o) d.output_delay.push_back(pick(3) * 7);
  for (auto& row : d.matrix)
    for (double& v : row) v = 0.5 * unit();
  d.firs.clear();
  for (int k = 0, count = pick(5); k < count; ++k) {
    const int taps = std::vector<int>{1, 50, 128, 129, 300, 1000, 9000}[pick(7)];
    d.firs.push_back(gk::fir(pick(d.outputs), pick(d.inputs),
                             gk::decaying_fir(taps, static_cast<std::uint32_t>(rng()), pick(2) ? 0 : 3, 0.3)));
  }
  for (int k = 0, count = pick(24); k < count; ++k) {
    const std::uint32_t side = static_cast<std::uint32_t>(pick(2));
    const int channel = pick(side == 0 ? d.inputs : d.outputs);
    d.biquads.push_back({side, channel, gk::peaking(100.0 + 900.0 * pick(10), unit() * 6, 0.8,
                                                    d.sample_rate)});
  }
  if (pick(2)) {
    gk::OutputSection out;
    out.kernels = pick(2) != 0;
    for (int o = 0; o < d.outputs && out.kernels; ++o) {
      std::array<double, 65> k = gk::kernel_lowpass(0.1 + 0.05 * pick(5));
      if (pick(2)) {  // sparse, still summing to 1
        double sum = 0.0;
        for (int j = 0; j < 65; ++j) sum += (k[j] = j % 2 ? k[j] : 0.0);
        for (double& v : k) v /= sum;
      }
      out.kernel_taps.push_back(k);
    }
    if (d.outputs >= 2 && pick(2)) {
      gk::CrossfeedRecord pair;
      pair.source = 0;
      pair.target = 1;
      pair.cross1 = gk::lowpass(700, 0.7, d.sample_rate);
      pair.direct1 = gk::peaking(2000, 1.0, 0.8, d.sample_rate);
      out.pairs = {pair};
    }
    d.output_section = out;
  }
  const bool quiet = (d.flags & 2) != 0;  // no reverb and no level match then
  if (pick(2) && !quiet) {
    const bool mono = d.outputs < 2 || pick(2);
    const int a = pick(d.outputs);
    d.reverb = gk::room(d.sample_rate, mono ? a : 0, mono ? a : 1, mono);
  }
  if (pick(2) && !quiet) d.level_match = bench::level_match(d.sample_rate, d.outputs);
  return d;
}

TEST(ProcessBlock, RandomGraphsEqualTheFramePath) {
  std::mt19937 rng(2024);
  int tried = 0;
  for (int g = 0; g < 40; ++g) {
    const gk::GraphDescription d = random_graph(rng);
    EnginePtr e = load_engine(d);
    if (!e) continue;
    ++tried;
    SCOPED_TRACE("random graph " + std::to_string(g));
    at_every_level([&] { expect_block_equals_frames(*e, 5000, static_cast<std::uint32_t>(rng())); });
  }
  EXPECT_GE(tried, 30);
}

// Calls that span several tail steps: rings shallower than the batch (so a
// batch's steps share ring slots), odd ring depths (so steps of both walking
// directions meet in one batch), and calls that start mid-block, end on a
// block's end, or span more steps than one batch holds.
TEST(ProcessBlock, BatchedTailStepsEqualTheFramePath) {
  const int partitions[] = {1, 2, 3, 7, 66};
  const int calls[] = {256, 300, 383, 1000, 1024, 1152, 2500};
  for (const int p : partitions) {
    gk::GraphDescription d = gk::GraphDescription::simple(2, 3);
    d.firs = {gk::fir(0, 0, gk::decaying_fir(128 * p + 1, 1, 0, 0.3)),
              gk::fir(2, 0, gk::decaying_fir(128 * p, 2, 0, 0.3)),
              gk::fir(0, 1, gk::decaying_fir(129, 3, 0, 0.3))};
    EnginePtr e = load_engine(d);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->max_partitions, p);
    at_every_level([&] {
      for (const int n : calls) {
        SCOPED_TRACE(std::to_string(p) + " partitions, calls of " + std::to_string(n));
        EnginePtr by_frame = clone_engine(*e);
        EnginePtr by_block = clone_engine(*e);
        const std::vector<float> in = test_input(2, 3 * n + 77, static_cast<std::uint32_t>(n));
        std::vector<float> want(3 * in.size() / 2), got(want.size());
        // A first call of 77 frames puts the next ones mid-block.
        for (int at = 0, len = 77; at < 3 * n + 77; at += len, len = n) {
          for (int j = at; j < at + len; ++j) by_frame->process_frame(&in[2 * j], &want[3 * j], false);
          by_block->process_block(&in[2 * at], &got[3 * at], len, false);
          ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * 3 * (at + len)), 0);
          ASSERT_EQ(state_difference(*by_frame, *by_block), "") << "after frame " << at + len;
        }
      }
    });
  }
}

// A block of 0 frames changes nothing; a block that ends exactly on the
// 128-frame step runs the tail step once, as the frame path does.
TEST(ProcessBlock, EmptyBlocksAndBlockEnds) {
  EnginePtr e = load_engine(bench::headphone(48000, 300));
  ASSERT_TRUE(e);
  EnginePtr frame = clone_engine(*e);
  std::vector<float> in = test_input(2, 128, 3), out(256), want(256);
  e->process_block(in.data(), out.data(), 0, false);
  EXPECT_EQ(state_difference(*e, *frame), "");
  e->process_block(in.data(), out.data(), 128, false);
  for (int j = 0; j < 128; ++j) frame->process_frame(&in[2 * j], &want[2 * j], false);
  EXPECT_EQ(e->block_pos, 0);
  EXPECT_EQ(e->fdl_pos, 1);
  EXPECT_EQ(state_difference(*e, *frame), "");
  EXPECT_EQ(std::memcmp(out.data(), want.data(), sizeof(float) * 256), 0);
}

// In place: a graph with fewer outputs than inputs may write each output
// frame over its own input.
TEST(ProcessBlock, InPlaceDownmixEqualsSeparateBuffers) {
  gk::GraphDescription d = gk::GraphDescription::simple(2, 1);
  d.level_mode = 1;
  d.output_delay = {2};
  d.matrix = {{0.5, 0.5}};
  d.firs = {gk::fir(0, 0, gk::decaying_fir(500, 1, 0, 0.3)),
            gk::fir(0, 1, gk::decaying_fir(200, 2, 0, 0.3))};
  bench::add_biquads(d, 3);
  d.reverb = gk::room(48000, 0, 0, true);
  d.level_match = bench::level_match(48000, 1);
  EnginePtr e = load_engine(d);
  ASSERT_TRUE(e);
  EnginePtr separate = clone_engine(*e);
  std::vector<float> buffer = test_input(2, 1000, 5);
  std::vector<float> want(1000);
  separate->process_block(buffer.data(), want.data(), 1000, false);
  e->process_block(buffer.data(), buffer.data(), 1000, false);
  EXPECT_EQ(std::memcmp(buffer.data(), want.data(), sizeof(float) * 1000), 0);
}

}  // namespace
