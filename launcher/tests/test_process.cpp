// The built launcher as a process, copied into temporary install trees, with a recorder
// in the interpreter's (or the installed copy's) place: what it starts, with which words,
// working directory, environment and descriptors, and its exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/launcher_fixture.h"
#include "testsupport/xvfb.h"

extern char** environ;

namespace fs = std::filesystem;
using corvane::launcher_fixture::clean_environment;
using corvane::launcher_fixture::spawn_program;
using corvane::launcher_fixture::TempDir;
using corvane::launcher_fixture::wait_exit;
using corvane::launcher_fixture::write_file;

namespace {

struct Record {
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::map<int, std::string> fds;
  bool session_leader = false;
};

using EnvOverrides = std::map<std::string, std::string>;

class LauncherProcess : public ::testing::Test {
 protected:
  // root = <tmp>/x; the launcher in root/app/launcher unless a test places it elsewhere.
  std::string root() const { return dir_.file("x"); }
  std::string record_path() const { return dir_.file("record.txt"); }

  // Creates missing parent folders and overwrites any earlier copy, so a test can place a program
  // over one already there. The replaced permissions give the owner read, write and execute, the
  // group read and execute, and others nothing.
  static void copy_program(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // The copy is always named "Sorvel" inside `folder`. The default gives root/app/launcher/Sorvel,
  // and "App/Launcher" gives root/App/Launcher/Sorvel.
  std::string place_launcher(const std::string& folder = "app/launcher") {
    const std::string path = root() + "/" + folder + "/Sorvel";
    copy_program(CORVANE_SORVEL, path);
    return path;
  }
  void place_recorder(const std::string& path) { copy_program(CORVANE_RECORDER, path); }
  // Puts the recorder and an entry script at root/runtime/pythonw and root/app/launch_gui.py, the
  // paths that interpreter_words expects a default start to use.
  void place_interpreter() {
    place_recorder(root() + "/runtime/pythonw");
    write_file(root() + "/app/launch_gui.py", "# entry\n");
  }

  // Runs the launcher with the test's environment less the launcher's own variables,
  // plus `overrides`; the exit code, or -1 when it does not end within 20 s.
  int run(const std::string& launcher, const std::vector<std::string>& args,
          const EnvOverrides& overrides = {}, const std::string& cwd = "") {
    // LAUNCHER_RECORD tells the recorder, wherever it is placed, which file to write. The
    // overrides follow it.
    std::vector<std::string> env = clean_environment();
    env.push_back("LAUNCHER_RECORD=" + record_path());
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    // The launcher path is put first, so it becomes the child's first word.
    std::vector<std::string> words = args;
    words.insert(words.begin(), launcher);
    const pid_t pid = spawn_program(words, env, cwd);
    // -2 marks a failed spawn, kept apart from the launcher's own codes 0, 1 and 2.
    return pid < 0 ? -2 : wait_exit(pid);
  }

  // The recorder's record, once it is there (up to 20 s).
  std::optional<Record> wait_record() const {
    // The file's existence is the only signal, checked every 5 ms until the 20 s deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(record_path())) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Record r;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) {
      // Each line is "<kind> <rest>". A line without a space is all kind, with an empty rest.
      const std::size_t space = line.find(' ');
      const std::string kind = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (kind == "arg") {
        r.args.push_back(rest);
      } else if (kind == "cwd") {
        r.cwd = rest;
      } else if (kind == "env") {
        // Only the first '=' splits, so "A=b=c" records A as "b=c".
        const std::size_t eq = rest.find('=');
        r.env[rest.substr(0, eq)] = rest.substr(eq + 1);
      } else if (kind == "fd") {
        const std::size_t sp = rest.find(' ');
        // An "fd" line is "<number> <text>", for example "fd 0 /dev/null". A non-numeric number
        // makes std::stoi throw.
        r.fds[std::stoi(rest.substr(0, sp))] = rest.substr(sp + 1);
      } else if (kind == "session_leader") {
        // Only an exact "1" counts. Any other text leaves the field false.
        r.session_leader = rest == "1";
      }
    }
    return r;
  }

  // The words a default start is expected to use: interpreter, "-B", entry script, all under root.
  std::vector<std::string> interpreter_words() const {
    return {root() + "/runtime/pythonw", "-B", root() + "/app/launch_gui.py"};
  }

  // gtest builds a fresh fixture for each test, so each test has its own empty temporary tree.
  TempDir dir_;
};

TEST_F(LauncherProcess, StartupStartsTheInterpreterDetached) {
  const std::string launcher = place_launcher();
  place_interpreter();
  // A descriptor the test leaves open across exec must not reach the interpreter.
  const int stray = open("/dev/zero", O_RDONLY);
  // A number of 3 or more is not a standard stream, so its absence from the record later proves it
  // was not inherited.
  ASSERT_GE(stray, 3);
  const std::string hold = dir_.file("hold");
  const int code =
      run(launcher, {"--startup"}, {{"LAUNCHER_RECORD_HOLD", hold}, {"CORVANE_TEST_MARK", "kept"}});
  close(stray);
  // The launcher has ended while its interpreter still waits: it was not waited for.
  EXPECT_EQ(code, 0);
  // The recorder waits for the hold file before writing, so no record yet means the launcher
  // returned while its child was still running.
  EXPECT_FALSE(fs::exists(record_path()));
  // Creating the hold file lets the waiting recorder write its record.
  write_file(hold, "");

  const auto record = wait_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, interpreter_words());
  EXPECT_EQ(record->cwd, root() + "/app");
  EXPECT_EQ(record->env.at("SORVEL_STARTUP_MODE"), "1");
  EXPECT_EQ(record->env.at("CORVANE_TEST_MARK"), "kept");
  const std::map<int, std::string> null_streams{
      {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
  // Only descriptors 0 to 2 exist, all on /dev/null. The stray descriptor was not passed on.
  EXPECT_EQ(record->fds, null_streams);
  // The child was started in a new session of its own.
  EXPECT_TRUE(record->session_leader);
}

TEST_F(LauncherProcess, StartupRelaunchesTheInstalledCopy) {
  const std::string launcher = place_launcher();
  place_interpreter();
  place_recorder(root() + "/Sorvel");
  EXPECT_EQ(run(launcher, {"--startup"}), 0);
  const auto record = wait_record();
  ASSERT_TRUE(record.has_value());
  // The installed copy gets only its own path. "--startup" is not passed on, and the mode reaches
  // it through SORVEL_STARTUP_MODE.
  EXPECT_EQ(record->args, std::vector<std::string>{root() + "/Sorvel"});
  EXPECT_EQ(record->cwd, root());
  EXPECT_EQ(record->env.at("SORVEL_STARTUP_MODE"), "1");
}

TEST_F(LauncherProcess, RelaunchedCopyStartsTheInterpreter) {
  const std::string launcher = place_launcher();
  place_interpreter();
  // A real launcher sits at root/Sorvel. Its record shows the interpreter, not another relaunch,
  // so the chain stops after one hop.
  copy_program(CORVANE_SORVEL, root() + "/Sorvel");
  EXPECT_EQ(run(launcher, {"--startup"}), 0);
  const auto record = wait_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, interpreter_words());
  EXPECT_EQ(record->cwd, root() + "/app");
}

TEST_F(LauncherProcess, StartupModeVariableMustBeExactlyOne) {
  const std::string launcher = place_launcher();
  place_interpreter();
  // Not "1": window mode, which without a display ends with 1 and starts nothing.
  for (const char* value : {"1 ", "true", "", "01"}) {
    EXPECT_EQ(run(launcher, {}, {{"SORVEL_STARTUP_MODE", value}}), 1) << "[" << value << "]";
  }
  // An exact "1" with no arguments is start-up mode without "--startup".
  EXPECT_EQ(run(launcher, {}, {{"SORVEL_STARTUP_MODE", "1"}}), 0);
  const auto record = wait_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args, interpreter_words());
}

TEST_F(LauncherProcess, PythonAndEntryResolvedFromTheLauncherFolder) {
  // "a" lies beside the launcher's working directory only; the child runs in "b".
  const std::string launcher = place_launcher();
  const std::string work = dir_.file("work");
  place_recorder(work + "/a");
  fs::create_directories(work + "/b");
  EXPECT_EQ(run(launcher, {"--python", "a", "--entry", "b"}, {{"SORVEL_STARTUP_MODE", "1"}}, work),
            0);
  const auto record = wait_record();
  ASSERT_TRUE(record.has_value());
  // The recorder at work/a was found while the child runs in work/b. So "a" was resolved against
  // the launcher's working directory, and both words were passed on unchanged.
  EXPECT_EQ(record->args, (std::vector<std::string>{"a", "-B", "b"}));
  // "b" has no folder, so it is its own working directory.
  EXPECT_EQ(record->cwd, work + "/b");
}

TEST_F(LauncherProcess, MalformedCommandLinesExitWithTwo) {
  const std::string launcher = place_launcher();
  place_interpreter();
  const std::vector<std::vector<std::string>> forms = {
      {"--Startup"},
      {"--startup", "x"},
      {"--python", "a", "--entry"},
      {"--python", "a", "--script", "b"},
      {"--python", "a", "--entry", "b", "c"},
      {"startup"},
      {""},
  };
  for (const auto& form : forms) {
    std::string shown;
    for (const auto& w : form) shown += "[" + w + "]";
    // The start-up variable does not rescue a malformed line. Each form still exits with 2.
    EXPECT_EQ(run(launcher, form, {{"SORVEL_STARTUP_MODE", "1"}}), 2) << shown;
  }
  // None of the malformed forms started anything.
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(LauncherProcess, InterpreterThatCannotStartExitsWithOne) {
  const std::string launcher = place_launcher();
  write_file(root() + "/app/launch_gui.py", "");
  EXPECT_EQ(run(launcher, {"--startup"}), 1);  // no runtime/pythonw
  write_file(root() + "/runtime/pythonw", "not a program\n");
  // The permissions are replaced, so the file has no execute bit at all.
  fs::permissions(root() + "/runtime/pythonw", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run(launcher, {"--startup"}), 1);  // not executable
  EXPECT_EQ(run(launcher, {"--python", root() + "/app", "--entry", root() + "/app/x.py"},
                {{"SORVEL_STARTUP_MODE", "1"}}),
            1);  // a folder
  // With a working recorder in place, the last case can fail only because of its working
  // directory.
  place_recorder(root() + "/runtime/pythonw");
  EXPECT_EQ(run(launcher, {"--python", root() + "/runtime/pythonw", "--entry", "x.py"},
                {{"SORVEL_STARTUP_MODE", "1"}}),
            1);  // working directory "x.py" does not exist
}

TEST_F(LauncherProcess, CapitalisedLauncherFolderIsItsOwnRoot) {
  // The folder differs from "app/launcher" in case only, yet it is not dropped. The launcher's own
  // folder becomes the root for every default path.
  const std::string launcher = place_launcher("App/Launcher");
  const std::string own = root() + "/App/Launcher";
  place_recorder(own + "/runtime/pythonw");
  write_file(own + "/app/launch_gui.py", "");
  EXPECT_EQ(run(launcher, {"--startup"}), 0);
  const auto record = wait_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->args,
            (std::vector<std::string>{own + "/runtime/pythonw", "-B", own + "/app/launch_gui.py"}));
  EXPECT_EQ(record->cwd, own + "/app");
}

TEST_F(LauncherProcess, WindowModeNeedsADisplay) {
  const std::string launcher = place_launcher();
  place_interpreter();
  EXPECT_EQ(run(launcher, {}), 1);
  // ":" names no display, so it ends with 1 just like an unset DISPLAY.
  EXPECT_EQ(run(launcher, {}, {{"DISPLAY", ":"}}), 1);
  auto server = corvane::testsupport::XvfbServer::start("640x480x24");
  ASSERT_NE(server, nullptr) << corvane::testsupport::XvfbServer::last_error();
  EXPECT_EQ(run(launcher, {}, {{"DISPLAY", server->display()}}), 0);
}

}  // namespace
