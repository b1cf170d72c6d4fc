// The opening window on a real X server (a private Xvfb): the built launcher started with
// a stand-in application as its interpreter. Window size, place and shape on four work
// areas (one hostile), its identity and the variables the application gets, screenshots of
// its frames, the hand-over and the application's other endings, the error box of a failed
// start, and a resize by another client.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/error_box.h"
#include "launcher/opening/opening_paint.h"
#include "launcher/opening_window.h"
#include "launcher/tests/client_message.h"
#include "launcher/tests/launcher_fixture.h"
#include "launcher/tests/screenshot.h"
#include "launcher/x_display.h"
#include "testsupport/xvfb.h"

using namespace corvane::launcher;
using corvane::launcher_fixture::clean_environment;
using corvane::launcher_fixture::screenshot;
using corvane::launcher_fixture::send_close_request;
using corvane::launcher_fixture::spawn_program;
using corvane::launcher_fixture::TempDir;
using corvane::launcher_fixture::wait_exit;
using corvane::launcher_fixture::write_file;
using corvane::launcher_fixture::write_png;
using corvane::launcher_fixture::Shot;
using corvane::testsupport::XvfbServer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- X helpers --------------------------------------------------------------------------

struct XServer {
  // Declared before x, so it is destroyed after it: the connection closes before the server it
  // talks to stops.
  std::unique_ptr<XvfbServer> server;
  DisplayPtr x;
  Window root = 0;
};

// An Xvfb of `screen` whose root carries the work area and, when given, resources.
std::optional<XServer> start_server(const std::string& screen, const ScreenRect& work,
                                    const std::string& resources = "") {
  XServer s;
  s.server = XvfbServer::start(screen);
  // A failed start leaves no server, and XvfbServer::last_error says why, as the tests print.
  if (!s.server) return std::nullopt;
  s.x.reset(XOpenDisplay(s.server->display().c_str()));
  if (!s.x) return std::nullopt;
  Display* d = s.x.get();
  s.root = DefaultRootWindow(d);
  // Four 32-bit cardinals x, y, width, height: the work area the launcher centres its window in,
  // as the size test's cases show.
  const long area[4] = {work.x, work.y, work.width, work.height};
  XChangeProperty(d, s.root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
  // An empty string leaves RESOURCE_MANAGER unset, which resource_dpi treats as 96, as the DPI
  // test shows.
  if (!resources.empty()) {
    XChangeProperty(d, s.root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
  }
  // Flushes both properties before the launcher connects, so it cannot read the root ahead of
  // them.
  XSync(d, False);
  return s;
}

// Plays the window manager's part: records `active` as the root's _NET_ACTIVE_WINDOW, which the
// launcher reports to the application as the foreground it started over.
void set_active_window(Display* d, Window active) {
  const long value = static_cast<long>(active);
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(d, False);
}

// A property's raw items (bytes for format 8, longs for 32).
template <typename T>
std::vector<T> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<T> items;
  // Reads up to 65536 units from offset 0 without deleting. Xlib returns format-32 items as longs,
  // so T must be long or unsigned long for format 32 and char for format 8.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 65536, False, type, &actual, &format,
                         &count, &remaining, &data) == Success &&
      data != nullptr && actual == type) {
    const T* values = reinterpret_cast<const T*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

std::string string_property(Display* d, Window w, const char* name, const char* type) {
  // Interns `type` by name; an absent property, or one of another type, gives an empty string.
  const std::vector<char> bytes = property<char>(d, w, name, XInternAtom(d, type, False));
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> atom_names(Display* d, const std::vector<unsigned long>& atoms) {
  std::vector<std::string> names;
  for (const unsigned long a : atoms) {
    char* name = XGetAtomName(d, a);
    // "?" keeps the result as long as the input when an atom has no name.
    names.push_back(name != nullptr ? name : "?");
    if (name != nullptr) XFree(name);
  }
  return names;
}

std::string window_class(Display* d, Window w) {
  XClassHint hint{};
  // A window without WM_CLASS, or one that no longer exists, gives an empty class.
  if (XGetClassHint(d, w, &hint) == 0) return {};
  const std::string result = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return result;
}

// The first top-level window of that class, waiting up to `seconds` for it.
Window find_top_level(Display* d, const std::string& cls, int seconds = 10) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // A do-while, so seconds = 0 still scans the root's children once, which the error-box test uses
  // for the hidden opening window.
  do {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    // Only direct children of the root are searched; a window inside another client's frame would
    // not be found.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count && found == 0; ++i) {
        if (window_class(d, children[i]) == cls) found = children[i];
      }
      if (children != nullptr) XFree(children);
    }
    if (found != 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  // 0 when no such window appeared in time.
  return 0;
}

int map_state(Display* d, Window w) {
  XWindowAttributes a{};
  // -1 marks a window that no longer exists; otherwise IsUnmapped, IsUnviewable or IsViewable.
  return XGetWindowAttributes(d, w, &a) != 0 ? a.map_state : -1;
}

bool window_exists(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) != 0;
}

// ---- the launcher with the stand-in application ----------------------------------------

struct Launch {
  pid_t pid = -1;
  std::map<std::string, std::string> record;  // the application's record
};

// Each test gets its own temporary folder for the interface file, entry script, record and release
// files, and the launcher runs under a cleaned environment that points at it.
class OpeningWindowProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Requests on windows that have gone, such as after the launcher exits, would otherwise end
    // the test process through Xlib's default handler.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }

  std::string record_path() const { return dir_.file("record.txt"); }
  std::string release_path() const { return dir_.file("release"); }

  // Starts the launcher on `display` with the stand-in as its interpreter in `mode`.
  pid_t start(const std::string& display, const std::string& mode,
              const std::string& interface_json = "{}",
              const std::vector<std::string>& extra_env = {},
              const std::string& interpreter = CORVANE_OPENING_APP) {
    // Stale files from the previous case are removed first: an old record would satisfy
    // wait_record at once, and an old release file would let the new application end at once.
    fs::remove(record_path());
    fs::remove(release_path());
    write_file(dir_.file("profiles/interface.json"), interface_json);
    write_file(dir_.file("app/launch_gui.py"), "# entry\n");
    std::vector<std::string> env = clean_environment();
    env.push_back("DISPLAY=" + display);
    // Points profiles_folder at the temporary profiles folder, so interface_json written above is
    // what the launcher reads.
    env.push_back("CORVANE_DATA_DIR=" + dir_.file("profiles"));
    env.push_back("OPENING_APP_MODE=" + mode);
    env.push_back("OPENING_APP_RECORD=" + record_path());
    env.push_back("OPENING_APP_RELEASE=" + release_path());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return spawn_program(
        {CORVANE_SORVEL, "--python", interpreter, "--entry", dir_.file("app/launch_gui.py")}, env);
  }

  // The application's record, once it is there (up to 20 s); empty when it never comes.
  std::map<std::string, std::string> wait_record() const {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::map<std::string, std::string> record;
    while (!fs::exists(record_path())) {
      if (Clock::now() > deadline) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first '=', so values may hold '='. A line without one gives npos + 1, which
      // wraps to 0, so the whole line becomes both key and value.
      const std::size_t eq = line.find('=');
      record[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return record;
  }

  // Lets a holding application end, which ends the launcher too.
  void release() const { write_file(release_path(), ""); }

  // Removed, with every file in it, when the fixture is destroyed after each test.
  TempDir dir_;
};

// ---- geometry and identity --------------------------------------------------------------

TEST_F(OpeningWindowProcess, SizePlaceAndShapeFollowTheWorkAreaAndDpi) {
  // Expected window width, height and the corner size passed to opening_shape, then the window's
  // top-left corner on the root.
  struct Case {
    const char* screen;
    ScreenRect work;
    const char* resources;
    int width, height, corner, x, y;
  } cases[] = {
      {"1920x1080x24", {0, 0, 1920, 1040}, "", 480, 284, 20, 720, 378},
      {"1280x720x24", {0, 0, 1280, 680}, "", 391, 231, 20, 444, 224},
      // A panel above the work area; 1.5 times the pixels per inch.
      {"3840x2160x24", {0, 60, 3840, 2100}, "Xft.dpi:\t144\n", 720, 425, 30, 1560, 897},
      // A work area as wide as int holds, from x 100: what lies on the monitor.
      {"1920x1080x24", {100, 0, INT_MAX, 1040}, "", 480, 284, 20, 770, 378},
  };
  // Centred in the work area, rounded down: (1920 - 480) / 2 = 720 and (1040 - 284) / 2 = 378. At
  // 144 dpi the sizes grow by 1.5, the corner from 20 to 30, and y = 60 + (2100 - 425) / 2 = 897.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.screen << ", work area width " << c.work.width);
    // Each case gets a fresh server, since the screen size and resources differ.
    std::optional<XServer> s = start_server(c.screen, c.work, c.resources);
    ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
    Display* d = s->x.get();
    // hold keeps the application, and so the window, up until release().
    const pid_t pid = start(s->server->display(), "hold");
    ASSERT_GT(pid, 0);
    const auto record = wait_record();
    ASSERT_FALSE(record.empty());
    // The window id comes from the variable the launcher gives the application, not from a search.
    const Window w = std::stoul(record.at("SORVEL_OPENING_HWND"));

    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    // x and y are relative to the parent, here the root. The INT_MAX case expects the area clipped
    // to the monitor: 100 + (1920 - 100 - 480) / 2 = 770.
    ASSERT_NE(XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth), 0);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(static_cast<int>(width), c.width);
    EXPECT_EQ(static_cast<int>(height), c.height);
    EXPECT_EQ(border, 0u);
    // Shown at once: viewable while the application is still holding.
    EXPECT_EQ(map_state(d, w), IsViewable);

    // The shape covers exactly the window, with the corner ellipse at all four corners.
    Bool bounding_shaped = False, clip_shaped = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned int bw = 0, bh = 0, cw = 0, ch = 0;
    ASSERT_NE(XShapeQueryExtents(d, w, &bounding_shaped, &bx, &by, &bw, &bh, &clip_shaped, &cx, &cy,
                                 &cw, &ch),
              0);
    EXPECT_TRUE(bounding_shaped);
    EXPECT_EQ(bx, 0);
    EXPECT_EQ(by, 0);
    EXPECT_EQ(static_cast<int>(bw), c.width);
    EXPECT_EQ(static_cast<int>(bh), c.height);
    int count = 0, ordering = 0;
    // The shape must be the same rectangles, in the same order, that opening_shape computes for
    // that size and corner.
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeBounding, &count, &ordering);
    std::vector<ShapeRect> got;
    for (int i = 0; i < count; ++i)
      got.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects != nullptr) XFree(rects);
    const std::vector<ShapeRect> want = opening_shape(c.width, c.height, c.corner);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].x, want[i].x) << i;
      EXPECT_EQ(got[i].y, want[i].y) << i;
      EXPECT_EQ(got[i].width, want[i].width) << i;
      EXPECT_EQ(got[i].height, want[i].height) << i;
    }
    // The corners are cut: the first row starts inside, a middle row spans the width.
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.front().x, 0);
    EXPECT_EQ(got.front().y, 0);

    release();
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

TEST_F(OpeningWindowProcess, WindowIdentityAndTheApplicationsVariables) {
  std::optional<XServer> s = start_server("1920x1080x24", {0, 0, 1920, 1040});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  // Whatever the user worked in before is reported to the application.
  const Window before = XCreateSimpleWindow(d, s->root, 0, 0, 10, 10, 0, 0, 0);
  set_active_window(d, before);
  const pid_t pid = start(s->server->display(), "hold");
  ASSERT_GT(pid, 0);
  const auto record = wait_record();
  ASSERT_FALSE(record.empty());
  // Found by class independently of the record, so the id the application got is checked against
  // the real window.
  const Window w = find_top_level(d, "SorvelOpeningWindow");
  ASSERT_NE(w, 0u);

  EXPECT_EQ(record.at("SORVEL_OPENING_HWND"), std::to_string(w));
  // The owner is the launcher's own process id, the pid spawn_program returned.
  EXPECT_EQ(record.at("SORVEL_OPENING_OWNER"), std::to_string(pid));
  EXPECT_EQ(record.at("SORVEL_OPENING_FOREGROUND"), std::to_string(before));
  int monitors = 0;
  // The name of the first active RandR monitor is what the application must get as its screen.
  XRRMonitorInfo* m = XRRGetMonitors(d, s->root, True, &monitors);
  std::string monitor_name;
  if (monitors > 0) {
    char* name = XGetAtomName(d, m[0].name);
    monitor_name = name;
    XFree(name);
  }
  XRRFreeMonitors(m);
  EXPECT_FALSE(monitor_name.empty());
  EXPECT_EQ(record.at("SORVEL_OPENING_SCREEN"), monitor_name);

  EXPECT_EQ(string_property(d, w, "WM_NAME", "STRING"), "Sorvel by Threnby");
  EXPECT_EQ(string_property(d, w, "_NET_WM_NAME", "UTF8_STRING"), "Sorvel by Threnby");
  EXPECT_EQ(property<unsigned long>(d, w, "_NET_WM_PID", XA_CARDINAL),
            std::vector<unsigned long>{static_cast<unsigned long>(pid)});
  // _MOTIF_WM_HINTS holds five longs: flags, functions, decorations, input mode, status; flag 2
  // says the decorations field is given.
  const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  const std::vector<long> hints = property<long>(d, w, "_MOTIF_WM_HINTS", motif);
  ASSERT_EQ(hints.size(), 5u);
  EXPECT_EQ(hints[0] & 2, 2);  // decorations given ...
  EXPECT_EQ(hints[2], 0);      // ... as none
  EXPECT_EQ(atom_names(d, property<unsigned long>(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_SPLASH"});
  EXPECT_EQ(atom_names(d, property<unsigned long>(d, w, "_NET_WM_STATE", XA_ATOM)),
            std::vector<std::string>{"_NET_WM_STATE_SKIP_TASKBAR"});
  EXPECT_EQ(atom_names(d, property<unsigned long>(d, w, "WM_PROTOCOLS", XA_ATOM)),
            std::vector<std::string>{"WM_DELETE_WINDOW"});
  // The foreground did not change while the launcher started: shown plainly.
  XWMHints* wm = XGetWMHints(d, w);
  ASSERT_NE(wm, nullptr);
  EXPECT_TRUE((wm->flags & InputHint) != 0 && wm->input);
  XFree(wm);
  // No _NET_WM_USER_TIME at all, unlike the 0 set when the foreground changed, as the next test
  // shows.
  EXPECT_TRUE(property<unsigned long>(d, w, "_NET_WM_USER_TIME", XA_CARDINAL).empty());

  release();
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST(OpeningWindowShow, WithoutActivationOnlyWhenTheForegroundChanged) {
  std::optional<XServer> s = start_server("640x480x24", {0, 0, 640, 480});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    const Window w = XCreateSimpleWindow(d, s->root, 0, 0, 50, 50, 0, 0, 0);
    // Called directly: `changed` says the foreground moved while the launcher started.
    show_opening_window(d, w, changed);
    XSync(d, False);
    EXPECT_EQ(map_state(d, w), IsViewable);
    XWMHints* hints = XGetWMHints(d, w);
    ASSERT_NE(hints, nullptr);
    EXPECT_NE(hints->flags & InputHint, 0);
    // Input is true only when unchanged. When changed, the window refuses input and gets
    // _NET_WM_USER_TIME 0, which under EWMH asks the window manager not to activate it.
    EXPECT_EQ(hints->input != 0, !changed);
    XFree(hints);
    const auto user_time = property<unsigned long>(d, w, "_NET_WM_USER_TIME", XA_CARDINAL);
    EXPECT_EQ(user_time, changed ? std::vector<unsigned long>{0} : std::vector<unsigned long>{});
  }
}

TEST(OpeningWindowDpi, XftDpiResource) {
  std::optional<XServer> s = start_server("640x480x24", {0, 0, 640, 480});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  // Expected DPI for each RESOURCE_MANAGER text: a missing, zero, negative or non-numeric Xft.dpi,
  // or one with trailing text, gives 96; a decimal rounds to nearest, 120.4 to 120 and 192.5 to
  // 193.
  const struct {
    const char* resources;
    std::uint32_t dpi;
  } cases[] = {
      {nullptr, 96},
      {"Xft.antialias:\t1\n", 96},
      {"Xft.dpi:\t144\n", 144},
      {"Xft.dpi:\t120.4\n", 120},
      {"Xft.dpi:\t192.5\n", 193},
      {"Xft.dpi:\tlarge\n", 96},
      {"Xft.dpi:\t0\n", 96},
      {"Xft.dpi:\t-144\n", 96},
      {"Xft.dpi:\t144px\n", 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources != nullptr ? c.resources : "(none)");
    if (c.resources == nullptr) {
      XDeleteProperty(d, s->root, XA_RESOURCE_MANAGER);
    } else {
      XChangeProperty(d, s->root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.resources),
                      static_cast<int>(std::string(c.resources).size()));
    }
    // Flushed before the fresh connection opens, so it does not read the previous case's
    // resources.
    XSync(d, False);
    // Resources are read when a connection opens, as the launcher's does.
    DisplayPtr fresh(XOpenDisplay(s->server->display().c_str()));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(resource_dpi(fresh.get()), c.dpi);
  }
}

// ---- frames on screen -------------------------------------------------------------------

constexpr std::uint32_t kDarkClear = 0x101D30u, kLightClear = 0xE3D5B9u;
// With the clear colours above, the accent each theme blends into its bar, used to predict bar
// pixels without painting.
constexpr std::uint32_t kDarkAccent = 0xE9AA77u, kLightAccent = 0x984521u;

// The 8-bit channel at bit `shift`: 0 blue, 8 green, 16 red.
int channel(std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }

// `alpha` of src over an opaque dst, both RGB.
std::uint32_t over(std::uint32_t src, int alpha, std::uint32_t dst) {
  std::uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    // Per channel (src * alpha + dst * (255 - alpha)) / 255, rounded; for example alpha 0x30 (48)
    // of 255 over 0 gives 48 * 255 / 255 = 48.
    const double v = (channel(src, shift) * alpha + channel(dst, shift) * (255 - alpha)) / 255.0;
    out |= static_cast<std::uint32_t>(std::lround(v)) << shift;
  }
  return out;
}

// True when every channel is within `tolerance`; the default 2 absorbs small rounding differences.
bool near_rgb(std::uint32_t a, std::uint32_t b, int tolerance = 2) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(channel(a, shift) - channel(b, shift)) > tolerance) return false;
  }
  return true;
}


// Pixels inside the window's shape where the screen differs from `frame`.
int mismatches(const Shot& shot, cairo_surface_t* frame, const std::vector<ShapeRect>& shape) {
  // The frame is a cairo image surface whose rows are `stride` bytes apart, at the window's size,
  // so frame and shot share the shape's coordinates.
  const unsigned char* data = cairo_image_surface_get_data(frame);
  const int stride = cairo_image_surface_get_stride(frame);
  int bad = 0;
  for (const ShapeRect& r : shape) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = r.x; x < r.x + r.width; ++x) {
        // The top byte of a cairo pixel is not colour, so it is masked before comparing; pixels
        // outside the shape, the cut corners, are never compared.
        if (!near_rgb(shot.at(x, y), row[x] & 0xFFFFFFu)) ++bad;
      }
    }
  }
  return bad;
}

TEST_F(OpeningWindowProcess, ReducedMotionFramesOnScreenInEverySkinAndTheme) {
  std::optional<XServer> s = start_server("1920x1080x24", {0, 0, 1920, 1040});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  // 480 x 284 at (720, 378); the bar on rows 230 and 231. Canyon: track from column 86,
  // runner 103 to 151; plain: track from 199, runner 216 to 263, both 82 wide.
  constexpr int kX = 720, kY = 378, kW = 480, kH = 284, kBarRow = 230;
  // canyon and dark are 0 or 1 and go straight into OpeningStyle; the last case relies on the
  // defaults, plain and light.
  const struct Case {
    const char* name;
    const char* json;
    std::uint8_t canyon, dark;
  } cases[] = {
      {"canyon-dark", R"({"theme": "dark", "skin": "canyon", "reduced_motion": true})", 1, 1},
      {"canyon-light", R"({"theme": "light", "skin": "canyon", "reduced_motion": true})", 1, 0},
      {"plain-dark", R"({"theme": "dark", "skin": "plain", "reduced_motion": true})", 0, 1},
      {"plain-light", R"({"reduced_motion": true})", 0, 0},
  };
  // Corner size 20 matches this screen's 96-dpi window, as the size test expects.
  const std::vector<ShapeRect> shape = opening_shape(kW, kH, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = start(s->server->display(), "hold", c.json);
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(wait_record().empty());

    // The same frame painted here: the window must show it unchanged, at its place.
    const OpeningStyle style{0, c.canyon, c.dark};
    // Painted locally with the same style and size, and 0 as the last argument, giving the
    // pixel-exact expectation.
    OpeningPaint paint;
    load_opening_pictures(paint, style);
    cairo_surface_t* frame = paint_opening(paint, style, kW, kH, 0.0f);
    ASSERT_NE(frame, nullptr);
    Shot shot;
    int bad = -1;
    // The window may not have painted yet when the record appears, so the comparison is retried
    // every 20 ms for up to 5 s.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
      shot = screenshot(d, kX, kY, kW, kH);
      ASSERT_EQ(shot.rgb.size(), static_cast<std::size_t>(kW * kH));
      bad = mismatches(shot, frame, shape);
      if (bad != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (bad != 0 && Clock::now() < deadline);
    EXPECT_EQ(bad, 0);
    release_opening_paint(paint);

    // Predicted bar colours: the track is accent at 0x30 over the background, the runner accent at
    // 0xD9 over the track.
    const std::uint32_t accent = c.dark ? kDarkAccent : kLightAccent;
    const std::uint32_t clear = c.dark ? kDarkClear : kLightClear;
    if (c.canyon) {
      // Over the scene the track darkens or lightens towards the accent where it starts,
      // and the runner more so.
      for (int row : {kBarRow, kBarRow + 1}) {
        // Column 84 lies left of the track, so it shows the scene the track blends over; the wider
        // tolerance of 6 allows for it.
        const std::uint32_t scene = shot.at(84, row);
        EXPECT_TRUE(near_rgb(shot.at(87, row), over(accent, 0x30, scene), 6)) << row;
        EXPECT_TRUE(near_rgb(shot.at(104, row), over(accent, 0xD9, shot.at(87, row)), 6)) << row;
        // Row kBarRow + 2 is below the bar, so it must differ from the bar row at the track's
        // first column.
        EXPECT_FALSE(near_rgb(shot.at(86, kBarRow + 2), shot.at(86, row), 0));
      }
    } else {
      for (int row : {kBarRow, kBarRow + 1}) {
        const std::uint32_t track = over(accent, 0x30, clear);
        // Column edges of the plain bar: 198 and 281 are clear, 199 to 280 are the 82-wide track,
        // and 216 to 263 are the runner over it.
        EXPECT_TRUE(near_rgb(shot.at(198, row), clear)) << row;
        EXPECT_TRUE(near_rgb(shot.at(199, row), track)) << row;
        EXPECT_TRUE(near_rgb(shot.at(215, row), track)) << row;
        EXPECT_TRUE(near_rgb(shot.at(216, row), over(accent, 0xD9, track))) << row;
        EXPECT_TRUE(near_rgb(shot.at(263, row), over(accent, 0xD9, track))) << row;
        EXPECT_TRUE(near_rgb(shot.at(264, row), track)) << row;
        EXPECT_TRUE(near_rgb(shot.at(280, row), track)) << row;
        EXPECT_TRUE(near_rgb(shot.at(281, row), clear)) << row;
      }
      // The rows just above and below the two-row bar stay clear.
      EXPECT_TRUE(near_rgb(shot.at(240, kBarRow - 1), clear));
      EXPECT_TRUE(near_rgb(shot.at(240, kBarRow + 2), clear));
    }
    // Without motion nothing moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(screenshot(d, kX, kY, kW, kH).rgb, shot.rgb);
    if (c.canyon && c.dark) {
      // A 10-pixel margin shows the cut corners against the root; the file is written for
      // inspection, not compared.
      write_png(screenshot(d, kX - 10, kY - 10, kW + 20, kH + 20),
                std::string(CORVANE_SCREENSHOT_DIR) + "/opening-window-canyon-dark.png");
    }
    release();
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

TEST_F(OpeningWindowProcess, WithMotionTheRunnerMoves) {
  std::optional<XServer> s = start_server("1920x1080x24", {0, 0, 1920, 1040});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  const pid_t pid = start(s->server->display(), "hold", R"({"reduced_motion": false})");
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(wait_record().empty());
  // Rows 230 and 231 across the track; a 16 ms timer moves the runner within 200 ms.
  const Shot first = screenshot(d, 720 + 199, 378 + 230, 82, 2);
  Shot later;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  // Sampled every 50 ms until any pixel differs or 3 s pass.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = screenshot(d, 720 + 199, 378 + 230, 82, 2);
  } while (later.rgb == first.rgb && Clock::now() < deadline);
  EXPECT_NE(later.rgb, first.rgb);
  release();
  EXPECT_EQ(wait_exit(pid), 0);
}

// ---- the application's report and its other endings -------------------------------------

TEST_F(OpeningWindowProcess, HandOverAndTheApplicationsEndings) {
  std::optional<XServer> s = start_server("1920x1080x24", {0, 0, 1920, 1040});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  // The same atom names both the root property and the activation client message the launcher
  // sends.
  const Atom active_request = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // Requests to the window manager reach whoever listens on the root.
  XSelectInput(d, s->root, SubstructureNotifyMask);
  const struct Case {
    const char* mode;
    bool opening_active;  // the opening window is the foreground when the report comes
    int exit_code;
    bool handed_over;  // the application's window gets the focus and the request
    bool urgency_cleared;
    bool holds;  // the application and its window are still there afterwards
  } cases[] = {
      {"ready", true, 0, true, true, true},
      {"ready", false, 0, false, true, true},
      {"other", true, 0, false, false, true},  // a window of another process: no hand-over
      {"none", true, 0, false, false, true},
      {"gone", true, 0, false, false, false},       // a window that no longer exists
      {"wrong-pid", true, 5, false, false, false},  // ignored: the window stays to the end
      {"close", false, 7, false, false, false},     // the close request is ignored
      {"exit3", false, 3, false, false, false},
      {"killed", false, 128 + 9, false, false, false},
  };
  // Each case resets the foreground property and the focus, so a hand-over is seen only when this
  // launcher makes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.opening_active ? " active" : ""));
    XDeleteProperty(d, s->root, active_request);
    // PointerRoot focus stands for no window having it.
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, True);  // drops earlier events

    const pid_t pid = start(s->server->display(), c.mode, "{}",
                            {c.opening_active ? "OPENING_APP_ACTIVE=1" : "OPENING_APP_ACTIVE=0"});
    ASSERT_GT(pid, 0);
    // The launcher is waited for first; in holding modes it has exited while the application still
    // runs in its own session. 128 + 9 is how the application's SIGKILL shows in the launcher's
    // exit code.
    EXPECT_EQ(wait_exit(pid), c.exit_code);
    const auto record = wait_record();
    ASSERT_FALSE(record.empty());
    const Window opening = std::stoul(record.at("SORVEL_OPENING_HWND"));
    // window is 0 for the modes that made none, so the checks that need it are skipped below.
    const Window app = std::stoul(record.at("window"));
    XSync(d, False);
    // Whatever the ending, the launcher's window is gone once the launcher has exited.
    EXPECT_FALSE(window_exists(d, opening));

    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    bool requested = false;
    XEvent event;
    // The last activation request in the queue decides; l[0] == 1 is EWMH's source indication for
    // a normal application.
    while (XCheckTypedEvent(d, ClientMessage, &event)) {
      if (event.xclient.message_type == active_request) {
        requested = event.xclient.window == app && event.xclient.data.l[0] == 1;
      }
    }
    // Which window the focus is on, when it is not the expected one.
    const std::string windows = "root " + std::to_string(s->root) + ", opening " +
                                std::to_string(opening) + ", application " + std::to_string(app);
    if (c.handed_over) {
      EXPECT_EQ(focus, app) << windows;
      EXPECT_TRUE(requested);
    } else {
      // PointerRoot is the focus set before the case, so nobody moved it.
      EXPECT_EQ(focus, Window{PointerRoot}) << windows;
      EXPECT_FALSE(requested);
    }
    // Urgency is checked only where the application's window still exists.
    if (c.holds && app != 0) {
      XWMHints* hints = XGetWMHints(d, app);
      ASSERT_NE(hints, nullptr);
      // Clearing the urgency hint follows the ready mode, not the activeness: the inactive ready
      // case clears it too, while other and none do not.
      EXPECT_EQ((hints->flags & XUrgencyHint) == 0, c.urgency_cleared);
      XFree(hints);
    }
    release();
    // The application is no child of the test; it ends by itself once released. The next
    // case begins only when it has (its start removes the release file).
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (app != 0 && window_exists(d, app) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(app != 0 && window_exists(d, app)) << "the application outlived its release";
  }
}

TEST_F(OpeningWindowProcess, LosingTheDisplayEndsWithOne) {
  std::optional<XServer> s = start_server("640x480x24", {0, 0, 640, 480});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  const pid_t pid = start(s->server->display(), "hold");
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(wait_record().empty());
  // The application holds on without touching the display; only the launcher notices.
  s->x.reset();
  s->server.reset();
  EXPECT_EQ(wait_exit(pid, 5), 1);
  release();
}

// ---- the error box ------------------------------------------------------------------------

void send_key(Display* d, Window w, KeySym sym) {
  // A press then a release; with propagate True, when `w` does not select the mask the event goes
  // to an ancestor that does.
  for (const int type : {KeyPress, KeyRelease}) {
    XEvent e{};
    e.xkey.type = type;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(d);
    // The keycode comes from the server's current keymap for `sym`.
    e.xkey.keycode = XKeysymToKeycode(d, sym);
    e.xkey.same_screen = True;
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
  }
  XSync(d, False);
}

void send_click(Display* d, Window w, int x, int y) {
  for (const int type : {ButtonPress, ButtonRelease}) {
    XEvent e{};
    e.xbutton.type = type;
    e.xbutton.window = w;
    e.xbutton.root = DefaultRootWindow(d);
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(d, w, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
  }
  XSync(d, False);
}

// 0 from waitpid with WNOHANG means the test's child is still running; any other result counts as
// ended.
bool still_running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

TEST_F(OpeningWindowProcess, MissingInterpreterShowsTheErrorBoxThenExitsWithOne) {
  std::optional<XServer> s = start_server("1920x1080x24", {0, 0, 1920, 1040});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  // The five ways the box may be closed; each case starts a new launcher.
  enum Closer { kEnter, kKeypadEnter, kEscape, kButton, kDelete };
  const struct {
    const char* name;
    Closer closer;
  } cases[] = {{"Enter", kEnter},
               {"keypad Enter", kKeypadEnter},
               {"Escape", kEscape},
               {"OK button", kButton},
               {"close request", kDelete}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An interpreter path that does not exist makes the start fail, which brings up the error box
    // instead of the application.
    const pid_t pid = start(s->server->display(), "hold", "{}", {}, dir_.file("no/pythonw"));
    ASSERT_GT(pid, 0);
    // Found by class as soon as it exists, which may be before it is mapped.
    const Window box = find_top_level(d, "SorvelErrorBox");
    ASSERT_NE(box, 0u);
    // Mapped once it is complete.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (map_state(d, box) != IsViewable && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(map_state(d, box), IsViewable);
    // The message is read from the box's own text property, so the test need not read pixels.
    EXPECT_EQ(string_property(d, box, kErrorTextProperty, "UTF8_STRING"),
              "Sorvel could not start (Windows error 2).\n\n"
              "Open Run with diagnostics.cmd in the Sorvel folder for details.");
    EXPECT_EQ(string_property(d, box, "_NET_WM_NAME", "UTF8_STRING"), "Sorvel by Threnby");
    EXPECT_EQ(string_property(d, box, "WM_NAME", "STRING"), "Sorvel by Threnby");
    // The opening window is hidden behind it.
    const Window opening = find_top_level(d, "SorvelOpeningWindow", 0);
    ASSERT_NE(opening, 0u);
    // Unmapped, not destroyed: found with a zero timeout because it already exists.
    EXPECT_EQ(map_state(d, opening), IsUnmapped);

    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    ASSERT_NE(XGetGeometry(d, box, &root, &x, &y, &width, &height, &border, &depth), 0);
    // The button's centre, taking it to sit in the bottom-right corner inside the margin: width -
    // margin - half the button width.
    const int button_x = static_cast<int>(width) - kErrorBoxMargin - kErrorButtonWidth / 2;
    const int button_y = static_cast<int>(height) - kErrorBoxMargin - kErrorButtonHeight / 2;
    // Other keys and clicks beside the button leave it open.
    send_key(d, box, XK_a);
    send_key(d, box, XK_space);
    // One button width left of the centre lies outside the button.
    send_click(d, box, button_x - kErrorButtonWidth, button_y);
    // Time for the launcher to act on any of these before checking that it did not close.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(still_running(pid));
    EXPECT_EQ(map_state(d, box), IsViewable);

    switch (c.closer) {
      case kEnter:
        send_key(d, box, XK_Return);
        break;
      case kKeypadEnter:
        send_key(d, box, XK_KP_Enter);
        break;
      case kEscape:
        send_key(d, box, XK_Escape);
        break;
      case kButton:
        send_click(d, box, button_x, button_y);
        break;
      case kDelete:
        send_close_request(d, box);
        break;
    }
    // Every closer ends the launcher with 1, and the application never ran, so there is no record.
    EXPECT_EQ(wait_exit(pid, 5), 1);
    EXPECT_FALSE(fs::exists(record_path()));
  }
}

// ---- another client resizes the window ----------------------------------------------------

// The most memory the process has held resident, in KiB (VmHWM); -1 when unknown.
long peak_resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the spaces after "VmHWM:" and stops at " kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Frames keep the launcher's own size: a larger size from another client (30000 x 30000
// would be a 3.6 GB buffer) is painted at the launcher's size, clipped by the shape.
TEST_F(OpeningWindowProcess, ResizedByAnotherClientItPaintsAtItsOwnSizeAndHandsOver) {
  std::optional<XServer> s = start_server("1920x1080x24", {0, 0, 1920, 1040});
  ASSERT_TRUE(s.has_value()) << XvfbServer::last_error();
  Display* d = s->x.get();
  constexpr int kX = 720, kY = 378, kW = 480, kH = 284;
  // The same shape and place as the reduced-motion test: the window must keep its own size and
  // place however it was resized.
  const std::vector<ShapeRect> shape = opening_shape(kW, kH, 20);
  // One frame, canyon and dark as in the interface file below, serves both sizes.
  const OpeningStyle style{0, 1, 1};
  OpeningPaint paint;
  load_opening_pictures(paint, style);
  cairo_surface_t* frame = paint_opening(paint, style, kW, kH, 0.0f);
  ASSERT_NE(frame, nullptr);
  const std::string report = dir_.file("report");
  const struct {
    unsigned width, height;
  } sizes[] = {{1200, 700}, {30000, 30000}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    fs::remove(report);
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    const pid_t pid = start(s->server->display(), "ready",
                            R"({"theme": "dark", "skin": "canyon", "reduced_motion": true})",
                            {"OPENING_APP_ACTIVE=1", "OPENING_APP_REPORT_AFTER=" + report});
    ASSERT_GT(pid, 0);
    const auto record = wait_record();
    ASSERT_FALSE(record.empty());
    const Window opening = std::stoul(record.at("SORVEL_OPENING_HWND"));
    const Window app = std::stoul(record.at("window"));

    // Resized, painted over here, then told to paint: what it paints after the resize
    // must be the frame of its own size.
    XResizeWindow(d, opening, size.width, size.height);
    GC gc = XCreateGC(d, opening, 0, nullptr);
    // Magenta over the whole window, so pixels left unpainted after the expose show as mismatches.
    XSetForeground(d, gc, 0xFF00FF);
    XFillRectangle(d, opening, gc, 0, 0, size.width, size.height);
    XFreeGC(d, gc);
    XEvent expose{};
    expose.xexpose.type = Expose;
    expose.xexpose.window = opening;
    expose.xexpose.width = static_cast<int>(size.width);
    expose.xexpose.height = static_cast<int>(size.height);
    // A synthetic Expose covering the new size, sent only to the launcher's window.
    XSendEvent(d, opening, False, ExposureMask, &expose);
    XSync(d, False);
    int bad = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
      const Shot shot = screenshot(d, kX, kY, kW, kH);
      ASSERT_EQ(shot.rgb.size(), static_cast<std::size_t>(kW * kH));
      bad = mismatches(shot, frame, shape);
      if (bad != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (bad != 0 && Clock::now() < deadline);
    EXPECT_EQ(bad, 0);
    // Still running means the large size did not end the launcher.
    EXPECT_TRUE(still_running(pid));
    // Read while the launcher lives; its high-water mark must stay under 256 MiB, far below a
    // buffer for the resized window.
    const long peak = peak_resident_kib(pid);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024) << "KiB";

    // The application's report still hands over.
    write_file(report, "");
    EXPECT_EQ(wait_exit(pid), 0);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(focus, app);
    release();
  }
  // Releases the pictures loaded for the frame once both sizes are done.
  release_opening_paint(paint);
}

}  // namespace
