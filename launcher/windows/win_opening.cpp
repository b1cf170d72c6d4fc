// Window mode: the preferences, the opening window with its region, pictures and
// animation, the start of the interpreter, the hand-over and the failed start's box.
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "launcher/common/child_exit.h"
#include "launcher/common/hand_over.h"
#include "launcher/opening/opening_geometry.h"
#include "launcher/opening/opening_pictures.h"
#include "launcher/windows/gdiplus_flat.h"
#include "launcher/windows/win_launcher.h"

// After windows.h.
#include <dwmapi.h>

namespace corvane::launcher::win {

namespace {

// Window mode shows the opening window while the desktop application starts, then ends when that
// application reports ready, when the started process ends, or when the start fails.
// run_window_mode records the screen, starts GDI+, reads preferences, loads the pictures, then
// creates, places and shows the window before running the message loop. Everything is shared
// through the single LauncherState that state() returns, because the window procedure has no other
// way to reach it. After the window is shown, a timer and a posted WM_OPENING_LAUNCH drive the
// work. Destroying the window posts the quit message, and the quit code stored in exit_code
// becomes the mode's exit code.
const std::wstring kClassName = text_of<wchar_t>(kOpeningWindowClass);
const std::wstring kTitle = text_of<wchar_t>(kWindowTitle);

// The foreground window, the monitor under the cursor (the primary one when none), its
// work area and its device name.
void remember_screen(LauncherState& s) {
  // This is read before the launcher's own window exists, so open_window can later tell whether
  // another window took the foreground in the meantime.
  s.foreground = GetForegroundWindow();
  POINT cursor{};
  GetCursorPos(&cursor);
  const HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // If the query fails, work_area keeps its zero rectangle and screen stays empty.
  if (GetMonitorInfoW(monitor, &info)) {
    s.work_area = info.rcWork;
    s.screen = info.szDevice;
  }
}

void read_preferences(LauncherState& s, const std::wstring& root) {
  BOOL animation = TRUE;
  // motion is overwritten only when the query succeeds; otherwise it keeps the value it already
  // held.
  if (SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animation, 0)) {
    s.motion = animation ? 1 : 0;
  }
  const std::wstring folder =
      profiles_folder_from<wchar_t>(read_environment(text_of<wchar_t>(kDataDirVariable)),
                                    read_environment(text_of<wchar_t>(kHomeVariable)), root,
                                    kWindowsLayout);
  // Preferences are applied only when the interface file could be read; otherwise the settings
  // stay as they were.
  if (const auto text = read_interface_text(folder + kWindowsLayout.interface_file<wchar_t>())) {
    apply_interface_preferences(*text, s);
  }
}

void load_pictures(LauncherState& s) {
  const PictureChoice choice = picture_choice(s.skin_canyon, s.theme_dark);
  if (choice.background != 0) {
    // If the allocation fails, background stays null and painting simply leaves the scene picture
    // out.
    s.background = new (std::nothrow) PictureHolder;
    if (s.background != nullptr) {
      const EmbeddedPicture picture = opening_picture(choice.background);
      load_png_picture(*s.background, picture.bytes, picture.size);
    }
  }
  const EmbeddedPicture overlay = opening_picture(choice.overlay);
  load_png_picture(s.overlay, overlay.bytes, overlay.size);
}

// ---- painting ----------------------------------------------------------------------------

void fill(Gdiplus::GpGraphics* g, std::uint32_t argb, float x, float y, float w, float h) {
  Gdiplus::GpSolidFill* brush = nullptr;
  // If the brush cannot be made, the rectangle is skipped without any report.
  if (gdip::GdipCreateSolidFill(argb, &brush) != Gdiplus::Ok) return;
  gdip::GdipFillRectangle(g, brush, x, y, w, h);
  gdip::GdipDeleteBrush(brush);
}

void paint_opening(HWND window, HDC dc) {
  LauncherState& s = state();
  RECT client{};
  GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  // The back buffer is made once, at the first paint, with the client size at that moment.
  // open_window resizes the window before UpdateWindow, so that first paint already sees the final
  // size.
  if (s.back_buffer.dc == nullptr) {
    s.back_buffer.dc = CreateCompatibleDC(dc);
    if (s.back_buffer.dc == nullptr) return;
    s.back_buffer.bitmap = CreateCompatibleBitmap(dc, width, height);
    s.back_buffer.previous = SelectObject(s.back_buffer.dc, s.back_buffer.bitmap);
  }
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // This is the number of milliseconds since open_window set start_tick, and it drives the
  // animation.
  const float t = static_cast<float>(GetTickCount64() - s.start_tick);
  const OpeningFrame f = opening_frame({s.motion, s.skin_canyon, s.theme_dark}, w, h, t);

  Gdiplus::GpGraphics* g = nullptr;
  if (gdip::GdipCreateFromHDC(s.back_buffer.dc, &g) == Gdiplus::Ok) {
    gdip::GdipGraphicsClear(g, f.clear);
    gdip::GdipSetInterpolationMode(g, Gdiplus::InterpolationModeBilinear);
    if (s.background != nullptr && s.background->bitmap != nullptr) {
      gdip::GdipDrawImageRect(g, s.background->bitmap, f.scene_x, 0.0f, f.scene_width,
                              f.scene_height);
    }
    if (s.overlay.bitmap != nullptr) gdip::GdipDrawImageRect(g, s.overlay.bitmap, 0, 0, w, h);
    fill(g, f.track, f.bar_x, f.bar_y, f.bar_width, f.bar_height);
    // The runner is clipped to the bar, so any part of it beyond the bar's ends is cut off.
    gdip::GdipSetClipRect(g, f.bar_x, f.bar_y, f.bar_width, f.bar_height,
                          Gdiplus::CombineModeReplace);
    fill(g, f.runner, f.runner_x, f.bar_y, f.runner_width, f.bar_height);
    gdip::GdipResetClip(g);
    gdip::GdipFlush(g, Gdiplus::FlushIntentionSync);
    gdip::GdipDeleteGraphics(g);
  }
  // The copy runs even when no Graphics could be made, and then it shows the buffer's earlier
  // content.
  BitBlt(dc, 0, 0, width, height, s.back_buffer.dc, 0, 0, SRCCOPY);
}

// ---- the interpreter and the hand-over ---------------------------------------------------

void launch(HWND window) {
  LauncherState& s = state();
  const DWORD error = start_application(s, s.child_process);
  // On success the window stays and waits for WM_OPENING_READY or for the timer to see the process
  // end.
  if (error == 0) return;
  // The window is hidden before the modal box appears. It is not destroyed here; clean_up destroys
  // it after the loop ends with kExitFailure.
  ShowWindow(window, SW_HIDE);
  MessageBoxW(nullptr, failed_start_text<wchar_t>(error).c_str(), kTitle.c_str(), MB_ICONERROR);
  PostQuitMessage(kExitFailure);
}

void hand_over(HWND window, WPARAM process_id, HWND target) {
  LauncherState& s = state();
  // ready_step receives this as a callable, so it can ask for the target's owning process only
  // when needed. The result is nullopt for a null target or a failed query.
  const auto owner = [target]() -> std::optional<std::uint64_t> {
    DWORD id = 0;
    if (target == nullptr || GetWindowThreadProcessId(target, &id) == 0) return std::nullopt;
    return id;
  };
  // child stays nullopt until start_application has filled in a process handle.
  const std::optional<std::uint64_t> child =
      s.child_process.hProcess == nullptr
          ? std::nullopt
          : std::optional<std::uint64_t>(s.child_process.dwProcessId);
  const ReadyStep step = ready_step(child, static_cast<std::uint64_t>(process_id), owner);
  if (step == ReadyStep::kIgnore) return;
  if (step == ReadyStep::kCloseOnly) {
    DestroyWindow(window);
    return;
  }
  // The foreground is passed to the target only when the opening window holds it at this moment.
  const bool foreground = GetForegroundWindow() == window;
  if (foreground) {
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    SetForegroundWindow(target);
  }
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = target;
  // FLASHW_STOP ends any taskbar flashing on the target window.
  flash.dwFlags = FLASHW_STOP;
  FlashWindowEx(&flash);
  DestroyWindow(window);
  if (foreground) SetCursor(LoadCursorW(nullptr, IDC_ARROW));
}

void on_timer(HWND window) {
  LauncherState& s = state();
  DWORD code = 0;
  // ended is true only when there is a process handle and its exit code is no longer STILL_ACTIVE.
  const bool ended = s.child_process.hProcess != nullptr &&
                     GetExitCodeProcess(s.child_process.hProcess, &code) && code != STILL_ACTIVE;
  switch (timer_step(ended, s.motion)) {
    case TimerStep::kEnd:
      // exit_code is stored before DestroyWindow because WM_DESTROY posts it as the quit code.
      s.exit_code = static_cast<int>(code);
      DestroyWindow(window);
      break;
    case TimerStep::kRepaint:
      InvalidateRect(window, nullptr, FALSE);
      break;
    case TimerStep::kNothing:
      break;
  }
}

LRESULT CALLBACK opening_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_OPENING_LAUNCH:
      launch(window);
      return 0;
    case WM_OPENING_READY:
      hand_over(window, wparam, reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_TIMER:
      on_timer(window);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      const HDC dc = BeginPaint(window, &paint);
      if (dc != nullptr) paint_opening(window, dc);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      paint_opening(window, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_ERASEBKGND:
      // Returning nonzero reports the background as erased, so nothing is drawn underneath; the
      // whole client area comes from the back buffer.
      return 1;
    case WM_CLOSE:
      return 0;  // neither the user nor the system closes it
    case WM_DESTROY:
      state().opening_window = nullptr;
      // The code is kExitSuccess unless on_timer has stored the process's exit code first.
      PostQuitMessage(state().exit_code);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// ---- the window --------------------------------------------------------------------------

HWND create_window(LauncherState& s) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = opening_window_proc;
  window_class.hInstance = s.instance;
  // The icon is the module's resource with id 1.
  window_class.hIcon = LoadIconW(s.instance, MAKEINTRESOURCEW(1));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kClassName.c_str();
  RegisterClassW(&window_class);
  // The window starts at 1×1 in the work area's corner. open_window sizes it only after
  // GetDpiForWindow can report the DPI of the monitor it is on. WS_EX_TOOLWINDOW keeps it off the
  // taskbar.
  return CreateWindowExW(WS_EX_TOOLWINDOW, kClassName.c_str(), kTitle.c_str(), WS_POPUP,
                         s.work_area.left, s.work_area.top, 1, 1, nullptr, nullptr, s.instance,
                         nullptr);
}

// Size, region, place and show; the exported variables; the timer and the launch.
void open_window(LauncherState& s, HWND window) {
  const std::int32_t work_width = s.work_area.right - s.work_area.left;
  const std::int32_t work_height = s.work_area.bottom - s.work_area.top;
  const OpeningSize size = opening_size(work_width, work_height, GetDpiForWindow(window));
  // Adding 1 makes the region cover the full width and height, because the region leaves out its
  // right and bottom edges.
  const HRGN region = CreateRoundRectRgn(0, 0, size.width + 1, size.height + 1, size.corner,
                                         size.corner);
  // Once SetWindowRgn succeeds, the system owns the region; only on failure must the launcher
  // delete it.
  if (region != nullptr && !SetWindowRgn(window, region, FALSE)) DeleteObject(region);
  // The tick is set before the window is shown, so the first painted frame starts near time zero.
  s.start_tick = GetTickCount64();
  const OpeningOrigin origin = opening_origin(s.work_area.left, s.work_area.top, work_width,
                                              work_height, size.width, size.height);
  SetWindowPos(window, nullptr, origin.x, origin.y, size.width, size.height, SWP_NOACTIVATE);
  // The window is activated only if the foreground window is still the one remember_screen saw;
  // otherwise it is shown without taking the foreground.
  ShowWindow(window, GetForegroundWindow() != s.foreground ? SW_SHOWNOACTIVATE : SW_SHOWNORMAL);
  UpdateWindow(window);
  // DwmFlush waits for composition, so the window is on screen before the variables are set and
  // the launch is posted.
  DwmFlush();

  // These variables go into the launcher's own environment, which start_process passes on to the
  // started process.
  const auto set = [](std::string_view name, const std::wstring& value) {
    SetEnvironmentVariableW(text_of<wchar_t>(name).c_str(), value.c_str());
  };
  set(kOpeningWindowVariable, std::to_wstring(reinterpret_cast<std::uintptr_t>(window)));
  set(kOpeningOwnerVariable, std::to_wstring(GetCurrentProcessId()));
  set(kOpeningForegroundVariable, std::to_wstring(reinterpret_cast<std::uintptr_t>(s.foreground)));
  set(kOpeningScreenVariable, s.screen);

  // The timer interval depends on motion: kMotionIntervalMs with animation, kStillIntervalMs
  // without.
  SetTimer(window, kTimerId, s.motion ? kMotionIntervalMs : kStillIntervalMs, nullptr);
  // The message is posted, not called directly, so the launch runs from the loop after the first
  // paint.
  PostMessageW(window, WM_OPENING_LAUNCH, 0, 0);
}

int message_loop() {
  MSG message{};
  while (true) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // A result of 0 means WM_QUIT, whose wParam carries the code given to PostQuitMessage.
    if (got == 0) return static_cast<int>(message.wParam);
    if (got == -1) return kExitFailure;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void clean_up(LauncherState& s) {
  // IsWindow guards the case where the window is already gone; WM_DESTROY also sets opening_window
  // to null.
  if (s.opening_window != nullptr && IsWindow(s.opening_window)) DestroyWindow(s.opening_window);
  s.opening_window = nullptr;
  if (s.child_process.hProcess != nullptr) CloseHandle(s.child_process.hProcess);
  s.child_process.hProcess = nullptr;
  if (s.back_buffer.dc != nullptr) {
    // The original bitmap is selected back first, so the back-buffer bitmap is no longer selected
    // into the DC when it is deleted.
    SelectObject(s.back_buffer.dc, s.back_buffer.previous);
    DeleteDC(s.back_buffer.dc);
  }
  if (s.back_buffer.bitmap != nullptr) DeleteObject(s.back_buffer.bitmap);
  s.back_buffer = {};
  s.overlay.release();
  release_picture(s.background);
  s.background = nullptr;
  // GDI+ is shut down last, after the picture bitmaps that depend on it have been released.
  Gdiplus::GdiplusShutdown(s.gdiplus_token);
}

}  // namespace

LauncherState& state() {
  // The instance is created on the first call and lives for the rest of the process.
  static LauncherState instance;
  return instance;
}

int run_window_mode(LauncherState& s, const std::wstring& root) {
  remember_screen(s);
  Gdiplus::GdiplusStartupInput input;
  // GDI+ must be running before load_pictures and before any paint.
  if (Gdiplus::GdiplusStartup(&s.gdiplus_token, &input, nullptr) != Gdiplus::Ok) {
    return kExitFailure;
  }
  read_preferences(s, root);
  load_pictures(s);
  s.opening_window = create_window(s);
  // If the window cannot be created, clean_up still releases the pictures and shuts down GDI+.
  if (s.opening_window == nullptr) {
    clean_up(s);
    return kExitFailure;
  }
  open_window(s, s.opening_window);
  const int code = message_loop();
  clean_up(s);
  return code;
}

}  // namespace corvane::launcher::win
