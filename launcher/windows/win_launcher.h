// Sorvel.exe over Win32, GDI and GDI+: the launcher's process-wide state and the steps
// of its start-up, window mode and opening window. The rules without a platform come
// from common/start_rules.h and opening/opening_geometry.h. One thread.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/common/start_rules.h"
#include "launcher/windows/win_pictures.h"

namespace corvane::launcher::win {

// Sent by the desktop application: wParam its process id, lParam its main window.
inline constexpr UINT WM_OPENING_READY = WM_APP + 0x11;
// Posted once by the launcher to its own window: start the interpreter.
inline constexpr UINT WM_OPENING_LAUNCH = WM_APP + 0x12;

inline constexpr wchar_t kAppUserModelId[] = L"Corvane.Desktop.Alpha";
inline constexpr UINT_PTR kTimerId = 1;

// The off-screen surface of the client size, made at the first paint.
struct BackBuffer {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
};

struct LauncherState : LaunchSettings<wchar_t> {
  HINSTANCE instance = nullptr;
  PictureHolder* background = nullptr;  // only with the canyon skin
  PictureHolder overlay;
  HWND opening_window = nullptr;
  ULONGLONG start_tick = 0;  // when the window was placed: the animation's time base
  PROCESS_INFORMATION child_process{};
  BackBuffer back_buffer;
  int exit_code = kExitSuccess;
  // What window mode learns before its window exists.
  HWND foreground = nullptr;  // the foreground window at the start of window mode
  RECT work_area{};           // of the monitor under the cursor
  std::wstring screen;        // that monitor's device name
  ULONG_PTR gdiplus_token = 0;
};

// ---- start-up (win_startup.cpp) ----------------------------------------------------------

// The own module's path; nullopt when it cannot be read whole.
std::optional<std::wstring> own_module_path();
// The process command line split into words; nullopt when it cannot be split.
std::optional<std::vector<std::wstring>> command_line_words();
// The variable's value, or empty when it is unset, empty or cannot be read whole.
std::wstring read_environment(const std::wstring& name);
// At most the first kInterfaceReadLimit bytes of an existing file, read in one read.
std::optional<std::string> read_interface_text(const std::wstring& path);
// CreateProcessW of `application` with `command_line` in `directory`: no inherited
// handles, no console window, the inherited environment, no start feedback. The thread
// handle is closed at once. 0, or the Windows error code.
DWORD start_process(const std::wstring& application, std::wstring command_line,
                    const std::wstring& directory, PROCESS_INFORMATION& process);
// The interpreter's command line: the interpreter and the script in double quotes.
std::wstring interpreter_command_line(const LaunchSettings<wchar_t>& settings);
// Starts the desktop application (common/application_start.h) into `process`: 0, or the
// Windows error code.
DWORD start_application(const LaunchSettings<wchar_t>& settings, PROCESS_INFORMATION& process);
// Start-up mode (common/application_start.h) in the Windows layout: the exit code.
int run_startup_mode(const LaunchSettings<wchar_t>& settings, const std::wstring& root,
                     bool startup_option);

// ---- window mode (win_opening.cpp) -------------------------------------------------------

// The one instance.
LauncherState& state();

// Window mode as a whole, after the common start: the exit code.
int run_window_mode(LauncherState& s, const std::wstring& root);

}  // namespace corvane::launcher::win
