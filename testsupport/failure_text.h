#pragma once
// The text a call fails with, for tests of fixed failure texts.
#include <exception>
#include <functional>
#include <string>

namespace corvane::testsupport {

// what() of the exception the call throws, or "no failure" when it returns.
inline std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// The host's start-up measures the machine: the qualification verdicts that depend on its
// load (on one too loaded to keep the schedule, such a start proves nothing of the host).
inline bool load_verdict(const std::string& error) {
  return error == "The observed audio scheduling delay exceeds the supported transport buffer" ||
         error == "The audio endpoint did not deliver a stable clock during connection";
}

// The verdicts of a running host that a machine too loaded to keep the schedule gives: the
// output ran dry, or no capture came for seconds. A run that ends so proves nothing of what
// a test wanted to see after the start.
inline bool running_load_verdict(const std::string& error) {
  return error.rfind("Audio transport underrun; route released", 0) == 0 ||
         error == "Virtual audio clock stopped; route released";
}

}  // namespace corvane::testsupport
