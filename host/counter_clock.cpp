/*
 * Each call reads the performance counter and its frequency and converts the count to 100-ns
 * units, or to seconds, through platform::counts_to_hns.
 */
#include "host/counter_clock.h"

#include "platform/windows/kernel.h"
#include "platform/windows/time_source.h"

namespace corvane::host {

std::int64_t counter_now_hns() {
  std::int64_t count = 0;
  std::int64_t frequency = 0;
  win::QueryPerformanceCounter(&count);
  win::QueryPerformanceFrequency(&frequency);
  return platform::counts_to_hns(count, frequency);
}

double counter_now_seconds() { return static_cast<double>(counter_now_hns()) / kHnsPerSecond; }

}  // namespace corvane::host
