#pragma once
// Shared by the opening window's tests and their stand-in application: a 32-bit
// ClientMessage sent straight to the client that made the window.
#include <X11/Xlib.h>

namespace corvane::launcher_fixture {

inline void send_client_message(Display* d, Window to, const char* type, long l0, long l1 = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = to;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  XSendEvent(d, to, False, NoEventMask, &e);
  XSync(d, False);
}

// The window system's request to close `to`.
inline void send_close_request(Display* d, Window to) {
  send_client_message(d, to, "WM_PROTOCOLS",
                      static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False)));
}

}  // namespace corvane::launcher_fixture
