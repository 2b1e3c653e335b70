// The start and end conditions of the seven kinds of HTML block, on one
// line. Kinds 6 and 7 read the line's tag by the shared tag grammar
// (tag_syntax.hpp), as inline raw HTML does. Private to the converter; tests:
// tests/commonmark/blocks_test.cpp and tests/commonmark/inlines_test.cpp.
#pragma once

#include <cstdint>
#include <string_view>

namespace commonmark::internal {

// The seven kinds of HTML block, by the condition that starts them.
enum class HtmlBlockKind : uint8_t {
  kNone,                   // no HTML block starts
  kRawText,                // 1: script, pre, style, textarea
  kComment,                // 2
  kProcessingInstruction,  // 3
  kDeclaration,            // 4
  kCdata,                  // 5
  kBlockTag,               // 6
  kOtherTag,               // 7
};

// Kinds 1 to 5 end on a line that holds their end text, kinds 6 and 7 before
// a blank line.
inline bool EndsBeforeBlankLine(HtmlBlockKind kind) { return kind >= HtmlBlockKind::kBlockTag; }

// The kind of HTML block that `line` (from "<" to the end of the line,
// without its line ending) starts, or kNone. Kind 7 is reported only when
// `may_be_kind7` (it cannot interrupt a paragraph).
HtmlBlockKind HtmlStartKind(std::string_view line, bool may_be_kind7);

// Whether `line` meets the end condition of an HTML block of kind 1 to 5.
bool HtmlEnds(HtmlBlockKind kind, std::string_view line);

}  // namespace commonmark::internal
