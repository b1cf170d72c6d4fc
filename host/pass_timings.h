// Timings of the transport loop's passes, for measurement in real time: how late the main
// thread runs after each wait, and how long each step of a pass takes, as histograms, with
// the longest passes kept step by step. The loop fills one only when it is given one; it is
// sized before the loop runs and lives apart from the loop's own state.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::host {

// Microsecond durations in 25 us buckets up to 100 ms, and the largest one seen.
struct TimingHistogram {
  static constexpr double kBucketUs = 25.0;
  static constexpr std::size_t kBuckets = 4000;
  std::array<std::uint64_t, kBuckets + 1> counts{};  // the last one: beyond 100 ms
  std::uint64_t total = 0;
  double max_us = 0.0;

  void add(double us) {
    const double v = std::max(us, 0.0);
    const auto bucket = static_cast<std::size_t>(v / kBucketUs);
    counts[std::min(bucket, kBuckets)] += 1;
    total += 1;
    max_us = std::max(max_us, v);
  }
  // The upper edge of the bucket that holds the p-th fraction (0..1) of the values; the
  // largest value for p = 1 or beyond the last bucket; 0 when empty.
  double percentile(double p) const {
    if (total == 0) return 0.0;
    const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(total));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      seen += counts[b];
      if (seen > rank) return std::min((static_cast<double>(b) + 1.0) * kBucketUs, max_us);
    }
    return max_us;
  }
};

enum class PassStep : std::size_t {
  lateness,      // after a time-out: past the wait's end; after capture: past the newest packet
  interval,      // from one wake to the next
  wait,          // in the wait itself
  pass,          // from the wake to the end of the pass
  keep_alive,    // fill_silence on the virtual clock stream
  capture,       // the capture drain through the resampler into the queue
  padding,       // the output's padding
  graph,         // the live runtime's process
  output,        // the probes and the output buffer
  audible,       // the audible revision
  drift,         // the queue statistics and drift control
  count
};

inline constexpr const char* kPassStepNames[] = {
    "lateness", "interval", "wait", "pass", "keep_alive", "capture", "padding", "graph", "output",
    "audible",  "drift"};

// Counter times (100-ns units) that bound a pass's steps, from the wait's start to the
// pass's end; 0 when the passes are not being timed.
struct PassMarks {
  double wait_start = 0.0;
  double woke = 0.0;
  double kept_alive = 0.0;  // the keep-alive fill's end
  double captured = 0.0;    // the capture drain's end
  double padded = 0.0;      // the output's padding read
  double rendered = 0.0;    // the render pass's end
  double audible = 0.0;     // the audible revision's end
  double end = 0.0;         // after the queue statistics and drift control
};

struct PassTimings {
  static constexpr std::size_t kSteps = static_cast<std::size_t>(PassStep::count);
  std::array<TimingHistogram, kSteps> steps{};

  // The longest passes (wake to end) and the latest wakes, step by step, longest first.
  struct Pass {
    double at_s = 0.0;  // counter time of the wake, seconds
    std::array<double, kSteps> us{};
  };
  static constexpr std::size_t kKept = 8;
  std::array<Pass, kKept> longest{};
  std::array<Pass, kKept> latest{};

  TimingHistogram& operator[](PassStep s) { return steps[static_cast<std::size_t>(s)]; }
  const TimingHistogram& operator[](PassStep s) const { return steps[static_cast<std::size_t>(s)]; }

  // The pass recorded last.
  Pass last{};

  // Records one pass's steps (us by PassStep, negative where not measured) and keeps it
  // when it is among the longest or the latest.
  void add_pass(double at_s, const std::array<double, kSteps>& us) {
    last = Pass{at_s, us};
    for (std::size_t s = 0; s < kSteps; ++s) {
      if (us[s] >= 0.0) steps[s].add(us[s]);
    }
    keep(longest, PassStep::pass, at_s, us);
    keep(latest, PassStep::lateness, at_s, us);
  }

 private:
  static void keep(std::array<Pass, kKept>& list, PassStep by, double at_s,
                   const std::array<double, kSteps>& us) {
    const auto i = static_cast<std::size_t>(by);
    std::size_t at = kKept;
    while (at > 0 && list[at - 1].us[i] < us[i]) --at;
    if (at == kKept) return;
    for (std::size_t k = kKept - 1; k > at; --k) list[k] = list[k - 1];
    list[at] = Pass{at_s, us};
  }

 public:
  // The loop's bookkeeping between marks, in counter units.
  double last_wake = 0.0;
  double graph = 0.0;  // the graph's time in this pass
};

}  // namespace corvane::host
