// Failure rules: which calls of the simulated interfaces fail, are delayed or give an odd
// result (FailureRule, sim_audio.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_audio.h"

namespace corvane::platform::sim {

// The stream a call is made on, as a rule naming a stream sees it.
struct CallStream {
  bool known = false;  // an initialised stream, or one being initialised by this call
  bool loopback = false;
  std::uint32_t render_number = 0;  // its render stream number (0: loopback)
};

// What a matching rule gives the call.
struct RuleHit {
  win::HRESULT result = 0;  // 0: the call goes on (after the delay, or with the odd result)
  std::uint32_t delay_ms = 0;
  Odd odd = Odd::None;
  const std::string* mark = nullptr;  // the rule's mark file, if it has one
};

class FailureRules {
 public:
  void add(FailureRule rule) { rules_.push_back(Counted{std::move(rule), 0}); }

  // The first rule that matches a call of method on endpoint ep at elapsed_ms (simulated ms
  // since the system was built) and whose count it falls in. Every rule it matches counts
  // the call up to that one.
  bool match(const char* method, const std::wstring& ep, std::int64_t elapsed_ms,
             const CallStream& stream, RuleHit& hit);

 private:
  struct Counted {
    FailureRule rule;
    std::uint32_t seen = 0;
  };
  std::vector<Counted> rules_;
};

}  // namespace corvane::platform::sim
