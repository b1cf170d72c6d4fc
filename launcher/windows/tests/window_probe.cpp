// Looks at the launcher's windows from outside, for the Windows launcher's tests. A
// console program; prints "key=value" lines (UTF-8) and exits 0 when it found what it
// was asked for, 1 when not within 20 s, 2 on a bad command line.
//   window_probe opening     the opening window: its class, title, styles, rectangle,
//                            client size, region box, DPI, owner process id and whether
//                            it is the foreground window
//   window_probe error-box   the failed start's message box: its title, text and icon
//                            style, whether the opening window is still visible; then
//                            closes it with its OK button
//   window_probe screen      the primary monitor's rectangle and work area
//   window_probe steal-foreground PIPE TEXT RELEASE
//                            serves TEXT as the file a client opens through the named
//                            pipe PIPE ("listening=1" once it can); once a client has
//                            connected, and before it gets the text, brings a window of
//                            its own to the foreground. Then keeps that window until the
//                            file RELEASE exists (up to 30 s); prints "foreground=1"
//                            when it had the foreground up to then
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Line breaks as \n, so one value stays on one line.
std::string escaped(const std::wstring& text) {
  std::string out;
  for (const char c : utf8(text)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

void print(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
}
void print(const char* key, long long value) { std::printf("%s=%lld\n", key, value); }
void print_rect(const char* key, const RECT& r) {
  std::printf("%s=%ld %ld %ld %ld\n", key, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

std::wstring window_text(HWND w) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(w, buffer, 1024);
  return buffer;
}

std::wstring class_name(HWND w) {
  wchar_t buffer[256] = {};
  GetClassNameW(w, buffer, 256);
  return buffer;
}

template <typename Find>
HWND wait_for(Find find) {
  for (int i = 0; i < 2000; ++i) {
    if (const HWND w = find()) return w;
    Sleep(10);
  }
  return nullptr;
}

int opening() {
  const HWND w = wait_for([] {
    const HWND found = FindWindowW(L"SorvelOpeningWindow", nullptr);
    return found != nullptr && IsWindowVisible(found) ? found : nullptr;
  });
  if (w == nullptr) return 1;
  print("window", static_cast<long long>(reinterpret_cast<std::uintptr_t>(w)));
  print("class", utf8(class_name(w)));
  print("title", utf8(window_text(w)));
  print("style", static_cast<long long>(static_cast<std::uint32_t>(GetWindowLongW(w, GWL_STYLE))));
  print("ex_style",
        static_cast<long long>(static_cast<std::uint32_t>(GetWindowLongW(w, GWL_EXSTYLE))));
  RECT r{};
  GetWindowRect(w, &r);
  print_rect("rect", r);
  GetClientRect(w, &r);
  print_rect("client", r);
  RECT box{};
  const int region = GetWindowRgnBox(w, &box);
  print("region", region == ERROR ? "none" : region == SIMPLEREGION ? "simple" : "complex");
  if (region != ERROR) print_rect("region_box", box);
  print("dpi", GetDpiForWindow(w));
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  print("pid", pid);
  print("foreground", GetForegroundWindow() == w ? 1 : 0);
  return 0;
}

BOOL CALLBACK find_box(HWND w, LPARAM found) {
  if (class_name(w) == L"#32770" && window_text(w) == L"Sorvel by Threnby" && IsWindowVisible(w)) {
    *reinterpret_cast<HWND*>(found) = w;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK find_icon(HWND w, LPARAM found) {
  if (class_name(w) == L"Static" && (GetWindowLongW(w, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
      SendMessageW(w, STM_GETICON, 0, 0) != 0) {
    *reinterpret_cast<HWND*>(found) = w;
    return FALSE;
  }
  return TRUE;
}

int error_box() {
  const HWND box = wait_for([] {
    HWND found = nullptr;
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&found));
    return found;
  });
  if (box == nullptr) return 1;
  print("title", utf8(window_text(box)));
  wchar_t text[1024] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the message's static control
  print("text", escaped(text));
  const HWND owner = GetWindow(box, GW_OWNER);
  print("owner", static_cast<long long>(reinterpret_cast<std::uintptr_t>(owner)));
  print("ok_button", GetDlgItem(box, IDOK) != nullptr ? 1 : 0);
  // The error icon: a static control showing an icon beside the text.
  HWND icon = nullptr;
  EnumChildWindows(box, find_icon, reinterpret_cast<LPARAM>(&icon));
  print("icon", icon != nullptr ? 1 : 0);
  const HWND opening = FindWindowW(L"SorvelOpeningWindow", nullptr);
  print("opening_exists", opening != nullptr ? 1 : 0);
  print("opening_visible", opening != nullptr && IsWindowVisible(opening) ? 1 : 0);
  std::fflush(stdout);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  return 0;
}

int screen() {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  print_rect("monitor", info.rcMonitor);
  print_rect("work", info.rcWork);
  print("device", utf8(info.szDevice));
  return 0;
}

}  // namespace

// Runs the thread's messages until `release` exists or 30 s have passed; whether `own`
// stayed the foreground window all along.
bool hold_foreground(HWND own, const std::wstring& release) {
  bool kept = true;
  for (int i = 0; i < 3000 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES;
       ++i) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    kept = kept && GetForegroundWindow() == own;
  }
  return kept;
}

int steal_foreground(const std::wstring& pipe_name, const std::wstring& text,
                     const std::wstring& release) {
  const HANDLE pipe =
      CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  print("listening", 1);
  std::fflush(stdout);
  OVERLAPPED connect{};
  connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL at_once = ConnectNamedPipe(pipe, &connect);
  const DWORD error = GetLastError();
  if (!at_once && error == ERROR_IO_PENDING &&
      WaitForSingleObject(connect.hEvent, 30000) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    CloseHandle(pipe);
    return 1;
  }
  if (!at_once && error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED) return 1;

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"SorvelProbeWindow";
  RegisterClassW(&window_class);
  const HWND own = CreateWindowExW(0, window_class.lpszClassName, L"probe", WS_OVERLAPPEDWINDOW,
                                   60, 60, 200, 120, nullptr, nullptr, window_class.hInstance,
                                   nullptr);
  ShowWindow(own, SW_SHOWNORMAL);
  SetForegroundWindow(own);
  const bool taken = GetForegroundWindow() == own;

  const std::string bytes = utf8(text);
  OVERLAPPED write{};
  write.hEvent = connect.hEvent;
  ResetEvent(write.hEvent);
  DWORD written = 0;
  if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &write) &&
      GetLastError() == ERROR_IO_PENDING) {
    WaitForSingleObject(write.hEvent, 30000);
  }
  GetOverlappedResult(pipe, &write, &written, FALSE);
  FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  CloseHandle(connect.hEvent);
  print("foreground", taken && hold_foreground(own, release) ? 1 : 0);
  DestroyWindow(own);
  return written == bytes.size() ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (argc < 2) return 2;
  const std::wstring what = argv[1];
  int code = 2;
  if (argc == 2 && what == L"opening") code = opening();
  if (argc == 2 && what == L"error-box") code = error_box();
  if (argc == 2 && what == L"screen") code = screen();
  if (argc == 5 && what == L"steal-foreground") code = steal_foreground(argv[2], argv[3], argv[4]);
  std::fflush(stdout);
  return code;
}
