// What ChildProcess is the same on every target: the kill at destruction and run_child.
#include "testsupport/child_process.h"

namespace corvane::testsupport {

ChildProcess::~ChildProcess() { kill(); }

ChildExit run_child(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env,
                             std::chrono::milliseconds timeout) {
  ChildProcess p;
  if (!p.start(program, args, env)) return {std::nullopt, p.why()};
  return p.wait(timeout);
}

}  // namespace corvane::testsupport
