#pragma once
// A parametrised test case's name from its text: letters and digits kept, every other run
// of characters one underscore (GoogleTest takes only those).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace corvane::testsupport {

inline std::string case_name(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += ch;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for cases with a `name` text.
struct NamedCase {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.param.name);
  }
};

}  // namespace corvane::testsupport
