// What window mode reads from a real X server (a private Xvfb): the active window, the
// monitor under the pointer with its work area and name, the animation resource, and
// the preferences as a whole.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <climits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/startup.h"
#include "launcher/tests/launcher_fixture.h"
#include "launcher/window_mode.h"
#include "launcher/x_display.h"
#include "testsupport/xvfb.h"

namespace corvane::launcher {
// gtest finds this printer by argument-dependent lookup, which is why it sits in ScreenRect's
// namespace; failures then show rectangles as {x, y, width, height}.
void PrintTo(const ScreenRect& r, std::ostream* out) {
  *out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
}  // namespace corvane::launcher

using namespace corvane::launcher;
using corvane::launcher_fixture::ScopedEnv;
using corvane::launcher_fixture::TempDir;
using corvane::launcher_fixture::write_file;
using corvane::testsupport::XvfbServer;

namespace {

// One RandR monitor for add_monitors: the name is interned as an atom, and primary marks it as the
// fallback monitor.
struct MonitorSpec {
  const char* name;
  ScreenRect rect;
  bool primary;
};

// The monitors' names in the server's order.
std::vector<std::string> listed_monitors(Display* display) {
  int count = 0;
  // True asks only for active monitors. Each name comes back as an atom, and XGetAtomName returns
  // a copy that XFree must release.
  XRRMonitorInfo* m = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char* name = XGetAtomName(display, m[i].name);
    names.push_back(name);
    XFree(name);
  }
  XRRFreeMonitors(m);
  return names;
}

// One Xvfb server at 1920x1080x24 serves the whole suite. Each test gets DISPLAY pointing at it
// and a control connection that writes root properties and monitors, while the code under test
// opens its own separate connection.
class XDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands ownership to the static raw pointer, which TearDownTestSuite deletes; SetUp
    // repeats the null check so no test uses a missing server.
    server_ = XvfbServer::start("1920x1080x24").release();
    ASSERT_NE(server_, nullptr) << XvfbServer::last_error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // DISPLAY points at the private server for the test's duration, so the launcher's own
    // connection reaches it rather than any desktop server.
    env_ = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
            {"DISPLAY", server_->display()}});
    control_.reset(XOpenDisplay(server_->display().c_str()));
    ASSERT_TRUE(control_);
    root_ = DefaultRootWindow(control_.get());
  }
  // The four root properties a test may set and every monitor it added are removed. The sync then
  // leaves the server as the next test expects; a SetUp that failed before connecting skips this
  // cleanup.
  void TearDown() override {
    if (!control_) return;
    for (const char* name :
         {"_NET_WORKAREA", "_NET_ACTIVE_WINDOW", "_NET_CURRENT_DESKTOP", "RESOURCE_MANAGER"}) {
      XDeleteProperty(control_.get(), root_, XInternAtom(control_.get(), name, False));
    }
    for (const Atom name : added_monitors_) XRRDeleteMonitor(control_.get(), root_, name);
    XSync(control_.get(), False);
  }

  // A fresh connection, as the launcher makes one (resources are read at connection).
  static DisplayPtr launcher_display() { return open_display(); }

  // Xlib takes format-32 property data as an array of long, which is why the values are long even
  // where long is 64 bits. XSync makes the change visible before another connection reads it.
  void set_cardinals(const char* name, Atom type, const std::vector<long>& values) {
    XChangeProperty(control_.get(), root_, XInternAtom(control_.get(), name, False), type, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
    XSync(control_.get(), False);
  }
  // The text becomes the root RESOURCE_MANAGER string. A connection opened afterwards is needed to
  // see it.
  void set_resources(const std::string& text) {
    XChangeProperty(control_.get(), root_, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(control_.get(), False);
  }
  // The first monitor takes the screen's output, and so the automatic monitor's place.
  void add_monitors(const std::vector<MonitorSpec>& specs) {
    XRRScreenResources* resources = XRRGetScreenResources(control_.get(), root_);
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->noutput, 1);
    // Only the screen's first output is used; the first monitor gets one output slot holding it,
    // and the others get none.
    const RROutput screen_output = resources->outputs[0];
    XRRFreeScreenResources(resources);
    for (const MonitorSpec& s : specs) {
      const bool first = &s == &specs.front();
      XRRMonitorInfo* m = XRRAllocateMonitor(control_.get(), first ? 1 : 0);
      if (first) m->outputs[0] = screen_output;
      m->name = XInternAtom(control_.get(), s.name, False);
      m->primary = s.primary;
      m->x = s.rect.x;
      m->y = s.rect.y;
      m->width = s.rect.width;
      m->height = s.rect.height;
      m->mwidth = s.rect.width / 4;
      m->mheight = s.rect.height / 4;
      XRRSetMonitor(control_.get(), root_, m);
      XFree(m);
      // The names are kept so TearDown can delete these monitors.
      added_monitors_.push_back(XInternAtom(control_.get(), s.name, False));
    }
    XSync(control_.get(), False);
  }
  void warp_pointer(int x, int y) {
    // With source None the pointer moves to absolute root coordinates regardless of where it was.
    XWarpPointer(control_.get(), None, root_, 0, 0, 0, 0, x, y);
    XSync(control_.get(), False);
  }

  // Shared by every test in the suite and owned through a raw pointer between suite setup and
  // teardown.
  static XvfbServer* server_;
  std::unique_ptr<ScopedEnv> env_;
  DisplayPtr control_;
  Window root_ = None;
  std::vector<Atom> added_monitors_;
};

XvfbServer* XDisplay::server_ = nullptr;

// _NET_ACTIVE_WINDOW is read from the root; an absent property, a zero value, or a type other than
// WINDOW each give 0.
TEST_F(XDisplay, ForegroundIsTheActiveWindowProperty) {
  auto display = launcher_display();
  ASSERT_TRUE(display);
  EXPECT_EQ(foreground_window(display.get()), 0u);  // absent
  set_cardinals("_NET_ACTIVE_WINDOW", XA_WINDOW, {0x1c00007});
  EXPECT_EQ(foreground_window(display.get()), 0x1c00007u);
  set_cardinals("_NET_ACTIVE_WINDOW", XA_WINDOW, {0});
  EXPECT_EQ(foreground_window(display.get()), 0u);
  set_cardinals("_NET_ACTIVE_WINDOW", XA_CARDINAL, {0x1c00007});  // wrong type
  EXPECT_EQ(foreground_window(display.get()), 0u);
}

// The monitors leave gaps between them. (1500, 599) is RIGHT-2's last row, since height 600 covers
// rows 0 to 599, and (900, 650) is on none of them, so the primary is chosen.
TEST_F(XDisplay, MonitorUnderThePointerElsePrimaryElseFirst) {
  add_monitors({{"LEFT-1", {0, 0, 800, 600}, false},
                {"RIGHT-2", {1000, 0, 800, 600}, true},
                {"LOW-3", {0, 700, 800, 380}, false}});
  auto display = launcher_display();
  ASSERT_TRUE(display);
  const struct {
    int x, y;
    const char* name;
    ScreenRect rect;
  } cases[] = {
      {100, 100, "LEFT-1", {0, 0, 800, 600}},
      {1500, 599, "RIGHT-2", {1000, 0, 800, 600}},
      {10, 1000, "LOW-3", {0, 700, 800, 380}},
      {900, 650, "RIGHT-2", {1000, 0, 800, 600}},  // on none: the primary
  };
  for (const auto& c : cases) {
    warp_pointer(c.x, c.y);
    const PointerMonitor m = monitor_under_pointer(display.get());
    EXPECT_EQ(m.device_name, c.name) << c.x << "," << c.y;
    EXPECT_EQ(m.monitor, c.rect) << c.x << "," << c.y;
    EXPECT_EQ(m.work_area, c.rect) << "no _NET_WORKAREA: the whole monitor";
  }
}

// With no primary, a pointer on no monitor takes the first one in the server's listing. The
// expectation compares against that listing rather than assuming LEFT-1 comes first.
TEST_F(XDisplay, WithoutPrimaryThePointerOnNoneTakesTheFirstListed) {
  add_monitors({{"LEFT-1", {0, 0, 800, 600}, false}, {"RIGHT-2", {1000, 0, 800, 600}, false}});
  auto display = launcher_display();
  ASSERT_TRUE(display);
  const std::vector<std::string> listed = listed_monitors(display.get());
  ASSERT_EQ(listed.size(), 2u);
  warp_pointer(900, 650);
  EXPECT_EQ(monitor_under_pointer(display.get()).device_name, listed[0]);
  warp_pointer(1001, 1);
  EXPECT_EQ(monitor_under_pointer(display.get()).device_name, "RIGHT-2");
}

// _NET_WORKAREA holds x, y, width and height for each desktop, and the current desktop's entry is
// clipped to the monitor. With _NET_CURRENT_DESKTOP absent, desktop 0 gives {0,0,1920,1040} ∩
// {960,0,960,1080} = {960,0,960,1040}. Desktop 1 gives {100,0,1820,1080} ∩ {0,0,960,1080} =
// {100,0,860,1080}.
TEST_F(XDisplay, WorkAreaIsTheMonitorClippedToNetWorkarea) {
  add_monitors({{"LEFT-1", {0, 0, 960, 1080}, true}, {"RIGHT-2", {960, 0, 960, 1080}, false}});
  // Desktop 0 leaves a 40-pixel panel at the bottom; desktop 1 a 100-pixel one at the left.
  set_cardinals("_NET_WORKAREA", XA_CARDINAL, {0, 0, 1920, 1040, 100, 0, 1820, 1080});
  auto display = launcher_display();
  ASSERT_TRUE(display);
  warp_pointer(1200, 500);
  PointerMonitor m = monitor_under_pointer(display.get());
  EXPECT_EQ(m.device_name, "RIGHT-2");
  EXPECT_EQ(m.monitor, (ScreenRect{960, 0, 960, 1080}));
  EXPECT_EQ(m.work_area, (ScreenRect{960, 0, 960, 1040}));

  set_cardinals("_NET_CURRENT_DESKTOP", XA_CARDINAL, {1});
  warp_pointer(10, 10);
  m = monitor_under_pointer(display.get());
  EXPECT_EQ(m.device_name, "LEFT-1");
  EXPECT_EQ(m.work_area, (ScreenRect{100, 0, 860, 1080}));
}

// _NET_WORKAREA is whatever another client wrote: sizes and positions at the ends of int,
// sizes that are negative or zero. Either order gives the same rectangle.
TEST(Intersect, HostileRectanglesNeitherOverflowNorWrap) {
  const ScreenRect monitor{0, 0, 1920, 1080};
  const ScreenRect left_monitor{-1920, -200, 1920, 1080};
  // Edges are found without int overflow: for {100, 0, INT_MAX, 1040} the right edge is the
  // monitor's 1920, giving width 1820. For {INT_MIN, INT_MIN, INT_MAX, INT_MAX} the rectangle ends
  // at -1, which misses the monitor but clips the left monitor to 1919 by 199. Any zero or
  // negative size gives {}, and two identical rectangles come back whole even when their far edges
  // pass INT_MAX.
  const struct {
    ScreenRect a, b, want;
  } cases[] = {
      {monitor, {0, 0, 1920, 1040}, {0, 0, 1920, 1040}},
      {monitor, {100, 0, INT_MAX, 1040}, {100, 0, 1820, 1040}},
      {monitor, {0, 60, 1920, INT_MAX}, {0, 60, 1920, 1020}},
      {monitor, {1, 1, INT_MAX, INT_MAX}, {1, 1, 1919, 1079}},
      {monitor, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {}},
      {monitor, {INT_MAX - 10, 0, 100, 1040}, {}},
      {monitor, {-5, -5, INT_MAX, INT_MAX}, {0, 0, 1920, 1080}},
      {monitor, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {}},  // ends at -1
      {left_monitor, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {-1920, -200, 1919, 199}},
      {monitor, {INT_MIN, 0, -1, 1040}, {}},
      {monitor, {0, INT_MIN, 1920, INT_MIN}, {}},
      {monitor, {0, 0, -1920, 1040}, {}},
      {monitor, {500, 0, 1000, -1}, {}},
      {monitor, {500, 0, 0, 1040}, {}},
      {monitor, {500, 500, 1000, 0}, {}},
      {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
       {INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
      {{INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
       {INT_MAX, INT_MAX, INT_MAX, INT_MAX}},  // right and bottom edges beyond int
      {{INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.b.x << "," << c.b.y << " " << c.b.width << "x"
                                      << c.b.height);
    EXPECT_EQ(intersect(c.a, c.b), c.want);
    EXPECT_EQ(intersect(c.b, c.a), c.want);
  }
}

// Animation is off only for Sorvel.reducedMotion with the exact lowercase value true, whether a
// space or a tab follows the colon. TRUE, false, 1, or the same name under another class leave it
// on.
TEST_F(XDisplay, AnimationOffOnlyForReducedMotionTrue) {
  const struct {
    const char* resources;
    bool animation;
  } cases[] = {
      {"", true},
      {"Sorvel.reducedMotion: true\n", false},
      {"Xft.dpi: 96\nSorvel.reducedMotion:\ttrue\n", false},
      {"Sorvel.reducedMotion: TRUE\n", true},
      {"Sorvel.reducedMotion: false\n", true},
      {"Sorvel.reducedMotion: 1\n", true},
      {"Other.reducedMotion: true\n", true},
  };
  for (const auto& c : cases) {
    set_resources(c.resources);
    // A connection opened after set_resources, so this case's resource text is the one read.
    auto display = launcher_display();
    ASSERT_TRUE(display);
    EXPECT_EQ(client_area_animation(display.get()), c.animation) << c.resources;
  }
}

// Without interface.json, motion 0 comes from the resource, theme stays 0, and the foreground
// comes from _NET_ACTIVE_WINDOW. Once the file exists, its reduced_motion false sets motion back
// to 1, so the file overrides the system setting. With no monitors or work area set here, the work
// area spans the full 1920-pixel width.
TEST_F(XDisplay, PrepareReadsSystemSettingThenInterfaceJson) {
  TempDir dir;
  // With both variables unset, the profiles folder falls back to root/data/profiles, where
  // interface.json is later written.
  ScopedEnv env{{"CORVANE_DATA_DIR", std::nullopt}, {"CORVANE_HOME", std::nullopt}};
  const std::string root = dir.file("root");
  set_resources("Sorvel.reducedMotion: true\n");
  set_cardinals("_NET_ACTIVE_WINDOW", XA_WINDOW, {0x2a});
  {
    LauncherState state;
    auto start = prepare_window_mode(state, root);  // no interface.json
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->foreground, 0x2au);
    EXPECT_EQ(state.motion, 0);
    EXPECT_EQ(state.theme_dark, 0);
  }
  write_file(root + "/data/profiles/interface.json",
             R"({"theme": "dark", "skin": "canyon", "reduced_motion": false})");
  LauncherState state;
  auto start = prepare_window_mode(state, root);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(state.motion, 1);
  EXPECT_EQ(state.theme_dark, 1);
  EXPECT_EQ(state.skin_canyon, 1);
  EXPECT_EQ(start->monitor.work_area.width, 1920);
}

}  // namespace
