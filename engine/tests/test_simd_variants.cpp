// Every instruction-set variant of the hot loops against the baseline, on
// this processor: the levels it lacks are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "graphkit/graph_shapes.h"
#include "engine/convolution.h"
#include "engine/graph_engine.h"
#include "engine/simd_level.h"
#include "engine/tests/graph_fixture.h"

namespace {

namespace simd = corvane::simd;
using corvane::Spectrum256;
using corvane::fixture::EnginePtr;
using corvane::fixture::load_engine;
using corvane::graphkit::GraphDescription;

// Restores the level the process started with.
class SimdVariants : public ::testing::Test {
 protected:
  void SetUp() override { start_ = simd::active(); }
  void TearDown() override { simd::set_active(start_); }

  // The levels above the baseline that this processor runs.
  static std::vector<simd::Level> vector_levels() {
    std::vector<simd::Level> v;
    for (int l = simd::kBaseline + 1; l <= simd::supported(); ++l)
      v.push_back(static_cast<simd::Level>(l));
    return v;
  }

 private:
  simd::Level start_ = simd::kBaseline;
};

std::vector<double> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

TEST_F(SimdVariants, LevelsAboveTheProcessorsAreRefused) {
  const simd::Level start = simd::active();
  EXPECT_TRUE(simd::set_active(simd::kBaseline));
  EXPECT_EQ(simd::active(), simd::kBaseline);
  for (int l = simd::supported() + 1; l < simd::kLevelCount; ++l) {
    EXPECT_FALSE(simd::set_active(static_cast<simd::Level>(l)));
    EXPECT_EQ(simd::active(), simd::kBaseline);
  }
  EXPECT_TRUE(simd::set_active(start));
}

// The transforms and the multiply-accumulate, to the bounds of the
// convolution tests.
TEST_F(SimdVariants, SpectraMatchTheBaseline) {
  const std::vector<double> block = noise(128, 3);
  const std::vector<double> v = noise(4 * 256, 5);
  Spectrum256 complex_in, s, h;
  for (int n = 0; n < 256; ++n) {
    complex_in.re[n] = v[n];
    complex_in.im[n] = v[256 + n];
  }
  corvane::spectrum_of_block(v.data() + 512, s);
  corvane::spectrum_of_block(v.data() + 640, h);
  struct Results {
    Spectrum256 forward, inverse, block;
    double time[256];
    double acc_re[129], acc_im[129];
  };
  auto compute = [&](simd::Level level) {
    EXPECT_TRUE(simd::set_active(level));
    Results r{};
    r.forward = complex_in;
    corvane::fft256(r.forward, false);
    r.inverse = complex_in;
    corvane::fft256(r.inverse, true);
    corvane::spectrum_of_block(block.data(), r.block);
    corvane::real_inverse(s.re, s.im, r.time);
    for (int b = 0; b < 129; ++b) r.acc_re[b] = r.acc_im[b] = 0.25;
    corvane::spectrum_mac(r.acc_re, r.acc_im, s, h);
    return r;
  };
  const Results base = compute(simd::kBaseline);
  for (const simd::Level level : vector_levels()) {
    SCOPED_TRACE(simd::name(level));
    const Results r = compute(level);
    for (int k = 0; k < 256; ++k) {
      ASSERT_NEAR(r.forward.re[k], base.forward.re[k], 1e-12) << k;
      ASSERT_NEAR(r.forward.im[k], base.forward.im[k], 1e-12) << k;
      ASSERT_NEAR(r.inverse.re[k], base.inverse.re[k], 1e-14) << k;
      ASSERT_NEAR(r.inverse.im[k], base.inverse.im[k], 1e-14) << k;
      ASSERT_NEAR(r.block.re[k], base.block.re[k], 1e-12) << k;
      ASSERT_NEAR(r.block.im[k], base.block.im[k], 1e-12) << k;
      ASSERT_NEAR(r.time[k], base.time[k], 1e-13) << k;
    }
    // The symmetry the block step relies on holds in every variant.
    for (int k = 1; k < 128; ++k) {
      ASSERT_EQ(r.block.re[256 - k], r.block.re[k]) << k;
      ASSERT_EQ(r.block.im[256 - k], -r.block.im[k]) << k;
    }
    EXPECT_EQ(r.block.im[0], 0.0);
    EXPECT_EQ(r.block.im[128], 0.0);
    for (int b = 0; b < 129; ++b) {
      ASSERT_NEAR(r.acc_re[b], base.acc_re[b], 1e-12) << b;
      ASSERT_NEAR(r.acc_im[b], base.acc_im[b], 1e-12) << b;
    }
  }
}

struct FrameRun {
  std::vector<float> out;
  std::vector<double> tail;  // the tail convolution's output blocks
  double input_peak = 0, output_peak = 0, gain_db = 0, match_power = 0, comparison_power = 0;
};

// `frames` frames of noise through a fresh engine of `d` at `level`.
FrameRun run_graph(const GraphDescription& d, simd::Level level, int frames) {
  EXPECT_TRUE(simd::set_active(level));
  EnginePtr e = load_engine(d);
  EXPECT_TRUE(e);
  FrameRun r;
  if (!e) return r;
  const std::vector<double> x = noise(static_cast<std::size_t>(d.inputs) * frames, 11);
  std::vector<float> in(static_cast<std::size_t>(d.inputs));
  std::vector<float> out(static_cast<std::size_t>(d.outputs));
  for (int n = 0; n < frames; ++n) {
    for (int i = 0; i < d.inputs; ++i)
      in[static_cast<std::size_t>(i)] =
          static_cast<float>(0.2 * x[static_cast<std::size_t>(n) * d.inputs + i]);
    e->process_frame(in.data(), out.data(), false);
    r.out.insert(r.out.end(), out.begin(), out.end());
    if (e->block_pos == 0)
      for (int o = 0; o < d.outputs; ++o)
        r.tail.insert(r.tail.end(), e->output_block[o], e->output_block[o] + 128);
  }
  r.input_peak = e->input_peak;
  r.output_peak = e->output_peak;
  r.gain_db = e->leveler.gain_db;
  r.match_power = e->match.processed_power;
  r.comparison_power = e->comparison.reference_power;
  return r;
}

// Without a tail convolution (taps below 129), every variant computes the
// baseline's values exactly: the frame keeps separate multiplies and adds.
// The headphone graph's stages: biquads in groups of four, FIR heads,
// reverb, crossfeed, output kernels, delays, level match and leveller.
TEST_F(SimdVariants, FrameWithoutTailIsExactlyTheBaseline) {
  const GraphDescription d = bench::headphone(48000, 128);
  constexpr int kFrames = 6000;
  const FrameRun base = run_graph(d, simd::kBaseline, kFrames);
  for (const simd::Level level : vector_levels()) {
    SCOPED_TRACE(simd::name(level));
    const FrameRun r = run_graph(d, level, kFrames);
    ASSERT_EQ(r.out.size(), base.out.size());
    for (std::size_t n = 0; n < r.out.size(); ++n) ASSERT_EQ(r.out[n], base.out[n]) << n;
    EXPECT_EQ(r.input_peak, base.input_peak);
    EXPECT_EQ(r.output_peak, base.output_peak);
    EXPECT_EQ(r.gain_db, base.gain_db);
    EXPECT_EQ(r.match_power, base.match_power);
    EXPECT_EQ(r.comparison_power, base.comparison_power);
  }
}

// With the tail convolution, whose FMA variants fuse multiply-adds: the tail
// to the convolution tests' bound, the float outputs to the frame tests'.
TEST_F(SimdVariants, FrameWithTailMatchesTheBaseline) {
  const GraphDescription d = bench::headphone(48000, 4096);
  constexpr int kFrames = 6000;
  const FrameRun base = run_graph(d, simd::kBaseline, kFrames);
  const double tail_bound = 1e-12 * std::sqrt(4096.0) * 2.0;
  for (const simd::Level level : vector_levels()) {
    SCOPED_TRACE(simd::name(level));
    const FrameRun r = run_graph(d, level, kFrames);
    ASSERT_EQ(r.tail.size(), base.tail.size());
    for (std::size_t n = 0; n < r.tail.size(); ++n)
      ASSERT_NEAR(r.tail[n], base.tail[n], tail_bound) << n;
    ASSERT_EQ(r.out.size(), base.out.size());
    for (std::size_t n = 0; n < r.out.size(); ++n)
      ASSERT_NEAR(r.out[n], base.out[n], 1e-6 * std::max(std::fabs(base.out[n]), 1e-6f)) << n;
    EXPECT_NEAR(r.gain_db, base.gain_db, 1e-9);
  }
}

}  // namespace
