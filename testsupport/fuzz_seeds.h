#pragma once
// Seed corpus and scratch folder of a libFuzzer target. The seeds are written by
// the project's own writers into a fresh folder at start-up and handed to libFuzzer
// as one more corpus folder (after any given on the command line, so that new
// inputs go to the caller's folder); nothing is added when the inputs named are
// files, which libFuzzer then replays one by one. The folders go at exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::fuzz {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path make_temp_folder(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  static std::vector<std::filesystem::path> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& p : made) std::filesystem::remove_all(p, ec);
    });
  }
  made.emplace_back(pattern);
  return made.back();
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Adds a folder of `seeds` to libFuzzer's arguments (see above).
inline void add_seed_corpus(int* argc, char*** argv, const char* stem, const std::vector<Bytes>& seeds) {
  for (int i = 1; i < *argc; ++i) {
    const char* a = (*argv)[i];
    if (a[0] != '-' && std::filesystem::is_regular_file(a)) return;  // a replay
  }
  const std::filesystem::path folder = make_temp_folder(stem);
  for (std::size_t n = 0; n < seeds.size(); ++n) write_bytes(folder / ("seed" + std::to_string(n)), seeds[n]);
  static std::vector<char*> args;
  static std::string folder_arg;
  folder_arg = folder.string();
  args.assign(*argv, *argv + *argc);
  args.push_back(folder_arg.data());
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

// A broken promise of the reader: reported and turned into a crash for libFuzzer.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void expect(bool holds, const char* what) {
  if (!holds) broken(what);
}

}  // namespace corvane::fuzz
