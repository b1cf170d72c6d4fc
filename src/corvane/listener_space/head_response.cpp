// Head-response synthesis at the data set's rate.
#include "head_response.h"

#include "fft512.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace corvane::listener_space {
namespace {

// Linear interpolation of `row` (known at 0, 1, ..., kBins - 1) at x, NumPy's
// interp arithmetic: values beyond the last bin take the last value, and a NaN
// position (a non-finite warp factor gives them) has no neighbours and gives NaN.
double interpolate(const double* row, double x) {
  // The checks run in this order: beyond the last bin, below zero, then NaN, which fails both
  // comparisons. For example, x = 3.25 gives row[3] + 0.25 * (row[4] - row[3]).
  constexpr double last = kBins - 1;
  if (x > last) return row[kBins - 1];
  if (x < 0.0) return row[0];
  if (std::isnan(x)) return x;
  const int j = std::min(static_cast<int>(std::floor(x)), kBins - 1);
  if (j == kBins - 1 || static_cast<double>(j) == x) return row[j];
  const double slope = (row[j + 1] - row[j]) / 1.0;
  double value = slope * (x - j) + row[j];
  // When the lower-side formula gives NaN, as infinite neighbours can, the value is recomputed
  // from the upper neighbour. Equal neighbours then give their common value.
  if (std::isnan(value)) {
    value = slope * (x - (j + 1)) + row[j + 1];
    if (std::isnan(value) && row[j] == row[j + 1]) value = row[j];
  }
  return value;
}

double sinc(double x) {
  // At x = 0 a tiny argument replaces zero, so sin(y)/y is about 1 instead of 0/0.
  const double y = std::numbers::pi * (x == 0.0 ? 1.0e-20 : x);
  return std::sin(y) / y;
}

}  // namespace

std::array<double, kMinimumTaps> minimum_phase(const double* logmag) {
  std::array<std::complex<double>, kFftBins> spectrum;
  for (int k = 0; k < kFftBins; ++k) spectrum[k] = {logmag[k], 0.0};
  std::array<double, kFftSize> cepstrum;
  irfft512(spectrum.data(), cepstrum.data());

  std::array<double, kFftSize> causal{};
  causal[0] = cepstrum[0];
  for (int n = 1; n < kFftSize / 2; ++n) causal[n] = 2.0 * cepstrum[n];
  causal[kFftSize / 2] = cepstrum[kFftSize / 2];

  rfft512(causal.data(), spectrum.data());
  for (auto& bin : spectrum) bin = std::exp(bin);
  std::array<double, kFftSize> full;
  irfft512(spectrum.data(), full.data());

  std::array<double, kMinimumTaps> minimum;
  std::copy_n(full.begin(), kMinimumTaps, minimum.begin());
  // Scales taps 232..255 by factors from 1 at i = 0 down to 0 at i = 23, so the last tap is always
  // zero.
  for (int i = 0; i < kFadeTaps; ++i) minimum[kMinimumTaps - kFadeTaps + i] *= 1.0 - i / 23.0;
  return minimum;
}

std::array<double, kPlacementTaps> placement_taps(double fraction) {
  std::array<double, kPlacementTaps> taps;
  for (int n = 0; n < kPlacementTaps; ++n) {
    // The Hann window spans n = 0..16 with zeros at both ends and 1 at the centre tap 8. With
    // fraction 0 the sinc vanishes at the other integers, so the taps are close to a unit impulse
    // at 8.
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / 16.0);
    taps[n] = sinc(n - kPlacementCentre - fraction) * window;
  }
  double sum = 0.0;
  for (double t : taps) sum += t;
  // Dividing by the sum gives the filter a DC gain of 1.
  for (double& t : taps) t /= sum;
  return taps;
}

void synthesise(const MeasuredView& set, const std::array<double, 3>& p, double itd,
                double spectral, double* out) {
  // Face whose smallest vertex weight is largest; the first one on ties.
  std::size_t face = 0;
  std::array<double, 3> weights{};
  double best = -INFINITY;
  for (std::size_t t = 0; t < set.faces; ++t) {
    const double* m = set.inverse + t * 9;
    std::array<double, 3> w;
    for (int k = 0; k < 3; ++k) w[k] = m[3 * k] * p[0] + m[3 * k + 1] * p[1] + m[3 * k + 2] * p[2];
    const double smallest = std::min({w[0], w[1], w[2]});
    // inverse * p gives the direction's weights on the face's three vertices. A face that contains
    // p has no negative weight, so the largest smallest weight finds it. t == 0 makes sure some
    // face is taken even if every smallest weight is NaN.
    if (smallest > best || t == 0) {
      best = smallest;
      face = t;
      weights = w;
    }
  }
  // Negative weights are clipped and the rest rescaled so they sum to 1.
  for (double& w : weights) w = std::max(w, 0.0);
  const double total = weights[0] + weights[1] + weights[2];
  for (double& w : weights) w /= total;

  const std::int64_t* indices = set.triangles + face * 3;
  std::array<std::array<double, kBins>, 2> logmag{};
  std::array<double, 2> delay{};
  for (int ear = 0; ear < 2; ++ear) {
    double mixed = 0.0;
    for (int k = 0; k < 3; ++k) {
      const std::size_t v = static_cast<std::size_t>(indices[k]);
      const double* row = set.logs + (v * 2 + ear) * kBins;
      for (int j = 0; j < kBins; ++j) logmag[ear][j] += weights[k] * row[j];
      mixed += weights[k] * set.delays[v * 2 + ear];
    }
    // Scales the delay about the 48-sample pivot. For example, mixed 60 with itd 1.1 gives 48 + 12
    // * 1.1 = 61.2.
    delay[ear] = kNominalDelay + (mixed - kNominalDelay) * itd;
  }
  // Whole part (truncation toward zero) must lie in 0..96.
  for (double d : delay)
    if (!(d > -1.0 && d < kMaxWholeDelay + 1.0)) throw DelayOutOfRange();

  if (spectral != 1.0) {
    std::array<double, kBins> warped;
    for (int j = 0; j < kBins; ++j) {
      // Each bin is 93.75 Hz wide. The ramp is 0 below 1800 Hz and 1 above 4000 Hz. With spectral
      // 1.1, bin 100 (9375 Hz) reads the source at 100 / 1.1, about 90.9.
      const double f = j * kDatasetRate / kFftSize;
      const double ramp = std::clamp((f - 1800.0) / 2200.0, 0.0, 1.0);
      warped[j] = j / (1.0 + (spectral - 1.0) * ramp);
    }
    for (auto& row : logmag) {
      // The row is copied first, because the interpolation reads bins that are being overwritten.
      const std::array<double, kBins> source = row;
      for (int j = 0; j < kBins; ++j) row[j] = interpolate(source.data(), warped[j]);
    }
  }

  // Output is accumulated, so it is zeroed first. The largest index written is 96 + 255 + 16 =
  // 367, inside the 368 taps.
  std::fill_n(out, 2 * kResponseTaps, 0.0);
  for (int ear = 0; ear < 2; ++ear) {
    const std::array<double, kMinimumTaps> minimum = minimum_phase(logmag[ear].data());
    // Truncation splits 61.2 into a whole part of 61 and a fraction of 0.2. A delay between -1 and
    // 0 gives a whole part of 0 and a negative fraction.
    const double whole = std::trunc(delay[ear]);
    const int integer = static_cast<int>(whole);
    const std::array<double, kPlacementTaps> taps = placement_taps(delay[ear] - whole);
    double* row = out + ear * kResponseTaps + integer;
    for (int i = 0; i < kMinimumTaps; ++i)
      for (int k = 0; k < kPlacementTaps; ++k) row[i + k] += minimum[i] * taps[k];
  }
}

}  // namespace corvane::listener_space
