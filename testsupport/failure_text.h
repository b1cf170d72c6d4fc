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

}  // namespace corvane::testsupport
