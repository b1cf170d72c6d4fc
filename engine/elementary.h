#pragma once
// exp, exp10, log, log10, sin and cos written with IEEE double additions and
// multiplies alone: no library call and no fused multiply-add, so every
// target (whatever its C library) and every instruction-set level computes
// the same bits. Each result is a double-double approximation with a
// relative error below 2^-66, rounded once: always faithfully rounded, and
// correctly rounded unless the exact value lies within 2^-66 of a midpoint
// (about one argument in 8000).
//
// The functions are always inlined, so a vector body that calls them runs
// its own level's instructions. Every rounded product goes through mul(),
// which a compiler cannot fuse with the addition that follows, whatever
// -ffp-contract the including file is built with. Round-to-nearest is
// assumed.
#include <bit>
#include <cstdint>
#include <limits>

#include "engine/elementary_tables.h"

namespace corvane::elementary {

struct SinCos {
  double sin, cos;
};

namespace detail {

#define CORVANE_ELEMENTARY inline __attribute__((always_inline))

struct Pair {
  double hi, lo;
};

// a * b, rounded on its own: the empty statement hides the product's origin,
// so it is never contracted into a fused multiply-add.
CORVANE_ELEMENTARY double mul(double a, double b) noexcept {
  double p = a * b;
#if defined(__x86_64__) || defined(__i386__)
  __asm__("" : "+x"(p));
#else
  __asm__("" : "+r"(p));
#endif
  return p;
}

// a + b = hi + lo exactly.
CORVANE_ELEMENTARY Pair two_sum(double a, double b) noexcept {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// The same when |a| >= |b| or a is 0.
CORVANE_ELEMENTARY Pair fast_two_sum(double a, double b) noexcept {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a = hi + lo, each half of at most 26 significant bits; |a| < 2^995.
CORVANE_ELEMENTARY Pair split(double a) noexcept {
  const double c = mul(134217729.0, a);  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}

// a * b = hi + lo exactly, barring underflow.
CORVANE_ELEMENTARY Pair two_prod(double a, double b) noexcept {
  const double p = mul(a, b);
  const Pair x = split(a);
  const Pair y = split(b);
  return {p, ((mul(x.hi, y.hi) - p) + mul(x.hi, y.lo) + mul(x.lo, y.hi)) + mul(x.lo, y.lo)};
}

// a * b = p + lo exactly for p = a * b rounded and b = big + small, the
// halves of split(b) (known beforehand for table values and constants).
CORVANE_ELEMENTARY double two_prod_lo(double a, double p, double big, double small) noexcept {
  const Pair x = split(a);
  return ((mul(x.hi, big) - p) + mul(x.hi, small) + mul(x.lo, big)) + mul(x.lo, small);
}

// ln 2 / 64 and ln 2 as a leading part with trailing zero bits (36 and 42
// significant bits, so that its products with a multiple of at most 17 and
// 11 bits are exact) and the rest.
constexpr double kLn2By64Hi = 0x1.62e42fefa0000p-7;
constexpr double kLn2By64Lo = 0x1.cf79abc9e3b3ap-46;
constexpr double k64ByLn2 = 0x1.71547652b82fep+6;
constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
constexpr Pair kLn10 = {0x1.26bb1bbb55516p+1, -0x1.f48ad494ea3e9p-53};
constexpr Pair kInvLn10 = {0x1.bcb7b1526e50ep-2, 0x1.95355baaafad3p-57};
constexpr Pair kInvLn10Halves = {0x1.bcb7b18000000p-2, -0x1.6c8d790000000p-29};
// log10 2 as a leading part of 42 significant bits and the rest.
constexpr double kLog10Of2Hi = 0x1.34413509f7800p-2;
constexpr double kLog10Of2Lo = 0x1.fef311f12b358p-46;

CORVANE_ELEMENTARY double power_of_two(std::int64_t m) noexcept {
  return std::bit_cast<double>(static_cast<std::uint64_t>(m + 1023) << 52);
}

// (hi + lo) 2^m rounded once, for hi in [0.98, 2), |lo| <= 2^-52 and m in
// [-1077, 1024]. A result below the smallest normal double is rounded on the
// subnormals' grid: 1 + (hi + lo) 2^(m+1022) rounds in steps of 2^-52, the
// subnormals' steps once scaled by 2^-1022.
CORVANE_ELEMENTARY double scaled(double hi, double lo, std::int64_t m) noexcept {
  if ((m > -1022 || (m == -1022 && hi >= 1.0)) && m <= 1023) return (hi + lo) * power_of_two(m);
  if (m > 0) return ((hi + lo) * power_of_two(m - 1)) * 2.0;  // overflows to inf or is exact
  const double f = power_of_two(m + 1022);
  const double a = mul(hi, f);  // exact, and so is lo * f
  const double one = 1.0 + a;
  const double rest = ((1.0 - one) + a) + mul(lo, f);
  return ((one + rest) - 1.0) * 0x1p-1022;
}

// e^(xh + xl) for |xh| <= 746.1 and |xl| <= 2^-40: 2^(k/64) e^r with
// k = round(64 xh / ln 2) and |r| <= ln 2 / 128 (a little more when the
// rounding of k is off by one).
CORVANE_ELEMENTARY double exp_pair(double xh, double xl) noexcept {
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer
  const double kd = (mul(xh, k64ByLn2) + kShift) - kShift;
  const auto k = static_cast<std::int64_t>(kd);
  // kd * kLn2By64Hi is exact and so is its difference from xh (the two lie
  // within a factor of two of each other, or kd is 0).
  const Pair r = two_sum(xh - mul(kd, kLn2By64Hi), xl - mul(kd, kLn2By64Lo));

  // e^r - 1 = h + p_lo for r = h + r.lo: p_lo = r.lo (1 + h) + h^2 (1/2 + h/6 + ...)
  // within 2^-68, the terms after h^7 below 2^-75.
  const double h = r.hi;
  const double h2 = mul(h, h);
  const double q = (0.5 + mul(h, 1.0 / 6)) +
                   mul(h2, (1.0 / 24 + mul(h, 1.0 / 120)) +
                               mul(h2, 1.0 / 720 + mul(h, 1.0 / 5040)));
  const double p_lo = r.lo + (mul(r.lo, h) + mul(h2, q));

  // 2^(j/64) (1 + h + p_lo) = Th + Th h + (Th p_lo + Tl (1 + h)), Th h exact.
  const detail::SplitPair& t = kExp2Table[k & 63];
  const double th = mul(t.hi, h);
  const double th_lo = two_prod_lo(h, th, t.big, t.small);
  const Pair s = fast_two_sum(t.hi, th);
  return scaled(s.hi, s.lo + (th_lo + (mul(t.hi, p_lo) + (t.lo + mul(t.lo, h)))), k >> 6);
}

// The reduction of ln x for finite x > 0: x = 2^e m with m in [sqrt(1/2),
// sqrt(2)), v the table's double nearest to 1/c for c = j/128 the nearest to
// m, and m v = 1 + h + r_lo exactly, |h| <= 0.0056, |r_lo| <= 2^-53. Then
// ln x = e ln 2 - ln v + h - h^2/2 + rest.
struct LogReduced {
  double e;
  const detail::LogRow* v;
  double h;
  Pair sq;      // h^2 exactly
  double rest;  // ln(1 + h + r_lo) - (h - h^2/2), within 2^-70 of the result
};

CORVANE_ELEMENTARY LogReduced log_reduced(double x) noexcept {
  auto bits = std::bit_cast<std::uint64_t>(x);
  std::int64_t e = -1023;
  if (bits < (std::uint64_t{1} << 52)) {  // subnormal
    bits = std::bit_cast<std::uint64_t>(x * 0x1p54);
    e -= 54;
  }
  e += static_cast<std::int64_t>(bits >> 52);
  double m = std::bit_cast<double>((bits & ((std::uint64_t{1} << 52) - 1)) |
                                   std::bit_cast<std::uint64_t>(1.0));
  if (m >= 0x1.6a09e667f3bcdp+0) {  // sqrt(2)
    m *= 0.5;
    ++e;
  }
  const detail::LogRow& v = kLogTable[static_cast<int>(m * 128.0 + 0.5) - kLogTableFirst];
  const double p = mul(m, v.big + v.small);
  const double r_lo = two_prod_lo(m, p, v.big, v.small);
  const double h = p - 1.0;  // exact

  // rest = r_lo (1 - h + h^2) - (h^2 - fl(h^2))/2 + h^3 (1/3 - h/4 + ...), the
  // terms after h^9 below 2^-70 of the result.
  const Pair sq = two_prod(h, h);
  const double c = (1.0 / 3 - mul(h, 0.25)) +
                   mul(sq.hi, (0.2 - mul(h, 1.0 / 6)) +
                                  mul(sq.hi, (1.0 / 7 - mul(h, 0.125)) + mul(sq.hi, 1.0 / 9)));
  const double rest = (r_lo - mul(r_lo, h - sq.hi)) + (mul(mul(h, sq.hi), c) - 0.5 * sq.lo);
  return {static_cast<double>(e), &v, h, sq, rest};
}

// ln x as hi + lo, for finite x > 0.
CORVANE_ELEMENTARY Pair log_pair(double x) noexcept {
  const LogReduced r = log_reduced(x);
  const Pair l1 = fast_two_sum(r.h, -0.5 * r.sq.hi);
  const Pair a = two_sum(mul(r.e, kLn2Hi), r.v->hi);
  const Pair b = two_sum(a.hi, l1.hi);
  const double lo = a.lo + (b.lo + (r.v->lo + (mul(r.e, kLn2Lo) + (l1.lo + r.rest))));
  return fast_two_sum(b.hi, lo);
}

// log10 x for finite x > 0: e log10 2 - log10 v, and (h - h^2/2 + rest) / ln 10
// with its two leading products exact, so that the constant part adds last.
CORVANE_ELEMENTARY double log10_finite(double x) noexcept {
  const LogReduced r = log_reduced(x);
  const double p = mul(r.h, kInvLn10.hi);
  const double p_lo = two_prod_lo(r.h, p, kInvLn10Halves.hi, kInvLn10Halves.lo);
  const double q = mul(r.sq.hi, kInvLn10.hi);
  const double q_lo = two_prod_lo(r.sq.hi, q, kInvLn10Halves.hi, kInvLn10Halves.lo);
  const Pair l = fast_two_sum(p, -0.5 * q);
  const double small = mul(r.h - 0.5 * r.sq.hi, kInvLn10.lo) + mul(r.rest, kInvLn10.hi);
  const double l_lo = l.lo + ((p_lo - 0.5 * q_lo) + small);
  const Pair a = two_sum(mul(r.e, kLog10Of2Hi), r.v->hi10);
  const Pair b = two_sum(a.hi, l.hi);
  return b.hi + (b.lo + (a.lo + (r.v->lo10 + (mul(r.e, kLog10Of2Lo) + l_lo))));
}

// pi/2 in three parts, the first two of 33 significant bits, so that their
// products with a multiple of at most 20 bits are exact.
constexpr double kPiBy2[3] = {0x1.921fb54400000p+0, 0x1.0b4611a600000p-34,
                              0x1.3198a2e037073p-69};
constexpr double kTwoByPi = 0x1.45f306dc9c883p-1;

// sin a and cos a for a = hi + lo in [0, pi/4 + 2^-40]: a = j/64 + t with
// |t| <= 1/128, sin a = S + S (cos t - 1) + C sin t and cos a = C + C (cos t
// - 1) - S sin t, S and C the table's sin(j/64) and cos(j/64).
CORVANE_ELEMENTARY SinCos sin_cos_reduced(Pair a) noexcept {
  const int j = static_cast<int>(a.hi * 64.0 + 0.5);
  const Pair t = fast_two_sum(a.hi - static_cast<double>(j) * 0x1p-6, a.lo);  // first exact
  const double t2 = mul(t.hi, t.hi);
  // sin t = t + t^3 (-1/6 + ...), cos t - 1 = -t^2/2 + ...; both below 2^-75
  // after the terms kept.
  const double sin_tail =
      mul(mul(t.hi, t2), -1.0 / 6 + mul(t2, 1.0 / 120 + mul(t2, -1.0 / 5040)));
  const Pair sin_t = fast_two_sum(t.hi, t.lo + sin_tail);
  const double cos_t1 =
      mul(t2 + 2.0 * mul(t.hi, t.lo), -0.5 + mul(t2, 1.0 / 24 + mul(t2, -1.0 / 720)));
  const detail::TablePair sj = kSinTable[j], cj = kCosTable[j];
  const Pair cs = two_prod(cj.hi, sin_t.hi);
  const Pair ss = two_prod(sj.hi, sin_t.hi);
  const double cs_lo = cs.lo + (mul(cj.hi, sin_t.lo) + mul(cj.lo, sin_t.hi));
  const double ss_lo = ss.lo + (mul(sj.hi, sin_t.lo) + mul(sj.lo, sin_t.hi));
  const Pair sin_a = two_sum(sj.hi, cs.hi);
  const Pair cos_a = two_sum(cj.hi, -ss.hi);
  const double sin_lo = sin_a.lo + (sj.lo + (cs_lo + mul(sj.hi, cos_t1)));
  const double cos_lo = cos_a.lo + (cj.lo + (mul(cj.hi, cos_t1) - ss_lo));
  return {sin_a.hi + sin_lo, cos_a.hi + cos_lo};
}

// The results of the edge cases: NaN stays NaN, 0 gives -inf, +inf stays,
// a negative argument gives NaN.
CORVANE_ELEMENTARY double log_edge(double x) noexcept {
  if (x != x) return x + x;
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (x > 0.0) return x;
  return std::numeric_limits<double>::quiet_NaN();
}

// Overflow, underflow and NaN of exp and exp10.
CORVANE_ELEMENTARY double exp_edge(double x) noexcept {
  if (x != x) return x + x;
  return x > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace detail

// e^x.
CORVANE_ELEMENTARY double exp(double x) noexcept {
  if (!(x > -745.2 && x < 709.8)) return detail::exp_edge(x);
  return detail::exp_pair(x, 0.0);
}

// 10^x.
CORVANE_ELEMENTARY double exp10(double x) noexcept {
  if (!(x > -324.0 && x < 308.3)) return detail::exp_edge(x);
  const detail::Pair y = detail::two_prod(x, detail::kLn10.hi);
  return detail::exp_pair(y.hi, y.lo + detail::mul(x, detail::kLn10.lo));
}

// Natural logarithm.
CORVANE_ELEMENTARY double log(double x) noexcept {
  if (!(x > 0.0 && x < std::numeric_limits<double>::infinity())) return detail::log_edge(x);
  return detail::log_pair(x).hi;
}

// Logarithm to base 10.
CORVANE_ELEMENTARY double log10(double x) noexcept {
  if (!(x > 0.0 && x < std::numeric_limits<double>::infinity())) return detail::log_edge(x);
  return detail::log10_finite(x);
}

// sin x and cos x, for |x| < 2^20 (and NaN for both beyond, as for inf and
// NaN): x = k pi/2 + r with |r| <= pi/4, r to within 2^-100 of pi/2.
CORVANE_ELEMENTARY SinCos sin_cos(double x) noexcept {
  using detail::kPiBy2;
  using detail::mul;
  if (!(x > -0x1p20 && x < 0x1p20)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  constexpr double kShift = 0x1.8p52;
  const double kd = (mul(x, detail::kTwoByPi) + kShift) - kShift;
  const auto k = static_cast<std::int64_t>(kd);
  const double r1 = x - mul(kd, kPiBy2[0]);  // exact, as in exp
  const detail::Pair r2 = detail::two_sum(r1, -mul(kd, kPiBy2[1]));
  detail::Pair r = detail::fast_two_sum(r2.hi, r2.lo - mul(kd, kPiBy2[2]));
  const bool negative = r.hi < 0.0;
  if (negative) r = {-r.hi, -r.lo};
  const SinCos sc = detail::sin_cos_reduced(r);
  const double s = negative ? -sc.sin : sc.sin;
  const double c = sc.cos;
  switch (k & 3) {
    case 0:
      return {x == 0.0 ? x : s, c};  // sin(-0) is -0
    case 1:
      return {c, -s};
    case 2:
      return {-s, -c};
    default:
      return {-c, s};
  }
}

#undef CORVANE_ELEMENTARY

}  // namespace corvane::elementary

