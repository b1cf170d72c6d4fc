// Stands in for the desktop application in the opening window's tests. Started as the
// interpreter, it writes the four opening variables and its process id to the file named
// by OPENING_APP_RECORD and then acts as OPENING_APP_MODE says:
//   hold       nothing more
//   ready      shows a window of its own (urgent, owned by it) and reports it ready
//   other      the same with a window claiming to belong to process 1
//   none       reports readiness naming no window
//   gone       reports readiness naming a window it has just destroyed
//   wrong-pid  reports its window ready under another process id, then exits with 5
//   close      asks the opening window to close; exits with 7 when it is still there
//   exit3      exits with 3
//   killed     ends itself with SIGKILL
// With OPENING_APP_ACTIVE=1 it first makes the opening window the active one, as a
// window manager would. With OPENING_APP_REPORT_AFTER naming a file, it waits (up to
// 20 s) for that file before it reports. Unless it has exited, it then waits (up to 20 s)
// for the file named by OPENING_APP_RELEASE.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "launcher/tests/client_message.h"

namespace {

using corvane::launcher_fixture::send_client_message;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void set_cardinal(Display* d, Window w, const char* name, Atom type, long value) {
  XChangeProperty(d, w, XInternAtom(d, name, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
}

int finish(Display* d, int code) {
  XCloseDisplay(d);
  return code;
}

bool window_viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

// Waits up to 20 s for the file named by the variable; at once when it names none.
void wait_for_file(const char* variable) {
  const std::string path = env(variable);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!path.empty() && access(path.c_str(), F_OK) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  const std::string mode = env("OPENING_APP_MODE");
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 20;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window opening = std::strtoul(env("SORVEL_OPENING_HWND").c_str(), nullptr, 10);
  const Window root = DefaultRootWindow(d);

  Window own = 0;
  if (mode == "ready" || mode == "other" || mode == "wrong-pid") {
    own = XCreateSimpleWindow(d, root, 10, 10, 200, 100, 0, 0, 0);
    set_cardinal(d, own, "_NET_WM_PID", XA_CARDINAL, mode == "other" ? 1 : getpid());
    XWMHints hints{};
    hints.flags = InputHint | XUrgencyHint;
    hints.input = True;
    XSetWMHints(d, own, &hints);
    XMapWindow(d, own);
    XSync(d, False);
  }
  if (mode == "gone") {
    own = XCreateSimpleWindow(d, root, 10, 10, 200, 100, 0, 0, 0);
    XDestroyWindow(d, own);
    XSync(d, False);
  }
  if (env("OPENING_APP_ACTIVE") == "1") {
    set_cardinal(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, static_cast<long>(opening));
    XSync(d, False);
  }
  {
    const std::string out = env("OPENING_APP_RECORD");
    std::ofstream record(out + ".partial");
    for (const char* name : {"SORVEL_OPENING_HWND", "SORVEL_OPENING_OWNER",
                             "SORVEL_OPENING_FOREGROUND", "SORVEL_OPENING_SCREEN"}) {
      record << name << '=' << env(name) << '\n';
    }
    record << "pid=" << getpid() << '\n' << "window=" << own << '\n';
    record.close();
    std::rename((out + ".partial").c_str(), out.c_str());
  }

  if (mode == "exit3") return finish(d, 3);
  if (mode == "killed") kill(getpid(), SIGKILL);
  wait_for_file("OPENING_APP_REPORT_AFTER");
  if (mode == "ready" || mode == "other" || mode == "gone")
    send_client_message(d, opening, "WM_OPENING_READY", getpid(), own);
  if (mode == "none") send_client_message(d, opening, "WM_OPENING_READY", getpid(), 0);
  if (mode == "wrong-pid") {
    send_client_message(d, opening, "WM_OPENING_READY", getpid() + 1, own);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return finish(d, window_viewable(d, opening) ? 5 : 6);
  }
  if (mode == "close") {
    corvane::launcher_fixture::send_close_request(d, opening);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return finish(d, window_viewable(d, opening) ? 7 : 8);
  }

  wait_for_file("OPENING_APP_RELEASE");
  return finish(d, 0);
}
