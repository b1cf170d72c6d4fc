// The transport loop's phases and their transitions, in one place: what a pass does
// follows from the phase alone (see TransportLoop::pass), and the phase moves only on the
// events below.
#pragma once

#include <cstdint>

namespace corvane::host {

// In the order a run goes through them.
enum class LoopPhase : std::uint8_t {
  // Capture only: the queue has not yet held more than its target; the output holds the
  // silent slack and is not started.
  filling,
  // The queue held more than its target with room in the output: this pass renders the
  // first frames (phase mode trims them to the held delay first) and starts the output.
  priming,
  // Started; the delay is brought back to the held delay at the next pass that can measure
  // it (after the start, an empty output or a capture discontinuity). No phase samples.
  resyncing,
  // Started; every pass with room renders, phase samples go to drift control.
  running,
};

enum class PhaseEvent : std::uint8_t {
  queue_filled,    // the queue holds more than its target and the output has room
  output_started,  // the first render pass started the output
  gap,             // an empty output or a capture discontinuity, once started
  delay_held,      // the resynchronisation dropped what it had to, or gave up
};

// The phase after `event`; an event that means nothing in a phase leaves it.
constexpr LoopPhase next_phase(LoopPhase phase, PhaseEvent event) {
  switch (event) {
    case PhaseEvent::queue_filled:
      return phase == LoopPhase::filling ? LoopPhase::priming : phase;
    case PhaseEvent::output_started:
      return phase == LoopPhase::priming ? LoopPhase::resyncing : phase;
    case PhaseEvent::gap:
      return phase == LoopPhase::resyncing || phase == LoopPhase::running ? LoopPhase::resyncing
                                                                          : phase;
    case PhaseEvent::delay_held:
      return phase == LoopPhase::resyncing ? LoopPhase::running : phase;
  }
  return phase;
}

// The queue has once held more than its target (never false again).
constexpr bool primed(LoopPhase phase) { return phase != LoopPhase::filling; }
// The listening output has been started.
constexpr bool started(LoopPhase phase) {
  return phase == LoopPhase::resyncing || phase == LoopPhase::running;
}

}  // namespace corvane::host
