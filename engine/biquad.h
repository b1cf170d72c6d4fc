#pragma once
// One second-order section in transposed direct form II; every biquad of the
// engine (graph biquads, crossfeed, level-match weighting) steps this way.
#include <cmath>
#include <cstdint>

namespace corvane {

inline double flush_tiny(double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; }

struct BiquadSection {
  std::uint32_t side = 0;  // 0 input side, 1 output side
  std::int32_t channel = 0;
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double s1 = 0.0, s2 = 0.0;

  double step(double x) {
    const double y = b0 * x + s1;
    s1 = flush_tiny(b1 * x - a1 * y + s2);
    s2 = flush_tiny(b2 * x - a2 * y);
    return y;
  }
};

// Stability and size rules shared by every section read from a description.
inline bool section_valid(double b0, double b1, double b2, double a1, double a2, double bound) {
  return std::fabs(a2) < 1.0 && 1.0 + a1 + a2 > 0.0 && 1.0 - a1 + a2 > 0.0 &&
         std::fmax(std::fabs(b0), std::fmax(std::fabs(b1), std::fabs(b2))) <= bound;
}

}  // namespace corvane
