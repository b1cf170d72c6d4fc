#pragma once
// The interface.json read limit's cases, shared by both launchers' tests: a key past the
// limit is not seen; one whose value ends right at the limit still is, and one whose value
// is cut by the limit is not. Each file is the padding, the value and "}".
#include <array>
#include <cstddef>
#include <string>

#include "launcher/common/start_rules.h"

namespace corvane::launcher_fixture {

inline const std::string kReadLimitValue = R"("theme": "dark")";

struct ReadLimitCase {
  std::size_t padding;
  bool dark;
};

inline const std::array<ReadLimitCase, 3> kReadLimitCases = {{
    {launcher::kInterfaceReadLimit + 10, false},
    {launcher::kInterfaceReadLimit - kReadLimitValue.size(), true},
    {launcher::kInterfaceReadLimit - kReadLimitValue.size() + 1, false},
}};

inline std::string read_limit_file(const ReadLimitCase& c) {
  return std::string(c.padding, ' ') + kReadLimitValue + "}";
}

}  // namespace corvane::launcher_fixture
