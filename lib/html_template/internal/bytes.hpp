// Internal: byte classes and the comparisons of names that the context
// machine and the escapers share.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first `c` at or after `from` in `text`, or npos, as text.find(c, from):
// the next 16 bytes are compared at once first, since the byte is often near
// (the end of an attribute value, the next tag), and only a longer search
// goes to the library's.
inline std::size_t FindByte(std::string_view text, char c, std::size_t from) {
#if defined(__SSE2__)
  if (from <= text.size() && text.size() - from >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  return text.find(c, from);
}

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
