#pragma once
// Local input the system must not trust, for tests: a file of each kind at a path (what
// the file openers take and refuse) and byte strings that are not UTF-8; with a temporary
// folder and environment variables set for the length of a test.
//
//   testsupport::TempDir dir;                                   // removed with the object
//   for (const auto& k : testsupport::kFileKinds)
//     testsupport::make_file(k.kind, dir / k.name, dir / "aside");
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::testsupport {

// A fresh folder (mode 0700), removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) variables and restores them on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum class FileKind { regular, regular_link, fifo, fifo_link, device_link, folder };

inline bool is_regular(FileKind kind) {
  return kind == FileKind::regular || kind == FileKind::regular_link;
}

struct FileKindCase {
  FileKind kind;
  const char* name;
};

inline constexpr FileKindCase kFileKinds[] = {
    {FileKind::regular, "regular file"},
    {FileKind::regular_link, "link to a regular file"},
    {FileKind::fifo, "FIFO"},
    {FileKind::fifo_link, "link to a FIFO elsewhere"},
    {FileKind::device_link, "link to /dev/zero"},
    {FileKind::folder, "folder"},
};

// Makes a file of that kind at `at`; a link's regular file or FIFO is made at `aside`.
// A regular file holds the text "regular". False when something could not be made.
inline bool make_file(FileKind kind, const std::filesystem::path& at,
                      const std::filesystem::path& aside) {
  namespace fs = std::filesystem;
  std::error_code ec;
  switch (kind) {
    case FileKind::regular:
      return static_cast<bool>(std::ofstream(at, std::ios::binary) << "regular");
    case FileKind::regular_link:
      if (!(std::ofstream(aside, std::ios::binary) << "regular")) return false;
      fs::create_symlink(aside, at, ec);
      return !ec;
    case FileKind::fifo:
      return ::mkfifo(at.c_str(), 0600) == 0;
    case FileKind::fifo_link:
      if (::mkfifo(aside.c_str(), 0600) != 0) return false;
      fs::create_symlink(aside, at, ec);
      return !ec;
    case FileKind::device_link:
      fs::create_symlink("/dev/zero", at, ec);
      return !ec;
    case FileKind::folder:
      return fs::create_directory(at, ec) && !ec;
  }
  return false;
}

// Byte strings that are not UTF-8, each of whose bytes is invalid on its own.
struct NotUtf8Case {
  const char* name;
  std::string bytes;
};

inline const std::vector<NotUtf8Case>& not_utf8_cases() {
  static const std::vector<NotUtf8Case> cases = {
      {"overlong /", "\xC0\xAF"},
      {"overlong NUL", "\xC0\x80"},
      {"three-byte overlong /", "\xE0\x80\xAF"},
      {"four-byte overlong /", "\xF0\x80\x80\xAF"},
      {"surrogate U+D800", "\xED\xA0\x80"},
      {"surrogate U+DFFF", "\xED\xBF\xBF"},
      {"lone continuation", "\x80"},
      {"truncated three-byte", "\xE2\x82"},
      {"truncated four-byte", "\xF0\x9F\x8E"},
      {"FF", "\xFF"},
      {"FE", "\xFE"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
  };
  return cases;
}

}  // namespace corvane::testsupport
