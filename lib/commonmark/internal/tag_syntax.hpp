// The grammar of open and closing tags, shared by the HTML block's line test
// (kind 7, and kind 6 with a block tag name) and the inline raw HTML scanner,
// so that the two cannot disagree. White space inside a tag is space, tab,
// carriage return and line feed; form feed and vertical tab are ordinary
// characters. The inline parser hands the scanner a finder that remembers
// earlier searches for closing quotes, so that repeated attempts stay linear;
// the block scanner uses DirectFinder on one line. Private to the converter.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "commonmark/internal/link_syntax.hpp"

namespace commonmark::internal {

// Whether a closing tag's "</" may be followed by spaces before the name: the
// HTML block's line test allows them, inline raw HTML does not.
enum class SpacesAfterSlash { kNotAllowed, kAllowed };

struct ScannedTag {
  std::string_view name;
  size_t end;  // the first byte after the ">"
  bool closing;
};

inline bool IsTagNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsTagNameChar(char c) {
  return IsTagNameStart(c) || (c >= '0' && c <= '9') || c == '-';
}
inline bool IsAttributeNameStart(char c) { return IsTagNameStart(c) || c == '_' || c == ':'; }
inline bool IsAttributeNameChar(char c) {
  return IsTagNameChar(c) || c == '_' || c == '.' || c == ':';
}
// A byte of an unquoted attribute value: no space, no control character
// (U+0000 to U+001F and U+007F), neither quote, "=", "<", ">" nor "`".
inline bool IsUnquotedValueChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7f && c != '"' && c != '\'' && c != '=' && c != '<' && c != '>' &&
         c != '`';
}

// An open tag ("<", a name, attributes, optional white space, optional "/",
// ">") or a closing tag ("</", a name, optional white space, ">") at
// `text[pos]`, which is "<". `finder.QuoteEnd(from, quote)` gives the first
// `quote` at or after `from`, or npos. Returns std::nullopt when the tag does
// not end within `text`.
template <typename Finder>
std::optional<ScannedTag> ScanTag(std::string_view text, size_t pos, const Finder& finder,
                                  SpacesAfterSlash spaces_after_slash) {
  const size_t n = text.size();
  size_t i = pos + 1;
  auto skip_white = [&] {
    const size_t start = i;
    while (i < n && IsLineSpace(text[i])) ++i;
    return i > start;
  };
  const bool closing = i < n && text[i] == '/';
  if (closing) {
    ++i;
    if (spaces_after_slash == SpacesAfterSlash::kAllowed) {
      while (i < n && text[i] == ' ') ++i;
    }
  }
  if (i >= n || !IsTagNameStart(text[i])) return std::nullopt;
  const size_t name_begin = i;
  while (i < n && IsTagNameChar(text[i])) ++i;
  const std::string_view name = text.substr(name_begin, i - name_begin);
  if (closing) {
    skip_white();
    if (i >= n || text[i] != '>') return std::nullopt;
    return ScannedTag{name, i + 1, true};
  }
  while (true) {
    const bool spaced = skip_white();
    if (i >= n) return std::nullopt;
    if (text[i] == '>') return ScannedTag{name, i + 1, false};
    if (text[i] == '/') {
      if (i + 1 < n && text[i + 1] == '>') return ScannedTag{name, i + 2, false};
      return std::nullopt;
    }
    // An attribute: white space, a name, and optionally "=" and a value.
    if (!spaced || !IsAttributeNameStart(text[i])) return std::nullopt;
    while (i < n && IsAttributeNameChar(text[i])) ++i;
    const size_t after_name = i;
    skip_white();
    if (i >= n || text[i] != '=') {
      i = after_name;
      continue;
    }
    ++i;
    skip_white();
    if (i >= n) return std::nullopt;
    const char quote = text[i];
    if (quote == '"' || quote == '\'') {
      const size_t close = finder.QuoteEnd(i + 1, quote);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    const size_t value = i;
    while (i < n && IsUnquotedValueChar(text[i])) ++i;
    if (i == value) return std::nullopt;
  }
}

}  // namespace commonmark::internal
