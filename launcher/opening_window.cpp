/*
 * Runs the window shown while the application starts: it creates a borderless splash window,
 * shapes it and maps it, puts its identity into the environment and then starts the application
 * from inside its own event loop. The loop combines X events with a polled timer. The timer
 * repaints frames and checks whether the child has ended. A ready message from the started program
 * can hand the foreground to that program's window. Every way out (failed creation, failed start,
 * the child's end, the hand-over) sets a single quit code once, and clean_up runs after each of
 * them.
 */
#include "launcher/opening_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/common/child_exit.h"
#include "launcher/common/hand_over.h"
#include "launcher/error_box.h"
#include "launcher/startup.h"
#include "launcher/x_window.h"

namespace corvane::launcher {

namespace {

// _MOTIF_WM_HINTS: flags (decorations given), functions, decorations (none), input mode,
// status.
constexpr long kMotifHintsDecorations = 2;

// One window-mode run: the window, its event loop and the started application.
class OpeningWindow {
 public:
  OpeningWindow(LauncherState& state, WindowModeStart& start)
      : state_(state),
        start_(start),
        display_(start.display.get()),
        style_{state.motion, state.skin_canyon, state.theme_dark},
        ready_(XInternAtom(display_, "WM_OPENING_READY", False)) {}

  // A failed create returns 1 without mapping anything or starting the application.
  int run() {
    // The trap lives for the whole run, so create can tell whether its requests caused X errors by
    // comparing error counts.
    XErrorTrap trap(display_);
    load_opening_pictures(state_.paint, style_);
    int code = 1;
    if (create(trap)) {
      show();
      export_variables();
      code = loop();
    }
    clean_up();
    return code;
  }

 private:
  bool create(const XErrorTrap& trap) {
    const ScreenRect& area = start_.monitor.work_area;
    const int errors_before = trap.errors();
    // The window starts at 1x1 on the work area's corner and gets its real size and position only
    // after the shape is known.
    top_ = create_top_level(display_, {area.x, area.y, 1, 1}, ExposureMask | StructureNotifyMask);
    // An error counted during creation also fails, even when a window id came back.
    if (top_.window == 0 || trap.errors() != errors_before) {
      destroy_top_level(display_, top_);
      return false;
    }
    state_.opening_window = top_.window;
    const Window w = top_.window;
    describe_top_level(display_, w, kOpeningWindowClass.data(), kWindowTitle.data(),
                       "_NET_WM_WINDOW_TYPE_SPLASH");
    // With only the decorations flag set and the decorations field zero, a window manager that
    // reads these hints draws no frame.
    long motif[5] = {kMotifHintsDecorations, 0, 0, 0, 0};
    const Atom motif_atom = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display_, w, motif_atom, motif_atom, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
    set_atoms_property(display_, w, "_NET_WM_STATE", {"_NET_WM_STATE_SKIP_TASKBAR"});
    const Cursor arrow = XCreateFontCursor(display_, XC_left_ptr);
    XDefineCursor(display_, w, arrow);
    XFreeCursor(display_, arrow);

    const OpeningSize size = opening_size(area.width, area.height, resource_dpi(display_));
    width_ = size.width;
    height_ = size.height;
    const std::vector<ShapeRect> shape = opening_shape(size.width, size.height, size.corner);
    std::vector<XRectangle> rects;
    rects.reserve(shape.size());
    for (const ShapeRect& r : shape) {
      rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                       static_cast<unsigned short>(r.width),
                       static_cast<unsigned short>(r.height)});
    }
    // YXBanded promises the server that the rectangles are sorted into bands by y and then x, so
    // opening_shape's order has to keep that.
    XShapeCombineRectangles(display_, w, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, YXBanded);

    // Animation time is counted from here, before mapping, so the first painted frame already has
    // a nonzero age.
    state_.paint.start_tick = tick_ms();
    const OpeningOrigin origin =
        opening_origin(area.x, area.y, area.width, area.height, size.width, size.height);
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PMinSize | PMaxSize;
    hints.x = origin.x;
    hints.y = origin.y;
    // Equal minimum, maximum and actual sizes ask the window manager not to let the window be
    // resized.
    hints.width = hints.min_width = hints.max_width = size.width;
    hints.height = hints.min_height = hints.max_height = size.height;
    XSetWMNormalHints(display_, w, &hints);
    XMoveResizeWindow(display_, w, origin.x, origin.y, static_cast<unsigned>(size.width),
                      static_cast<unsigned>(size.height));
    return true;
  }

  void show() {
    // The foreground is compared with the one recorded when window mode began, which decides
    // whether mapping may take the focus.
    show_opening_window(display_, top_.window, foreground_window(display_) != start_.foreground);
    paint();
    // The first frame has reached the server before the application starts.
    XSync(display_, False);
  }

  // Runs before the loop starts the application, so the child inherits these values through the
  // environment passed to posix_spawn.
  void export_variables() {
    setenv(kOpeningWindowVariable.data(), std::to_string(top_.window).c_str(), 1);
    setenv(kOpeningOwnerVariable.data(), std::to_string(getpid()).c_str(), 1);
    setenv(kOpeningForegroundVariable.data(), std::to_string(start_.foreground).c_str(), 1);
    setenv(kOpeningScreenVariable.data(), start_.monitor.device_name.c_str(), 1);
  }

  int loop() {
    const int interval = static_cast<int>(state_.motion ? kMotionIntervalMs : kStillIntervalMs);
    std::uint64_t next_tick = tick_ms() + static_cast<std::uint64_t>(interval);
    // The first pass only launches and goes round again, so the start happens after the window is
    // mapped and its first frame is synced.
    bool launch_pending = true;
    while (!quit_) {
      if (launch_pending) {
        launch_pending = false;
        launch();
        continue;
      }
      while (!quit_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        dispatch(event);
      }
      if (quit_) break;
      if (needs_paint_) paint();
      XFlush(display_);

      const std::uint64_t now = tick_ms();
      // Poll waits only until the next tick, for example 10 ms when the tick is due at 1000 and
      // now is 990; a late tick gives 0 and no wait.
      const int wait = now >= next_tick ? 0 : static_cast<int>(next_tick - now);
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      const int polled = poll(&connection, 1, wait);
      // An interrupted poll just goes round again; any other poll failure or a dead X connection
      // ends the run with 1.
      if (polled < 0 && errno != EINTR) return 1;
      if (polled > 0 && (connection.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return 1;
      if (tick_ms() >= next_tick) {
        // The next tick is counted from now, so ticks missed during a stall are dropped rather
        // than run in a burst.
        next_tick = tick_ms() + static_cast<std::uint64_t>(interval);
        on_timer();
      }
    }
    return quit_code_;
  }

  void dispatch(const XEvent& event) {
    // Events for other windows, and all events once the window is destroyed and top_.window is 0,
    // are dropped.
    if (event.xany.window != top_.window || top_.window == 0) return;
    switch (event.type) {
      case Expose:
        // Only the last Expose of a series (count 0) asks for a repaint, so a burst of exposures
        // costs one frame.
        if (event.xexpose.count == 0) needs_paint_ = true;
        break;
      case ClientMessage:
        // The close request (WM_DELETE_WINDOW) is ignored: only the hand-over, the
        // application's end or a failed start close this window.
        if (event.xclient.message_type == ready_ && event.xclient.format == 32) {
          // The message carries the sender's process id in its first word and the window to hand
          // over to in its second.
          hand_over(static_cast<pid_t>(event.xclient.data.l[0]),
                    static_cast<Window>(event.xclient.data.l[1]));
        }
        break;
      default:
        break;
    }
  }

  void launch() {
    const int error = start_application(state_, state_.child_process);
    if (error == 0) return;
    // The splash is unmapped before the error box appears, so that box does not sit under it.
    XUnmapWindow(display_, top_.window);
    XFlush(display_);
    show_error_box(display_, start_.monitor.work_area, start_failure_text(error));
    post_quit(1);
  }

  void on_timer() {
    const pid_t child = state_.child_process.pid;
    int status = 0;
    // WNOHANG makes this a check that does not block; a child that has ended is reaped here, and
    // status stays 0 otherwise.
    const bool ended = child != 0 && waitpid(child, &status, WNOHANG) == child;
    switch (timer_step(ended, state_.motion)) {
      case TimerStep::kEnd:
        state_.exit_code = exit_code_of_wait_status(status);
        destroy_window();
        break;
      case TimerStep::kRepaint:
        needs_paint_ = true;
        break;
      case TimerStep::kNothing:
        break;
    }
  }

  void hand_over(pid_t sender, Window target) {
    const pid_t child = state_.child_process.pid;
    // The target's _NET_WM_PID is read only if ready_step calls this, and never for a target of 0.
    const auto owner = [&]() -> std::optional<std::uint64_t> {
      if (target == 0) return std::nullopt;
      return cardinal_property(display_, target, "_NET_WM_PID");
    };
    const ReadyStep step =
        ready_step(child == 0 ? std::nullopt : std::optional<std::uint64_t>(child),
                   static_cast<std::uint64_t>(sender), owner);
    if (step == ReadyStep::kIgnore) return;
    if (step == ReadyStep::kHandOver) {
      // The target is raised only while the splash itself holds the foreground, so a window the
      // user picked meanwhile keeps it.
      if (foreground_window(display_) == top_.window) activate(target);
      stop_flashing(target);
    }
    // Any step other than ignore closes the splash, with or without a hand-over.
    destroy_window();
  }

  // What a pager does to bring a window forward, with the focus set directly as well
  // for servers without a window manager.
  void activate(Window target) {
    const Window root = DefaultRootWindow(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // source: an application
    event.xclient.data.l[1] = CurrentTime;
    // The third word names the requester's active window, here the splash.
    event.xclient.data.l[2] = static_cast<long>(top_.window);
    XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSetInputFocus(display_, target, RevertToParent, CurrentTime);
  }

  void stop_flashing(Window target) {
    XWMHints* hints = XGetWMHints(display_, target);
    if (hints == nullptr) return;
    // The hints are written back only when the urgency flag was actually set.
    if ((hints->flags & XUrgencyHint) != 0) {
      hints->flags &= ~XUrgencyHint;
      XSetWMHints(display_, target, hints);
    }
    XFree(hints);
  }

  void paint() {
    // The flag is cleared first, so a frame that returns null still counts as painted until the
    // next request.
    needs_paint_ = false;
    if (top_.window == 0) return;
    const float t = opening_elapsed_ms(tick_ms(), state_.paint.start_tick);
    cairo_surface_t* frame = paint_opening(state_.paint, style_, width_, height_, t);
    if (frame != nullptr) put_surface(display_, top_, frame);
  }

  // Destroying the window ends the loop with the exit code reached so far.
  void destroy_window() {
    destroy_top_level(display_, top_);
    state_.opening_window = 0;
    // Whatever exit code the state holds at this point becomes the run's result.
    post_quit(state_.exit_code);
  }

  void post_quit(int code) {
    // The first quit wins; a later call cannot change the code already chosen.
    if (quit_) return;
    quit_ = true;
    quit_code_ = code;
  }

  void clean_up() {
    // This runs after every run, including one where destroy_window already destroyed the window.
    destroy_top_level(display_, top_);
    state_.opening_window = 0;
    release_opening_paint(state_.paint);
    // Nothing drawn is left: cairo's font and pattern caches go too, and then fontconfig's
    // (the error box's text loaded it), as at a shut-down.
    cairo_debug_reset_static_data();
    FcFini();
  }

  LauncherState& state_;
  WindowModeStart& start_;
  Display* display_;
  const OpeningStyle style_;
  const Atom ready_;
  TopLevel top_;
  // The window's own size, set once: frames are painted at it whatever size another
  // client gives the window (the server clips them), so the back buffer is made once.
  std::int32_t width_ = 1;
  std::int32_t height_ = 1;
  bool needs_paint_ = false;
  bool quit_ = false;
  int quit_code_ = 0;
};

}  // namespace

void show_opening_window(Display* display, Window window, bool foreground_changed) {
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = foreground_changed ? False : True;
  XSetWMHints(display, window, &hints);
  if (foreground_changed) set_cardinal_property(display, window, "_NET_WM_USER_TIME", 0);
  XMapWindow(display, window);
}

// The window object lives only for this call, so each run starts with fresh quit and paint flags.
int run_opening_window(LauncherState& state, WindowModeStart& start) {
  return OpeningWindow(state, start).run();
}

}  // namespace corvane::launcher
