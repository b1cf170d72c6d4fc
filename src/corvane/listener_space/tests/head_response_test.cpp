// Synthesis core: transforms against a direct DFT, placement at the edges of
// the delay range (bounds checked under the sanitizers) and delay refusal.
#include "fft512.h"
#include "head_response.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace corvane::listener_space {
namespace {

TEST(Fft512, MatchesDirectTransformBothWays) {
  std::array<double, kFftSize> x;
  for (int n = 0; n < kFftSize; ++n) x[n] = std::sin(0.37 * n) + 0.25 * std::cos(1.9 * n * n);
  std::array<std::complex<double>, kFftBins> spectrum;
  rfft512(x.data(), spectrum.data());
  for (int k : {0, 1, 7, 128, 255, 256}) {
    std::complex<double> direct = 0.0;
    for (int n = 0; n < kFftSize; ++n)
      direct += x[n] * std::polar(1.0, -2.0 * std::numbers::pi * k * n / kFftSize);
    EXPECT_NEAR(spectrum[k].real(), direct.real(), 1e-10) << k;
    EXPECT_NEAR(spectrum[k].imag(), direct.imag(), 1e-10) << k;
  }
  std::array<double, kFftSize> back;
  irfft512(spectrum.data(), back.data());
  for (int n = 0; n < kFftSize; ++n) EXPECT_NEAR(back[n], x[n], 1e-13);
}

TEST(MinimumPhase, FlatSpectrumIsAScaledImpulse) {
  std::array<double, kBins> logmag;
  logmag.fill(std::log(0.5));
  const auto h = minimum_phase(logmag.data());
  EXPECT_NEAR(h[0], 0.5, 1e-14);
  for (int n = 1; n < kMinimumTaps; ++n) EXPECT_NEAR(h[n], 0.0, 1e-14);
}

TEST(PlacementTaps, SumToOneAndIntegerDelayIsAnImpulse) {
  for (double fraction : {0.0, 0.25, 0.5, 0.9, -0.5}) {
    const auto taps = placement_taps(fraction);
    double sum = 0.0;
    for (double t : taps) sum += t;
    EXPECT_NEAR(sum, 1.0, 1e-15) << fraction;
    EXPECT_EQ(taps.front(), 0.0);  // Hann window ends
    EXPECT_EQ(taps.back(), 0.0);
  }
  const auto impulse = placement_taps(0.0);
  for (int n = 0; n < kPlacementTaps; ++n)
    EXPECT_NEAR(impulse[n], n == kPlacementCentre ? 1.0 : 0.0, 1e-15);
}

// One direction per octant face set: a measured set of the six axis directions
// with flat spectra and the given per-ear delays for every direction.
struct OctahedronSet {
  std::vector<double> logs, delays, inverse;
  std::vector<std::int64_t> triangles;
  MeasuredView view;
  OctahedronSet(double ear0, double ear1) : logs(6 * 2 * kBins, 0.0) {
    const std::array<std::array<double, 3>, 6> axes{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    for (int v = 0; v < 6; ++v) delays.insert(delays.end(), {ear0, ear1});
    for (int x : {0, 1})
      for (int y : {2, 3})
        for (int z : {4, 5}) {
          triangles.insert(triangles.end(), {x, y, z});
          // Vertices are signed unit axes, so the inverse of the column matrix is its transpose.
          for (int row : {x, y, z})
            for (int c = 0; c < 3; ++c) inverse.push_back(axes[row][c]);
        }
    view = MeasuredView{6, 8, logs.data(), delays.data(), triangles.data(), inverse.data()};
  }
};

struct DelayCase {
  double ear0, ear1, itd;
  bool accepted;
};
class Placement : public ::testing::TestWithParam<DelayCase> {};

TEST_P(Placement, StaysInsideTheResponseOrIsRefused) {
  const DelayCase c = GetParam();
  const OctahedronSet set(c.ear0, c.ear1);
  const double p3 = 1.0 / std::sqrt(3.0);
  std::vector<double> out(2 * kResponseTaps + 2, -7.0);  // one guard value on each side
  double* response = out.data() + 1;
  if (!c.accepted) {
    EXPECT_THROW(synthesise(set.view, {p3, p3, p3}, c.itd, 1.0, response), DelayOutOfRange);
    for (double v : out) EXPECT_EQ(v, -7.0);
    return;
  }
  synthesise(set.view, {p3, p3, p3}, c.itd, 1.0, response);
  EXPECT_EQ(out.front(), -7.0);
  EXPECT_EQ(out.back(), -7.0);
  for (int ear = 0; ear < 2; ++ear) {
    const double delay = 48.0 + ((ear == 0 ? c.ear0 : c.ear1) - 48.0) * c.itd;
    const int start = static_cast<int>(delay);
    double sum = 0.0;
    for (int n = 0; n < kResponseTaps; ++n) {
      const double v = response[ear * kResponseTaps + n];
      if (n < start || n >= start + kMinimumTaps + kPlacementTaps - 1) {
        EXPECT_EQ(v, 0.0) << n;
      }
      sum += v;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);  // flat unit spectrum, taps summing to 1
  }
}

INSTANTIATE_TEST_SUITE_P(
    DelayRange, Placement,
    ::testing::Values(DelayCase{0.0, 96.999, 1.0, true}, DelayCase{-0.999, 48.0, 1.0, true},
                      DelayCase{48.0, 90.0, 1.15, true}, DelayCase{97.25, 48.0, 1.0, false},
                      DelayCase{48.0, -1.25, 1.0, false}, DelayCase{48.0, 91.0, 1.15, false},
                      DelayCase{NAN, 48.0, 1.0, false}));

// A non-finite warp factor puts NaN positions into the interpolation of the
// spectrum: NaN samples where the response is placed, nothing read or written
// outside the buffers (checked under the sanitizers).
TEST(Synthesis, NonFiniteWarpGivesNaNInsideTheResponseOnly) {
  const OctahedronSet set(48.0, 50.0);
  for (double spectral : {NAN, INFINITY, -INFINITY}) {
    std::vector<double> out(2 * kResponseTaps + 2, -7.0);
    synthesise(set.view, {1.0, 0.0, 0.0}, 1.0, spectral, out.data() + 1);  // a vertex: whole delays
    EXPECT_EQ(out.front(), -7.0);
    EXPECT_EQ(out.back(), -7.0);
    for (int ear = 0; ear < 2; ++ear) {
      const int start = ear == 0 ? 48 : 50;
      for (int n = 0; n < kResponseTaps; ++n) {
        const double v = out[1 + ear * kResponseTaps + n];
        if (n < start || n >= start + kMinimumTaps + kPlacementTaps - 1) {
          EXPECT_EQ(v, 0.0) << spectral << " " << n;
        } else {
          EXPECT_TRUE(std::isnan(v)) << spectral << " " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::listener_space
