// The simulator-depth counter behind SimulatorScope.
#include "platform/sim/sim_scope.h"

namespace {
thread_local int g_simulator_depth = 0;
}  // namespace

extern "C" int corvane_simulator_depth() noexcept { return g_simulator_depth; }

namespace corvane::platform::sim {

SimulatorScope::SimulatorScope() noexcept { ++g_simulator_depth; }
SimulatorScope::~SimulatorScope() { --g_simulator_depth; }

}  // namespace corvane::platform::sim
