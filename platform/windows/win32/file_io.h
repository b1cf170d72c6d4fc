// File handles from the toolchain's headers, named in corvane::win: CreateFileW, the size
// query (which also takes std::int64_t, as on Linux), ReadFile and WriteFile.
#pragma once

#include <cstdint>

#include "platform/windows/win_types.h"

namespace corvane::win {

using ::CreateFileW;
using ::GetFileSizeEx;
using ::ReadFile;
using ::WriteFile;

inline BOOL GetFileSizeEx(HANDLE file, std::int64_t* size) {
  LARGE_INTEGER v;
  if (size == nullptr || !::GetFileSizeEx(file, &v)) return FALSE;
  *size = v.QuadPart;
  return TRUE;
}

}  // namespace corvane::win
