// The host's failure texts that others tell apart, written once: the host fails with them,
// and the tests that repeat a run for the machine's load recognise them from here.
#pragma once

namespace corvane::host {

namespace message {
// Qualification's verdicts on the machine: the observed scheduling delay needs more than
// the fit may give, or the endpoints delivered no steady cadence within its time.
inline constexpr char kSchedulingDelayTooLong[] =
    "The observed audio scheduling delay exceeds the supported transport buffer";
inline constexpr char kNoStableClock[] =
    "The audio endpoint did not deliver a stable clock during connection";
inline constexpr char kCancelledInQualification[] =
    "Audio connection cancelled during transport qualification";
// The running transport's own failures: the output and the queue ran dry together (the
// text goes on with its numbers), or no capture came for two seconds.
inline constexpr char kUnderrun[] = "Audio transport underrun; route released";
inline constexpr char kClockStopped[] = "Virtual audio clock stopped; route released";
}  // namespace message

// A start-up verdict on the machine's load: a text, and the cause a repeat is counted by.
struct LoadVerdict {
  const char* text;
  const char* cause;
};

// The verdicts a start-up gives on a machine too loaded to keep the schedule, before the
// host is ready; a run that ends with one proves nothing of the host. After readiness no
// verdict is the machine's: an underrun or a stopped clock is the host's own failure.
inline constexpr LoadVerdict kStartupLoadVerdicts[] = {
    {message::kSchedulingDelayTooLong, "scheduling delay"},
    {message::kNoStableClock, "no stable clock"},
};

}  // namespace corvane::host
