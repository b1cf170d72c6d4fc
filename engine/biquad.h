#pragma once
// One second-order section in transposed direct form II. biquad_step is the
// one step of every biquad of the engine (graph biquads, crossfeed, level-match
// weighting), on one section or on a vector of sections, one to a lane.
#include <cmath>
#include <cstdint>

namespace corvane {

inline double flush_tiny(double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; }

// flush_tiny in place in each lane of a vector of doubles: |v| < 1e-30
// becomes +0 (NaN stays), as a mask of the magnitude's compare.
template <typename V>
inline __attribute__((always_inline)) void flush_tiny_lanes(V& v) noexcept {
  using Bits = decltype(v < v);  // signed 64-bit integers, as many as V has lanes
  const Bits bits = (Bits)v;
  const V magnitude = (V)(bits & 0x7fffffffffffffffLL);
  v = (V)(bits & ~(magnitude < 1e-30));
}

// y = b0·x + s1; s1 = b1·x − a1·y + s2; s2 = b2·x − a2·y; each new state
// below 1e-30 in magnitude becomes 0; v holds x and receives y. V is double
// or a vector of doubles whose lanes are independent sections (passed by
// reference, so a vector never crosses an ABI boundary).
template <typename V>
inline __attribute__((always_inline)) void biquad_step(const V& b0, const V& b1, const V& b2,
                                                       const V& a1, const V& a2, V& s1, V& s2,
                                                       V& v) noexcept {
  const V x = v;
  const V y = b0 * x + s1;
  V t1 = b1 * x - a1 * y + s2;
  V t2 = b2 * x - a2 * y;
  if constexpr (sizeof(V) == sizeof(double)) {
    t1 = flush_tiny(t1);
    t2 = flush_tiny(t2);
  } else {
    flush_tiny_lanes(t1);
    flush_tiny_lanes(t2);
  }
  s1 = t1;
  s2 = t2;
  v = y;
}

struct BiquadSection {
  std::uint32_t side = 0;  // 0 input side, 1 output side
  std::int32_t channel = 0;
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double s1 = 0.0, s2 = 0.0;

  double step(double x) noexcept {
    biquad_step(b0, b1, b2, a1, a2, s1, s2, x);
    return x;
  }
};

// Stability and size rules shared by every section read from a description.
inline bool section_valid(double b0, double b1, double b2, double a1, double a2, double bound) {
  return std::fabs(a2) < 1.0 && 1.0 + a1 + a2 > 0.0 && 1.0 - a1 + a2 > 0.0 &&
         std::fmax(std::fabs(b0), std::fmax(std::fabs(b1), std::fabs(b2))) <= bound;
}

}  // namespace corvane
