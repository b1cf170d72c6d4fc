#pragma once
// Test signals.
#include <cstddef>
#include <random>
#include <vector>

namespace corvane::testsupport {

// Deterministic noise in -amp..amp.
inline std::vector<float> noise(std::size_t n, float amp, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

}  // namespace corvane::testsupport
