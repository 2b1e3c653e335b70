// UTF-8 decoding and the Unicode classes that the inline parser needs
// (emphasis flanking and label case folding). Private to the converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace commonmark::internal {

// One decoded character: its code point and the bytes it takes. A byte that
// begins no well-formed sequence decodes as itself, one byte long, with the
// code point kNotACharacter so that it belongs to no class.
struct Decoded {
  char32_t code_point;
  size_t length;
};
inline constexpr char32_t kNotACharacter = 0xFFFFFFFF;

// Decodes the character that begins at `text[i]`; REQUIRES i < text.size().
Decoded DecodeAt(std::string_view text, size_t i);
// Decodes the character that ends right before `text[end]`; REQUIRES end > 0.
Decoded DecodeBefore(std::string_view text, size_t end);

// Writes the UTF-8 form of `code_point` (REQUIRES a scalar value) to
// `bytes`; returns the number of bytes, 1 to 4.
size_t EncodeUtf8(char32_t code_point, char bytes[4]);
// Appends the UTF-8 form of `code_point` (REQUIRES a scalar value).
void AppendUtf8(char32_t code_point, std::string& out);

// True for characters with the White_Space property.
bool IsUnicodeWhiteSpace(char32_t code_point);
// True for characters of the general categories P and S.
bool IsUnicodePunctuation(char32_t code_point);

// Appends the full case folding of `code_point`, or the character itself
// when it has none.
void AppendCaseFolded(char32_t code_point, std::string& out);

}  // namespace commonmark::internal
