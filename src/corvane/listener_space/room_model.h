// Parametric small-room model around a head response: image-source geometry,
// late-reflection timing, and the additions and fade of a room response.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace corvane::listener_space {

inline constexpr long kFilterBudget = 32768;    // taps of one FIR in a graph description
inline constexpr double kSourceDistance = 1.2;  // metres
inline constexpr double kSpeedOfSound = 343.0;  // metres per second
inline constexpr int kImageCount = 6;
inline constexpr int kLateCount = 24;
inline constexpr unsigned kLateSeed = 17034;
inline constexpr long kLateEndMargin = 128;  // taps kept free after the last late arrival

// nearest() of a NaN or an infinity, worded as the interpreter's round words it.
class NotAnInteger : public std::domain_error {
 public:
  explicit NotAnInteger(bool infinite)
      : std::domain_error(infinite ? "cannot convert float infinity to integer"
                                   : "cannot convert float NaN to integer"),
        infinite_(infinite) {}
  bool infinite() const { return infinite_; }

 private:
  bool infinite_;
};

// Nearest integer, halves to even (the default rounding mode). Throws
// NotAnInteger for a NaN or an infinity. A finite value beyond long's range
// saturates: every count and delay that large lies outside any response, as the
// interpreter's unbounded integer would.
inline long nearest(double x) {
  if (!std::isfinite(x)) throw NotAnInteger(!std::isnan(x));
  constexpr double kBound = -static_cast<double>(std::numeric_limits<long>::min());
  if (x >= kBound) return std::numeric_limits<long>::max();
  if (x < -kBound) return std::numeric_limits<long>::min();
  return static_cast<long>(std::nearbyint(x));
}

// Taps of a room response (0.15 s) and of its end fade (8 ms).
inline long response_taps(double rate) { return nearest(0.15 * rate); }
inline long fade_taps(double rate) { return nearest(rate * 0.008); }

struct RoomShape {
  double size = 0.45;
  double ambience = 0.22;
  double warmth = 0.5;
};

// One first-order image of the source. `delay` is counted from the direct
// sound and never negative: an image nearer than the source (possible in small
// rooms for high sources) arrives with the direct sound.
struct ImageSource {
  std::array<double, 3> position{};
  double distance = 0.0;
  long delay = 0;
  double gain = 0.0;
};

// Images in the order first axis -, +, second -, +, third -, +; `source_unit`
// is the unit vector of the source direction. Throws NotAnInteger.
std::array<ImageSource, kImageCount> image_sources(const std::array<double, 3>& source_unit,
                                                   const RoomShape& room, double rate);

// First-order low-pass cut-offs of the images and of the late reflections, Hz.
inline double image_cutoff(double warmth) { return 10000.0 - 6500.0 * (0.2 + 0.6 * warmth); }
inline double late_cutoff(double warmth) { return 5000.0 - 3000.0 * warmth; }

struct LateTiming {
  double seconds = 0.0;
  long delay = 0;
  double gain = 0.0;
};

// Arrival and gain of late reflection i (0..23). Throws NotAnInteger.
LateTiming late_timing(int i, const RoomShape& room, double rate);

// dst[delay + j] += src[j] * gain for j < min(count - delay, taps); nothing when
// delay lies outside 0..count - 1.
void add_delayed(double* dst, long count, const double* src, long taps, long delay, double gain);

// Multiplies the last `fade` taps of `row` by values falling linearly from 1 to 0
// (the last tap becomes exactly 0); `fade` is clipped to 0..count.
void fade_out(double* row, long count, long fade);

}  // namespace corvane::listener_space
