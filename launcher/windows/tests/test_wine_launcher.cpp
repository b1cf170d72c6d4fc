// Sorvel.exe under Wine, on a private Xvfb that Wine draws its windows on: the built
// launcher copied into temporary install trees with the stand-in application as
// runtime\pythonw.exe, and a probe that looks at the windows through the Windows API.
// The window's identity, size, place and region; its frames on screen against the Linux
// launcher's frames of the same artwork; the hand-over and the application's other
// endings; the failed start's message box; the command line and start-up mode.
// One Xvfb and one Wine server for the whole program; the cases run one after another.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/opening/opening_paint.h"
#include "launcher/tests/launcher_fixture.h"
#include "launcher/tests/screenshot.h"
#include "launcher/windows/tests/wine_fixture.h"
#include "launcher/x_display.h"
#include "testsupport/xvfb.h"

using namespace corvane::launcher;
using corvane::launcher_fixture::clean_environment;
using corvane::launcher_fixture::parse_lines;
using corvane::launcher_fixture::read_text;
using corvane::launcher_fixture::screenshot;
using corvane::launcher_fixture::Shot;
using corvane::launcher_fixture::spawn_program;
using corvane::launcher_fixture::spawn_with;
using corvane::launcher_fixture::TempDir;
using corvane::launcher_fixture::wait_exit;
using corvane::launcher_fixture::windows_path;
using corvane::launcher_fixture::write_png;
using corvane::launcher_fixture::write_file;
using corvane::testsupport::XvfbServer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kWineDir = "/usr/lib/wine";
const std::string kBuilt = CORVANE_WINDOWS_LAUNCHER_DIR;  // the Windows tree's launcher folder

// The work area Wine takes from the root window: 1920 x 1040 gives a 480 x 284 window
// at (720, 378), as for the Linux launcher.
constexpr int kX = 720, kY = 378, kW = 480, kH = 284;

// ---- the session: the X server, the Wine prefix and its server -----------------------

class WineSession {
 public:
  static WineSession*& current() {
    static WineSession* session = nullptr;
    return session;
  }

  bool start() {
    server_ = XvfbServer::start("1920x1080x24");
    if (!server_) {
      error_ = XvfbServer::last_error();
      return false;
    }
    // Held for the whole run: the server keeps the root's properties while a client is
    // connected.
    x_.reset(XOpenDisplay(server_->display().c_str()));
    if (!x_) {
      error_ = "cannot open the Xvfb display";
      return false;
    }
    const long area[4] = {0, 0, 1920, 1040};
    XChangeProperty(x_.get(), DefaultRootWindow(x_.get()),
                    XInternAtom(x_.get(), "_NET_WORKAREA", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
    XSync(x_.get(), False);
    prefix_ = CORVANE_WINE_PREFIX;
    // A server left by an earlier run would draw on another display.
    run_wine_tool("wineserver", {"-k"});
    if (!fs::exists(prefix_ + "/system.reg")) {
      fs::create_directories(fs::path(prefix_).parent_path());
      const pid_t boot = spawn_program({kWineDir + "/wine64", "wineboot", "-i"}, environment());
      if (boot > 0) wait_exit(boot, 300);
      // The server writes the registry when it ends.
      run_wine_tool("wineserver", {"-w"});
      if (!fs::exists(prefix_ + "/system.reg")) {
        error_ = "wineboot did not make the prefix " + prefix_;
        return false;
      }
    }
    return true;
  }

  void stop() {
    run_wine_tool("wineserver", {"-k"});
    run_wine_tool("wineserver", {"-w"});
    x_.reset();
    server_.reset();
  }

  const std::string& error() const { return error_; }
  Display* x() const { return x_.get(); }

  // The test's environment less DISPLAY and the launcher's variables, with Wine's.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = clean_environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("WINE"); });
    env.push_back("WINEPREFIX=" + prefix_);
    env.push_back("WINEARCH=win64");
    env.push_back("WINEDEBUG=-all");
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    if (server_) env.push_back("DISPLAY=" + server_->display());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // A Windows program under Wine; its process id (the Unix one of the Wine loader).
  pid_t start_program(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> words = {kWineDir + "/wine64", exe};
    words.insert(words.end(), args.begin(), args.end());
    return spawn_program(words, environment(extra_env));
  }

  // A Windows program under Wine whose standard output goes to the file `output`.
  pid_t start_program_to(const std::string& output, const std::string& exe,
                         const std::vector<std::string>& args) const {
    std::vector<std::string> words = {kWineDir + "/wine64", exe};
    words.insert(words.end(), args.begin(), args.end());
    return spawn_with(words, environment(), [&](auto* actions) {
      posix_spawn_file_actions_addopen(actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    });
  }

  // A console program under Wine with its standard output; the exit code and the output.
  std::pair<int, std::string> run_captured(const std::string& exe,
                                           const std::vector<std::string>& args) const {
    std::vector<std::string> words = {kWineDir + "/wine64", exe};
    words.insert(words.end(), args.begin(), args.end());
    return corvane::launcher_fixture::run_captured(words, environment());
  }

 private:
  void run_wine_tool(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> words = {kWineDir + "/" + tool};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = spawn_program(words, environment());
    if (pid > 0) wait_exit(pid, 60);
  }

  std::unique_ptr<XvfbServer> server_;
  DisplayPtr x_;
  std::string prefix_;
  std::string error_;
};

// ---- screenshots ----------------------------------------------------------------------

Shot from_surface(cairo_surface_t* surface) {
  Shot shot{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), {}};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < shot.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < shot.width; ++x) shot.rgb.push_back(row[x] & 0xFFFFFFu);
  }
  return shot;
}

int channel(std::uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }

int largest_channel_difference(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    worst = std::max(worst, std::abs(channel(a, shift) - channel(b, shift)));
  }
  return worst;
}

// How far the Wine frame lies from the Linux one inside the window's shape, leaving out
// a band of `margin` pixels along the outline (the two rasterise the rounded corners
// each in its own way).
struct Difference {
  double mean = 0;     // mean of the largest channel difference per pixel
  double share = 0;    // share of pixels whose largest channel difference exceeds the bound
  int compared = 0;
};

Difference compare(const Shot& wine, const Shot& linux_frame, int bound, int margin) {
  const std::vector<ShapeRect> inside =
      opening_shape(linux_frame.width, linux_frame.height, 20 + 2 * margin);
  Difference d;
  long long sum = 0;
  int beyond = 0;
  for (const ShapeRect& r : inside) {
    for (int y = std::max(r.y, margin); y < std::min(r.y + r.height, linux_frame.height - margin);
         ++y) {
      for (int x = std::max(r.x, margin); x < std::min(r.x + r.width, linux_frame.width - margin);
           ++x) {
        const int diff = largest_channel_difference(wine.at(x, y), linux_frame.at(x, y));
        sum += diff;
        if (diff > bound) ++beyond;
        ++d.compared;
      }
    }
  }
  if (d.compared > 0) {
    d.mean = static_cast<double>(sum) / d.compared;
    d.share = static_cast<double>(beyond) / d.compared;
  }
  return d;
}

// ---- the cases ------------------------------------------------------------------------

class WineLauncher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto* session = new WineSession;
    if (!session->start()) {
      setup_error() = session->error();
      session->stop();
      delete session;
      return;
    }
    WineSession::current() = session;
  }
  static void TearDownTestSuite() {
    if (WineSession* session = WineSession::current()) {
      session->stop();
      delete session;
    }
    WineSession::current() = nullptr;
  }
  static std::string& setup_error() {
    static std::string text;
    return text;
  }

  void SetUp() override {
    ASSERT_NE(WineSession::current(), nullptr) << setup_error();
    ASSERT_TRUE(fs::exists(kBuilt + "/Sorvel.exe")) << kBuilt << ": run make windows first";
  }

  WineSession& wine() const { return *WineSession::current(); }
  std::string root() const { return dir_.file("root"); }
  std::string launcher_path() const { return root() + "/app/launcher/Sorvel.exe"; }
  std::string record_path() const { return dir_.file("record.txt"); }
  std::string release_path() const { return dir_.file("release"); }

  static void copy_program(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  // The install tree: the launcher in app\launcher, the stand-in as runtime\pythonw.exe
  // unless `with_interpreter` is false, the entry script and interface.json.
  void place_tree(bool with_interpreter = true, const std::string& interface_json = "{}") {
    copy_program(kBuilt + "/Sorvel.exe", launcher_path());
    if (with_interpreter) {
      copy_program(kBuilt + "/runtime/pythonw.exe", root() + "/runtime/pythonw.exe");
    }
    write_file(root() + "/app/launch_gui.py", "# entry\n");
    write_file(dir_.file("profiles/interface.json"), interface_json);
  }

  // Starts the launcher with `args`, the stand-in acting in `mode`; `extra_env` may
  // replace the profiles folder.
  pid_t start(const std::string& mode, const std::vector<std::string>& args = {},
              const std::vector<std::string>& extra_env = {}) {
    fs::remove(record_path());
    fs::remove(release_path());
    std::vector<std::string> env = {
        "CORVANE_DATA_DIR=" + windows_path(dir_.file("profiles")),
        "OPENING_APP_MODE=" + mode,
        "OPENING_APP_RECORD=" + windows_path(record_path()),
        "OPENING_APP_RELEASE=" + windows_path(release_path()),
    };
    for (const std::string& e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& item) { return item.starts_with(name); });
      env.push_back(e);
    }
    return wine().start_program(launcher_path(), args, env);
  }

  // The stand-in's record once it is there (up to 30 s), and once it holds `key` when
  // one is named; empty when it never comes.
  std::map<std::string, std::string> wait_record(const std::string& key = "") const {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (fs::exists(record_path())) {
        auto record = parse_lines(read_text(record_path()));
        if (key.empty() || record.contains(key)) return record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  void release() const { write_file(release_path(), ""); }

  std::map<std::string, std::string> probe(const std::string& what) const {
    const auto [code, output] = wine().run_captured(kBuilt + "/window_probe.exe", {what});
    EXPECT_EQ(code, 0) << what << ":\n" << output;
    return parse_lines(output);
  }
  // The probe once `key` shows `value`, or the last one after `seconds`: Wine activates a
  // window and sets its X window's state after the window is shown, later on a loaded
  // machine than the application's first record.
  std::map<std::string, std::string> probe_until(const std::string& what, const std::string& key,
                                                 const std::string& value, int seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto found = probe(what);
      const auto it = found.find(key);
      if ((it != found.end() && it->second == value) ||
          std::chrono::steady_clock::now() > deadline) {
        return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  TempDir dir_;
};

// Identity, size, place, region, icon and what the application is given.
TEST_F(WineLauncher, OpeningWindowFromOutsideAndTheApplicationsStart) {
  place_tree();
  const pid_t pid = start("hold");
  ASSERT_GT(pid, 0);
  const auto record = wait_record();
  ASSERT_FALSE(record.empty());
  const auto window = probe_until("opening", "foreground", "1", 10);
  EXPECT_EQ(window.at("class"), "SorvelOpeningWindow");
  EXPECT_EQ(window.at("title"), "Sorvel by Threnby");
  // WS_POPUP and WS_VISIBLE, without a caption or a sizing frame.
  const unsigned long style = std::stoul(window.at("style"));
  EXPECT_EQ(style & (0x80000000ul | 0x10000000ul | 0x00C00000ul | 0x00040000ul),
            0x80000000ul | 0x10000000ul);
  EXPECT_EQ(std::stoul(window.at("ex_style")) & 0x80ul, 0x80ul);  // WS_EX_TOOLWINDOW
  EXPECT_EQ(window.at("rect"), "720 378 480 284");
  EXPECT_EQ(window.at("client"), "0 0 480 284");
  EXPECT_EQ(window.at("region"), "complex");
  EXPECT_EQ(window.at("region_box"), "0 0 480 284");
  EXPECT_EQ(window.at("dpi"), "96");
  EXPECT_EQ(window.at("foreground"), "1");

  // What the application was started with.
  const std::string tree = windows_path(root());
  EXPECT_EQ(record.at("command_line"), "\"" + tree + "\\runtime\\pythonw.exe\" -B \"" + tree +
                                           "\\app\\launch_gui.py\"");
  EXPECT_EQ(record.at("cwd"), tree + "\\app");
  EXPECT_EQ(record.at("SORVEL_OPENING_HWND"), window.at("window"));
  EXPECT_EQ(record.at("SORVEL_OPENING_OWNER"), window.at("pid"));
  EXPECT_NE(record.at("SORVEL_OPENING_FOREGROUND"), "");
  EXPECT_EQ(record.at("SORVEL_OPENING_SCREEN"), "\\\\.\\DISPLAY1");
  EXPECT_EQ(record.at("SORVEL_STARTUP_MODE"), "");

  // Wine's X window: the region as its shape, the corners cut; the icon as _NET_WM_ICON.
  Display* d = wine().x();
  Window root_window = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window shown = 0;
  ASSERT_NE(XQueryTree(d, DefaultRootWindow(d), &root_window, &parent, &children, &count), 0);
  for (unsigned int i = 0; i < count && shown == 0; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable &&
        a.x == kX && a.y == kY && a.width == kW && a.height == kH) {
      shown = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  ASSERT_NE(shown, 0u);
  int rects_count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, shown, ShapeBounding, &rects_count, &ordering);
  ASSERT_GT(rects_count, 1);
  int first_row_left = kW, middle_row_width = 0;
  for (int i = 0; i < rects_count; ++i) {
    if (rects[i].y == 0) first_row_left = std::min(first_row_left, static_cast<int>(rects[i].x));
    if (rects[i].y <= kH / 2 && rects[i].y + rects[i].height > kH / 2) {
      middle_row_width = std::max(middle_row_width, static_cast<int>(rects[i].width));
    }
  }
  XFree(rects);
  EXPECT_GT(first_row_left, 3);
  EXPECT_LT(first_row_left, 10);
  EXPECT_EQ(middle_row_width, kW);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* icon = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, shown, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False,
                               XA_CARDINAL, &type, &format, &items, &remaining, &icon),
            Success);
  ASSERT_EQ(items, 2u);
  EXPECT_GT(reinterpret_cast<unsigned long*>(icon)[0], 0u);  // its width
  XFree(icon);
  // A tool window stays off the taskbar (the state as Wine sets it, awaited as the
  // foreground above); a popup has no decorations.
  bool skip_taskbar = false;
  const auto states_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    unsigned char* states = nullptr;
    ASSERT_EQ(XGetWindowProperty(d, shown, XInternAtom(d, "_NET_WM_STATE", False), 0, 16, False,
                                 XA_ATOM, &type, &format, &items, &remaining, &states),
              Success);
    for (unsigned long i = 0; i < items; ++i) {
      skip_taskbar |= reinterpret_cast<Atom*>(states)[i] ==
                      XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    }
    if (states != nullptr) XFree(states);
    if (skip_taskbar || std::chrono::steady_clock::now() > states_by) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(skip_taskbar);
  const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  unsigned char* hints = nullptr;
  ASSERT_EQ(XGetWindowProperty(d, shown, motif, 0, 5, False, motif, &type, &format, &items,
                               &remaining, &hints),
            Success);
  ASSERT_EQ(items, 5u);
  EXPECT_NE(reinterpret_cast<long*>(hints)[0] & 2, 0);  // decorations given ...
  EXPECT_EQ(reinterpret_cast<long*>(hints)[2], 0);      // ... as none
  XFree(hints);

  release();
  EXPECT_EQ(wait_exit(pid, 30), 0);
}

// Each skin and theme without motion: the same layout as the Linux launcher's frame,
// colours within a small bound; the canyon's dark pair is kept to look at.
TEST_F(WineLauncher, FramesMatchTheLinuxLaunchersFramesOfTheSameArtwork) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place_tree(true, c.json);
    const pid_t pid = start("hold");
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(wait_record().empty());

    const OpeningStyle style{0, c.canyon, c.dark};
    OpeningPaint paint;
    load_opening_pictures(paint, style);
    cairo_surface_t* frame = paint_opening(paint, style, kW, kH, 0.0f);
    ASSERT_NE(frame, nullptr);
    const Shot linux_frame = from_surface(frame);
    release_opening_paint(paint);

    // Painted once the window is up; compared when the screen no longer changes.
    Shot shot, previous;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
      previous = shot;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shot = screenshot(wine().x(), kX, kY, kW, kH);
      ASSERT_EQ(shot.rgb.size(), static_cast<std::size_t>(kW * kH));
    } while ((shot.rgb != previous.rgb || compare(shot, linux_frame, 24, 3).mean > 3.0) &&
             Clock::now() < deadline);

    const Difference d = compare(shot, linux_frame, 24, 3);
    EXPECT_GT(d.compared, kW * kH * 9 / 10);
    EXPECT_LT(d.mean, 3.0);
    EXPECT_LT(d.share, 0.01);
    // The progress bar on the same rows and columns: track and runner edges within a
    // pixel, whichever rule each rasteriser has for pixel centres.
    const OpeningFrame f = opening_frame(style, kW, kH, 0.0f);
    const int row = static_cast<int>(f.bar_y) + 1;
    const int runner_middle = static_cast<int>(f.runner_x + f.runner_width / 2);
    const int track_right =
        static_cast<int>(f.runner_x + f.runner_width + f.bar_x + f.bar_width) / 2;
    EXPECT_LE(largest_channel_difference(shot.at(runner_middle, row),
                                         linux_frame.at(runner_middle, row)), 8);
    EXPECT_LE(largest_channel_difference(shot.at(track_right, row),
                                         linux_frame.at(track_right, row)), 8);
    EXPECT_GT(largest_channel_difference(shot.at(runner_middle, row),
                                         shot.at(runner_middle, row + 4)), 20);

    if (c.canyon && c.dark) {
      const std::string folder = CORVANE_SCREENSHOT_DIR;
      write_png(shot, folder + "/wine-opening-canyon-dark.png");
      write_png(linux_frame, folder + "/linux-opening-canyon-dark.png");
    }
    release();
    EXPECT_EQ(wait_exit(pid, 30), 0);
  }
}

TEST_F(WineLauncher, WithMotionTheRunnerMoves) {
  place_tree(true, R"({"reduced_motion": false})");
  const pid_t pid = start("hold");
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(wait_record().empty());
  const OpeningFrame f = opening_frame({1, 0, 0}, kW, kH, 0.0f);
  const int bx = kX + static_cast<int>(f.bar_x), by = kY + static_cast<int>(f.bar_y);
  const int bw = static_cast<int>(f.bar_width);
  const Shot first = screenshot(wine().x(), bx, by, bw, 2);
  Shot later;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = screenshot(wine().x(), bx, by, bw, 2);
  } while (later.rgb == first.rgb && Clock::now() < deadline);
  EXPECT_NE(later.rgb, first.rgb);
  release();
  EXPECT_EQ(wait_exit(pid, 30), 0);
}

TEST_F(WineLauncher, HandOverAndTheApplicationsEndings) {
  const struct Case {
    const char* mode;
    const char* active;  // OPENING_APP_ACTIVE: "0" brings another window forward first
    int exit_code;
    const char* foreground;  // the reported window is the foreground afterwards; "" unknown
  } cases[] = {
      {"ready", "1", 0, "1"},      // handed over
      {"ready", "0", 0, "0"},      // not the foreground any more: nothing to pass on
      {"other", "1", 0, "0"},      // a window of another process: destroyed, no hand-over
      {"none", "1", 0, "0"},       // no window: destroyed
      {"wrong-pid", "1", 5, ""},   // ignored: the window stays until the application ends
      {"close", "1", 7, ""},       // the close request is ignored
      {"exit3", "1", 3, ""},       // the application's own exit code
  };
  place_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " active=" + c.active);
    const pid_t pid = start(c.mode, {}, {std::string("OPENING_APP_ACTIVE=") + c.active});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, 30), c.exit_code);
    if (*c.foreground != '\0') {
      const auto record = wait_record("foreground");
      ASSERT_FALSE(record.empty());
      EXPECT_EQ(record.at("foreground"), c.foreground);
    }
    release();
  }
}

TEST_F(WineLauncher, FailedStartShowsTheErrorBoxThenExitsWithOne) {
  place_tree(false);
  fs::create_directories(root() + "/runtime");  // without pythonw.exe
  const pid_t pid = start("hold");
  ASSERT_GT(pid, 0);
  const auto box = probe("error-box");  // closes it with OK
  EXPECT_EQ(box.at("title"), "Sorvel by Threnby");
  EXPECT_EQ(box.at("text"),
            "Sorvel could not start (Windows error 2).\\n\\n"
            "Open Run with diagnostics.cmd in the Sorvel folder for details.");
  EXPECT_EQ(box.at("owner"), "0");
  EXPECT_EQ(box.at("ok_button"), "1");
  EXPECT_EQ(box.at("icon"), "1");
  EXPECT_EQ(box.at("opening_exists"), "1");
  EXPECT_EQ(box.at("opening_visible"), "0");
  EXPECT_EQ(wait_exit(pid, 30), 1);
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(WineLauncher, CommandLinesOfAnotherFormExitWithTwo) {
  place_tree();
  const std::vector<std::string> cases[] = {
      {"--Startup"},
      {"--startup", "x"},
      {"--python", "a", "--entry"},
      {"--python", "a", "--script", "b"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " ... " + std::to_string(args.size()) + " words");
    const pid_t pid = start("hold", args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, 30), 2);
  }
  EXPECT_FALSE(fs::exists(record_path()));
}

// Start-up mode: the application starts without the opening window and the launcher is
// gone before it is released; under --startup the installed copy at the root is started
// instead when it is there (here the stand-in, which records how it was started).
TEST_F(WineLauncher, StartupModeStartsWithoutAWindowAndExitsAtOnce) {
  place_tree();
  const std::string tree = windows_path(root());
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool installed_copy;
    const char* command_line;
    const char* cwd;
  } cases[] = {
      {"--startup", {"--startup"}, {}, false, nullptr, nullptr},
      {"variable", {}, {"SORVEL_STARTUP_MODE=1"}, false, nullptr, nullptr},
      {"--python", {"--python", tree + "\\runtime\\pythonw.exe", "--entry", tree + "\\x.py"},
       {"SORVEL_STARTUP_MODE=1"}, false, nullptr, nullptr},
      {"installed copy", {"--startup"}, {}, true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed_copy) copy_program(kBuilt + "/runtime/pythonw.exe", root() + "/Sorvel.exe");
    const pid_t pid = start("hold", c.args, c.env);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid, 30), 0);
    const auto record = wait_record();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.at("SORVEL_STARTUP_MODE"), "1");
    EXPECT_EQ(record.at("SORVEL_OPENING_HWND"), "");
    if (c.installed_copy) {
      EXPECT_EQ(record.at("command_line"), "\"" + tree + "\\Sorvel.exe\"");
      EXPECT_EQ(record.at("cwd"), tree);
    } else if (c.args.size() == 4) {
      EXPECT_EQ(record.at("command_line"), "\"" + c.args[1] + "\" -B \"" + c.args[3] + "\"");
      EXPECT_EQ(record.at("cwd"), tree);
    } else {
      EXPECT_EQ(record.at("command_line"), "\"" + tree + "\\runtime\\pythonw.exe\" -B \"" +
                                               tree + "\\app\\launch_gui.py\"");
      EXPECT_EQ(record.at("cwd"), tree + "\\app");
    }
    release();
    if (c.installed_copy) fs::remove(root() + "/Sorvel.exe");
  }
  // Nothing to start: 1, without a box.
  fs::remove(root() + "/runtime/pythonw.exe");
  const pid_t pid = start("hold", {"--startup"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid, 30), 1);
}

// The system DPI (what Wine gives a per-monitor aware window) scales the window and its
// corners: at 144 DPI on the 1920 x 1040 work area, min(720, 614.4, 598.4) gives 598 x 353
// with corners of 30.
TEST_F(WineLauncher, AtOneAndAHalfTimesTheDpiTheWindowAndItsCornersGrow) {
  place_tree();
  const std::string desktop = "HKCU\\Control Panel\\Desktop";
  const auto set_dpi = [&](bool high) {
    const std::vector<std::string> args =
        high ? std::vector<std::string>{"add", desktop, "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                                        "144", "/f"}
             : std::vector<std::string>{"delete", desktop, "/v", "LogPixels", "/f"};
    return wine().run_captured("reg", args).first;
  };
  ASSERT_EQ(set_dpi(true), 0);
  struct Restore {
    decltype(set_dpi)& restore;
    ~Restore() { restore(false); }
  } restore{set_dpi};

  const pid_t pid = start("hold");
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(wait_record().empty());
  const auto window = probe("opening");
  EXPECT_EQ(window.at("rect"), "661 343 598 353");
  EXPECT_EQ(window.at("region_box"), "0 0 598 353");
  // The first row of the region starts where a 30-pixel corner ellipse leaves it.
  Display* d = wine().x();
  Window root_window = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  int first_row_left = -1;
  ASSERT_NE(XQueryTree(d, DefaultRootWindow(d), &root_window, &parent, &children, &count), 0);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable ||
        a.width != 598 || a.height != 353) {
      continue;
    }
    int n = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, children[i], ShapeBounding, &n, &ordering);
    for (int r = 0; r < n; ++r) {
      if (rects[r].y == 0) first_row_left = rects[r].x;
    }
    if (rects != nullptr) XFree(rects);
  }
  if (children != nullptr) XFree(children);
  const std::vector<ShapeRect> corner_30 = opening_shape(598, 353, 30);
  const std::vector<ShapeRect> corner_20 = opening_shape(598, 353, 20);
  ASSERT_GT(first_row_left, 0);
  EXPECT_NEAR(first_row_left, corner_30.front().x, 1);
  EXPECT_GT(first_row_left, corner_20.front().x + 1);
  release();
  EXPECT_EQ(wait_exit(pid, 30), 0);
}

// The foreground changes while the launcher reads interface.json (served through a named
// pipe by a helper that takes the foreground before it answers): the window is then shown
// without activation and the helper keeps the foreground. The preferences still arrive.
TEST_F(WineLauncher, AForegroundTakenDuringTheStartIsLeftAlone) {
  place_tree();
  const std::string pipe = "\\\\.\\pipe\\sorvel-test-" + std::to_string(getpid());
  const std::string helper_output = dir_.file("helper.txt");
  const std::string helper_release = dir_.file("helper-release");
  const pid_t helper = wine().start_program_to(
      helper_output, kBuilt + "/window_probe.exe",
      {"steal-foreground", pipe + "\\interface.json",
       R"({"theme": "dark", "skin": "plain", "reduced_motion": true})",
       windows_path(helper_release)});
  ASSERT_GT(helper, 0);
  const auto listening = Clock::now() + std::chrono::seconds(30);
  while (!parse_lines(read_text(helper_output)).contains("listening") &&
         Clock::now() < listening) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(parse_lines(read_text(helper_output)).contains("listening"));

  const pid_t pid = start("hold", {}, {"CORVANE_DATA_DIR=" + pipe});
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(wait_record().empty());
  const auto window = probe("opening");
  EXPECT_EQ(window.at("foreground"), "0");
  // The dark plain frame, as the preferences from the pipe ask.
  const OpeningStyle style{0, 0, 1};
  OpeningPaint paint;
  load_opening_pictures(paint, style);
  cairo_surface_t* frame = paint_opening(paint, style, kW, kH, 0.0f);
  ASSERT_NE(frame, nullptr);
  const Shot linux_frame = from_surface(frame);
  release_opening_paint(paint);
  Shot shot;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shot = screenshot(wine().x(), kX, kY, kW, kH);
    ASSERT_EQ(shot.rgb.size(), static_cast<std::size_t>(kW * kH));
  } while (compare(shot, linux_frame, 24, 3).mean > 3.0 && Clock::now() < deadline);
  EXPECT_LT(compare(shot, linux_frame, 24, 3).mean, 3.0);

  release();
  EXPECT_EQ(wait_exit(pid, 30), 0);
  write_file(helper_release, "");
  EXPECT_EQ(wait_exit(helper, 30), 0);
  EXPECT_EQ(parse_lines(read_text(helper_output))["foreground"], "1");
}

}  // namespace
