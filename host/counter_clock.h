// The performance counter as the host reads it: counts at the machine's own frequency
// (QueryPerformanceFrequency, fixed at boot, 10 MHz on many machines but not all),
// converted to the 100-ns units in which Core Audio hands out its timestamps (the capture
// packets' and the playback clock's counter positions), so that the host's own readings
// and those timestamps share one timeline. Allocates nothing, takes no lock.
#pragma once

#include <cstdint>

namespace corvane::host {

// 100-ns units per second.
inline constexpr double kHnsPerSecond = 10'000'000.0;

// The counter now, in 100-ns units.
std::int64_t counter_now_hns();
// The counter now, in seconds.
double counter_now_seconds();

}  // namespace corvane::host
