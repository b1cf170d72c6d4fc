// ChildProcess on Windows: CreateProcessW with a quoted command line and an environment
// block of the parent's variables with the additions.
#include "testsupport/child_process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwctype>
#include <thread>

namespace corvane::testsupport {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call passes no buffer and gets the needed count of wide characters; the second call
  // fills a string of that size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One word as the system's command-line splitting reads it back: quoted, with the
// backslashes before a quote (or the closing quote) doubled.
void append_quoted(std::wstring& line, const std::wstring& word) {
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote, so a\"b becomes
    // "a\\\"b". Backslashes before any other character are kept as they are.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Variable names are compared without regard to case, so Path and PATH count as the same name.
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

std::string error_text(DWORD error) { return "error " + std::to_string(error); }

}  // namespace

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  const std::wstring application = wide(program);
  std::wstring line;
  append_quoted(line, application);
  for (const std::string& a : args) {
    line.push_back(L' ');
    append_quoted(line, wide(a));
  }

  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [n, v] : env) added.emplace_back(wide(n), wide(v));
  std::wstring block;
  if (wchar_t* parent = GetEnvironmentStringsW(); parent != nullptr) {
    // The parent's block is a run of NUL-terminated strings that ends with an empty one.
    for (const wchar_t* e = parent; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      // Entries such as "=C:=C:\\" name per-drive folders: kept as they are.
      const std::size_t eq = entry.find(L'=', 1);
      const std::wstring name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& a : added) replaced = replaced || same_name(a.first, name);
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(parent);
  }
  for (const auto& [n, v] : added) block.append(n).append(L"=").append(v).push_back(L'\0');
  // The second NUL ends the whole block; CREATE_UNICODE_ENVIRONMENT marks it as wide characters.
  block.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, which is why it gets line.data() rather than a
  // const string. The application path is given, so no search is made.
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info)) {
    why_ = "start failed: " + error_text(GetLastError()) + ": " + program;
    return false;
  }
  // Only the process handle is needed to wait and kill; the thread handle is closed at once.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  why_ = "running";
  return true;
}

ChildExit ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return {std::nullopt, why_};  // the failed start's reason, or the last end
  // A negative timeout is clamped to 0, which makes this a single check of whether the process has
  // ended.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD waited = WaitForSingleObject(process_, static_cast<DWORD>(ms));
  if (waited == WAIT_TIMEOUT) {
    return no_code("still running after " + std::to_string(ms) + " ms");
  }
  if (waited != WAIT_OBJECT_0) {
    return no_code("wait failed: result " + std::to_string(waited) + ", " +
                   error_text(GetLastError()));
  }
  DWORD code = 0;
  const bool read = GetExitCodeProcess(process_, &code) != 0;
  // The error is read before CloseHandle, which could overwrite the last error.
  const DWORD error = read ? 0 : GetLastError();
  CloseHandle(process_);
  process_ = nullptr;
  pid_ = 0;
  if (!read) return no_code("exit code unreadable: " + error_text(error));
  return exited(static_cast<int>(code));
}

void ChildProcess::kill() {
  if (process_ == nullptr) return;
  // A killed child's exit code is 137.
  TerminateProcess(process_, 137);
  // Waiting until the process is gone means the handle is closed only after termination is
  // complete.
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  process_ = nullptr;
  pid_ = 0;
}

}  // namespace corvane::testsupport
