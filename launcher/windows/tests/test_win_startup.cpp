// Sorvel.exe's start-up steps over the Windows API: environment variables, interface.json
// as read in one read, the own module path and the interpreter's command line; with the
// shared rules in the Windows layout run where wchar_t is 16 bits wide.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "launcher/tests/read_limit_cases.h"
#include "launcher/windows/win_launcher.h"

using namespace corvane::launcher;
using namespace corvane::launcher::win;

namespace {

// A fresh folder in the temporary folder, removed with the object.
class TempFolder {
 public:
  // The folder is named by the process id, so two test processes get separate folders. A failure
  // of CreateDirectoryW is ignored, so a folder left by the same id is reused.
  TempFolder() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, base);
    path_ = std::wstring(base) + L"sorvel-startup-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  // Files are deleted first because RemoveDirectoryW removes only empty folders. Only the last
  // folder made by folder() is removed.
  ~TempFolder() {
    for (const std::wstring& f : files_) DeleteFileW(f.c_str());
    RemoveDirectoryW(sub_.c_str());
    RemoveDirectoryW(path_.c_str());
  }
  // Binary mode stops newline translation, so the file holds exactly the bytes of content.
  std::wstring write(const std::wstring& name, const std::string& content) {
    const std::wstring file = path_ + L"\\" + name;
    std::ofstream(file.c_str(), std::ios::binary) << content;
    files_.push_back(file);
    return file;
  }
  std::wstring folder(const std::wstring& name) {
    sub_ = path_ + L"\\" + name;
    CreateDirectoryW(sub_.c_str(), nullptr);
    return sub_;
  }

 private:
  std::wstring path_;
  std::wstring sub_;
  std::vector<std::wstring> files_;
};

// An unset variable and an empty one both read as empty, while surrounding spaces are kept.
TEST(WinStartup, EnvironmentUnsetAndEmptyAreAbsent) {
  SetEnvironmentVariableW(L"SORVEL_TEST_A", nullptr);
  SetEnvironmentVariableW(L"SORVEL_TEST_B", L"");
  SetEnvironmentVariableW(L"SORVEL_TEST_C", L" 1 ");
  EXPECT_EQ(read_environment(L"SORVEL_TEST_A"), L"");
  EXPECT_EQ(read_environment(L"SORVEL_TEST_B"), L"");
  EXPECT_EQ(read_environment(L"SORVEL_TEST_C"), L" 1 ");
  // A value longer than 4096 characters must still come back whole.
  const std::wstring long_value(5000, L'x');
  SetEnvironmentVariableW(L"SORVEL_TEST_A", long_value.c_str());
  EXPECT_EQ(read_environment(L"SORVEL_TEST_A"), long_value);
  // The variables are cleared so that later tests in the process see none of the three.
  SetEnvironmentVariableW(L"SORVEL_TEST_A", nullptr);
  SetEnvironmentVariableW(L"SORVEL_TEST_B", nullptr);
  SetEnvironmentVariableW(L"SORVEL_TEST_C", nullptr);
}

TEST(WinStartup, InterfaceTextIsAtMostOneReadOfTheLimit) {
  TempFolder dir;
  EXPECT_EQ(read_interface_text(dir.write(L"small.json", R"({"theme": "dark"})")),
            std::optional<std::string>(R"({"theme": "dark"})"));
  // Each case's text comes back cut to exactly kInterfaceReadLimit. The theme parsed from what was
  // read must match c.dark, and c.padding names the case on failure.
  for (const auto& c : corvane::launcher_fixture::kReadLimitCases) {
    const auto text =
        read_interface_text(dir.write(L"big.json", corvane::launcher_fixture::read_limit_file(c)));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), kInterfaceReadLimit);
    LaunchSettings<wchar_t> s;
    apply_interface_preferences(*text, s);
    EXPECT_EQ(s.theme_dark, c.dark ? 1 : 0) << c.padding;
  }
  // A folder and a path on a missing drive both give nullopt, not empty text.
  EXPECT_EQ(read_interface_text(dir.folder(L"a-folder")), std::nullopt);
  EXPECT_EQ(read_interface_text(L"Z:\\no\\such\\interface.json"), std::nullopt);
}

TEST(WinStartup, ModulePathAndTheInterpretersCommandLine) {
  const auto module = own_module_path();
  ASSERT_TRUE(module.has_value());
  EXPECT_TRUE(module->ends_with(L".exe")) << module->size();
  // The install root is everything before the executable's last backslash or slash.
  EXPECT_EQ(install_root<wchar_t>(*module, kWindowsLayout),
            module->substr(0, module->find_last_of(L"\\/")));

  LaunchSettings<wchar_t> s;
  s.interpreter_path = L"C:\\Program Files\\Sorvel\\runtime\\pythonw.exe";
  s.script_path = L"C:\\Program Files\\Sorvel\\app\\launch_gui.py";
  // Both paths are quoted because they contain spaces, with -B between the interpreter and the
  // script.
  EXPECT_EQ(interpreter_command_line(s),
            L"\"C:\\Program Files\\Sorvel\\runtime\\pythonw.exe\" -B "
            L"\"C:\\Program Files\\Sorvel\\app\\launch_gui.py\"");
}

TEST(WinStartup, StartingWhatIsNotThereGivesTheWindowsError) {
  TempFolder dir;
  PROCESS_INFORMATION process{};
  // A missing executable yields ERROR_FILE_NOT_FOUND and leaves the process handle null.
  EXPECT_EQ(start_process(dir.folder(L"x") + L"\\absent.exe", L"\"absent.exe\"", dir.folder(L"x"),
                          process),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(process.hProcess, nullptr);
}

}  // namespace
