// The launcher's logic without a display: install root, command line, environment,
// interface.json and the profiles folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "launcher/startup.h"
#include "launcher/tests/launcher_fixture.h"
#include "launcher/tests/read_limit_cases.h"

using namespace corvane::launcher;
using corvane::launcher_fixture::ScopedEnv;
using corvane::launcher_fixture::TempDir;
using corvane::launcher_fixture::write_file;

namespace {

// install_root takes the executable's folder and drops one trailing "/app/launcher" only when both
// names match exactly, case included. "myapp" or "launchers" are kept, a doubled pair loses just
// its last copy, and "/app/launcher/Sorvel" leaves the empty string.
TEST(InstallRoot, DropsOnlyAnExactTrailingAppLauncher) {
  const struct {
    const char* executable;
    const char* root;
  } cases[] = {
      {"/x/app/launcher/Sorvel", "/x"},
      {"/x/App/Launcher/Sorvel", "/x/App/Launcher"},
      {"/x/app/launcher/app/launcher/Sorvel", "/x/app/launcher"},
      {"/x/myapp/launcher/Sorvel", "/x/myapp/launcher"},
      {"/x/app/launchers/Sorvel", "/x/app/launchers"},
      {"/app/launcher/Sorvel", ""},
      {"/opt/sorvel/Sorvel", "/opt/sorvel"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_root(c.executable), c.root) << c.executable;
}

// The lookup is expected to name this test binary itself; the assertion stops the test before the
// optional is dereferenced if the lookup fails.
TEST(InstallRoot, OwnExecutableIsThisTest) {
  const auto path = own_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->ends_with("/launcher_startup")) << *path;
}

// The cut is at whichever separator, "/" or "\\", comes last. Text with no separator comes back
// unchanged, and "/x.py" keeps "/" rather than giving an empty folder.
TEST(WorkingDirectory, FolderOfTheScript) {
  const struct {
    const char* script;
    const char* folder;
  } cases[] = {
      {"/r/app/launch_gui.py", "/r/app"},
      {"rel/dir/x.py", "rel/dir"},
      {"a\\b/c\\d.py", "a\\b/c"},  // the last of either separator
      {"launch_gui.py", "launch_gui.py"},
      {"/x.py", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(working_directory_of(c.script), c.folder) << c.script;
}

// Three forms are accepted: the name alone, the name with exactly "--startup", or "--python X
// --entry Y" in that order. Spelling is case-sensitive and exact, and an extra word, a missing
// value, a swapped order or an empty list gives kInvalid.
TEST(CommandLine, TableOfForms) {
  const struct {
    std::vector<std::string> words;
    LaunchForm form;
  } cases[] = {
      {{"Sorvel"}, LaunchForm::kDefault},
      {{"Sorvel", "--startup"}, LaunchForm::kStartup},
      {{"Sorvel", "--python", "a", "--entry", "b"}, LaunchForm::kDefault},
      {{}, LaunchForm::kInvalid},
      {{"Sorvel", "--Startup"}, LaunchForm::kInvalid},
      {{"Sorvel", "--startup", "x"}, LaunchForm::kInvalid},
      {{"Sorvel", "--startup "}, LaunchForm::kInvalid},
      {{"Sorvel", "-startup"}, LaunchForm::kInvalid},
      {{"Sorvel", "--python", "a", "--entry"}, LaunchForm::kInvalid},
      {{"Sorvel", "--python", "a", "--script", "b"}, LaunchForm::kInvalid},
      {{"Sorvel", "--entry", "b", "--python", "a"}, LaunchForm::kInvalid},
      {{"Sorvel", "--python", "a", "--entry", "b", "c"}, LaunchForm::kInvalid},
      {{"Sorvel", "--PYTHON", "a", "--entry", "b"}, LaunchForm::kInvalid},
      {{"Sorvel", ""}, LaunchForm::kInvalid},
  };
  for (const auto& c : cases) {
    LauncherState state;
    std::string shown;
    // Brackets make empty words and trailing spaces visible in the failure message.
    for (const auto& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(apply_command_line(c.words, "/r", state), c.form) << shown;
  }
}

// Without options all three paths come from the root. The same state is then reused, so the
// options must replace each path; spaces pass through, and the working folder is the entry
// script's folder.
TEST(CommandLine, PathsFromTheRootOrTheOptions) {
  LauncherState state;
  ASSERT_EQ(apply_command_line({"Sorvel"}, "/r", state), LaunchForm::kDefault);
  EXPECT_EQ(state.interpreter_path, "/r/runtime/pythonw");
  EXPECT_EQ(state.script_path, "/r/app/launch_gui.py");
  EXPECT_EQ(state.working_directory, "/r/app");

  ASSERT_EQ(
      apply_command_line({"Sorvel", "--python", "py dir/p", "--entry", "s dir/e.py"}, "/r", state),
      LaunchForm::kDefault);
  EXPECT_EQ(state.interpreter_path, "py dir/p");
  EXPECT_EQ(state.script_path, "s dir/e.py");
  EXPECT_EQ(state.working_directory, "s dir");
}

// An unset variable and an empty one both read as "", while a set value comes back verbatim with
// its spaces.
TEST(Environment, UnsetAndEmptyAreAbsent) {
  ScopedEnv env{
      {"CORVANE_TEST_A", std::nullopt}, {"CORVANE_TEST_B", ""}, {"CORVANE_TEST_C", " 1 "}};
  EXPECT_EQ(read_environment("CORVANE_TEST_A"), "");
  EXPECT_EQ(read_environment("CORVANE_TEST_B"), "");
  EXPECT_EQ(read_environment("CORVANE_TEST_C"), " 1 ");
}

// A non-empty CORVANE_DATA_DIR is the folder itself. Otherwise a non-empty CORVANE_HOME gives
// HOME/data/profiles, and otherwise the root does. An empty value counts as unset.
TEST(ProfilesFolder, DataDirOverHomeOverRoot) {
  const struct {
    std::optional<std::string> data_dir;
    std::optional<std::string> home;
    const char* folder;
  } cases[] = {
      {"/d", "/h", "/d"},
      {std::nullopt, "/h", "/h/data/profiles"},
      {"", "/h", "/h/data/profiles"},
      {std::nullopt, std::nullopt, "/r/data/profiles"},
      {"", "", "/r/data/profiles"},
      {"/d", std::nullopt, "/d"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"CORVANE_DATA_DIR", c.data_dir}, {"CORVANE_HOME", c.home}};
    EXPECT_EQ(profiles_folder("/r"), c.folder)
        << c.data_dir.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

// The key is found as the quoted text "theme" wherever it first appears, even as a value or in a
// nested object. An escaped \"theme\" fails because a backslash precedes its closing quote. The
// next colon is then taken, even past other text, and after whitespace the value must begin with
// "dark" in quotes, so darker and unquoted dark fail.
TEST(JsonValueStartsWith, ThemeValues) {
  const struct {
    const char* text;
    bool dark;
  } cases[] = {
      {R"({"theme":"dark"})", true},
      {R"({"theme": "dark"})", true},
      {"{\"theme\" :\t\r\n \"dark\" }", true},
      {R"({"theme": "darker"})", false},
      {R"({"theme": "Dark"})", false},
      {R"({"theme": dark})", false},
      {R"({"Theme": "dark"})", false},
      {R"({"skin": "canyon"})", false},
      // The first occurrence counts, wherever it lies.
      {R"({"ui": {"theme": "dark"}, "theme": "light"})", true},
      {R"({"note": "\"theme\": \"dark\"", "theme": "light"})", false},  // escaped quotes
      {R"({"note": "theme", "theme": "dark"})", true},
      {R"({"theme": "light", "x": {"theme": "dark"}})", false},
      // Colon found later, past other text.
      {R"({"theme" "x": "dark"})", true},
      {R"({"theme":)", false},
      {R"({"theme":   )", false},
      {R"({"theme")", false},
      {R"({"theme": "dar)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_starts_with(c.text, "theme", "\"dark\""), c.dark) << c.text;
  }
}

// Each case runs from motion 1 and from 0. Theme and skin are always rewritten, becoming 1 only
// for "dark" and "canyon". Motion becomes 0 when the value starts with true and 1 for false, and
// any other value leaves it unchanged.
TEST(InterfacePreferences, ThemeSkinAndReducedMotion) {
  const struct {
    const char* text;
    int theme_dark, skin_canyon;
    int motion_from_on, motion_from_off;  // motion after, starting from 1 and from 0
  } cases[] = {
      {R"({"theme": "dark", "skin": "canyon", "reduced_motion": true})", 1, 1, 0, 0},
      {R"({"theme":"light","skin":"plain","reduced_motion":false})", 0, 0, 1, 1},
      {R"({"reduced_motion":  truely})", 0, 0, 0, 0},  // starts with true
      {R"({"reduced_motion": TRUE})", 0, 0, 1, 0},
      {R"({"reduced_motion": "true"})", 0, 0, 1, 0},
      {R"({"reduced_motion": 1})", 0, 0, 1, 0},
      {R"({"reduced_motion":)", 0, 0, 1, 0},
      {R"({"reduced_motion"})", 0, 0, 1, 0},
      {R"({"skin": "canyons"})", 0, 0, 1, 0},
      {"{}", 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    for (int from : {1, 0}) {
      LauncherState state;
      state.theme_dark = 1;  // overwritten either way
      state.skin_canyon = 1;
      state.motion = static_cast<std::uint8_t>(from);
      apply_interface_preferences(c.text, state);
      EXPECT_EQ(state.theme_dark, c.theme_dark) << c.text;
      EXPECT_EQ(state.skin_canyon, c.skin_canyon) << c.text;
      EXPECT_EQ(state.motion, from ? c.motion_from_on : c.motion_from_off) << c.text << from;
    }
  }
}

// Each read-limit file yields exactly kInterfaceReadLimit characters, and the theme is parsed from
// that cut text, so c.dark gives the expected result after truncation.
TEST(InterfaceText, ReadsAtMostTheLimit) {
  TempDir dir;
  const std::string small = dir.file("small.json");
  write_file(small, R"({"theme": "dark"})");
  EXPECT_EQ(read_interface_text(small), std::optional<std::string>(R"({"theme": "dark"})"));

  for (const auto& c : corvane::launcher_fixture::kReadLimitCases) {
    const std::string path = dir.file("big.json");
    write_file(path, corvane::launcher_fixture::read_limit_file(c));
    const auto text = read_interface_text(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), kInterfaceReadLimit);
    LauncherState state;
    apply_interface_preferences(*text, state);
    EXPECT_EQ(state.theme_dark, c.dark ? 1 : 0) << c.padding;
  }
}

// A missing file and a folder both give nullopt; the FIFO case passes only if the reader returns
// without waiting for a writer.
TEST(InterfaceText, MissingOrUnreadableGivesNothing) {
  TempDir dir;
  EXPECT_EQ(read_interface_text(dir.file("absent.json")), std::nullopt);
  EXPECT_EQ(read_interface_text(dir.path()), std::nullopt);  // a folder
  // A FIFO without a writer would block an ordinary open and read.
  const std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_interface_text(fifo), std::nullopt);
}

}  // namespace
