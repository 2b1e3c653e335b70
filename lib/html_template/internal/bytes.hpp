// Internal: byte classes and the comparisons of names that the context
// machine and the escapers share.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace html_template::internal {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
inline bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// Bytes that end a tag name (white space, "/" and ">"), and those with "=" that
// end an attribute name, as tables: names are scanned byte by byte.
struct ByteTable {
  std::array<bool, 256> in{};
  bool operator[](char c) const { return in[static_cast<unsigned char>(c)]; }
};
constexpr ByteTable TableOf(std::string_view bytes) {
  ByteTable table;
  for (char c : bytes) table.in[static_cast<unsigned char>(c)] = true;
  return table;
}
inline constexpr ByteTable kTagEnd = TableOf(" \t\n\f\r/>");
inline constexpr ByteTable kAttrNameEnd = TableOf(" \t\n\f\r/>=");
inline bool IsTagEnd(char c) { return kTagEnd[c]; }

// True when `s` begins with `lower` (lower-case letters), letters in any case.
inline bool StartsWithNoCase(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// True when `s` begins with the tag name `lower` and a byte that ends it.
inline bool IsTagOf(std::string_view s, std::string_view lower) {
  return s.size() > lower.size() && StartsWithNoCase(s, lower) && IsTagEnd(s[lower.size()]);
}

}  // namespace html_template::internal
