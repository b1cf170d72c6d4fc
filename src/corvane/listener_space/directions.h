// Direction convention: (azimuth, elevation) in degrees <-> unit vector
// [cos e cos a, cos e sin a, sin e].
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace corvane::listener_space {

inline constexpr double kDegreesToRadians = std::numbers::pi / 180.0;
inline constexpr double kRadiansToDegrees = 180.0 / std::numbers::pi;

inline std::array<double, 3> unit_vector(double azimuth_deg, double elevation_deg) {
  const double a = azimuth_deg * kDegreesToRadians;
  const double e = elevation_deg * kDegreesToRadians;
  return {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
}

// Azimuth in -180..180 and elevation in -90..90; a zero vector gives (0, 0).
inline std::array<double, 2> angles_of(std::array<double, 3> p) {
  const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  const double scale = std::max(length, 1e-12);
  for (double& v : p) v /= scale;
  const double azimuth = std::atan2(p[1], p[0]) * kRadiansToDegrees;
  const double elevation = std::asin(std::clamp(p[2], -1.0, 1.0)) * kRadiansToDegrees;
  return {azimuth, elevation};
}

}  // namespace corvane::listener_space
