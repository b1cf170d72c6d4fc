// The scheduling guard as the transport loop learns it: it starts at the qualified guard,
// rises when a pass's lateness empties the output or nearly does, within what the output's
// buffer holds beyond a render period, and comes back down after a calm stretch that
// follows how often the machine has stalled. Its inputs are explicit (a pass's lateness,
// whether the output ran dry, the time), so it runs without the loop. Allocates nothing.
#pragma once

#include <array>
#include <cstdint>

namespace corvane::host {

class SchedulingGuard {
 public:
  // Starts at the qualified guard at now_ms; buffer_frames: the listening output's buffer.
  void start(std::int32_t qualified, std::int32_t render_period, std::uint32_t buffer_frames,
             std::uint64_t now_ms);
  // Learns from one pass: `late`, the frames from the engine's first tick since the output
  // was last written to this pass (how long the output waited), and whether the output ran
  // dry. True when the guard rose.
  bool learn(double late, bool emptied, std::uint64_t now_ms);
  // After a calm stretch, one step back towards the qualified guard; true when it came down.
  bool give_back(std::uint64_t now_ms);

  std::int32_t frames() const { return guard_; }
  std::int32_t qualified() const { return qualified_; }
  // The most the guard may be: the output holds its buffer at most, so a render target
  // beyond it (a period and the guard) would never fill; never below the qualified guard.
  std::int32_t bound() const { return bound_; }
  // How long the guard stays up after the last stall: twice the longest interval between
  // the recent stalls, within limits (the shortest when only one stall was seen). Then it
  // comes down in four steps.
  std::uint64_t calm_ms() const;
  std::uint64_t raises() const { return raises_; }
  std::uint64_t lowerings() const { return lowerings_; }
  std::uint64_t stalls() const { return stall_count_; }

 private:
  bool raise(double late, bool emptied, std::uint64_t now_ms);
  void note_stall(std::uint64_t now_ms);

  std::int32_t qualified_ = 0;
  std::int32_t period_ = 1;
  std::int32_t bound_ = 0;
  std::int32_t guard_ = 0;
  std::int32_t step_ = 1;          // frames each give-back takes off
  std::uint64_t calm_since_ = 0;   // ms: the last near miss, empty output or raise
  std::uint64_t last_change_ = 0;  // ms: the last raise or lowering
  // The start times of the latest stalls (passes that would have spent the qualified guard),
  // newest at stall_count_ - 1 modulo the size.
  static constexpr std::size_t kStallHistory = 4;
  std::array<std::uint64_t, kStallHistory> stall_at_{};
  std::uint64_t stall_count_ = 0;
  std::uint64_t stall_last_ = 0;  // ms: the last pass that belonged to a stall
  std::uint64_t raises_ = 0;
  std::uint64_t lowerings_ = 0;
};

}  // namespace corvane::host
