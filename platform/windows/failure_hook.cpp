// The failure hook through which tests fail system calls by name.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/windows/kernel.h"

namespace corvane::platform {

namespace {
// Waits consult the hook, so reading it takes no lock and copies nothing. A replaced hook
// is kept alive (hooks are installed a few times per test process), so a call that read
// the old pointer can still finish with it.
std::mutex g_hook_mutex;
std::vector<std::unique_ptr<SystemFailureHook>> g_hooks;
std::atomic<const SystemFailureHook*> g_hook{nullptr};
}  // namespace

void set_system_failure_hook(SystemFailureHook hook) {
  std::lock_guard<std::mutex> lk(g_hook_mutex);
  if (!hook) {
    g_hook.store(nullptr, std::memory_order_release);
    return;
  }
  g_hooks.push_back(std::make_unique<SystemFailureHook>(std::move(hook)));
  g_hook.store(g_hooks.back().get(), std::memory_order_release);
}

win::HRESULT system_failure(const char* call) {
  const SystemFailureHook* hook = g_hook.load(std::memory_order_acquire);
  return hook != nullptr ? (*hook)(call) : 0;
}

}  // namespace corvane::platform
