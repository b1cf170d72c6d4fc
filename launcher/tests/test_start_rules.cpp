// The shared start-up rules in the Windows layout with wide strings, as Sorvel.exe uses
// them: install root, default paths, command line, start-up mode, profiles folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/common/start_rules.h"

using namespace corvane::launcher;

namespace {

// Only an exact backslash-separated "\app\launcher" tail is removed. Other capitals, forward
// slashes or "launchers" leave the module's folder as the root.
TEST(WindowsStartRules, InstallRootDropsOnlyAnExactAppLauncherFolder) {
  const struct {
    const wchar_t* module;
    const wchar_t* root;
  } cases[] = {
      {L"C:\\Product\\app\\launcher\\Sorvel.exe", L"C:\\Product"},
      {L"C:\\Product\\App\\Launcher\\Sorvel.exe", L"C:\\Product\\App\\Launcher"},
      {L"C:\\Product\\Sorvel.exe", L"C:\\Product"},
      {L"C:\\Product/app/launcher/Sorvel.exe", L"C:\\Product/app/launcher"},  // not "\app\launcher"
      {L"C:\\Product\\app\\launchers\\Sorvel.exe", L"C:\\Product\\app\\launchers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_root<wchar_t>(c.module, kWindowsLayout), c.root);
  }
}

TEST(WindowsStartRules, DefaultPathsAndTheOptions) {
  // One settings object is reused, so each call overwrites what the one before it set.
  LaunchSettings<wchar_t> s;
  const std::wstring root = L"C:\\Product";
  // The defaults are the root followed by "\runtime\pythonw.exe", "\app\launch_gui.py" and "\app".
  ASSERT_EQ(apply_command_line<wchar_t>({L"Sorvel.exe"}, root, kWindowsLayout, s),
            LaunchForm::kDefault);
  EXPECT_EQ(s.interpreter_path, L"C:\\Product\\runtime\\pythonw.exe");
  EXPECT_EQ(s.script_path, L"C:\\Product\\app\\launch_gui.py");
  EXPECT_EQ(s.working_directory, L"C:\\Product\\app");
  // This suffix is appended to the root to give the installed copy's path.
  EXPECT_EQ(kWindowsLayout.installed_launcher<wchar_t>(), L"\\Sorvel.exe");

  ASSERT_EQ(apply_command_line<wchar_t>({L"Sorvel.exe", L"--python", L"D:\\py\\p.exe", L"--entry",
                                         L"launch_gui.py"},
                                        root, kWindowsLayout, s),
            LaunchForm::kDefault);
  EXPECT_EQ(s.interpreter_path, L"D:\\py\\p.exe");
  // A script path without a folder is its own working directory.
  EXPECT_EQ(s.working_directory, L"launch_gui.py");

  const std::vector<std::vector<std::wstring>> invalid = {
      {L"Sorvel.exe", L"--Startup"},
      {L"Sorvel.exe", L"--startup", L"x"},
      {L"Sorvel.exe", L"--python", L"a", L"--entry"},
      {L"Sorvel.exe", L"--python", L"a", L"--script", L"b"},
  };
  for (const auto& words : invalid) {
    // The four invalid forms have 2, 3, 4 and 5 words, so the size printed on failure names the
    // case.
    EXPECT_EQ(apply_command_line<wchar_t>(words, root, kWindowsLayout, s), LaunchForm::kInvalid)
        << words.size();
  }
  EXPECT_EQ(apply_command_line<wchar_t>({L"Sorvel.exe", L"--startup"}, root, kWindowsLayout, s),
            LaunchForm::kStartup);
}

TEST(WindowsStartRules, StartupModeOnlyForExactlyOne) {
  // The "--startup" form is start-up mode whatever the variable holds. The default form is
  // start-up mode only for an exact "1".
  EXPECT_TRUE(is_startup_mode<wchar_t>(LaunchForm::kStartup, L""));
  EXPECT_TRUE(is_startup_mode<wchar_t>(LaunchForm::kDefault, L"1"));
  for (const wchar_t* value : {L"", L"1 ", L"true", L"0", L"01"}) {
    EXPECT_FALSE(is_startup_mode<wchar_t>(LaunchForm::kDefault, value));
  }
}

TEST(WindowsStartRules, ProfilesFolder) {
  const std::wstring root = L"C:\\Product";
  // The first non-empty folder wins. An empty first one falls back to the second plus
  // "\data\profiles", and then to the root plus "\data\profiles".
  EXPECT_EQ(profiles_folder_from<wchar_t>(L"D:\\p", L"E:\\h", root, kWindowsLayout), L"D:\\p");
  EXPECT_EQ(profiles_folder_from<wchar_t>(L"", L"E:\\h", root, kWindowsLayout),
            L"E:\\h\\data\\profiles");
  EXPECT_EQ(profiles_folder_from<wchar_t>(L"", L"", root, kWindowsLayout),
            L"C:\\Product\\data\\profiles");
  EXPECT_EQ(kWindowsLayout.interface_file<wchar_t>(), L"\\interface.json");
}

TEST(WindowsStartRules, FailedStartText) {
  // The error number appears in decimal inside the fixed message.
  EXPECT_EQ(failed_start_text<wchar_t>(193),
            L"Sorvel could not start (Windows error 193).\n\n"
            L"Open Run with diagnostics.cmd in the Sorvel folder for details.");
}

}  // namespace
