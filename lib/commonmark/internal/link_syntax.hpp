// Scanners for the parts of links that definitions and inline links share:
// destinations and titles. The inline parser hands them a finder that
// remembers earlier scans, so that repeated attempts stay linear; the
// definition parser uses DirectFinder (which the block parser's tag scan
// uses too, tag_syntax.hpp). Private to the converter.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "commonmark/internal/scan.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace commonmark::internal {

inline constexpr size_t kUnfinished = std::string_view::npos - 1;

// White space of lines and links: space, tab, carriage return, line feed.
inline bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool RestIsLineSpace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsLineSpace);
}

// Finds by scanning: the position of the first byte at or after `from`
// that `stop` accepts and that no backslash escapes, or npos.
struct DirectFinder {
  std::string_view text;

  template <typename Stop>
  size_t FindUnescaped(size_t from, Stop stop) const {
    for (size_t i = from; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size() && IsAsciiPunctuation(text[i + 1])) {
        ++i;
      } else if (stop(c)) {
        return i;
      }
    }
    return std::string_view::npos;
  }
  size_t BracketedEnd(size_t from) const {
    return FindUnescaped(from, [](char c) { return c == '>' || c == '\n'; });
  }
  size_t TitleEnd(size_t from, char open) const {
    if (open == '(') return FindUnescaped(from, [](char c) { return c == '(' || c == ')'; });
    return FindUnescaped(from, [open](char c) { return c == open; });
  }
  // The first `quote` at or after `from`, escaped or not (the end of a
  // quoted attribute value of a tag), or npos.
  size_t QuoteEnd(size_t from, char quote) const { return text.find(quote, from); }
  // The end of a plain destination that begins at `from`, or npos when its
  // parentheses do not balance; kUnfinished when it runs past `limit` bytes.
  // Bytes that are none of the backslash, white space and parentheses are
  // passed sixteen at a time (scan.hpp).
  size_t PlainEnd(size_t from, size_t limit = std::string_view::npos) const {
    const size_t n = text.size();
    const size_t stop = limit >= n - from ? n : from + limit;
    size_t depth = 0;
    size_t i = from;
    while (true) {
      i = FindAny<'\\', ' ', '\t', '\r', '\n', '(', ')'>(text.data(), i, stop);
      if (i >= stop) {
        if (stop < n) return kUnfinished;
        break;
      }
      const char c = text[i];
      if (c == '\\') {
        i += (i + 1 < n && IsAsciiPunctuation(text[i + 1])) ? 2 : 1;
      } else if (c == '(') {
        ++depth;
        ++i;
      } else if (c == ')' && depth > 0) {
        --depth;
        ++i;
      } else {
        break;  // white space, or a ")" that no "(" balances
      }
    }
    return depth == 0 ? i : std::string_view::npos;
  }
};

struct ScannedDestination {
  std::string_view destination;
  size_t end;  // first byte after it
  bool bracketed;
};

// A destination at `text[pos]`: "<" up to an unescaped ">" on the same line,
// or a non-empty plain run with balanced parentheses.
template <typename Finder>
std::optional<ScannedDestination> ScanDestination(std::string_view text, size_t pos,
                                                  const Finder& finder) {
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == '<') {
    const size_t close = finder.BracketedEnd(pos + 1);
    if (close == std::string_view::npos || text[close] != '>') return std::nullopt;
    return ScannedDestination{text.substr(pos + 1, close - pos - 1), close + 1, true};
  }
  const size_t end = finder.PlainEnd(pos);
  if (end == std::string_view::npos || end == pos) return std::nullopt;
  return ScannedDestination{text.substr(pos, end - pos), end, false};
}

struct ScannedTitle {
  std::string_view title;
  size_t end;  // first byte after the closing character
};

// A title at `text[pos]`, in double quotes, single quotes or parentheses.
template <typename Finder>
std::optional<ScannedTitle> ScanTitle(std::string_view text, size_t pos, const Finder& finder) {
  if (pos >= text.size()) return std::nullopt;
  const char open = text[pos];
  if (open != '"' && open != '\'' && open != '(') return std::nullopt;
  const size_t close = finder.TitleEnd(pos + 1, open);
  if (close == std::string_view::npos) return std::nullopt;
  if (open == '(' && text[close] == '(') return std::nullopt;
  return ScannedTitle{text.substr(pos + 1, close - pos - 1), close + 1};
}

}  // namespace commonmark::internal
