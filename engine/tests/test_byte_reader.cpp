#include "engine/byte_reader.h"
#include "engine/biquad.h"
#include "engine/checksum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using corvane::BiquadSection;
using corvane::ByteReader;

TEST(ByteReader, ShortReadsClearOkWithoutAdvancing) {
  const std::uint8_t bytes[6] = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB};
  ByteReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.read_u32(), 0x04030201u);
  EXPECT_EQ(r.read_u32(), 0u);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.bytes_left, 2u);
}

TEST(ByteReader, DoublesLowWordFirstAndNonFiniteClearsOk) {
  struct Case {
    double v;
    bool finite;
  };
  const Case cases[] = {{1.5, true},
                        {-0.0, true},
                        {std::numeric_limits<double>::infinity(), false},
                        {std::numeric_limits<double>::quiet_NaN(), false},
                        {5e-324, true}};
  for (const Case& c : cases) {
    std::uint8_t buf[8];
    std::memcpy(buf, &c.v, 8);  // host is little-endian x86-64
    ByteReader r(buf, 8);
    const double got = r.read_f64();
    EXPECT_EQ(std::memcmp(&got, &c.v, 8), 0);
    EXPECT_EQ(r.ok, c.finite ? 1 : 0);
    EXPECT_EQ(r.bytes_left, 0u);
  }
}

TEST(BiquadSection, MatchesDirectFormAndFlushesTinyState) {
  BiquadSection s;
  s.b0 = 0.2;
  s.b1 = 0.3;
  s.b2 = 0.1;
  s.a1 = -0.5;
  s.a2 = 0.25;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (int n = 0; n < 64; ++n) {
    const double x = (n % 7) - 3.0;
    const double direct = 0.2 * x + 0.3 * x1 + 0.1 * x2 + 0.5 * y1 - 0.25 * y2;
    const double got = s.step(x);
    EXPECT_NEAR(got, direct, 1e-12);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = direct;
  }
  BiquadSection t;
  t.b0 = 1e-31;
  t.b1 = 1e-31;
  t.b2 = 1e-31;
  t.step(1.0);
  EXPECT_EQ(t.s1, 0.0);
  EXPECT_EQ(t.s2, 0.0);
}

// The vector step against the one-section step, each lane its own section:
// the new states land on both sides of the flush threshold, on signed zeros,
// subnormals, NaN and infinity, and every bit of y, s1 and s2 must agree.
#pragma GCC diagnostic ignored "-Wpsabi"
TEST(BiquadSection, VectorLanesEqualTheOneSectionStepBitForBit) {
  using v4d = double __attribute__((vector_size(32)));
  const double below = std::nextafter(1e-30, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // First step: b1 = b2 = 1 and no state, so both new states are x. Second
  // step: every coefficient set, from those states.
  const double first[][4] = {{1e-30, below, -1e-30, -below},
                             {nan, -inf, -0.0, 5e-324},
                             {1.0, -2.5, 1e-300, -1e-29}};
  const double second[4] = {0.25, -1.0, 2.0, 0.0};
  const double a[4] = {0.5, -0.25, 0.0, 0.125};
  for (const auto& x : first) {
    const v4d zero = {}, one = {1.0, 1.0, 1.0, 1.0};
    const v4d av = {a[0], a[1], a[2], a[3]};
    v4d s1 = zero, s2 = zero;
    v4d v = {x[0], x[1], x[2], x[3]};
    corvane::biquad_step(zero, one, one, zero, zero, s1, s2, v);
    v4d y = {second[0], second[1], second[2], second[3]};
    corvane::biquad_step(one, one, one, av, av, s1, s2, y);
    for (int l = 0; l < 4; ++l) {
      BiquadSection s;
      s.b0 = 0.0;
      s.b1 = s.b2 = 1.0;
      s.step(x[l]);
      s.b0 = 1.0;
      s.a1 = s.a2 = a[l];
      const double want[3] = {s.step(second[l]), s.s1, s.s2};
      const double got[3] = {y[l], s1[l], s2[l]};
      EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << "input " << x[l] << ", lane " << l;
    }
  }
  // The threshold itself is kept, the double below it flushed.
  BiquadSection t;
  t.b0 = 0.0;
  t.b1 = t.b2 = 1.0;
  t.step(1e-30);
  EXPECT_EQ(t.s1, 1e-30);
  t.step(below);
  EXPECT_EQ(t.s2, 0.0);
}

TEST(Fnv1a32, KnownVectors) {
  struct Case {
    const char* text;
    std::uint32_t hash;
  };
  const Case cases[] = {{"", 0x811C9DC5u}, {"a", 0xE40C292Cu}, {"foobar", 0xBF9CF968u}};
  for (const Case& c : cases)
    EXPECT_EQ(corvane::fnv1a32(c.text, std::strlen(c.text)), c.hash) << c.text;
}
