// Xlib helpers shared by the launcher's two windows (the opening window and the error
// box): protocol errors that do not end the process, the top-level window properties
// both carry, and the copy of a cairo image surface to a window.
#pragma once

#include <X11/Xlib.h>
#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/common/start_rules.h"
#include "launcher/x_display.h"

namespace corvane::launcher {

// While it lives, a failed request (a window of another process that has gone, a
// focus change the server refuses) is counted instead of ending the process. One at a
// time; the previous handler comes back after a final round trip.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Errors seen so far, after a round trip.
  int errors() const;

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

// A top-level window drawn by copying RGB24 image surfaces to it.
struct TopLevel {
  Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
};

// A top-level window at rect, without background (nothing is erased before painting),
// on a 24-bit TrueColor visual when the screen has one. window is 0 on failure.
TopLevel create_top_level(Display* display, const ScreenRect& rect, long event_mask);
void destroy_top_level(Display* display, TopLevel& top);

// What both windows carry: WM_CLASS (instance "Sorvel"), WM_NAME and _NET_WM_NAME,
// _NET_WM_PID, _NET_WM_WINDOW_TYPE and WM_DELETE_WINDOW in WM_PROTOCOLS.
void describe_top_level(Display* display, Window window, const char* window_class,
                        const char* title, const char* window_type);

void set_utf8_property(Display* display, Window window, const char* name, const std::string& value);
void set_atoms_property(Display* display, Window window, const char* name,
                        const std::vector<const char*>& values);
void set_cardinal_property(Display* display, Window window, const char* name, long value);
// The first CARDINAL of a window's property; nullopt when absent or the window is gone.
std::optional<unsigned long> cardinal_property(Display* display, Window window, const char* name);

// A ClientMessage of WM_PROTOCOLS asking to close `window`.
bool is_delete_request(Display* display, const XEvent& event, Window window);

// One copy of an RGB24 image surface to the window's top-left corner.
void put_surface(Display* display, const TopLevel& top, cairo_surface_t* surface);

// Milliseconds of the monotonic clock.
std::uint64_t tick_ms();

}  // namespace corvane::launcher
