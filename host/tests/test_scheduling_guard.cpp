// The learning scheduling guard on its own inputs: a pass's lateness, an empty pass and the
// time. Render period 480 frames, an output buffer of 3840 (the bound: 3360 frames).
#include <gtest/gtest.h>

#include <cstdint>

#include "host/scheduling_guard.h"

using corvane::host::SchedulingGuard;

namespace {

constexpr std::int32_t kPeriod = 480;

SchedulingGuard started(std::int32_t qualified, std::uint32_t buffer = 3840) {
  SchedulingGuard g;
  g.start(qualified, kPeriod, buffer, 1000);
  return g;
}

}  // namespace

// A lateness within three quarters of what the guard holds out for (whole periods, at least
// one) raises nothing; beyond it, the guard becomes 4/3 of the lateness in whole periods,
// and the same lateness again raises nothing. An empty pass asks for at least the next
// period above the guard, whatever its lateness.
TEST(SchedulingGuard, RaisesToFourThirdsOfTheLatenessInWholePeriods) {
  struct Case {
    const char* name;
    std::int32_t qualified;
    double late;
    bool emptied;
    std::int32_t guard;  // after the pass
  };
  for (const Case& c : {Case{"within three quarters", 480, 360.0, false, 480},
                        Case{"a near miss", 480, 361.0, false, 960},
                        Case{"a part-period guard holds out for a period", 100, 350.0, false, 100},
                        Case{"a near miss of a part-period guard", 100, 400.0, false, 960},
                        Case{"empty, barely late", 100, 10.0, true, 480},
                        Case{"empty, whole-period guard", 960, 0.0, true, 1440},
                        Case{"empty and late", 480, 2400.0, true, 3360},
                        Case{"no lateness known", 480, 0.0, false, 480}}) {
    SCOPED_TRACE(c.name);
    SchedulingGuard g = started(c.qualified);
    const bool rose = g.learn(c.late, c.emptied, 2000);
    EXPECT_EQ(g.frames(), c.guard);
    EXPECT_EQ(rose, c.guard != c.qualified);
    EXPECT_EQ(g.raises(), rose ? 1u : 0u);
    EXPECT_EQ(g.frames() % kPeriod == 0, rose || c.qualified % kPeriod == 0);
    // The same lateness again (not empty) is no near miss.
    EXPECT_FALSE(g.learn(c.late, false, 3000));
  }
}

// However late the pass, the guard stays within the buffer less a period; a buffer smaller
// than the qualified guard and a period leaves the guard where it is.
TEST(SchedulingGuard, StaysWithinTheBufferLessAPeriod) {
  SchedulingGuard g = started(480);
  EXPECT_EQ(g.bound(), 3360);
  EXPECT_TRUE(g.learn(48000.0, true, 2000));
  EXPECT_EQ(g.frames(), 3360);
  EXPECT_FALSE(g.learn(48000.0, true, 3000));
  EXPECT_EQ(g.frames(), 3360);
  EXPECT_EQ(g.raises(), 1u);

  SchedulingGuard tight = started(900, 960);
  EXPECT_EQ(tight.bound(), 900);
  EXPECT_FALSE(tight.learn(2000.0, true, 2000));
  EXPECT_EQ(tight.frames(), 900);
}

// After a raise, five calm minutes; then a quarter period every ten seconds down to the
// qualified guard, never below it. A near miss on the way down starts the calm stretch
// again.
TEST(SchedulingGuard, GivesBackAQuarterPeriodEveryTenSecondsAfterFiveCalmMinutes) {
  SchedulingGuard g = started(100);
  ASSERT_TRUE(g.learn(2000.0, true, 10'000));
  const std::int32_t raised = g.frames();
  ASSERT_EQ(raised, 2880);
  EXPECT_FALSE(g.give_back(10'000 + 299'999));
  EXPECT_TRUE(g.give_back(10'000 + 300'000));
  EXPECT_EQ(g.frames(), raised - 120);
  EXPECT_FALSE(g.give_back(10'000 + 309'999));
  EXPECT_TRUE(g.give_back(10'000 + 310'000));
  EXPECT_EQ(g.frames(), raised - 240);

  // A near miss of the lowered guard (more than three quarters of the six periods its
  // 2640 frames hold out for): a raise, and five more calm minutes before the next step.
  EXPECT_FALSE(g.learn(2160.0, false, 400'000));
  EXPECT_TRUE(g.learn(2200.0, false, 400'000));
  EXPECT_EQ(g.frames(), 3360);
  EXPECT_FALSE(g.give_back(400'000 + 299'999));

  std::uint64_t t = 400'000 + 300'000;
  while (g.give_back(t)) t += 10'000;
  EXPECT_EQ(g.frames(), 100);
  EXPECT_EQ(g.lowerings(), 2u + (3360 - 100 + 119) / 120);
  EXPECT_FALSE(g.give_back(t + 3'600'000));
  EXPECT_EQ(g.raises(), 2u);
}
