// Internal: the script, style and URL parts of the context machine
// (script_style.cpp, with the fast path of plain_runs.cpp), which the HTML
// part feeds with the bytes of script and style elements and of attribute
// values, and the byte classes of script and style words.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "html_template/internal/context.hpp"

namespace html_template::internal {

// What a byte did to the comments of script or style text. The HTML-like
// comments open on their last byte: "<!--" three bytes and "-->" two bytes
// after the comment's start.
enum class Event : std::uint8_t {
  kNone,
  kCommentOpened,
  kHtmlOpenCommentOpened,
  kHtmlCloseCommentOpened,
  kCommentClosed,
  kLineCommentClosed,
};

inline bool IsJsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline bool IsJsIdent(char c) {
  return IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Words after which a "/" starts a regular expression rather than a division.
inline bool IsRegexpKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"return", "typeof",     "case",  "do",     "else",
                                                "in",     "instanceof", "new",   "delete", "void",
                                                "throw",  "yield",      "await", "of"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

inline bool IsCssIdent(char c) {
  return IsAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Each takes one byte of its language at the context's place in it.
Event FeedJs(Context& c, char ch);
Event FeedCss(Context& c, char ch);
void FeedUrl(Context& c, char ch);
void FeedSrcset(Context& c, char ch);  // a srcset list of URLs and descriptors
// One byte of a script element's text that reaches the output, as the HTML
// tokenizer reads it (ScriptData).
void FeedScriptData(Context& c, char ch);

}  // namespace html_template::internal
