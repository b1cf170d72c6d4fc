// Windows-shaped basic types, result codes and constants of the platform layer.
#pragma once

#include <cstdint>

namespace corvane::win {

using HRESULT = std::int32_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using REFERENCE_TIME = std::int64_t;  // 100-ns units
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;

// HANDLE points at a KernelObject, defined in kernel_internal.h: its kind, descriptor and reset
// mode.
struct KernelObject;
using HANDLE = KernelObject*;  // null is the invalid handle
// LoadLibraryExW casts the dlopen handle to HMODULE, and GetProcAddress and FreeLibrary cast it
// back.
struct Module;
using HMODULE = Module*;

// BOOL is int, so callers test for nonzero, and the waits treat any nonzero wait_all as set.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// The bit pattern is kept, so a code with the top bit set, such as 0x80004005, becomes a negative
// HRESULT and FAILED holds.
constexpr HRESULT hr(std::uint32_t code) { return static_cast<HRESULT>(code); }

// Generic results.
constexpr HRESULT S_OK = 0;
// It is non-negative, so SUCCEEDED holds although it differs from S_OK.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hr(0x80004001);
constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
constexpr HRESULT E_POINTER = hr(0x80004003);
constexpr HRESULT E_FAIL = hr(0x80004005);
constexpr HRESULT E_UNEXPECTED = hr(0x8000FFFF);
constexpr HRESULT E_PENDING = hr(0x8000000A);
constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
constexpr HRESULT E_INVALIDARG = hr(0x80070057);
constexpr HRESULT E_NOTFOUND = hr(0x80070490);       // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
constexpr HRESULT HRESULT_TIMEOUT = hr(0x800705B4);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
constexpr HRESULT REGDB_E_CLASSNOTREG = hr(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = hr(0x800401F0);
constexpr HRESULT RPC_E_CHANGED_MODE = hr(0x80010106);

// Audio client results.
constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hr(0x88890001);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hr(0x88890002);
constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hr(0x88890003);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hr(0x88890004);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hr(0x88890005);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hr(0x88890006);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hr(0x88890007);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hr(0x88890008);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hr(0x88890009);
constexpr HRESULT AUDCLNT_E_BUFFER_ERROR = hr(0x88890018);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = hr(0x88890014);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = hr(0x88890016);
constexpr HRESULT AUDCLNT_E_ENGINE_PERIODICITY_LOCKED = hr(0x88890028);
// The top bit is clear, so this is a success code like S_FALSE and not an error.
constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hr(0x08890001);
constexpr HRESULT AUDCLNT_E_INVALID_STREAM_FLAG = hr(0x88890021);

// Win32 error codes (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
// These are the low 16 bits of an 0x8007xxxx HRESULT; for example, E_INVALIDARG, 0x80070057,
// carries 87.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_TIMEOUT = 1460;

// HRESULT_FROM_WIN32: 0x80070000 with the low 16 bits when positive, the value itself otherwise.
constexpr HRESULT hresult_from_win32(DWORD error) {
  // 87 becomes 0x80070057 (E_INVALIDARG), and 1460 (0x5B4) becomes 0x800705B4 (HRESULT_TIMEOUT). 0
  // stays S_OK, and a value with the top bit set is already negative and passes unchanged.
  return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                          : hr((error & 0x0000FFFFu) | 0x80070000u);
}
// Only the sign bit decides, so every non-negative code succeeds.
constexpr bool SUCCEEDED(HRESULT r) { return r >= 0; }
constexpr bool FAILED(HRESULT r) { return r < 0; }

// Waits.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
// Shares its bit pattern with INFINITE: one is a result, the other a timeout argument.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// wait_for refuses more handles than this, and the pollfd arrays in the waits are sized by it.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Access rights.
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;

// Run-time loading.
constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

}  // namespace corvane::win
