// What window mode asks of the X server before the opening window exists: the active
// window, the monitor under the pointer with its work area and name, and the
// animation setting from the X resources.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::launcher {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The display named by DISPLAY; null when it cannot be opened.
DisplayPtr open_display();

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The rectangle both cover; {} when they do not overlap. A width or height that is not
// positive covers nothing. Any values are taken, whatever a window property says.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b);

struct PointerMonitor {
  ScreenRect monitor;       // the monitor's rectangle
  ScreenRect work_area;     // the rectangle clipped to the root's _NET_WORKAREA
  std::string device_name;  // the RandR monitor's name
};

// The root window's _NET_ACTIVE_WINDOW; 0 when absent or 0.
unsigned long foreground_window(Display* display);

// The RandR monitor under the pointer; the primary one, else the first, when the pointer
// is on none. Without any RandR monitor: the whole screen, unnamed.
PointerMonitor monitor_under_pointer(Display* display);

// Xft.dpi from the root's RESOURCE_MANAGER, rounded; 96 when unset or not a positive number.
std::uint32_t resource_dpi(Display* display);

// Off only when the resource Sorvel.reducedMotion is "true".
bool client_area_animation(Display* display);

}  // namespace corvane::launcher
