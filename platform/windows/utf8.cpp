// UTF-8 and wide strings (UTF-32 on Linux, UTF-16 on Windows), with unpaired bytes kept
// as U+DC80..U+DCFF so that every byte string survives the round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/windows/kernel.h"

namespace corvane::platform {

namespace {

// The code point at p (a UTF-16 surrogate pair where wide strings are UTF-16), and the
// count of wide characters it takes.
std::uint32_t next_code_point(const wchar_t* p, std::size_t& used) {
  auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(p[0]));
  used = 1;
  if constexpr (sizeof(wchar_t) == 2) {
    const auto low = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(p[1]));
    if (c >= 0xD800 && c <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      used = 2;
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return c;
}

}  // namespace

std::string to_utf8(const wchar_t* text) {
  std::string out;
  std::size_t used = 1;
  for (const wchar_t* p = text; p != nullptr && *p != L'\0'; p += used) {
    auto c = next_code_point(p, used);
    if (c >= 0xDC80 && c <= 0xDCFF) {  // a byte that was not UTF-8
      out.push_back(static_cast<char>(c - 0xDC00));
      continue;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (shortest form, no surrogate,
// at most U+10FFFF) and its code point; 0 when there is none.
std::size_t utf8_sequence(const std::string& text, std::size_t i, std::uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b = byte(0);
  if (b < 0x80) {
    code = b;
    return 1;
  }
  std::size_t len = 0;
  unsigned char low = 0x80;  // the second byte's range; later ones are 80..BF
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) low = 0xA0;   // overlong below U+0800
    if (b == 0xED) high = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) low = 0x90;   // overlong below U+10000
    if (b == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size() || byte(1) < low || byte(1) > high) return 0;
  std::uint32_t c = b & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(k) & 0x3Fu);
  }
  code = c;
  return len;
}

}  // namespace

std::wstring from_utf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t c = 0;
    const std::size_t len = utf8_sequence(text, i, c);
    if (len == 0) {
      out.push_back(static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(text[i])));
      ++i;
    } else {
      if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {  // a surrogate pair
          out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
          c = 0xDC00 + ((c - 0x10000) & 0x3FF);
        }
      }
      out.push_back(static_cast<wchar_t>(c));
      i += len;
    }
  }
  return out;
}

}  // namespace corvane::platform
