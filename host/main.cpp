// The process entry: the UTF-8 argument words as wide strings, handed to wmain.
#include <string>
#include <vector>

#include "host/host_entry.h"
#include "platform/windows/kernel.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> words;
  words.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) words.push_back(corvane::platform::from_utf8(argv[i]));
  std::vector<wchar_t*> wide;
  wide.reserve(words.size() + 1);
  for (std::wstring& w : words) wide.push_back(w.data());
  wide.push_back(nullptr);
  return wmain(argc, wide.data());
}
