// What the layer adds to the Windows kernel beyond the shared parts: a thread's exit event,
// the duplicate of a handle, and the opening of disk files only for whole-file reads and
// writes.
#include "platform/windows/kernel.h"

#include <string>
#include <system_error>

#include "platform/windows/whole_file.h"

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

}  // namespace

bool read_file(const std::string& path_utf8, std::size_t max_bytes,
               std::vector<std::uint8_t>& out) {
  out.clear();
  HANDLE f = open_disk_file(path_utf8, GENERIC_READ, OPEN_EXISTING);
  if (f == INVALID_HANDLE_VALUE) return false;
  const bool ok = detail::read_whole(f, max_bytes, out);
  ::CloseHandle(f);
  return ok;
}

bool write_file_truncate(const std::string& path_utf8, const void* data, std::size_t size) {
  HANDLE f = open_disk_file(path_utf8, GENERIC_WRITE, CREATE_ALWAYS);
  if (f == INVALID_HANDLE_VALUE) return false;
  const bool ok = detail::write_whole(f, data, size);
  return ::CloseHandle(f) != 0 && ok;
}

win::HANDLE duplicate_handle(win::HANDLE handle) {
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return own;
}

namespace detail {

win::HANDLE new_thread_exit_event() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "thread exit event");
  }
  return event;
}

}  // namespace detail
}  // namespace corvane::platform
