// Internal to lib/http: the byte helpers that every parser stage shares
// (request heads, the router, form bodies, multipart bodies, replies), so
// that each rule about hexadecimal digits, percent-escapes and ASCII case
// lives in one place. All of them are pure and work on bytes the caller
// holds; none allocates except PercentDecode, which returns a new string.
//
//   if (internal::AllInClass(internal::kTokenChars, name)) ...
//   int byte = internal::EscapedByte("a%2Fb", 1);        // 0x2F
//   auto path = internal::PercentDecode("a%2Fb");        // "a/b"
//   bool same = internal::EqualsIgnoreCase("Chunked", "chunked");  // true
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http::internal {

// Byte classes, as 256-entry tables indexed by the byte.
using ByteClass = std::array<bool, 256>;

namespace detail {
// A class of the bytes in `extra`, plus ASCII letters and digits when `alnum`.
constexpr ByteClass MakeClass(std::string_view extra, bool alnum) {
  ByteClass table{};
  if (alnum) {
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
  }
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}
}  // namespace detail

// True when byte `c` is in the class `table`.
inline bool InClass(const ByteClass& table, char c) { return table[static_cast<unsigned char>(c)]; }
// True when every byte of `bytes` is in the class `table` (also when empty).
inline bool AllInClass(const ByteClass& table, std::string_view bytes) {
  for (char c : bytes) {
    if (!InClass(table, c)) return false;
  }
  return true;
}

// Returns the value of a hexadecimal digit, or -1 for another byte.
namespace detail {
// The value of each byte as a hexadecimal digit, -1 for other bytes.
inline constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    table[c] = table[c - 'a' + 'A'] = static_cast<signed char>(c - 'a' + 10);
  }
  return table;
}();
}  // namespace detail

inline int HexDigitValue(char c) { return detail::kHexValue[static_cast<unsigned char>(c)]; }

// Returns the byte (0 to 255) that the percent-escape "%XX" at s[at] stands
// for, or -1 when s[at] is no "%" followed by two hexadecimal digits
// (including when `s` ends first).
inline int EscapedByte(std::string_view s, size_t at) {
  if (at + 2 >= s.size() || s[at] != '%') return -1;
  int hi = HexDigitValue(s[at + 1]);
  int lo = HexDigitValue(s[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Returns `s` with every "%XX" replaced by its byte; other bytes stand.
// std::nullopt when a "%" starts no valid escape.
inline std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int byte = EscapedByte(s, i);
    if (byte < 0) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// Returns `c` in lower case when it is an ASCII capital letter, else `c`.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal with ASCII case ignored.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// White-space sets for Trim: field values trim spaces and tabs; lengths and
// outgoing values also CR and LF; media types every ASCII white-space byte.
inline constexpr std::string_view kSpaceTab = " \t";
inline constexpr std::string_view kSpaceTabCrLf = " \t\r\n";
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// `bytes` without the bytes of `set` at both ends; TrimFront at the front only.
constexpr std::string_view TrimFront(std::string_view bytes, std::string_view set = kSpaceTab) {
  const size_t first = bytes.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : bytes.substr(first);
}
constexpr std::string_view Trim(std::string_view bytes, std::string_view set = kSpaceTab) {
  bytes = TrimFront(bytes, set);
  return bytes.substr(0, bytes.find_last_not_of(set) + 1);
}

}  // namespace http::internal
