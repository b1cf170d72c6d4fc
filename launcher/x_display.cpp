#include "launcher/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane::launcher {

namespace {

// The 32-bit items of a root window property (longs on the client side); empty when the
// property is absent or of another type.
std::vector<unsigned long> root_cardinals(Display* display, const char* name, Atom type) {
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return {};
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1024, False, type,
                         &actual_type, &actual_format, &count, &remaining, &data);
  std::vector<unsigned long> items;
  if (status == Success && data != nullptr && actual_type == type && actual_format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// The work area of the current desktop (the first when the current one is unknown).
std::optional<ScreenRect> work_area(Display* display) {
  const std::vector<unsigned long> area = root_cardinals(display, "_NET_WORKAREA", XA_CARDINAL);
  if (area.size() < 4) return std::nullopt;
  std::size_t desktop = 0;
  const std::vector<unsigned long> current =
      root_cardinals(display, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  if (!current.empty() && current[0] < area.size() / 4) desktop = current[0];
  const unsigned long* r = area.data() + desktop * 4;
  return ScreenRect{static_cast<int>(static_cast<long>(r[0])),
                    static_cast<int>(static_cast<long>(r[1])), static_cast<int>(r[2]),
                    static_cast<int>(r[3])};
}

constexpr std::uint32_t kDefaultDpi = 96;

// A resource of the root's RESOURCE_MANAGER; nullopt when there is none.
std::optional<std::string> resource(Display* display, const char* name, const char* class_name) {
  const char* resources = XResourceManagerString(display);
  if (resources == nullptr) return std::nullopt;
  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase(resources);
  if (database == nullptr) return std::nullopt;
  char* type = nullptr;
  XrmValue value{};
  std::optional<std::string> text;
  if (XrmGetResource(database, name, class_name, &type, &value) && value.addr != nullptr) {
    text = std::string(value.addr);
  }
  XrmDestroyDatabase(database);
  return text;
}

bool contains(const XRRMonitorInfo& m, int x, int y) {
  return x >= m.x && y >= m.y && x < std::int64_t{m.x} + m.width &&
         y < std::int64_t{m.y} + m.height;
}

}  // namespace

// The right and bottom edges in 64 bits, where a sum of two ints cannot overflow. The
// common part's left and top are the rectangles' own and it is no wider or higher than
// either, so it fits back into int.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  const std::int64_t left = std::max(a.x, b.x);
  const std::int64_t top = std::max(a.y, b.y);
  const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom =
      std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

void DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr)); }

unsigned long foreground_window(Display* display) {
  const std::vector<unsigned long> active =
      root_cardinals(display, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? 0 : active[0];
}

PointerMonitor monitor_under_pointer(Display* display) {
  const Window root = DefaultRootWindow(display);
  Window root_return = None;
  Window child_return = None;
  int x = 0;
  int y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  XQueryPointer(display, root, &root_return, &child_return, &x, &y, &window_x, &window_y, &mask);

  PointerMonitor result;
  const int screen = DefaultScreen(display);
  result.monitor = {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  int count = 0;
  XRRMonitorInfo* monitors = nullptr;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Monitors came with RandR 1.5; asking an older server would end the process.
  if (XRRQueryExtension(display, &event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    monitors = XRRGetMonitors(display, root, True, &count);
  }
  if (monitors != nullptr && count > 0) {
    const XRRMonitorInfo* chosen = nullptr;
    for (int i = 0; i < count && chosen == nullptr; ++i) {
      if (contains(monitors[i], x, y)) chosen = &monitors[i];
    }
    for (int i = 0; i < count && chosen == nullptr; ++i) {
      if (monitors[i].primary) chosen = &monitors[i];
    }
    if (chosen == nullptr) chosen = &monitors[0];
    result.monitor = {chosen->x, chosen->y, chosen->width, chosen->height};
    if (char* name = XGetAtomName(display, chosen->name)) {
      result.device_name = name;
      XFree(name);
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);

  result.work_area = result.monitor;
  if (const std::optional<ScreenRect> area = work_area(display)) {
    // A work area that misses the monitor altogether leaves the whole monitor.
    const ScreenRect clipped = intersect(result.monitor, *area);
    if (clipped.width > 0) result.work_area = clipped;
  }
  return result;
}

std::uint32_t resource_dpi(Display* display) {
  const std::optional<std::string> text = resource(display, "Xft.dpi", "Xft.Dpi");
  if (!text) return kDefaultDpi;
  char* end = nullptr;
  const double dpi = std::strtod(text->c_str(), &end);
  // Anything but a plain positive number (and a sane one) leaves the default.
  if (end == text->c_str() || *end != '\0' || !(dpi >= 1.0 && dpi <= 10000.0)) return kDefaultDpi;
  return static_cast<std::uint32_t>(std::lround(dpi));
}

bool client_area_animation(Display* display) {
  const std::optional<std::string> reduced =
      resource(display, "Sorvel.reducedMotion", "Sorvel.ReducedMotion");
  return !(reduced && *reduced == "true");
}

}  // namespace corvane::launcher
