// Head-response synthesis at 48000 Hz from a measured set: face choice, mixing,
// delay scaling, spectral warp, minimum phase and fractional-delay placement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace corvane::listener_space {

inline constexpr int kBins = 257;          // log-magnitude bins per ear
inline constexpr int kMinimumTaps = 256;   // minimum-phase response length
inline constexpr int kFadeTaps = 24;       // end fade of the minimum-phase response
inline constexpr int kPlacementTaps = 17;  // fractional-delay filter, centre tap 8
inline constexpr int kPlacementCentre = 8;
inline constexpr int kMaxWholeDelay = 96;  // samples at 48000 Hz
inline constexpr int kResponseTaps = kMaxWholeDelay + kMinimumTaps + kPlacementTaps - 1;  // 368
inline constexpr double kNominalDelay = 48.0;  // pivot of the delay scaling, samples
inline constexpr double kDatasetRate = 48000.0;

// Borrowed views of a measured set: logs (N, 2, 257), delays (N, 2),
// triangles (T, 3) with indices below N, inverse (T, 3, 3), all C-ordered.
struct MeasuredView {
  std::size_t directions = 0;
  std::size_t faces = 0;
  const double* logs = nullptr;
  const double* delays = nullptr;
  const std::int64_t* triangles = nullptr;
  const double* inverse = nullptr;
};

// A synthesised delay whose whole part lies outside 0..96 samples.
class DelayOutOfRange : public std::runtime_error {
 public:
  DelayOutOfRange() : std::runtime_error("Listener space delay is outside the synthesis range.") {}
};

// Minimum-phase response whose magnitude is exp(logmag) on the 512-point grid,
// cut to 256 taps and faded out over the last 24.
std::array<double, kMinimumTaps> minimum_phase(const double* logmag);

// Windowed-sinc fractional-delay taps (17-point Hann window), normalised to sum 1.
std::array<double, kPlacementTaps> placement_taps(double fraction);

// Writes the two ears' responses, 2 x 368 doubles, into `out` (zeroed here).
// `p` is the unit direction. Throws DelayOutOfRange; writes nothing outside out.
void synthesise(const MeasuredView& set, const std::array<double, 3>& p, double itd,
                double spectral, double* out);

}  // namespace corvane::listener_space
