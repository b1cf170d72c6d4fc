/*
 * Designs single biquad sections in RBJ form from a frequency, Q and sample rate; each computes w
 * and alpha, then divides every coefficient by a0 so the returned Coefs carry a normalised leading
 * 1.
 */
#pragma once
// RBJ biquad designs as description coefficients (b0, b1, b2, a1, a2).
#include <cmath>
#include <numbers>

#include "graphkit/graph_writer.h"

namespace corvane::graphkit {

// Peaking section.
inline Coefs peaking(double f0, double gain_db, double q, double rate) {
  // a is the square root of the linear peak gain: 6 dB gives a of about 1.41.
  const double a = std::pow(10.0, gain_db / 40.0);
  const double w = 2.0 * std::numbers::pi * f0 / rate;
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1.0 + alpha / a;
  return {(1.0 + alpha * a) / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha * a) / a0,
          -2.0 * std::cos(w) / a0, (1.0 - alpha / a) / a0};
}

// Low-pass section.
inline Coefs lowpass(double f0, double q, double rate) {
  const double w = 2.0 * std::numbers::pi * f0 / rate;
  const double alpha = std::sin(w) / (2.0 * q);
  const double c = std::cos(w);
  const double a0 = 1.0 + alpha;
  return {(1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0,
          (1.0 - alpha) / a0};
}

}  // namespace corvane::graphkit
