// Lexer for template text (tests: tests/html_template/parse_test.cpp).
// One pass with string_view: outside actions it finds the next "{{" by memchr and
// returns the text before it, or a whole "{{/* ... */}}" comment; inside an action
// it returns words, raw literals (parse.cpp decodes them) and "}}". Items carry
// offsets; lines are counted only for an error's text.
#include "html_template/internal/lex.hpp"

#include <algorithm>

namespace html_template::internal {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int LineOf(std::string_view text, std::size_t offset) {
  std::string_view before = text.substr(0, offset);
  return 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
}

Item Lexer::Advance(Item::Kind kind, std::size_t length) {
  Item item{kind, source_.substr(pos_, length), pos_};
  pos_ += length;
  return item;
}

Item Lexer::Next() {
  if (failed_) return Item{Item::Kind::kEof, {}, pos_};
  Item item = in_action_ ? NextInAction() : NextInText();
  if (item.kind == Item::Kind::kError) failed_ = true;
  return item;
}

Item Lexer::NextInText() {
  if (pos_ >= source_.size()) return Item{Item::Kind::kEof, {}, pos_};
  // Find "{{" by its first byte with memchr; style sheets and scripts hold
  // many single braces.
  std::size_t left = std::string_view::npos;
  for (std::size_t p = source_.find('{', pos_); p != std::string_view::npos;
       p = source_.find('{', p + 1)) {
    if (p + 1 < source_.size() && source_[p + 1] == '{') {
      left = p;
      break;
    }
  }
  if (left == std::string_view::npos) return Advance(Item::Kind::kText, source_.size() - pos_);
  if (left > pos_) return Advance(Item::Kind::kText, left - pos_);

  // A comment: "{{", optional spaces, "/*" ... "*/", optional spaces, "}}".
  std::size_t p = pos_ + kLeftDelim.size();
  while (p < source_.size() && IsSpace(source_[p])) ++p;
  if (source_.substr(p, 2) == "/*") {
    std::size_t close = source_.find("*/", p + 2);
    if (close == std::string_view::npos) return Item{Item::Kind::kError, "unclosed comment", pos_};
    std::size_t q = close + 2;
    while (q < source_.size() && IsSpace(source_[q])) ++q;
    if (source_.substr(q, 2) != kRightDelim) {
      return Item{Item::Kind::kError, "comment ends before closing delimiter", pos_};
    }
    return Advance(Item::Kind::kComment, q + kRightDelim.size() - pos_);
  }
  in_action_ = true;
  action_at_ = pos_;
  return Advance(Item::Kind::kLeft, kLeftDelim.size());
}

Item Lexer::NextInAction() {
  while (pos_ < source_.size() && IsSpace(source_[pos_])) ++pos_;
  if (pos_ >= source_.size()) return Item{Item::Kind::kError, "unclosed action", action_at_};
  std::string_view rest = source_.substr(pos_);
  if (rest.starts_with(kRightDelim)) {
    in_action_ = false;
    return Advance(Item::Kind::kRight, kRightDelim.size());
  }
  char c = rest[0];
  if (c == '"') {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] != '"' && rest[i] != '\n') i += rest[i] == '\\' ? 2 : 1;
    if (i >= rest.size() || rest[i] != '"') {
      return Item{Item::Kind::kError, "unterminated quoted string", pos_};
    }
    return Advance(Item::Kind::kString, i + 1);
  }
  if (c == '`') {
    std::size_t close = rest.find('`', 1);
    if (close == std::string_view::npos) {
      return Item{Item::Kind::kError, "unterminated raw quoted string", pos_};
    }
    return Advance(Item::Kind::kRawString, close + 1);
  }
  bool signed_number = (c == '+' || c == '-') && rest.size() > 1 && IsDigit(rest[1]);
  if (IsDigit(c) || signed_number) {
    // Take every byte that can belong to a number; parse.cpp checks the form.
    std::size_t i = 1;
    while (i < rest.size()) {
      char d = rest[i];
      bool sign_after_exponent =
          (d == '+' || d == '-') && (rest[i - 1] == 'e' || rest[i - 1] == 'E');
      if (!(IsDigit(d) || IsLetter(d) || d == '.' || sign_after_exponent)) break;
      ++i;
    }
    return Advance(Item::Kind::kNumber, i);
  }
  if (c == '.') return Advance(Item::Kind::kDot, 1);
  if (IsLetter(c)) {
    std::size_t i = 1;
    while (i < rest.size() && (IsLetter(rest[i]) || IsDigit(rest[i]))) ++i;
    return Advance(Item::Kind::kIdent, i);
  }
  return Item{Item::Kind::kError, "unexpected character in action", pos_};
}

}  // namespace html_template::internal
