// File handles of the Windows-shaped layer for Linux: CreateFileW for whole-file
// reads and truncating writes, with the size query, one-call reads and writes.
// Handles are closed with CloseHandle.
//
//   HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
//                          FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
//                          nullptr);
//   if (f != INVALID_HANDLE_VALUE) { std::int64_t size; GetFileSizeEx(f, &size); ...;
//   CloseHandle(f); }
//
// Only a regular file, or a link to one, opens, and opening never blocks: a FIFO, device
// or folder at the path fails with ERROR_ACCESS_DENIED. Sharing modes are accepted and
// not enforced.
#pragma once

#include <cstdint>

#include "platform/windows/win_types.h"

namespace corvane::win {

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD FILE_SHARE_DELETE = 0x4u;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
// The layer's invalid handle is null (CreateFileW's failure result).
constexpr HANDLE INVALID_HANDLE_VALUE = nullptr;

// GENERIC_READ with OPEN_EXISTING, or GENERIC_WRITE with CREATE_ALWAYS (truncates).
// INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE template_file);
// Size of a regular file; FALSE for anything else (FIFO, device).
BOOL GetFileSizeEx(HANDLE file, std::int64_t* size);
// One read of up to `count` bytes at the current position; *done receives the count.
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done, void* overlapped);
// Writes all `count` bytes (FALSE when the file takes fewer); *done receives the count.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* done, void* overlapped);

}  // namespace corvane::win
