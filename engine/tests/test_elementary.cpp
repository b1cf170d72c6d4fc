// The engine's exp, exp10, log, log10, sin and cos: their error in ulps against the C
// library's long double functions over the ranges the engine feeds them,
// their edge values, and the same bits at every instruction-set level and
// on both targets.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/elementary.h"
#include "engine/simd_level.h"
#include "engine/simd_targets.h"

namespace {

namespace el = corvane::elementary;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

enum Function { kExp, kExp10, kLog, kLog10, kSin, kCos };

// Arguments from a fixed integer sequence, the same doubles on every target:
// uniform in [lo, hi], or log-uniform (by exponent) when `by_exponent`.
struct Range {
  Function f;
  double lo, hi;
  bool by_exponent;
  const char* what;
};

// 2^e times 1 and the low 52 bits of `bits` as a fraction; below 2^-1022
// the same bits shifted into a subnormal.
double with_exponent(int e, std::uint64_t bits) {
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (e >= -1022)
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52 | fraction);
  return std::bit_cast<double>(((std::uint64_t{1} << 52) | fraction) >> (-1022 - e));
}

std::vector<double> arguments(const Range& r, int count, std::uint64_t seed) {
  std::vector<double> v;
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int i = 0; i < count; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) * 0x1p-53;
    const double t = r.lo + u * (r.hi - r.lo);
    v.push_back(r.by_exponent ? with_exponent(static_cast<int>(std::floor(t)), state) : t);
  }
  return v;
}

// The ranges the engine feeds each function, and each function's whole
// domain. Exponents in log-uniform ranges.
const Range kRanges[] = {
    {kExp, -745.1, 709.7, false, "the whole range"},
    {kExp, -1.0 / 8000, -1.0 / (10 * 192000.0), false, "the smoothing coefficients"},
    {kExp, -100.0, -1.0 / (10 * 192000.0), false, "the leveller's start-up correction"},
    {kExp10, -323.3, 308.2, false, "the whole range"},
    {kExp10, 0.0, 0.6, false, "the leveller's gain, 0 to 12 dB"},
    {kLog, -1074, 1023, true, "the whole range"},
    {kLog, 0.5, 2.0, false, "the hand-over's ratios"},
    {kLog10, -1074, 1023, true, "the whole range"},
    {kLog10, -67, 257, true, "the leveller's powers, 1e-20 up"},
    {kLog10, 0.999, 1.001, false, "near 1"},
    {kLog10, 1e-6, 1.0, false, "the match gain"},
    {kSin, -6.3, 6.3, false, "the transforms' twiddles"},
    {kCos, -6.3, 6.3, false, "the transforms' twiddles"},
    {kSin, -1e5, 1e5, false, "a wide range"},
    {kCos, -1e5, 1e5, false, "a wide range"},
};

inline __attribute__((always_inline)) double evaluate(Function f, double x) {
  switch (f) {
    case kExp:
      return el::exp(x);
    case kExp10:
      return el::exp10(x);
    case kLog:
      return el::log(x);
    case kLog10:
      return el::log10(x);
    case kSin:
      return el::sin_cos(x).sin;
    default:
      return el::sin_cos(x).cos;
  }
}

long double reference(Function f, double x) {
  const long double y = x;
  switch (f) {
    case kExp:
      return std::exp(y);
    case kExp10:
      return std::pow(10.0L, y);
    case kLog:
      return std::log(y);
    case kLog10:
      return std::log10(y);
    case kSin:
      return std::sin(y);
    default:
      return std::cos(y);
  }
}

// |got - exact| in units of the last place of the exact value rounded to double.
double ulps(double got, long double exact) {
  const double rounded = static_cast<double>(exact);
  const double a = std::fabs(rounded);
  const double unit = a < DBL_MIN ? kMinSubnormal : std::nextafter(a, kInf) - a;
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / unit);
}

// The long double reference carries an error of about 2^-11 ulp of a double.
TEST(Elementary, WithinHalfAnUlpAndALittleOverTheEnginesRanges) {
#if defined(_WIN32)
  GTEST_SKIP() << "the reference is the Linux C library's long double functions";
#endif
  for (const Range& r : kRanges) {
    double worst = 0.0, at = 0.0;
    for (const double x : arguments(r, 20000, static_cast<std::uint64_t>(r.f) + 7)) {
      const double e = ulps(evaluate(r.f, x), reference(r.f, x));
      if (e > worst) {
        worst = e;
        at = x;
      }
    }
    EXPECT_LE(worst, 0.502) << "function " << r.f << " over " << r.what << ", at " << at;
  }
}

TEST(Elementary, EdgeValues) {
  const double smallest_normal = DBL_MIN;
  struct Case {
    Function f;
    double x, expected;
  } const cases[] = {
      {kExp, 0.0, 1.0},
      {kExp, -0.0, 1.0},
      {kExp, kMinSubnormal, 1.0},
      {kExp, -kMinSubnormal, 1.0},
      {kExp, 709.8, kInf},
      {kExp, 1e300, kInf},
      {kExp, kInf, kInf},
      {kExp, -745.2, 0.0},
      {kExp, -1e300, 0.0},
      {kExp, -kInf, 0.0},
      {kExp, -745.13, kMinSubnormal},  // the smallest subnormal, not 0
      {kExp10, 0.0, 1.0},
      {kExp10, 1.0, 10.0},
      {kExp10, 22.0, 1e22},
      {kExp10, -1.0, 0.1},
      {kExp10, 308.3, kInf},
      {kExp10, -324.0, 0.0},
      {kExp10, kInf, kInf},
      {kExp10, -kInf, 0.0},
      {kLog, 1.0, 0.0},
      {kLog, 0.0, -kInf},
      {kLog, -0.0, -kInf},
      {kLog, kInf, kInf},
      {kLog, kMinSubnormal, -744.4400719213812},
      {kLog, smallest_normal, -708.3964185322641},
      {kLog, DBL_MAX, 709.782712893384},
      {kLog10, 1.0, 0.0},
      {kLog10, 0.0, -kInf},
      {kLog10, kInf, kInf},
      {kLog10, kMinSubnormal, -323.3062153431158},
      {kLog10, DBL_MAX, 308.25471555991675},
      {kSin, 0.0, 0.0},
      {kCos, 0.0, 1.0},
      {kCos, -0.0, 1.0},
      {kSin, std::numbers::pi / 2, 1.0},
      {kCos, std::numbers::pi, -1.0},
      {kSin, -std::numbers::pi / 2, -1.0},
      {kSin, 1e-300, 1e-300},
      {kSin, kMinSubnormal, kMinSubnormal},
      {kCos, kMinSubnormal, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluate(c.f, c.x), c.expected) << "function " << c.f << " at " << c.x;
  // Exact powers of ten both ways.
  double p = 1.0;
  for (int k = 0; k <= 22; ++k, p *= 10.0) {
    EXPECT_EQ(el::log10(p), k);
    EXPECT_EQ(el::exp10(k), p);
    EXPECT_EQ(el::log10(1.0 / p), -k) << "1/1e" << k;  // 1e-k is inexact but rounds to -k
  }
  EXPECT_TRUE(std::signbit(el::sin_cos(-0.0).sin));
  for (const Function f : {kExp, kExp10, kLog, kLog10, kSin, kCos})
    EXPECT_TRUE(std::isnan(evaluate(f, kNaN))) << "function " << f;
  // The trigonometric functions are defined for |x| < 2^20 only.
  for (const double x : {kInf, -kInf, 0x1p20, -0x1p20}) {
    EXPECT_TRUE(std::isnan(el::sin_cos(x).sin)) << x;
    EXPECT_TRUE(std::isnan(el::sin_cos(x).cos)) << x;
  }
  for (const Function f : {kLog, kLog10})
    for (const double x : {-1.0, -kMinSubnormal, -kInf}) EXPECT_TRUE(std::isnan(evaluate(f, x)));
}

// FNV-1a over the bits of every result of every range.
std::uint64_t hash_all(double (*run)(Function, double)) {
  std::uint64_t h = 14695981039346656037ull;
  for (const Range& r : kRanges)
    for (const double x : arguments(r, 4000, static_cast<std::uint64_t>(r.f) + 11)) {
      h = (h ^ std::bit_cast<std::uint64_t>(run(r.f, x))) * 1099511628211ull;
    }
  return h;
}

double run_baseline(Function f, double x) { return evaluate(f, x); }
CORVANE_TARGET_AVX2 double run_avx2(Function f, double x) { return evaluate(f, x); }
CORVANE_TARGET_AVX512 double run_avx512(Function f, double x) { return evaluate(f, x); }

// The hash of Linux's baseline build: a change to the functions changes it,
// and the Windows build, whose C library differs, must give it as well.
constexpr std::uint64_t kExpectedHash = 0xee7e73188deb5b7full;

TEST(Elementary, SameBitsAtEveryLevelAndOnBothTargets) {
  const std::uint64_t base = hash_all(run_baseline);
  EXPECT_EQ(base, kExpectedHash) << std::hex << base;
  if (corvane::simd::supported() >= corvane::simd::kAvx2) {
    EXPECT_EQ(hash_all(run_avx2), base);
  }
  if (corvane::simd::supported() >= corvane::simd::kAvx512) {
    EXPECT_EQ(hash_all(run_avx512), base);
  }
}

}  // namespace
