/*
 * Wraps the Win32 calls the launcher makes at start: its own module path, the split command line,
 * environment variables, a bounded read of the interface file, and process creation without a
 * console window. start_application builds the quoted interpreter command line from
 * LaunchSettings. run_startup_mode hands the shared launcher::run_startup_mode a StartupSystem,
 * whose members make the system calls for it.
 */
#include "launcher/windows/win_launcher.h"

// After windows.h.
#include <shellapi.h>

#include "launcher/common/application_start.h"

namespace corvane::launcher::win {

namespace {

constexpr DWORD kModulePathLimit = 32768;

}  // namespace

std::optional<std::wstring> own_module_path() {
  std::wstring path(kModulePathLimit, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), kModulePathLimit);
  // A return equal to the limit means the path was cut short, so it is refused rather than
  // returned truncated.
  if (n == 0 || n >= kModulePathLimit) return std::nullopt;
  path.resize(n);
  return path;
}

std::optional<std::vector<std::wstring>> command_line_words() {
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return std::nullopt;
  // The words are copied out before LocalFree, and LocalFree is the one release the list needs.
  std::vector<std::wstring> words(list, list + count);
  LocalFree(list);
  return words;
}

std::wstring read_environment(const std::wstring& name) {
  const DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  // A first call with no buffer gives the size including the terminator, and a result of 0 gives
  // an empty value.
  if (needed == 0) return {};
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), needed);
  // The second call returns the length without the terminator. If the value grew between the
  // calls, the call returns a size of at least needed, and the value is dropped.
  if (n == 0 || n >= needed) return {};
  value.resize(n);
  return value;
}

std::optional<std::string> read_interface_text(const std::wstring& path) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  // A single ReadFile reads at most kInterfaceReadLimit bytes, so anything past that is never
  // read; a shorter file shrinks text to the count actually read.
  std::string text(kInterfaceReadLimit, '\0');
  DWORD read = 0;
  const BOOL ok = ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  text.resize(read);
  return text;
}

DWORD start_process(const std::wstring& application, std::wstring command_line,
                    const std::wstring& directory, PROCESS_INFORMATION& process) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_FORCEOFFFEEDBACK;  // no busy cursor while it starts
  PROCESS_INFORMATION started{};
  // command_line is taken by value because CreateProcessW may write into its buffer. On failure
  // `process` is left as it was.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, directory.c_str(),
                      &startup, &started)) {
    return GetLastError();
  }
  // Only the process handle goes back, and the caller owns it.
  CloseHandle(started.hThread);
  started.hThread = nullptr;
  process = started;
  return 0;
}

// With interpreter_path p and script_path s, this gives "p", then the text of kInterpreterOption,
// then "s". The paths are quoted so that spaces in them survive the split.
std::wstring interpreter_command_line(const LaunchSettings<wchar_t>& settings) {
  return L"\"" + settings.interpreter_path + L"\" " + text_of<wchar_t>(kInterpreterOption) +
         L" \"" + settings.script_path + L"\"";
}

DWORD start_application(const LaunchSettings<wchar_t>& settings, PROCESS_INFORMATION& process) {
  return start_process(settings.interpreter_path, interpreter_command_line(settings),
                       settings.working_directory, process);
}

namespace {

// Start-up mode's calls of the system. Nothing started is waited for: its process handle
// is closed at once.
struct StartupSystem {
  const LaunchSettings<wchar_t>& settings;

  static bool started(DWORD error, const PROCESS_INFORMATION& process) {
    if (error != 0) return false;
    CloseHandle(process.hProcess);
    return true;
  }
  void set_startup_variable() {
    SetEnvironmentVariableW(text_of<wchar_t>(kStartupModeVariable).c_str(), L"1");
  }
  bool exists(const std::wstring& path) const {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  bool start_installed(const std::wstring& path, const std::wstring& root) {
    PROCESS_INFORMATION process{};
    return started(start_process(path, L"\"" + path + L"\"", root, process), process);
  }
  bool start_application() {
    PROCESS_INFORMATION process{};
    return started(win::start_application(settings, process), process);
  }
};

}  // namespace

int run_startup_mode(const LaunchSettings<wchar_t>& settings, const std::wstring& root,
                     bool startup_option) {
  StartupSystem system{settings};
  return launcher::run_startup_mode<wchar_t>(root, kWindowsLayout, startup_option, system);
}

}  // namespace corvane::launcher::win
