// Marks simulator code on the calling thread (engine ticks, simulated interface calls), so
// that a test's allocation guard can tell the simulator's own allocations from those of
// the code under test: the simulator stands in for the operating system, whose work a
// real-time thread does not see.
#pragma once

extern "C" int corvane_simulator_depth() noexcept;  // simulator frames on this thread

namespace corvane::platform::sim {

class SimulatorScope {
 public:
  SimulatorScope() noexcept;
  ~SimulatorScope();
  SimulatorScope(const SimulatorScope&) = delete;
  SimulatorScope& operator=(const SimulatorScope&) = delete;
};

}  // namespace corvane::platform::sim
