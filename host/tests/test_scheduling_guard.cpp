// The learning scheduling guard on its own inputs: a pass's lateness, an empty pass and the
// time. Render period 480 frames, an output buffer of 3840 (the bound: 3360 frames).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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

// After a raise, the calm stretch (140 s after a single stall); then a quarter of the raise
// every five seconds down to the qualified guard, never below it. A near miss on the way
// down starts the calm stretch again, now twice the interval between the two stalls.
TEST(SchedulingGuard, GivesBackAQuarterOfTheRaiseEveryFiveSecondsAfterTheCalmStretch) {
  SchedulingGuard g = started(100);
  ASSERT_TRUE(g.learn(2000.0, true, 10'000));
  const std::int32_t raised = g.frames();
  ASSERT_EQ(raised, 2880);
  EXPECT_EQ(g.calm_ms(), 140'000u);
  const std::int32_t step = (2880 - 100 + 3) / 4;
  EXPECT_FALSE(g.give_back(10'000 + 139'999));
  EXPECT_TRUE(g.give_back(10'000 + 140'000));
  EXPECT_EQ(g.frames(), raised - step);
  EXPECT_FALSE(g.give_back(10'000 + 144'999));
  EXPECT_TRUE(g.give_back(10'000 + 145'000));
  EXPECT_EQ(g.frames(), raised - 2 * step);

  // A near miss of the lowered guard (more than three quarters of the four periods its
  // 1490 frames hold out for): a raise, and a calm stretch of twice the 150 s between the
  // two stalls before the next step.
  EXPECT_FALSE(g.learn(1440.0, false, 160'000));
  EXPECT_TRUE(g.learn(2200.0, false, 160'000));
  EXPECT_EQ(g.frames(), 3360);
  EXPECT_EQ(g.calm_ms(), 300'000u);
  EXPECT_FALSE(g.give_back(160'000 + 299'999));

  std::uint64_t t = 160'000 + 300'000;
  while (g.give_back(t)) t += 5'000;
  EXPECT_EQ(g.frames(), 100);
  EXPECT_EQ(g.lowerings(), 2u + 4u);
  EXPECT_FALSE(g.give_back(t + 3'600'000));
  EXPECT_EQ(g.raises(), 2u);
}

namespace {

// A stall of `late` frames at `at_ms`.
struct Stall {
  std::uint64_t at_ms;
  double late;
};

// What a history of stalls does to a guard started at 480 over the 3840-frame buffer:
// for each stall whether the guard in force covered it (less than what the guard holds out
// for), then learns it (an uncovered stall empties the output); the guard gives back once a
// second in between.
struct History {
  std::vector<bool> covered;
  std::uint64_t back_ms = 0;  // when the guard was last back at the qualified one (0: never)
  bool up_at_end = false;
};

History replay(const std::vector<Stall>& stalls, std::uint64_t end_ms) {
  SchedulingGuard g = started(480);
  History h;
  std::size_t next = 0;
  for (std::uint64_t t = 1000; t <= end_ms; t += 500) {
    while (next < stalls.size() && stalls[next].at_ms <= t) {
      const double holds = std::max(std::ceil(g.frames() / 480.0), 1.0) * 480.0;
      const bool covered = stalls[next].late < holds;
      h.covered.push_back(covered);
      g.learn(stalls[next].late, !covered, t);
      ++next;
    }
    const bool was_up = g.frames() > g.qualified();
    g.give_back(t);
    if (was_up && g.frames() == g.qualified()) h.back_ms = t;
  }
  h.up_at_end = g.frames() > g.qualified();
  return h;
}

std::vector<Stall> every(std::uint64_t from_ms, std::uint64_t interval_ms, int count, double late) {
  std::vector<Stall> out;
  for (int k = 0; k < count; ++k) out.push_back({from_ms + k * interval_ms, late});
  return out;
}

}  // namespace

// The give-back follows the machine: a machine that stalls every two minutes (or every
// minute) keeps the guard that covers its stall after the first, a single stall (or a
// cluster of passes within one) costs its latency for under three minutes, and stalls
// further apart than the calm stretch each empty the output, the guard given back between
// them; a longer stall than the one learnt empties it once more.
TEST(SchedulingGuard, TheCalmStretchFollowsTheStallHistory) {
  constexpr double k20ms = 960.0, k40ms = 1920.0, k60ms = 2880.0;
  struct Case {
    const char* name;
    std::vector<Stall> stalls;
    std::uint64_t end_ms;
    std::vector<bool> covered;
    std::uint64_t back_ms;  // when the guard was last back at the qualified one (0: never)
    bool up_at_end;
  };
  const std::vector<Case> cases = {
      // Back 140 s after the stall and four steps of 5 s.
      {"one stall", {{10'000, k40ms}}, 400'000, {false}, 165'000, false},
      {"one cluster", {{10'000, k40ms}, {10'500, k20ms}, {16'500, k40ms}}, 400'000,
       {false, true, true}, 171'500, false},
      // Calm stretches of 240 s from the second stall on.
      {"every two minutes", every(10'000, 120'000, 5, k40ms), 600'000,
       {false, true, true, true, true}, 0, true},
      {"every minute, 20 ms", every(10'000, 60'000, 3, k20ms), 600'000, {false, true, true},
       285'000, false},
      {"every minute, 60 ms", every(10'000, 60'000, 3, k60ms), 600'000, {false, true, true},
       285'000, false},
      // Back after the first; 600 s of calm after the second cover the third.
      {"five minutes apart", every(10'000, 300'000, 3, k40ms), 1'000'000, {false, false, true},
       165'000, true},
      {"a longer stall", {{10'000, k20ms}, {70'000, k60ms}}, 600'000, {false, false}, 225'000,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const History h = replay(c.stalls, c.end_ms);
    EXPECT_EQ(h.covered, c.covered);
    EXPECT_EQ(h.back_ms, c.back_ms);
    EXPECT_EQ(h.up_at_end, c.up_at_end);
  }
}
