// Internal: the inline syntax that the inline parser and the direct prose
// writer share: the break at a line's end, what a delimiter run may open or
// close by the characters around it, the bytes that end a plain link
// destination, and the content size up to which 32-bit positions serve.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "commonmark/internal/byte_sets.hpp"
#include "commonmark/internal/text_writing.hpp"
#include "commonmark/internal/unicode.hpp"

namespace commonmark::internal {

// Content shorter than this is parsed with 32-bit positions and indices.
// Nodes number at most three per byte, so 32-bit indices serve below 1 GiB.
inline constexpr size_t kMaxNarrowContentBytes = size_t{1} << 30;

// The bytes that end or nest a plain link destination.
inline constexpr const ByteSet& kDestinationStops = kBytesOf<'\\', ' ', '\t', '\r', '\n', '(', ')'>;

// Where the text before a line ending at `line_end` (the "\n" or the "\r"
// of "\r\n") stops, for a text run that begins at `begin`, and the kind of
// the break: two spaces, or a backslash not after a backslash, make it hard.
struct LineEnd {
  size_t text_end;
  bool hard;
};

inline LineEnd BreakBefore(std::string_view text, size_t begin, size_t line_end) {
  size_t spaces = 0;
  while (line_end - spaces > begin && text[line_end - spaces - 1] == ' ') ++spaces;
  size_t e = line_end;
  if (spaces < 2 && e > begin && text[e - 1] == '\\' && (e < 2 || text[e - 2] != '\\')) {
    return {e - 1, true};
  }
  while (e > begin && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  return {e, spaces >= 2};
}

struct CharClass {
  bool white;
  bool punctuation;
};

inline CharClass Classify(Decoded d) {
  const char32_t cp = d.code_point;
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return {c == ' ' || (c >= '\t' && c <= '\r'), IsAsciiPunctuation(c)};
  }
  if (cp == kNotACharacter) return {false, false};
  return {IsUnicodeWhiteSpace(cp), IsUnicodePunctuation(cp)};
}

// The classes of the ASCII characters, looked up.
inline constexpr std::array<CharClass, 128> kAsciiClasses = [] {
  std::array<CharClass, 128> classes{};
  for (int c = 0; c < 128; ++c) {
    classes[c] = {c == ' ' || (c >= '\t' && c <= '\r'), kAsciiPunctuation[c]};
  }
  return classes;
}();

[[gnu::noinline]] inline CharClass ClassifyNonAsciiAt(std::string_view text, size_t i) {
  return Classify(DecodeAt(text, i));
}
[[gnu::noinline]] inline CharClass ClassifyNonAsciiBefore(std::string_view text, size_t end) {
  return Classify(DecodeBefore(text, end));
}

// The class of the character that begins at, or ends before, a position;
// ASCII is looked up in place.
inline CharClass ClassifyAt(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return kAsciiClasses[b];
  return ClassifyNonAsciiAt(text, i);
}
inline CharClass ClassifyBefore(std::string_view text, size_t end) {
  const auto b = static_cast<unsigned char>(text[end - 1]);
  if (b < 0x80) return kAsciiClasses[b];
  return ClassifyNonAsciiBefore(text, end);
}

// Whether the run of `*` or `_` at text[pos, end) may open emphasis, close
// it, or both, by the characters before and after it (the start and the end
// of the text count as white space).
struct RunFlanks {
  bool can_open;
  bool can_close;
};

inline RunFlanks FlanksOfRun(std::string_view text, size_t pos, size_t end) {
  const CharClass before = pos == 0 ? CharClass{true, false} : ClassifyBefore(text, pos);
  const CharClass after = end >= text.size() ? CharClass{true, false} : ClassifyAt(text, end);
  const bool left = !after.white && (!after.punctuation || before.white || before.punctuation);
  const bool right = !before.white && (!before.punctuation || after.white || after.punctuation);
  // An underscore run inside a word opens and closes nothing.
  const bool star = text[pos] == '*';
  return {left && (star || !right || before.punctuation),
          right && (star || !left || after.punctuation)};
}

}  // namespace commonmark::internal
