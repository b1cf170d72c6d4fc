// The scheduling guard as the transport loop learns it: it starts at the qualified guard,
// rises when a pass's lateness empties the output or nearly does, within what the output's
// buffer holds beyond a render period, and comes back down after a calm stretch. Its inputs
// are explicit (a pass's lateness, whether the pass found the output empty, the time), so
// it runs without the loop. Allocates nothing.
#pragma once

#include <cstdint>

namespace corvane::host {

class SchedulingGuard {
 public:
  // Starts at the qualified guard at now_ms; buffer_frames: the listening output's buffer.
  void start(std::int32_t qualified, std::int32_t render_period, std::uint32_t buffer_frames,
             std::uint64_t now_ms);
  // Learns from one pass: `late`, the frames from the engine's first tick since the last pass
  // to this one (how long the output waited), and whether the pass found the output empty.
  // True when the guard rose.
  bool learn(double late, bool emptied, std::uint64_t now_ms);
  // After a calm stretch, one small step back towards the qualified guard; true when it came
  // down.
  bool give_back(std::uint64_t now_ms);

  std::int32_t frames() const { return guard_; }
  std::int32_t qualified() const { return qualified_; }
  // The most the guard may be: the output holds its buffer at most, so a render target
  // beyond it (a period and the guard) would never fill; never below the qualified guard.
  std::int32_t bound() const { return bound_; }
  std::uint64_t raises() const { return raises_; }
  std::uint64_t lowerings() const { return lowerings_; }

 private:
  bool raise(double late, bool emptied, std::uint64_t now_ms);

  std::int32_t qualified_ = 0;
  std::int32_t period_ = 1;
  std::int32_t bound_ = 0;
  std::int32_t guard_ = 0;
  std::uint64_t calm_since_ = 0;   // ms: the last near miss, empty output or raise
  std::uint64_t last_change_ = 0;  // ms: the last raise or lowering
  std::uint64_t raises_ = 0;
  std::uint64_t lowerings_ = 0;
};

}  // namespace corvane::host
