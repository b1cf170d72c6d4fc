// platform::Thread: a std::thread with an exit event, registered with the active time
// source so that it takes part in simulated time.
#include <system_error>
#include <utility>

#include "platform/windows/kernel.h"
#include "platform/windows/time_source.h"

namespace corvane::platform {

Thread::~Thread() {
  if (joinable()) join();
}

void Thread::start(std::function<void()> body) {
  if (thread_.joinable())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  if (exit_ != nullptr) {
    win::CloseHandle(exit_);
    exit_ = nullptr;
  }
  exit_ = detail::new_thread_exit_event();
  TimeSource* source = installed_time_source();
  detail::Tcb* tcb = source != nullptr ? source->register_thread() : nullptr;
  win::HANDLE exit_handle = exit_;
  try {
    thread_ = std::thread([source, tcb, exit_handle, fn = std::move(body)]() mutable {
      if (tcb != nullptr) source->enter(tcb);
      fn();
      fn = nullptr;
      win::SetEvent(exit_handle);
      if (tcb != nullptr) source->exit(tcb);
    });
  } catch (...) {
    if (tcb != nullptr) source->unregister_failed(tcb);
    win::CloseHandle(exit_);
    exit_ = nullptr;
    throw;
  }
}

void Thread::join() {
  if (!thread_.joinable()) return;
  // Under another time source the OS join alone would block it: the exit is awaited there.
  using namespace corvane::win;
  if (TimeSource* source = installed_time_source()) {
    DWORD result = 0;
    if (!source->wait(&exit_, 1, INFINITE, result)) win::WaitForSingleObject(exit_, INFINITE);
  }
  thread_.join();
  win::CloseHandle(exit_);
  exit_ = nullptr;
}

}  // namespace corvane::platform
