// Basic Windows types, result codes and constants from the toolchain's headers, named in
// corvane::win as on Linux, and the few names the layer adds.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace corvane::win {

using ::BOOL;
using ::BYTE;
using ::DWORD;
using ::HANDLE;
using ::HMODULE;
using ::HRESULT;
using ::LPCWSTR;
using ::LPWSTR;
using ::UINT;
using ::UINT32;
using ::UINT64;
using ::ULONG;
using ::WORD;
using REFERENCE_TIME = ::LONGLONG;  // 100-ns units

constexpr HRESULT hr(std::uint32_t code) { return static_cast<HRESULT>(code); }

constexpr HRESULT HRESULT_TIMEOUT = hr(0x800705B4);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)

// HRESULT_FROM_WIN32: 0x80070000 with the low 16 bits when positive, the value itself otherwise.
constexpr HRESULT hresult_from_win32(DWORD error) {
  return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                          : hr((error & 0x0000FFFFu) | 0x80070000u);
}

}  // namespace corvane::win
