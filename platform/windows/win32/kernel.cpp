// What the layer adds to the Windows kernel: threads that take part in the active time
// source, the system clock, and whole-file reads and writes of regular files only.
#include "platform/windows/kernel.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

#include "platform/windows/time_source.h"

namespace corvane::platform {
namespace {

// Opens a disk file (never a pipe, a console or another device) with every sharing mode;
// INVALID_HANDLE_VALUE when it cannot be opened or is not a disk file.
HANDLE open_disk_file(const std::string& path_utf8, DWORD access, DWORD disposition) {
  if (path_utf8.empty()) return INVALID_HANDLE_VALUE;
  const std::wstring path = from_utf8(path_utf8);
  HANDLE f = ::CreateFileW(path.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return f;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(f) != FILE_TYPE_DISK || !::GetFileInformationByHandle(f, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(f);
    return INVALID_HANDLE_VALUE;
  }
  return f;
}

constexpr DWORD kChunk = 1u << 30;  // largest single read or write

}  // namespace

Thread::~Thread() {
  if (joinable()) join();
}

void Thread::start(std::function<void()> body) {
  if (thread_.joinable())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  if (exit_ != nullptr) {
    ::CloseHandle(exit_);
    exit_ = nullptr;
  }
  exit_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (exit_ == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "thread exit event");
  }
  TimeSource* source = installed_time_source();
  detail::Tcb* tcb = source != nullptr ? source->register_thread() : nullptr;
  HANDLE exit_handle = exit_;
  try {
    thread_ = std::thread([source, tcb, exit_handle, fn = std::move(body)]() mutable {
      if (tcb != nullptr) source->enter(tcb);
      fn();
      fn = nullptr;
      ::SetEvent(exit_handle);
      if (tcb != nullptr) source->exit(tcb);
    });
  } catch (...) {
    if (tcb != nullptr) source->unregister_failed(tcb);
    ::CloseHandle(exit_);
    exit_ = nullptr;
    throw;
  }
}

void Thread::join() {
  if (!thread_.joinable()) return;
  if (TimeSource* source = installed_time_source()) {
    DWORD result = 0;
    if (!source->wait(&exit_, 1, INFINITE, result)) ::WaitForSingleObject(exit_, INFINITE);
  }
  thread_.join();
  ::CloseHandle(exit_);
  exit_ = nullptr;
}

bool read_file(const std::string& path_utf8, std::size_t max_bytes,
               std::vector<std::uint8_t>& out) {
  out.clear();
  HANDLE f = open_disk_file(path_utf8, GENERIC_READ, OPEN_EXISTING);
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool ok = ::GetFileSizeEx(f, &size) != 0 && size.QuadPart >= 0 &&
            static_cast<std::uint64_t>(size.QuadPart) <= max_bytes;
  if (ok) {
    out.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < out.size()) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, kChunk));
      if (!::ReadFile(f, out.data() + done, want, &got, nullptr) || got == 0) break;
      done += got;
    }
    ok = done == out.size();
  }
  ::CloseHandle(f);
  if (!ok) out.clear();
  return ok;
}

bool write_file_truncate(const std::string& path_utf8, const void* data, std::size_t size) {
  HANDLE f = open_disk_file(path_utf8, GENERIC_WRITE, CREATE_ALWAYS);
  if (f == INVALID_HANDLE_VALUE) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, kChunk));
    if (!::WriteFile(f, p + done, want, &put, nullptr) || put == 0) {
      ok = false;
      break;
    }
    done += put;
  }
  return ::CloseHandle(f) != 0 && ok;
}

}  // namespace corvane::platform
