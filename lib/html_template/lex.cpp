// Lexer for template text (tests: tests/html_template/parse_test.cpp).
// One pass with string_view: outside actions it finds the next "{{" a block at a time and
// returns the text before it, or a whole "{{/* ... */}}" comment; inside an action
// it returns words, raw literals (parse.cpp decodes them) and "}}". Items carry
// offsets; lines are counted only for an error's text.
#include "html_template/internal/lex.hpp"

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>

#include "html_template/internal/cpu.hpp"

namespace html_template::internal {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first "{{" at or after `from`, or npos; style sheets and scripts hold
// many single braces, so pairs of bytes are compared a block at a time: a
// block and the block one byte after it. The last block of the text is read
// whole, its bytes before `from` left out.
std::size_t FindPairBytewise(std::string_view s, std::size_t from) {
  for (std::size_t p = s.find('{', from); p != std::string_view::npos; p = s.find('{', p + 1)) {
    if (p + 1 < s.size() && s[p + 1] == '{') return p;
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)
std::size_t FindPairSse2(std::string_view s, std::size_t from) {
  constexpr std::size_t kWidth = 16;
  const std::size_t n = s.size();
  if (n < kWidth + 1) return FindPairBytewise(s, from);
  const __m128i brace = _mm_set1_epi8('{');
  auto hits_at = [&](std::size_t at) {
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at + 1));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(first, brace), _mm_cmpeq_epi8(second, brace))));
  };
  for (; n - from >= kWidth + 1; from += kWidth) {
    if (unsigned mask = hits_at(from); mask != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  if (n - from < 2) return std::string_view::npos;
  const std::size_t last = n - kWidth - 1;
  unsigned mask = hits_at(last) >> (from - last);
  return mask != 0 ? from + static_cast<std::size_t>(__builtin_ctz(mask)) : std::string_view::npos;
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t PairHitsAvx2(const char* at) {
  const __m256i brace = _mm256_set1_epi8('{');
  __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(first, brace), _mm256_cmpeq_epi8(second, brace))));
}

[[gnu::target("avx2")]] std::size_t FindPairAvx2(std::string_view s, std::size_t from) {
  constexpr std::size_t kWidth = 32;
  const std::size_t n = s.size();
  if (n < kWidth + 1) return FindPairSse2(s, from);
  // Two blocks a round while they fit, then one.
  for (; n - from >= 2 * kWidth + 1; from += 2 * kWidth) {
    const std::uint64_t mask = PairHitsAvx2(s.data() + from) |
                               (std::uint64_t{PairHitsAvx2(s.data() + from + kWidth)} << kWidth);
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctzll(mask));
  }
  for (; n - from >= kWidth + 1; from += kWidth) {
    if (std::uint32_t mask = PairHitsAvx2(s.data() + from); mask != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  if (n - from < 2) return std::string_view::npos;
  const std::size_t last = n - kWidth - 1;
  std::uint32_t mask = PairHitsAvx2(s.data() + last) >> (from - last);
  return mask != 0 ? from + static_cast<std::size_t>(__builtin_ctz(mask)) : std::string_view::npos;
}
#endif

std::size_t FindLeftDelim(std::string_view s, std::size_t from) {
#if defined(__x86_64__)
  if (kHaveAvx2) return FindPairAvx2(s, from);
#endif
#if defined(__SSE2__)
  return FindPairSse2(s, from);
#else
  return FindPairBytewise(s, from);
#endif
}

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
  std::size_t left = FindLeftDelim(source_, pos_);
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
