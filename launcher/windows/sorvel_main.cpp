// Sorvel.exe: finds the install root, reads the command line and starts the desktop
// application, with the opening window (window mode) or without (start-up mode).
#include "launcher/windows/win_launcher.h"

// After windows.h.
#include <shobjidl.h>

using namespace corvane::launcher;
using namespace corvane::launcher::win;

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // The thread's message queue exists before anything can post to it.
  MSG message{};
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
  PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
  GetMessageW(&message, nullptr, 0, 0);

  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  SetCurrentProcessExplicitAppUserModelID(kAppUserModelId);

  LauncherState& s = state();
  s.instance = instance;
  const std::optional<std::wstring> module = own_module_path();
  if (!module) return kExitFailure;
  const std::wstring root = install_root<wchar_t>(*module, kWindowsLayout);

  const std::optional<std::vector<std::wstring>> words = command_line_words();
  if (!words) return kExitFailure;
  const LaunchForm form = apply_command_line<wchar_t>(*words, root, kWindowsLayout, s);
  if (form == LaunchForm::kInvalid) return kExitBadCommandLine;

  const std::wstring startup_variable =
      read_environment(text_of<wchar_t>(kStartupModeVariable));
  if (is_startup_mode<wchar_t>(form, startup_variable)) {
    return run_startup_mode(s, root, form == LaunchForm::kStartup);
  }
  return run_window_mode(s, root);
}
