// Run-time loading over dlopen.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/windows/kernel.h"
#include "platform/windows/linux/kernel_internal.h"

namespace corvane::win {
namespace {

// Takes and frees the dynamic linker's error message of the failed call.
void clear_dl_error() {
  ::dlerror();
  ::dlerror();
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string file = platform::to_utf8(path);
  // The dynamic linker's own open blocks on a FIFO, so a path must open as a regular file
  // first; a bare name is left to the linker's search.
  if (file.find('/') != std::string::npos) {
    const int fd = platform::detail::open_regular_file(file.c_str(), O_RDONLY);
    if (fd < 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    ::close(fd);
  }
  // Libraries stay mapped after FreeLibrary (RTLD_NODELETE): a reload then does not run
  // their constructors again, whose allocations an unload would strand.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (h == nullptr) {
    clear_dl_error();
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(h);
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = ::dlsym(reinterpret_cast<void*>(module), name);
  if (p == nullptr) {
    clear_dl_error();
    SetLastError(ERROR_PROC_NOT_FOUND);
  }
  return p;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) return FALSE;
  return ::dlclose(reinterpret_cast<void*>(module)) == 0 ? TRUE : FALSE;
}

}  // namespace corvane::win
