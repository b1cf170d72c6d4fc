/*
 * Xlib helpers for the launcher's top-level windows. They create a window on a 24-bit TrueColor
 * visual when one exists, label it with class, name, PID, type and the close protocol, and copy a
 * cairo image surface onto it. XErrorTrap swaps in a handler that counts protocol errors in a
 * file-wide counter, so requests on windows that may already be gone can be checked afterwards
 * instead of ending the process. tick_ms supplies monotonic milliseconds for timing.
 */
#include "launcher/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <bit>
#include <ctime>

namespace corvane::launcher {

namespace {

// Every trap shares this counter, which is why only one trap may live at a time; each constructor
// resets it.
int trapped_errors = 0;

int count_error(Display*, XErrorEvent*) {
  ++trapped_errors;
  // Returning leaves the error counted and the process running.
  return 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  trapped_errors = 0;
  previous_ = XSetErrorHandler(count_error);
}

XErrorTrap::~XErrorTrap() {
  // Requests still buffered could fail after the old handler is back, so this round trip makes
  // their errors reach count_error first.
  XSync(display_, False);
  XSetErrorHandler(previous_);
}

int XErrorTrap::errors() const {
  // Errors arrive asynchronously, so the count is complete only after the server has answered
  // everything already sent.
  XSync(display_, False);
  return trapped_errors;
}

TopLevel create_top_level(Display* display, const ScreenRect& rect, long event_mask) {
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  TopLevel top;
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;
  attributes.border_pixel = 0;
  attributes.event_mask = event_mask;
  unsigned long mask = CWBackPixmap | CWBorderPixel | CWEventMask;
  XVisualInfo info{};
  if (XMatchVisualInfo(display, screen, 24, TrueColor, &info)) {
    top.visual = info.visual;
    top.depth = 24;
    // A window on a visual other than its parent's needs a colormap of that visual, or creation
    // fails with BadMatch; the border pixel is set for the same reason.
    if (info.visual != DefaultVisual(display, screen)) {
      attributes.colormap = XCreateColormap(display, root, info.visual, AllocNone);
      mask |= CWColormap;
    }
  } else {
    top.visual = DefaultVisual(display, screen);
    top.depth = DefaultDepth(display, screen);
  }
  top.window = XCreateWindow(display, root, rect.x, rect.y, static_cast<unsigned>(rect.width),
                             static_cast<unsigned>(rect.height), 0, top.depth, InputOutput,
                             top.visual, mask, &attributes);
  // A window that was not created gets no GC, so destroy_top_level frees only what exists.
  if (top.window != 0) top.gc = XCreateGC(display, top.window, 0, nullptr);
  return top;
}

void destroy_top_level(Display* display, TopLevel& top) {
  if (top.gc != nullptr) XFreeGC(display, top.gc);
  if (top.window != 0) XDestroyWindow(display, top.window);
  // Zeroing the fields makes a second call do nothing.
  top.gc = nullptr;
  top.window = 0;
}

void set_utf8_property(Display* display, Window window, const char* name,
                       const std::string& value) {
  XChangeProperty(display, window, XInternAtom(display, name, False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
}

void set_atoms_property(Display* display, Window window, const char* name,
                        const std::vector<const char*>& values) {
  std::vector<Atom> atoms;
  for (const char* v : values) atoms.push_back(XInternAtom(display, v, False));
  // Format 32 data is passed from the client as an array of long, which is what Atom is, whatever
  // the server's 32-bit size.
  XChangeProperty(display, window, XInternAtom(display, name, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
}

void set_cardinal_property(Display* display, Window window, const char* name, long value) {
  // The single long is sent as one 32-bit item, since Xlib takes format 32 data as longs.
  XChangeProperty(display, window, XInternAtom(display, name, False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
}

std::optional<unsigned long> cardinal_property(Display* display, Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  // This asks for one item of type CARDINAL. A property of another type, another format or another
  // length leaves nullopt.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    value = *reinterpret_cast<const unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return value;
}

void describe_top_level(Display* display, Window window, const char* window_class,
                        const char* title, const char* window_type) {
  XClassHint hint{};
  hint.res_name = const_cast<char*>("Sorvel");
  hint.res_class = const_cast<char*>(window_class);
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, title);
  set_utf8_property(display, window, "_NET_WM_NAME", title);
  set_cardinal_property(display, window, "_NET_WM_PID", static_cast<long>(getpid()));
  set_atoms_property(display, window, "_NET_WM_WINDOW_TYPE", {window_type});
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With WM_DELETE_WINDOW in WM_PROTOCOLS, the window manager sends a ClientMessage, which
  // is_delete_request recognises, instead of killing the connection.
  XSetWMProtocols(display, window, &delete_window, 1);
}

bool is_delete_request(Display* display, const XEvent& event, Window window) {
  return event.type == ClientMessage && event.xclient.window == window &&
         event.xclient.format == 32 &&
         event.xclient.message_type == XInternAtom(display, "WM_PROTOCOLS", False) &&
         static_cast<Atom>(event.xclient.data.l[0]) ==
             XInternAtom(display, "WM_DELETE_WINDOW", False);
}

void put_surface(Display* display, const TopLevel& top, cairo_surface_t* surface) {
  // Pending cairo drawing is flushed so that the pixels read below are complete.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  // The image wraps the surface's buffer in place without copying, and uses the surface's stride
  // as the line length.
  XImage* image = XCreateImage(display, top.visual, static_cast<unsigned>(top.depth), ZPixmap, 0,
                               reinterpret_cast<char*>(cairo_image_surface_get_data(surface)),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                               cairo_image_surface_get_stride(surface));
  if (image == nullptr) return;
  // cairo's pixels are 32-bit words in the machine's order; Xlib converts for the server.
  image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  XPutImage(display, top.window, top.gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  image->data = nullptr;  // the surface's, not Xlib's to free
  XDestroyImage(image);
}

std::uint64_t tick_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 5 s and 250000000 ns give 5250.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace corvane::launcher
