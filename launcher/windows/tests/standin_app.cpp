// Stands in for the desktop application in the Windows launcher's tests, built as
// runtime\pythonw.exe. It writes its command line, working directory, the four opening
// variables, SORVEL_STARTUP_MODE and its process id to the file named by
// OPENING_APP_RECORD, and then acts as OPENING_APP_MODE says:
//   hold       nothing more
//   ready      shows a window of its own without taking the foreground and reports it
//              ready; with OPENING_APP_ACTIVE=0 it first brings another window of its
//              own to the foreground
//   other      reports the desktop window (another process's) ready
//   none       reports readiness naming no window
//   wrong-pid  reports its window ready under another process id, then exits with 5
//              while the opening window is still shown, else with 6
//   close      asks the opening window to close; exits with 7 while it is still shown
//   exit3      exits with 3
// After a report it waits (up to 20 s) for the launcher to end and appends
// "foreground=1" when its reported window is then the foreground window, else
// "foreground=0". Unless it has exited, it then waits (up to 20 s) for the file named
// by OPENING_APP_RELEASE.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr UINT kOpeningReady = WM_APP + 0x11;

std::wstring env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n == 0 || n >= 4096 ? std::wstring() : std::wstring(buffer, n);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Waits up to 20 s for the file named by the variable; at once when it names none.
void wait_for_file(const wchar_t* variable) {
  const std::wstring path = env(variable);
  for (int i = 0; i < 2000 && !path.empty(); ++i) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    Sleep(10);
  }
}

// Runs the thread's messages for `ms` milliseconds.
void pump(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
}

HWND make_window(const wchar_t* title, int x) {
  return CreateWindowExW(0, L"SorvelStandInWindow", title, WS_OVERLAPPEDWINDOW, x, 40, 300, 200,
                         nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

void append(const std::wstring& path, const std::string& line) {
  std::ofstream(path.c_str(), std::ios::app) << line << '\n';
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const std::wstring mode = env(L"OPENING_APP_MODE");
  const std::wstring record = env(L"OPENING_APP_RECORD");
  const HWND opening = reinterpret_cast<HWND>(
      static_cast<std::uintptr_t>(std::wcstoull(env(L"SORVEL_OPENING_HWND").c_str(), nullptr, 10)));
  const DWORD owner = std::wcstoul(env(L"SORVEL_OPENING_OWNER").c_str(), nullptr, 10);

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"SorvelStandInWindow";
  RegisterClassW(&window_class);

  HWND own = nullptr;
  if (mode == L"ready" || mode == L"wrong-pid") {
    if (env(L"OPENING_APP_ACTIVE") == L"0") {
      const HWND decoy = make_window(L"decoy", 400);
      ShowWindow(decoy, SW_SHOWNORMAL);
      SetForegroundWindow(decoy);
    }
    own = make_window(L"main", 40);
    ShowWindow(own, SW_SHOWNOACTIVATE);
    pump(100);
  }
  if (mode == L"other") own = GetDesktopWindow();

  {
    const std::wstring partial = record + L".partial";
    std::ofstream out(partial.c_str());
    out << "command_line=" << utf8(GetCommandLineW()) << '\n';
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    out << "cwd=" << utf8(cwd) << '\n';
    for (const wchar_t* name : {L"SORVEL_OPENING_HWND", L"SORVEL_OPENING_OWNER",
                                L"SORVEL_OPENING_FOREGROUND", L"SORVEL_OPENING_SCREEN",
                                L"SORVEL_STARTUP_MODE"}) {
      out << utf8(name) << '=' << utf8(env(name)) << '\n';
    }
    out << "pid=" << GetCurrentProcessId() << '\n';
    out << "window=" << reinterpret_cast<std::uintptr_t>(own) << '\n';
    out.close();
    MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING);
  }

  if (mode == L"exit3") return 3;
  const DWORD self = GetCurrentProcessId();
  if (mode == L"ready" || mode == L"other") {
    PostMessageW(opening, kOpeningReady, self, reinterpret_cast<LPARAM>(own));
  }
  if (mode == L"none") PostMessageW(opening, kOpeningReady, self, 0);
  if (mode == L"wrong-pid") {
    PostMessageW(opening, kOpeningReady, self + 1, reinterpret_cast<LPARAM>(own));
    pump(400);
    return IsWindowVisible(opening) ? 5 : 6;
  }
  if (mode == L"close") {
    PostMessageW(opening, WM_CLOSE, 0, 0);
    PostMessageW(opening, WM_SYSCOMMAND, SC_CLOSE, 0);
    pump(400);
    return IsWindowVisible(opening) ? 7 : 8;
  }
  if (mode == L"ready" || mode == L"other" || mode == L"none") {
    const HANDLE launcher = OpenProcess(SYNCHRONIZE, FALSE, owner);
    for (int i = 0; i < 200 && launcher != nullptr; ++i) {
      if (WaitForSingleObject(launcher, 0) == WAIT_OBJECT_0) break;
      pump(100);
    }
    if (launcher != nullptr) CloseHandle(launcher);
    append(record, std::string("foreground=") +
                       (own != nullptr && GetForegroundWindow() == own ? "1" : "0"));
  }
  wait_for_file(L"OPENING_APP_RELEASE");
  return 0;
}
