// Internal: the lexer of template text (lex.cpp), used by parse.cpp, and the
// line numbers of error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace html_template::internal {

// Lexical items of template text; see lex.cpp.
struct Item {
  enum class Kind : std::uint8_t {
    kText,
    kComment,
    kLeft,
    kRight,
    kIdent,
    kDot,
    kString,
    kRawString,
    kNumber,
    kEof,
    kError,
  };
  Kind kind = Kind::kEof;
  std::string_view text;  // the item's bytes; kError: the message
  std::size_t at = 0;     // offset where the item (kError: the error) starts
};

// The line, counted from 1, on which `offset` of `text` stands.
int LineOf(std::string_view text, std::size_t offset);

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}
  // Returns the next item; kEof forever once the text is used up, and kEof
  // after a kError.
  Item Next();

 private:
  Item NextInText();
  Item NextInAction();
  Item Advance(Item::Kind kind, std::size_t length);

  std::string_view source_;
  std::size_t pos_ = 0;
  std::size_t action_at_ = 0;
  bool in_action_ = false;
  bool failed_ = false;
};

}  // namespace html_template::internal
