// The learning scheduling guard.
#include "host/scheduling_guard.h"

#include <algorithm>
#include <cmath>

namespace corvane::host {

namespace {

// A pass's lateness is how long the output has waited for frames: the time from the
// engine's first tick since the output was last written to this pass. Filled to its target,
// the output holds the guard beyond that tick's period, so the lateness spends the guard.
// A near miss: a lateness above three quarters of what the guard holds out for.
constexpr double kNearMissShare = 0.75;
// A stall: a lateness that would have been a near miss of the qualified guard and spends
// at least half of the guard in force (a stall the raised guard covered, come back).
constexpr double kStallShare = 0.5;
// A raise makes the guard 4/3 of the lateness seen, so that the same lateness again uses
// three quarters of it and is no near miss; rounded up to whole render periods, since the
// engine takes a period at each tick and a part period of guard outlasts no missed tick.
constexpr double kRaiseMargin = 4.0 / 3.0;
// Passes late within this of each other belong to one stall (the soak runs' dry outputs
// came in clusters 0.5 s and 6.5 s apart).
constexpr std::uint64_t kStallClusterMs = 10'000;
// The guard stays up for twice the longest interval between the recent stalls, so that a
// machine that stalls every few minutes keeps the guard that covers its stall. After a
// single stall 140 s: the soak runs' stalls came back 120 s apart, and the guard that
// covers the first then covers the second; one stall alone costs its latency for under
// three minutes. Never more than ten minutes.
constexpr std::uint64_t kShortestCalmMs = 140'000;
constexpr std::uint64_t kLongestCalmMs = 600'000;
// Then a quarter of the raise every 5 s: the way down takes 20 s.
constexpr std::uint64_t kLowerEveryMs = 5'000;
constexpr std::int32_t kLowerSteps = 4;

double holds_out_for(std::int32_t guard, std::int32_t period) {
  const double p = period;
  return std::max(std::ceil(guard / p), 1.0) * p;
}

}  // namespace

void SchedulingGuard::start(std::int32_t qualified, std::int32_t render_period,
                            std::uint32_t buffer_frames, std::uint64_t now_ms) {
  *this = SchedulingGuard{};
  qualified_ = guard_ = qualified;
  period_ = std::max(render_period, 1);
  const std::int64_t beyond = static_cast<std::int64_t>(buffer_frames) - period_;
  bound_ = static_cast<std::int32_t>(std::max<std::int64_t>(qualified, beyond));
  calm_since_ = last_change_ = now_ms;
}

bool SchedulingGuard::learn(double late, bool emptied, std::uint64_t now_ms) {
  // The engine takes a period at each tick: the output empties at the tick that finds less
  // than a period, so a guard holds out for whole periods, at least one.
  const double holds = holds_out_for(guard_, period_);
  const bool stall = late > std::max(kNearMissShare * holds_out_for(qualified_, period_),
                                     kStallShare * holds);
  if (!emptied && !stall) return false;
  note_stall(now_ms);
  calm_since_ = now_ms;
  if (!emptied && !(late > kNearMissShare * holds)) return false;
  return raise(late, emptied, now_ms);
}

void SchedulingGuard::note_stall(std::uint64_t now_ms) {
  const bool same = stall_count_ > 0 && now_ms - stall_last_ < kStallClusterMs;
  stall_last_ = now_ms;
  if (same) return;
  stall_at_[stall_count_ % kStallHistory] = now_ms;
  stall_count_ += 1;
}

std::uint64_t SchedulingGuard::calm_ms() const {
  std::uint64_t longest = 0;
  const std::uint64_t known = std::min<std::uint64_t>(stall_count_, kStallHistory);
  for (std::uint64_t k = 1; k < known; ++k) {
    const std::uint64_t newer = stall_at_[(stall_count_ - k) % kStallHistory];
    const std::uint64_t older = stall_at_[(stall_count_ - k - 1) % kStallHistory];
    longest = std::max(longest, newer - older);
  }
  return std::clamp(2 * longest, kShortestCalmMs, kLongestCalmMs);
}

// Raises the guard so that `late` frames would leave a margin (whole render periods, within
// the bound); an empty output asks for at least the next period above the guard.
bool SchedulingGuard::raise(double late, bool emptied, std::uint64_t now_ms) {
  const double period = period_;
  const double guard = guard_;
  double wanted = std::ceil(std::max(late, 0.0) * kRaiseMargin / period) * period;
  if (emptied) wanted = std::max(wanted, (std::floor(guard / period) + 1.0) * period);
  wanted = std::min(wanted, static_cast<double>(bound_));
  if (wanted <= guard) return false;
  guard_ = static_cast<std::int32_t>(wanted);
  step_ = std::max((guard_ - qualified_ + kLowerSteps - 1) / kLowerSteps, std::max(period_ / 4, 1));
  raises_ += 1;
  last_change_ = now_ms;
  return true;
}

bool SchedulingGuard::give_back(std::uint64_t now_ms) {
  if (guard_ <= qualified_ || now_ms - calm_since_ < calm_ms() ||
      now_ms - last_change_ < kLowerEveryMs) {
    return false;
  }
  guard_ = std::max(qualified_, guard_ - step_);
  lowerings_ += 1;
  last_change_ = now_ms;
  return true;
}

}  // namespace corvane::host
