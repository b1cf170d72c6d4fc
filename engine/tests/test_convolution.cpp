// The 256-point transform, real-signal spectra and the partitioned tail
// convolution against direct convolution.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "engine/convolution.h"
#include "engine/graph_engine.h"
#include "engine/tests/graph_fixture.h"
#include "graphkit/graph_writer.h"

namespace {

using corvane::FirKernel;
using corvane::GraphEngine;
using corvane::Spectrum256;
using corvane::fixture::EnginePtr;
using corvane::graphkit::FirRecord;
using corvane::graphkit::GraphDescription;
using corvane::graphkit::serialize;

std::vector<double> noise(std::size_t n, unsigned seed, double amplitude = 1.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// Naive DFT in long double; sign -1 forward, +1 inverse (unscaled).
std::vector<std::complex<long double>> dft(const Spectrum256& in, int sign) {
  std::vector<std::complex<long double>> out(256);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int k = 0; k < 256; ++k) {
    std::complex<long double> acc = 0;
    for (int n = 0; n < 256; ++n) {
      const long double a = sign * 2.0L * pi * static_cast<long double>((n * k) % 256) / 256.0L;
      acc += std::complex<long double>(in.re[n], in.im[n]) *
             std::complex<long double>(cosl(a), sinl(a));
    }
    out[k] = acc;
  }
  return out;
}

Spectrum256 random_spectrum(unsigned seed) {
  const std::vector<double> v = noise(512, seed);
  Spectrum256 s;
  for (int n = 0; n < 256; ++n) {
    s.re[n] = v[2 * n];
    s.im[n] = v[2 * n + 1];
  }
  return s;
}

TEST(Fft256, ForwardUnscaledInverseScaledAgainstDft) {
  const Spectrum256 input = random_spectrum(7);
  for (int inverse = 0; inverse < 2; ++inverse) {
    Spectrum256 s = input;
    corvane::fft256(s, inverse != 0);
    const auto ref = dft(input, inverse ? 1 : -1);
    const long double scale = inverse ? 1.0L / 256.0L : 1.0L;
    for (int k = 0; k < 256; ++k) {
      EXPECT_NEAR(s.re[k], static_cast<double>(ref[k].real() * scale), 1e-12) << k;
      EXPECT_NEAR(s.im[k], static_cast<double>(ref[k].imag() * scale), 1e-12) << k;
    }
  }
  Spectrum256 round = input;
  corvane::fft256(round, false);
  corvane::fft256(round, true);
  for (int n = 0; n < 256; ++n) {
    EXPECT_NEAR(round.re[n], input.re[n], 1e-14);
    EXPECT_NEAR(round.im[n], input.im[n], 1e-14);
  }
}

TEST(Fft256, RealBlockSpectrumIsTheZeroPaddedTransformAndExactlySymmetric) {
  const std::vector<double> x = noise(128, 11);
  Spectrum256 fast;
  corvane::spectrum_of_block(x.data(), fast);
  Spectrum256 full{};
  for (int n = 0; n < 128; ++n) full.re[n] = x[n];
  corvane::fft256(full, false);
  for (int k = 0; k < 256; ++k) {
    EXPECT_NEAR(fast.re[k], full.re[k], 1e-12) << k;
    EXPECT_NEAR(fast.im[k], full.im[k], 1e-12) << k;
  }
  // Bit-exact symmetry is what lets the block step multiply bins 0..128 only.
  EXPECT_EQ(fast.im[0], 0.0);
  EXPECT_EQ(fast.im[128], 0.0);
  for (int k = 1; k < 128; ++k) {
    EXPECT_EQ(fast.re[256 - k], fast.re[k]);
    EXPECT_EQ(fast.im[256 - k], -fast.im[k]);
  }

  // The real inverse of bins 0..128 is the real part of the full inverse.
  Spectrum256 product = fast;
  const Spectrum256 other = random_spectrum(12);
  for (int k = 0; k <= 128; ++k) {  // a symmetric product spectrum
    const double r = product.re[k] * other.re[k] - product.im[k] * other.im[k];
    const double i =
        (k == 0 || k == 128) ? 0.0 : product.re[k] * other.im[k] + product.im[k] * other.re[k];
    product.re[k] = r;
    product.im[k] = i;
    if (k > 0 && k < 128) {
      product.re[256 - k] = r;
      product.im[256 - k] = -i;
    }
  }
  double time[256];
  corvane::real_inverse(product.re, product.im, time);
  corvane::fft256(product, true);
  for (int n = 0; n < 256; ++n) {
    EXPECT_NEAR(time[n], product.re[n], 1e-13) << n;
    EXPECT_NEAR(product.im[n], 0.0, 1e-13) << n;
  }
}

// Loads a graph of `inputs` x `outputs` with the given FIRs (and no dry path).
EnginePtr fir_engine(int inputs, int outputs, const std::vector<FirRecord>& firs) {
  GraphDescription d;
  d.inputs = inputs;
  d.outputs = outputs;
  d.firs = firs;
  EnginePtr e = corvane::fixture::load_engine(serialize(d));
  EXPECT_NE(e, nullptr);
  return e;
}

// Runs `frames` frames of x (per input) through the FIR path and returns the
// outputs, frame-major.
std::vector<std::vector<double>> run(GraphEngine& e, const std::vector<std::vector<double>>& x,
                                     std::size_t first, std::size_t frames) {
  std::vector<std::vector<double>> y(static_cast<std::size_t>(e.outputs),
                                     std::vector<double>(frames));
  double in[32], out[32];
  for (std::size_t n = 0; n < frames; ++n) {
    for (int i = 0; i < e.inputs; ++i) in[i] = x[static_cast<std::size_t>(i)][first + n];
    corvane::fixture::fir_frame(e, in, out);
    for (int o = 0; o < e.outputs; ++o) y[static_cast<std::size_t>(o)][n] = out[o];
  }
  return y;
}

// Direct linear convolution of every FIR into its output at frame n.
double direct(const std::vector<FirRecord>& firs, const std::vector<std::vector<double>>& x,
              int output, std::size_t n) {
  double sum = 0.0;
  for (const FirRecord& f : firs) {
    if (f.output != output) continue;
    const std::vector<double>& in = x[static_cast<std::size_t>(f.input)];
    for (std::size_t k = 0; k < f.taps.size() && k <= n; ++k) sum += f.taps[k] * in[n - k];
  }
  return sum;
}

TEST(Convolution, ImpulseReproducesKernelWithoutDelay) {
  FirRecord f;
  f.taps = noise(300, 3);
  EnginePtr e = fir_engine(1, 1, {f});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max_partitions, 2);
  std::vector<std::vector<double>> x(1, std::vector<double>(700, 0.0));
  x[0][0] = 1.0;
  const auto y = run(*e, x, 0, 700);
  for (std::size_t n = 0; n < 700; ++n)
    EXPECT_NEAR(y[0][n], n < 300 ? f.taps[n] : 0.0, 1e-14) << "frame " << n;
}

struct LengthCase {
  std::uint32_t taps;
  int partitions;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.taps << " taps"; }

class ConvolutionLength : public ::testing::TestWithParam<LengthCase> {};

// Random kernel, random input, checked against direct convolution over the
// whole kernel length and past it (sampled for long kernels).
TEST_P(ConvolutionLength, MatchesDirectConvolution) {
  const LengthCase c = GetParam();
  FirRecord f;
  f.taps = noise(c.taps, c.taps, 2.0);
  EnginePtr e = fir_engine(1, 1, {f});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->max_partitions, c.partitions);
  ASSERT_EQ(e->firs.size(), 1u);
  EXPECT_EQ(e->firs[0].partitions.size(), static_cast<std::size_t>(c.partitions));
  const std::size_t frames = c.taps + 3 * 128 + 45;
  const std::vector<std::vector<double>> x{noise(frames, 99)};
  const auto y = run(*e, x, 0, frames);
  const std::size_t stride = c.taps > 1000 ? 37 : 1;
  const double tolerance = 1e-12 * std::sqrt(static_cast<double>(c.taps)) * 2.0;
  for (std::size_t n = 0; n < frames; n += stride) {
    ASSERT_NEAR(y[0][n], direct({f}, x, 0, n), tolerance) << "frame " << n;
  }
  for (std::size_t n = frames - 300; n < frames; ++n)
    ASSERT_NEAR(y[0][n], direct({f}, x, 0, n), tolerance) << "frame " << n;
}

INSTANTIATE_TEST_SUITE_P(Taps, ConvolutionLength,
                         ::testing::Values(LengthCase{1, 0}, LengthCase{128, 0}, LengthCase{129, 1},
                                           LengthCase{8192, 63}, LengthCase{8320, 64},
                                           LengthCase{8321, 65}, LengthCase{32768, 255}));

TEST(Convolution, PartitionOf129TapsHoldsTap128Alone) {
  FirRecord f;
  f.taps.assign(129, 0.0);
  f.taps[0] = 0.5;
  f.taps[128] = 0.25;
  EnginePtr e = fir_engine(1, 1, {f});
  ASSERT_NE(e, nullptr);
  const FirKernel& k = e->firs[0];
  EXPECT_EQ(k.head_count, 1);
  EXPECT_EQ(k.head_index[0], 0);
  ASSERT_EQ(k.partitions.size(), 1u);
  const Spectrum256 p = corvane::full_spectrum(k.partitions[0]);
  for (int b = 0; b < 256; ++b) {  // transform of a lone 0.25 at entry 0
    EXPECT_EQ(p.re[b], 0.25) << b;
    EXPECT_EQ(p.im[b], 0.0) << b;
  }
}

// Kernels of different lengths sharing an input (and so its fdl slots) or
// sharing an output (one accumulator), with partition counts on both sides of
// 64 so that rings of different depth are read.
TEST(Convolution, SharedInputsAndOutputsAddUp) {
  struct Shape {
    int inputs, outputs;
    std::vector<std::pair<int, int>> routes;  // (input, output)
    std::vector<std::uint32_t> lengths;
  };
  const Shape shapes[] = {
      {1, 2, {{0, 0}, {0, 1}}, {1000, 300}},
      {2, 1, {{0, 0}, {1, 0}}, {9000, 200}},
      {2, 3, {{1, 0}, {0, 2}, {1, 2}}, {129, 700, 1500}},  // output 1 has no FIR
  };
  for (const Shape& s : shapes) {
    std::vector<FirRecord> firs;
    for (std::size_t n = 0; n < s.routes.size(); ++n) {
      FirRecord f;
      f.input = s.routes[n].first;
      f.output = s.routes[n].second;
      f.taps = noise(s.lengths[n], static_cast<unsigned>(100 + n));
      firs.push_back(f);
    }
    EnginePtr e = fir_engine(s.inputs, s.outputs, firs);
    ASSERT_NE(e, nullptr);
    const std::size_t frames = 9000 + 600;
    std::vector<std::vector<double>> x;
    for (int i = 0; i < s.inputs; ++i) x.push_back(noise(frames, static_cast<unsigned>(50 + i)));
    const auto y = run(*e, x, 0, frames);
    for (int o = 0; o < s.outputs; ++o)
      for (std::size_t n = 0; n < frames; n += 13)
        ASSERT_NEAR(y[static_cast<std::size_t>(o)][n], direct(firs, x, o, n), 1e-11)
            << "output " << o << " frame " << n;
  }
}

TEST(Convolution, CloneContinuesLikeItsSource) {
  FirRecord a, b;
  a.taps = noise(5000, 1);
  b.input = 1;
  b.output = 1;
  b.taps = noise(700, 2);
  EnginePtr e = fir_engine(2, 2, {a, b});
  ASSERT_NE(e, nullptr);
  const std::size_t frames = 3000;
  const std::vector<std::vector<double>> x{noise(frames, 5), noise(frames, 6)};
  run(*e, x, 0, 1000);  // mid-block, with state in every buffer
  EnginePtr c = corvane::fixture::clone_engine(*e);
  EXPECT_NE(c->fdl.data(), e->fdl.data());
  EXPECT_NE(c->firs[0].partitions.data(), e->firs[0].partitions.data());
  EXPECT_EQ(c->block_pos, e->block_pos);
  EXPECT_EQ(c->fdl_pos, e->fdl_pos);
  const auto from_source = run(*e, x, 1000, frames - 1000);
  const auto from_clone = run(*c, x, 1000, frames - 1000);
  EXPECT_EQ(from_source, from_clone);  // bit for bit

  // Every fdl slot keeps the exact symmetry the block step relies on: bins 0
  // and 128 real (bins 129..255 are implied by the packed form).
  for (const corvane::PackedSpectrum& s : c->fdl) {
    ASSERT_EQ(s.im[0], 0.0);
    ASSERT_EQ(s.im[128], 0.0);
  }
}

}  // namespace
