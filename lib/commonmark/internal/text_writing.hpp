// Text writing (escape.cpp): HTML escaping, raw writing, resolved writing and
// destination writing, each appending to the document's Appender. Private to
// the converter; tests: tests/commonmark/text_test.cpp.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "commonmark/internal/appender.hpp"

namespace commonmark::internal {

// HTML escaping: "&", "<", ">" and the double quote become entities.
void EscapeHTML(std::string_view text, Appender& out);
// HTML escaping of whole[begin, end), the same bytes as EscapeHTML of that
// piece; the scan may look at bytes of `whole` before `begin`, so short
// pieces of a longer text cost one load each. REQUIRES begin <= end <= size.
void EscapeHTMLWithin(std::string_view whole, size_t begin, size_t end, Appender& out);
// Raw writing: HTML escaping and nothing else.
inline void WriteRaw(std::string_view source, Appender& out) { EscapeHTML(source, out); }
// Resolved writing: backslash escapes and character references resolved,
// NUL replaced by U+FFFD, then HTML escaping.
void WriteResolved(std::string_view source, Appender& out);
// True for the 32 ASCII punctuation characters, which a backslash escapes
// (a table lookup: it sits in the inner loops of every scanner).
inline constexpr std::array<bool, 256> kAsciiPunctuation = [] {
  std::array<bool, 256> table{};
  for (int c = '!'; c <= '~'; ++c) {
    table[c] = (c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{');
  }
  return table;
}();
inline bool IsAsciiPunctuation(char c) { return kAsciiPunctuation[static_cast<unsigned char>(c)]; }

// Resolves backslash escapes and character references of `source` into
// `out` with nothing escaped and NUL kept.
void ResolveDestination(std::string_view source, std::string& out);
// True when `destination` begins, ignoring ASCII case, with "javascript:",
// "vbscript:", "file:" or "data:" (except the allowed "data:image/" types).
// Every such scheme begins with one of four letters, which is looked at here.
bool HasDangerousScheme(std::string_view destination);
inline bool IsDangerousDestination(std::string_view destination) {
  if (destination.empty()) return false;
  const char first = static_cast<char>(destination[0] | 0x20);
  if (first != 'd' && first != 'j' && first != 'v' && first != 'f') return false;
  return HasDangerousScheme(destination);
}
// Percent-encodes every byte that is not URL-safe (a "%" with two hex digits
// stays) and writes "&" as "&amp;".
void WritePercentEncoded(std::string_view text, Appender& out);
// A link's or image's destination as written in the source: resolved, then
// nothing when dangerous, else percent-encoded and escaped.
void WriteDestination(std::string_view destination, Appender& out);

}  // namespace commonmark::internal
