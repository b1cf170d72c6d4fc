// Room model: image geometry of the default room, images nearer than the
// source, late timing, and the bounds of the additions and the fade (checked
// under the sanitizers).
#include "room_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace corvane::listener_space {
namespace {

// Azimuth turns from +x toward +y, and elevation lifts toward +z.
std::array<double, 3> unit(double azimuth, double elevation) {
  const double a = azimuth * std::numbers::pi / 180.0;
  const double e = elevation * std::numbers::pi / 180.0;
  return {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
}

// Default scale 1.16 puts the walls at 4.408, 3.712 and 3.016 m, with the source 1.2 m along +x at
// 48 kHz.
TEST(RoomModel, DefaultRoomImagesAhead) {
  const auto images = image_sources(unit(0, 0), RoomShape{}, 48000.0);
  // The +x wall mirrors to 4.408 - 1.2 = 3.208 m; the y and z images keep x = 1.2, e.g. sqrt(1.2^2
  // + 3.712^2) = 3.901 m.
  const double distances[] = {5.608, 3.208, 3.901, 3.901, 3.246, 3.246};
  // Taps are nearest((distance - 1.2) / 343 * 48000), e.g. 2.008 / 343 * 48000 = 281.0.
  const long taps[] = {617, 281, 378, 378, 286, 286};
  for (int i = 0; i < kImageCount; ++i) {
    EXPECT_NEAR(images[i].distance, distances[i], 5e-4) << i;
    EXPECT_EQ(images[i].delay, taps[i]) << i;
    EXPECT_DOUBLE_EQ(images[i].gain, 0.22 * 0.7 * 1.2 / images[i].distance) << i;
  }
  EXPECT_DOUBLE_EQ(images[0].position[0], -4.408 - 1.2);
  // The source's z is 0, so the +z image sits at the ceiling height 3.016 m.
  EXPECT_DOUBLE_EQ(images[5].position[2], 3.016);
  EXPECT_DOUBLE_EQ(image_cutoff(0.5), 6750.0);
  EXPECT_DOUBLE_EQ(late_cutoff(0.5), 3500.0);
}

TEST(RoomModel, ImageNearerThanTheSourceIsNotEarlierThanTheDirectSound) {
  RoomShape small;
  small.size = 0.0;
  // At size 0 the ceiling is 2.6 * 0.8 = 2.08 m, so a source straight up at 1.2 m mirrors to 0.88
  // m, nearer than the direct path.
  const auto images = image_sources(unit(0, 90), small, 192000.0);
  EXPECT_NEAR(images[5].distance, 2.08 - 1.2, 1e-12);
  EXPECT_EQ(images[5].delay, 0);
  for (const auto& image : images) EXPECT_GE(image.delay, 0);
}

TEST(RoomModel, LateTimingSpansTheTail) {
  const RoomShape room;
  EXPECT_EQ(late_timing(0, room, 48000.0).delay, 1008);
  EXPECT_EQ(late_timing(23, room, 48000.0).delay, 5628);
  // The time constant at the default size is 0.032 + 0.02 * 0.45 = 0.041 s.
  EXPECT_DOUBLE_EQ(late_timing(0, room, 48000.0).gain, 0.22 * 0.09 * std::exp(-0.021 / 0.041));
  // The last arrival stays clear of the end margin at every supported rate.
  for (double rate : {44100.0, 48000.0, 192000.0}) {
    RoomShape large;
    large.size = 1.0;
    // At 192 kHz and size 1: 0.131 s gives 25152 taps against 28800 - 128 = 28672.
    EXPECT_LT(late_timing(23, large, rate).delay, response_taps(rate) - kLateEndMargin) << rate;
  }
}

TEST(RoomModel, AdditionStaysInsideTheResponse) {
  std::vector<double> dst(10, 0.0);
  const std::vector<double> src(6, 1.0);
  // The 6-tap source fits 3 taps before the row ends, at positions 7..9.
  add_delayed(dst.data(), 10, src.data(), 6, 7, 0.5);   // cut to 3 taps
  add_delayed(dst.data(), 10, src.data(), 6, 10, 1.0);  // at the end: nothing
  add_delayed(dst.data(), 10, src.data(), 6, -2, 1.0);  // before the start: nothing
  // Positions 0..5 get 0.25, and position 6 is never written.
  add_delayed(dst.data(), 10, src.data(), 6, 0, 0.25);
  const std::vector<double> expected{0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0, 0.5, 0.5, 0.5};
  EXPECT_EQ(dst, expected);
}

TEST(RoomModel, FadeRampsToExactlyZero) {
  std::vector<double> row(500, 2.0);
  fade_out(row.data(), 500, fade_taps(48000.0));
  // With 384 fade taps in a 500-tap row, the ramp starts at index 116, and index 115 is untouched.
  EXPECT_EQ(fade_taps(48000.0), 384);
  EXPECT_EQ(row[115], 2.0);
  EXPECT_EQ(row[116], 2.0);  // first ramp value is 1
  EXPECT_DOUBLE_EQ(row[117], 2.0 * (1.0 - 1.0 / 383.0));
  EXPECT_EQ(row[499], 0.0);
  std::vector<double> short_row(3, 1.0);
  fade_out(short_row.data(), 3, 10);  // clipped to the row
  // The fade of 10 clips to 3, giving the ramp 1, 0.5, 0.
  EXPECT_EQ(short_row, (std::vector<double>{1.0, 0.5, 0.0}));
  // This call returns before any multiplication, so the row keeps its values.
  fade_out(short_row.data(), 3, 1);  // a one-point ramp is 1
  EXPECT_EQ(short_row[2], 0.0);
  EXPECT_EQ(short_row[0], 1.0);
}

TEST(RoomModel, NearestRefusesNonFiniteValuesAndSaturatesHugeOnes) {
  // Halves go to the even neighbour.
  EXPECT_EQ(nearest(2.5), 2);
  EXPECT_EQ(nearest(-3.5), -4);
  for (double x : {NAN, INFINITY, -INFINITY}) {
    try {
      nearest(x);
      ADD_FAILURE() << x;
    } catch (const NotAnInteger& e) {
      EXPECT_EQ(e.infinite(), !std::isnan(x));
    }
  }
  EXPECT_EQ(nearest(1e300), std::numeric_limits<long>::max());
  EXPECT_EQ(nearest(-1e300), std::numeric_limits<long>::min());
  // -2^63 passes both bounds because the lower test is strict, and it converts exactly to long's
  // minimum.
  EXPECT_EQ(nearest(-9223372036854775808.0), std::numeric_limits<long>::min());
}

TEST(RoomModel, RoomsOutsideTheirRangeGiveNoDelayBeyondTheTypes) {
  RoomShape unknown;
  unknown.size = NAN;
  // The NaN size reaches nearest through the delay arithmetic.
  EXPECT_THROW(image_sources(unit(0, 0), unknown, 48000.0), NotAnInteger);
  EXPECT_THROW(late_timing(1, unknown, 48000.0), NotAnInteger);
  RoomShape far;
  far.size = 1e17;  // walls whose images arrive after any response ends
  for (const auto& image : image_sources(unit(0, 0), far, 48000.0))
    EXPECT_GT(image.delay, response_taps(192000.0));
  // 2.5e15 s times 48000 exceeds long's range, so nearest saturates.
  EXPECT_EQ(late_timing(23, far, 48000.0).delay, std::numeric_limits<long>::max());
}

}  // namespace
}  // namespace corvane::listener_space
