// Host failures and check_hresult.
#include "host/check_hresult.h"

#include <cstdio>

namespace corvane::host {

// Every host failure goes through here as a HostError, so callers catch one exception type and
// what() carries the text.
void fail(const std::string& text) { throw HostError(text); }

std::string hresult_text(const char* step, win::HRESULT code) {
  char hex[16];
  // The double cast reads the code's bits as unsigned, so a negative HRESULT prints as eight hex
  // digits.
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  return std::string(step) + ": HRESULT 0x" + hex;
}

void check_hresult(win::HRESULT code, const char* step) {
  if (code < 0) fail(hresult_text(step, code));
}

}  // namespace corvane::host
