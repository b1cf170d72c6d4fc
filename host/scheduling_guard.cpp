// The learning scheduling guard.
#include "host/scheduling_guard.h"

#include <algorithm>
#include <cmath>

namespace corvane::host {

namespace {

// A pass's lateness is how long the output has waited for frames: the time from the
// engine's first tick since the last pass to this pass. Filled to its target, the output
// holds the guard beyond that tick's period, so the lateness spends the guard.
// A near miss: a lateness above three quarters of what the guard holds out for.
constexpr double kNearMissShare = 0.75;
// A raise makes the guard 4/3 of the lateness seen, so that the same lateness again uses
// three quarters of it and is no near miss; rounded up to whole render periods, since the
// engine takes a period at each tick and a part period of guard outlasts no missed tick.
constexpr double kRaiseMargin = 4.0 / 3.0;
// Calm stretch before the guard comes down: the soak runs' stalls come in clusters (dry
// outputs 0.5 s and 6.5 s apart) and again minutes later (210 s), so a machine that stalls
// every few minutes keeps its guard for five minutes after each near miss. Then a quarter
// period every 10 s: each step is small against the lateness a period of guard absorbs,
// and the way down from the bound takes well under a minute.
constexpr std::uint64_t kCalmMs = 300'000;
constexpr std::uint64_t kLowerEveryMs = 10'000;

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
  const double period = period_;
  const double holds = std::max(std::ceil(guard_ / period), 1.0) * period;
  const bool near_miss = late > kNearMissShare * holds;
  if (!emptied && !near_miss) return false;
  calm_since_ = now_ms;
  return raise(late, emptied, now_ms);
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
  raises_ += 1;
  last_change_ = now_ms;
  return true;
}

bool SchedulingGuard::give_back(std::uint64_t now_ms) {
  if (guard_ <= qualified_ || now_ms - calm_since_ < kCalmMs ||
      now_ms - last_change_ < kLowerEveryMs) {
    return false;
  }
  const std::int32_t step = std::max(period_ / 4, 1);
  guard_ = std::max(qualified_, guard_ - step);
  lowerings_ += 1;
  last_change_ = now_ms;
  return true;
}

}  // namespace corvane::host
