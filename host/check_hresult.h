// The host's failure convention: exceptions with fixed English texts, and check_hresult
// for failed Windows calls ("<step>: HRESULT 0x" and eight lowercase hex digits).
#pragma once

#include <stdexcept>
#include <string>

#include "platform/windows/win_types.h"

namespace corvane::host {

// A host failure; what() is the text written to the error file.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& text);

// "<step>: HRESULT 0x<code>" with the code as unsigned 32-bit lowercase hexadecimal.
std::string hresult_text(const char* step, win::HRESULT code);

// Passes a code that is not negative; fails with hresult_text for a negative one.
void check_hresult(win::HRESULT code, const char* step);

}  // namespace corvane::host
