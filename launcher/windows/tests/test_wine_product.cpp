// The whole product under Wine, started as a user starts it: an install root assembled
// from the Windows deliverables (build-windows/dist), the Windows interpreter as the
// runtime folder and the stand-in application (product/launch_gui.py) as the entry
// script app\launch_gui.py. Sorvel.exe
// starts the real pythonw.exe, which imports the modules, calls CorvaneGraph.dll, runs
// CorvaneHost.exe on simulated endpoints as its owner, swaps a graph and hands the
// foreground over; its report and the exit codes are checked, its module and graph results
// against the Linux build's for the same calls. Then the chain's failure paths.
// One Xvfb, one Wine prefix and one install root for the whole program.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/launcher_fixture.h"
#include "launcher/tests/screenshot.h"
#include "launcher/windows/tests/wine_fixture.h"
#include "launcher/x_display.h"
#include "testsupport/load_repeat.h"
#include "testsupport/xvfb.h"

using corvane::launcher::DisplayPtr;
using corvane::launcher_fixture::clean_environment;
using corvane::launcher_fixture::parse_lines;
using corvane::launcher_fixture::read_text;
using corvane::launcher_fixture::Shot;
using corvane::launcher_fixture::run_captured;
using corvane::launcher_fixture::spawn_with;
using corvane::launcher_fixture::TempDir;
using corvane::launcher_fixture::wait_exit;
using corvane::launcher_fixture::windows_path;
using corvane::launcher_fixture::write_file;
using corvane::testsupport::XvfbServer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kWine = "/usr/lib/wine/wine64";
const std::string kWineServer = "/usr/lib/wine/wineserver";
const std::string kDist = CORVANE_WINDOWS_DIST;           // make dist-windows
const std::string kInterpreter = CORVANE_WINDOWS_PYTHON;  // the Windows CPython tree
const std::string kProbe = CORVANE_WINDOWS_PROBE;         // window_probe.exe
const std::string kApp = CORVANE_PRODUCT_APP;             // the stand-in's sources
const std::string kComplexDll = CORVANE_WINE_COMPLEX_DLL;  // closes Wine's gaps for NumPy
const std::string kStop = "Sorvel product test stop";

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The host's start-up verdicts on the machine's load, for the stand-in's repeats: a JSON
// list of {"text", "cause"} objects from the host's own table.
std::string load_verdicts_json() {
  std::string out = "[";
  for (const auto& v : corvane::testsupport::startup_load_verdicts()) {
    if (out.size() > 1) out += ", ";
    out += "{\"text\": " + json_text(v.text) + ", \"cause\": " + json_text(v.cause) + "}";
  }
  return out + "]";
}

// Starts `words` with `env`; standard input on /dev/null, output and error into `output`
// (/dev/null by default: the Windows interpreter cannot start on a regular file as its
// output).
pid_t spawn_quiet(std::vector<std::string> words, std::vector<std::string> env,
                  const std::string& output = "/dev/null") {
  return spawn_with(std::move(words), std::move(env), [&](auto* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(actions, 1, 2);
  });
}

// Copies a tree, following links (the dist tree and the interpreter are copied whole).
void copy_tree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The whole screen as a PNG file.
void write_screen_png(Display* d, const std::string& path) {
  const Shot shot = corvane::launcher_fixture::screenshot(d, 0, 0, DisplayWidth(d, DefaultScreen(d)),
                                                          DisplayHeight(d, DefaultScreen(d)));
  ASSERT_FALSE(shot.rgb.empty());  // the root window could be read
  corvane::launcher_fixture::write_png(shot, path);
}

// ---- the session: the X server, the Wine prefix and the install root --------------------

struct Session {
  std::unique_ptr<XvfbServer> server;
  DisplayPtr x;
  std::string prefix = CORVANE_PRODUCT_PREFIX;
  TempDir dir;
  std::string error;

  std::string root() const { return dir.file("root"); }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = clean_environment();
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("WINE") || e.starts_with("PRODUCT_") || e.starts_with("PYTHON");
    });
    env.push_back("WINEPREFIX=" + prefix);
    env.push_back("WINEARCH=win64");
    env.push_back("WINEDEBUG=-all");
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    if (server) env.push_back("DISPLAY=" + server->display());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  int run_wine_tool(const std::string& tool, const std::vector<std::string>& args) const {
    std::vector<std::string> words = {tool};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = spawn_quiet(words, environment());
    return pid > 0 ? wait_exit(pid, 300) : -1;
  }

  bool start() {
    for (const std::string& f : {kDist + "/Sorvel.exe", kInterpreter + "/bin/pythonw.exe",
                                 kInterpreter + "/python.exe",
                                 kProbe, kApp + "/launch_gui.py", kComplexDll}) {
      if (!fs::exists(f)) {
        error = f + " is missing: run make dist-windows (the interpreter comes with it)";
        return false;
      }
    }
    server = XvfbServer::start("1920x1080x24");
    if (!server) {
      error = XvfbServer::last_error();
      return false;
    }
    x.reset(XOpenDisplay(server->display().c_str()));
    if (!x) {
      error = "cannot open the Xvfb display";
      return false;
    }
    run_wine_tool(kWineServer, {"-k"});
    if (!fs::exists(prefix + "/system.reg")) {
      fs::create_directories(fs::path(prefix).parent_path());
      run_wine_tool(kWine, {"wineboot", "-i"});
      run_wine_tool(kWineServer, {"-w"});
      if (!fs::exists(prefix + "/system.reg")) {
        error = "wineboot did not make the prefix " + prefix;
        return false;
      }
    }
    assemble();
    return true;
  }

  // The install root: the dist tree; the interpreter as the runtime folder, with
  // pythonw.exe beside python313.dll; the stand-in as app\launch_gui.py, with the test
  // stand-ins of the application's own modules in app\corvane.
  void assemble() const {
    copy_tree(kDist, root());
    // The interpreter's files copied, its folders (the standard library and the packages)
    // linked: the runtime is only read.
    fs::create_directories(root() + "/runtime");
    for (const auto& entry : fs::directory_iterator(kInterpreter)) {
      const std::string to = root() + "/runtime/" + entry.path().filename().string();
      if (entry.is_directory()) {
        fs::create_directory_symlink(entry.path(), to);
      } else {
        fs::copy_file(entry.path(), to);
      }
    }
    fs::copy_file(kInterpreter + "/bin/pythonw.exe", root() + "/runtime/pythonw.exe",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(root() + "/app/corvane");
    for (const char* name : {"launch_gui.py", "product_steps.py"}) {
      fs::copy_file(kApp + "/" + name, root() + "/app/" + name);
    }
    for (const std::string& standins : {std::string(CORVANE_LEARNER_STANDINS),
                                        std::string(CORVANE_LISTENER_STANDINS)}) {
      for (const auto& entry : fs::directory_iterator(standins + "/corvane")) {
        if (entry.path().extension() == ".py") {
          fs::copy_file(entry.path(), root() + "/app/corvane/" + entry.path().filename().string());
        }
      }
    }
  }

  void stop() {
    run_wine_tool(kWineServer, {"-k"});
    run_wine_tool(kWineServer, {"-w"});
    x.reset();
    server.reset();
  }
};

Session*& session() {
  static Session* current = nullptr;
  return current;
}

std::string& setup_error() {
  static std::string text;
  return text;
}

class WineProduct : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto* s = new Session;
    if (!s->start()) {
      setup_error() = s->error;
      s->stop();
      delete s;
      return;
    }
    session() = s;
  }
  static void TearDownTestSuite() {
    if (session() != nullptr) session()->stop();
    delete session();
    session() = nullptr;
  }

  void SetUp() override { ASSERT_NE(session(), nullptr) << setup_error(); }
  // The stand-in's repeats of a host start-up that the load ended (host.repeat1, ...),
  // counted as every test's repeats are.
  void TearDown() override {
    const auto report = parse_lines(read_text(file("report.txt")));
    for (int n = 1; report.contains("host.repeat" + std::to_string(n)); ++n) {
      corvane::testsupport::count_load_repeat(report.at("host.repeat" + std::to_string(n)));
    }
  }

  const Session& wine() const { return *session(); }
  std::string file(const std::string& name) const { return work_.file(name); }
  bool dist_has_modules() const {
    return fs::exists(kDist + "/python/corvane/learner.cp313-win_amd64.pyd") &&
           fs::exists(kDist + "/python/corvane/listener_space.cp313-win_amd64.pyd");
  }

  // Writes the case file for `mode` and starts `launcher` with `args`.
  pid_t start(const std::string& mode, const std::vector<std::string>& args = {},
              const std::string& launcher = "") {
    write_file(file("scenario"),
               "endpoint id=VirtualCable ppm=80 tick_jitter_us=200 timestamp_jitter_us=20 "
               "source=sine frequency_hz=440 amplitude=0.3\n"
               "endpoint id=Speakers client3=0 tick_jitter_us=200 timestamp_jitter_us=20\n");
    std::ostringstream c;
    c << "{\"mode\": " << json_text(mode)
      << ", \"work\": " << json_text(windows_path(work_.path()))
      << ", \"report\": " << json_text(windows_path(file("report.txt")))
      << ", \"results\": " << json_text(windows_path(file("results.json")))
      << ", \"release\": " << json_text(windows_path(file("release")))
      << ", \"watch\": " << json_text(windows_path(file("watch.txt")))
      << ", \"scenario\": " << json_text(windows_path(file("scenario")))
      << ", \"stop_event\": " << json_text(kStop)
      << ", \"load_verdicts\": " << load_verdicts_json()
      << ", \"modules\": " << (dist_has_modules() ? "true" : "false") << "}";
    write_file(file("case.json"), c.str());
    // Started as the shell starts it, without standard handles; its exit code is the
    // starter's.
    std::vector<std::string> words = {
        kWine, wine().root() + "/runtime/python.exe", "-B", windows_path(kApp + "/shell_start.py"),
        windows_path(launcher.empty() ? wine().root() + "/Sorvel.exe" : launcher)};
    words.insert(words.end(), args.begin(), args.end());
    // The test set-up's closing of Wine's gaps reaches the interpreter through the
    // environment that the launcher passes on.
    return spawn_quiet(words,
                       wine().environment({"PRODUCT_CASE=" + windows_path(file("case.json")),
                                           "PYTHONPATH=" + windows_path(CORVANE_WINE_PYTHON_DIR),
                                           "CORVANE_WINE_COMPLEX_DLL=" + windows_path(kComplexDll)}));
  }

  // The stand-in's report once it holds `key` (up to `seconds`), or an error in it.
  std::map<std::string, std::string> wait_report(const std::string& key, int seconds = 120) const {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::map<std::string, std::string> report;
    while (Clock::now() < deadline) {
      report = parse_lines(read_text(file("report.txt")));
      if (report.contains(key) || report.contains("error")) return report;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return report;
  }

  void release() const { write_file(file("release"), ""); }

  TempDir work_;
};

// The chain: Sorvel.exe, pythonw.exe with the modules and the graph library, CorvaneHost.exe
// owned by the interpreter; the swap, the hand-over and the host's stop by its event.
TEST_F(WineProduct, TheApplicationRunsTheDeliverablesAndTakesTheForeground) {
  const pid_t launcher = start("product");
  ASSERT_GT(launcher, 0);
  const int launcher_code = wait_exit(launcher, 240);
  auto report = wait_report("handover.foreground", 30);
  ASSERT_FALSE(report.contains("error")) << report["error"];
  EXPECT_EQ(launcher_code, 0);

  // What the launcher handed to the interpreter, which runs without a console.
  EXPECT_EQ(report["executable"], windows_path(wine().root()) + "\\runtime\\pythonw.exe");
  EXPECT_EQ(report["cwd"], windows_path(wine().root()) + "\\app");
  EXPECT_EQ(report["stdout"], "None");
  EXPECT_NE(report["SORVEL_OPENING_HWND"], "");
  EXPECT_NE(report["SORVEL_OPENING_OWNER"], "");
  EXPECT_NE(report["SORVEL_OPENING_FOREGROUND"], "");
  EXPECT_EQ(report["SORVEL_OPENING_SCREEN"], "\\\\.\\DISPLAY1");
  EXPECT_EQ(report["SORVEL_STARTUP_MODE"], "");

  if (dist_has_modules()) {
    EXPECT_EQ(report["modules"], "done");
    EXPECT_EQ(report["modules.learner_turns"], "3");
    EXPECT_EQ(report["modules.kernel_shape"], "2x2x7200");
  } else {
    ADD_FAILURE() << "the dist tree holds no extension modules";
  }
  EXPECT_EQ(report["graph"], "done");
  EXPECT_EQ(report["graph.latency"], "0");
  EXPECT_EQ(report["graph.swapped_latency"], "96");

  // The host, owned by the interpreter: ready, and the swap in both status files.
  EXPECT_EQ(report["host.ready"], "ready");
  EXPECT_EQ(report["swap.revision"], "7");
  EXPECT_EQ(report["swap.audible_revision"], "7");
  EXPECT_EQ(report["swap.dsp_latency_frames"], "96");
  EXPECT_GT(std::stoll(report["swap.rendered"]), 0);

  // The hand-over: the main window, shown without activation behind the opening window,
  // is in front once the launcher is gone.
  EXPECT_EQ(report["handover.opening_in_front"], "1");
  EXPECT_EQ(report["handover.foreground"], "1");
  write_screen_png(wine().x.get(), std::string(CORVANE_SCREENSHOT_DIR) + "/wine-product-handover.png");

  release();
  report = wait_report("done", 60);
  ASSERT_FALSE(report.contains("error")) << report["error"];
  EXPECT_EQ(report["host.exit"], "0");
  EXPECT_EQ(report["host.error"], "");

  // The same calls on Linux give the same results.
  const pid_t compare = spawn_quiet(
      {CORVANE_PYTHON, kApp + "/product_steps.py", "--packages", CORVANE_LINUX_PACKAGES,
       "--packages", CORVANE_LEARNER_STANDINS, "--packages", CORVANE_LISTENER_STANDINS,
       "--library", CORVANE_LINUX_GRAPH_LIBRARY, "--compare", file("results.json")},
      clean_environment(), file("compare.txt"));
  ASSERT_GT(compare, 0);
  EXPECT_EQ(wait_exit(compare, 300), 0) << read_text(file("compare.txt"));
  std::cout << read_text(file("compare.txt"));
}

TEST_F(WineProduct, AnApplicationThatEndsFirstGivesTheLauncherItsExitCode) {
  const pid_t launcher = start("exit7");
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(wait_exit(launcher, 120), 7);
  const auto report = wait_report("done", 5);
  EXPECT_EQ(report.at("done"), "1");
  EXPECT_NE(report.at("SORVEL_OPENING_HWND"), "");
}

// The application ends without setting the stop event: the host, whose owner is the real
// interpreter process, stops in order.
TEST_F(WineProduct, TheHostStopsInOrderWhenItsOwnerEnds) {
  const pid_t launcher = start("orphan");
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(wait_exit(launcher, 120), 0);
  const auto report = wait_report("done", 5);
  ASSERT_FALSE(report.contains("error")) << report.at("error");
  EXPECT_EQ(report.at("host.ready"), "ready");
  std::map<std::string, std::string> watched;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!watched.contains("exit") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watched = parse_lines(read_text(file("watch.txt")));
  }
  EXPECT_EQ(watched["exit"], "0");
  EXPECT_FALSE(fs::exists(file("ready.error"))) << read_text(file("ready.error"));
}

// --startup: the launcher relaunches the installed copy at the root, which starts the
// application without an opening window; both are gone while the application runs.
TEST_F(WineProduct, StartupModeStartsTheApplicationWithoutAWindow) {
  const pid_t launcher = start("startup", {"--startup"});
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(wait_exit(launcher, 60), 0);
  auto report = wait_report("waiting", 60);
  ASSERT_FALSE(report.contains("error")) << report.at("error");
  EXPECT_FALSE(report.contains("done"));
  EXPECT_EQ(report.at("SORVEL_STARTUP_MODE"), "1");
  EXPECT_EQ(report.at("SORVEL_OPENING_HWND"), "");
  EXPECT_EQ(report.at("executable"), windows_path(wine().root()) + "\\runtime\\pythonw.exe");
  release();
  report = wait_report("done", 30);
  EXPECT_EQ(report["done"], "1");
}

// An install root whose runtime\ lacks pythonw.exe: the error box, then exit code 1.
TEST_F(WineProduct, WithoutTheInterpreterTheLauncherShowsTheErrorBox) {
  const std::string root = file("broken");
  fs::create_directories(root + "/runtime");
  fs::copy_file(wine().root() + "/Sorvel.exe", root + "/Sorvel.exe");
  copy_tree(wine().root() + "/app", root + "/app");
  const pid_t launcher = start("product", {}, root + "/Sorvel.exe");
  ASSERT_GT(launcher, 0);
  const auto [probe_exit, output] =
      run_captured({kWine, kProbe, "error-box"}, wine().environment());
  EXPECT_EQ(probe_exit, 0) << output;
  const auto box = parse_lines(output);
  EXPECT_EQ(box.count("text") ? box.at("text") : "",
            "Sorvel could not start (Windows error 2).\\n\\n"
            "Open Run with diagnostics.cmd in the Sorvel folder for details.");
  EXPECT_EQ(box.count("title") ? box.at("title") : "", "Sorvel by Threnby");
  EXPECT_EQ(wait_exit(launcher, 30), 1);
  EXPECT_FALSE(fs::exists(file("report.txt")));
}

}  // namespace
