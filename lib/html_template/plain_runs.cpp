// The fast path over script and style text (tests: PlainRuns in
// tests/html_template/escape_test.cpp, and the fuzz target, which compare it
// with feeding every byte). Scanner::PassRun passes a run of bytes that
// change nothing, or whose effect can be summed up from the run's end, 16
// bytes at a time, and applies that effect; Scanner::SkipPlain repeats it,
// feeding the bytes between runs itself, up to a byte that may end the
// element or open an HTML-like comment, which Scanner::Raw takes.
#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "html_template/internal/context.hpp"
#include "html_template/internal/cpu.hpp"
#include "html_template/internal/script_style.hpp"

namespace html_template::internal {
namespace {

// Bytes that change nothing, or whose effect can be summed up afterwards, in
// each part of a script or style body; SkipPlain passes over runs of them at
// once. "<" is never among them, since it may begin the end tag. A set holds
// every byte but at most kMaxExcluded; each of those is also kept repeated 32
// times (unused rows repeat the first), so that a run is found 32 or 16 bytes
// at a time with no set-up per call.
inline constexpr std::size_t kMaxExcluded = 9;
inline constexpr std::size_t kBlock = 32;
struct ByteSet {
  std::array<bool, 256> in{};
  std::size_t rows = 0;  // rows of splat in use: one per excluded byte
  alignas(kBlock) char splat[kMaxExcluded][kBlock] = {};
  bool operator[](char c) const { return in[static_cast<unsigned char>(c)]; }
};
template <std::size_t kLength>
constexpr ByteSet AllBut(const char (&excluded)[kLength]) {
  static_assert(kLength >= 2 && kLength - 1 <= kMaxExcluded, "one to kMaxExcluded bytes");
  ByteSet set;
  set.rows = kLength - 1;
  for (bool& b : set.in) b = true;
  for (std::size_t k = 0; k < kMaxExcluded; ++k) {
    char c = excluded[k < kLength - 1 ? k : 0];
    set.in[static_cast<unsigned char>(c)] = false;
    for (char& b : set.splat[k]) b = c;
  }
  return set;
}

// The byte-wise end of a run, for texts too short for a block.
std::size_t EndOfRunBytewise(const ByteSet& set, std::string_view text, std::size_t from) {
  while (from < text.size() && set[text[from]]) ++from;
  return from;
}

// EndOfRun for a set of kRows excluded bytes, 16 bytes at a time: the compares
// of a block are unrolled. The last block of the text is read whole, ending at
// the text's end, its bytes before `from` left out, so no byte goes alone.
#if defined(__SSE2__)
template <std::size_t kRows>
std::size_t EndOfRunSse2(const ByteSet& set, std::string_view text, std::size_t from) {
  constexpr std::size_t kWidth = 16;
  const std::size_t n = text.size();
  if (n < kWidth) return EndOfRunBytewise(set, text, from);
  auto hits_at = [&](std::size_t at) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    __m128i hits = _mm_setzero_si128();
    for (std::size_t k = 0; k < kRows; ++k) {
      __m128i needle = _mm_load_si128(reinterpret_cast<const __m128i*>(set.splat[k]));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, needle));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
  };
  for (; n - from >= kWidth; from += kWidth) {
    if (unsigned mask = hits_at(from); mask != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  if (from == n) return n;
  const std::size_t last = n - kWidth;
  unsigned mask = hits_at(last) >> (from - last);
  return mask != 0 ? from + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
}
#endif

// The same 32 bytes at a time, for CPUs with AVX2 (see kHaveAvx2).
#if defined(__x86_64__)
// A bit for each of the 32 bytes at `at` that is one of the set's excluded
// bytes; the compares read the splat rows straight from the set.
template <std::size_t kRows>
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t HitsAvx2(const char* at,
                                                                          const ByteSet& set) {
  const auto* rows = reinterpret_cast<const __m256i*>(set.splat);
  __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i hits = _mm256_cmpeq_epi8(block, rows[0]);
  for (std::size_t k = 1; k < kRows; ++k) {
    hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(block, rows[k]));
  }
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
}

template <std::size_t kRows>
[[gnu::target("avx2")]] std::size_t EndOfRunAvx2(const ByteSet& set, std::string_view text,
                                                 std::size_t from) {
  const std::size_t n = text.size();
  if (n < kBlock) return EndOfRunSse2<kRows>(set, text, from);
  for (; n - from >= kBlock; from += kBlock) {
    if (std::uint32_t mask = HitsAvx2<kRows>(text.data() + from, set); mask != 0) {
      return from + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
  if (from == n) return n;
  const std::size_t last = n - kBlock;
  std::uint32_t mask = HitsAvx2<kRows>(text.data() + last, set) >> (from - last);
  return mask != 0 ? from + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
}
#endif

template <std::size_t kRows>
std::size_t EndOfRunWith(const ByteSet& set, std::string_view text, std::size_t from) {
#if defined(__x86_64__)
  if (kHaveAvx2) return EndOfRunAvx2<kRows>(set, text, from);
#endif
#if defined(__SSE2__)
  return EndOfRunSse2<kRows>(set, text, from);
#else
  return EndOfRunBytewise(set, text, from);
#endif
}

// The first position at or after `from` whose byte is not in `set`, or the
// text's size.
std::size_t EndOfRun(const ByteSet& set, std::string_view text, std::size_t from) {
  // Many runs are empty: the byte that ended the last one is followed by
  // another that ends this one.
  if (from == text.size() || !set[text[from]]) return from;
  switch (set.rows) {
    case 3:
      return EndOfRunWith<3>(set, text, from);
    case 4:
      return EndOfRunWith<4>(set, text, from);
    case 5:
      return EndOfRunWith<5>(set, text, from);
    case 6:
      return EndOfRunWith<6>(set, text, from);
    case 7:
      return EndOfRunWith<7>(set, text, from);
    default:
      return EndOfRunWith<kMaxExcluded>(set, text, from);
  }
}
// In code "-" goes byte by byte: at the start of a line it may begin "-->",
// and it pairs with the "-" before it. Line breaks are plain: PassRun finds
// from the run's end whether a line has begun.
constexpr ByteSet kJsCodePlain = AllBut("\"'`/<-");
constexpr ByteSet kJsSubstitutionPlain = AllBut("\"'`/<-{}");  // braces count there
constexpr ByteSet kJsDqPlain = AllBut("\"\\\n\r<");
constexpr ByteSet kJsSqPlain = AllBut("'\\\n\r<");
constexpr ByteSet kJsTmplPlain = AllBut("`\\$<");
constexpr ByteSet kJsRegexpPlain = AllBut("\\[/\n\r<");
constexpr ByteSet kJsClassPlain = AllBut("\\]\n\r<");
constexpr ByteSet kJsLinePlain = AllBut("\n\r<");
constexpr ByteSet kJsBlockPlain = AllBut("*\n\r<");
// In style code "(" ends a run so that PassRun can see whether "url" comes
// before it, and ")" matters only inside "url(".
constexpr ByteSet kCssCodePlain = AllBut("\"'/(<");
constexpr ByteSet kCssUrlCodePlain = AllBut("\"'/()<");
constexpr ByteSet kCssDqPlain = AllBut("\"\\\n\r\f<");
constexpr ByteSet kCssSqPlain = AllBut("'\\\n\r\f<");
constexpr ByteSet kCssCommentPlain = AllBut("*<");
constexpr ByteSet kCssUrlPlain = AllBut("\\)<");

const ByteSet* PlainBytes(const Context& c) {
  if (c.escape) return nullptr;
  if (c.state == State::kScript) {
    // In an escaped script every "-" may begin the "-->" that ends it; a
    // started HTML-like comment, a line start (where "-->" is a comment) and
    // a "+" or "-" that the next may pair with go byte by byte.
    if (c.script_data != ScriptData::kPlain) return nullptr;
    switch (c.js) {
      case Js::kCode:
        if (c.js_mark != JsMark::kNone || c.js_line_start || c.js_operator != 0) return nullptr;
        return c.tmpl_depth > 0 ? &kJsSubstitutionPlain : &kJsCodePlain;
      case Js::kDqStr:
        return &kJsDqPlain;
      case Js::kSqStr:
        return &kJsSqPlain;
      case Js::kTmpl:
        return &kJsTmplPlain;
      case Js::kRegexp:
        return &kJsRegexpPlain;
      case Js::kRegexpClass:
        return &kJsClassPlain;
      case Js::kLineComment:
        return &kJsLinePlain;
      case Js::kBlockComment:
        return &kJsBlockPlain;
      default:
        return nullptr;
    }
  }
  switch (c.css) {
    case Css::kCode:
      return c.css_url ? &kCssUrlCodePlain : &kCssCodePlain;
    case Css::kDqStr:
      return &kCssDqPlain;
    case Css::kSqStr:
      return &kCssSqPlain;
    case Css::kComment:
      return &kCssCommentPlain;
    case Css::kUrl:
      return &kCssUrlPlain;
    default:
      return nullptr;
  }
}

}  // namespace

// Passes over the body from text_[i] up to a byte that may end the element or
// open an HTML-like comment ("<", and "-" in a script), or to the end of the
// text: runs of plain bytes at once, the bytes between them one by one as Raw
// would feed them. False when text_[i] itself needs Raw.
bool Scanner::SkipPlain(std::size_t& i) {
  const std::size_t start = i;
  const std::size_t n = text_.size();
  while (i < n && IsRawText(ctx_.state)) {
    if (PassRun(i)) continue;
    char c = text_[i];
    if (c == '<' || (c == '-' && ctx_.state == State::kScript)) break;
    if (PassQuote(c)) {
      ++i;
      continue;
    }
    FeedRawByte(i);
  }
  return i != start;
}

// The quotes that open and close a script string, where nothing else waits
// for the byte (no word or operator before it, no HTML-like comment or
// escape begun), take the string state at once; true when `c` was one.
bool Scanner::PassQuote(char c) {
  if (ctx_.state != State::kScript || ctx_.escape || ctx_.js_mark != JsMark::kNone ||
      ctx_.script_data != ScriptData::kPlain) {
    return false;
  }
  const bool quote = c == '"' || c == '\'';
  if (!quote) return false;
  if ((ctx_.js == Js::kDqStr && c == '"') || (ctx_.js == Js::kSqStr && c == '\'')) {
    ctx_.js = Js::kCode;
    ctx_.js_regexp = false;
    return true;
  }
  if (ctx_.js == Js::kCode && ctx_.word_len == 0 && ctx_.js_operator == 0) {
    ctx_.js = c == '"' ? Js::kDqStr : Js::kSqStr;
    ctx_.js_line_start = false;
    return true;
  }
  return false;
}

// Passes over a run of plain bytes at text_[i] and applies what feeding them
// one by one would have done; false when text_[i] needs the byte-wise path.
bool Scanner::PassRun(std::size_t& i) {
  // The indentation at the start of a line of script code keeps the line's
  // start, where "-->" begins a comment; the byte after it goes one by one.
  if (ctx_.state == State::kScript && ctx_.js == Js::kCode && ctx_.js_line_start &&
      ctx_.js_mark == JsMark::kNone && ctx_.js_operator == 0 && ctx_.word_len == 0 &&
      ctx_.script_data == ScriptData::kPlain && !ctx_.escape) {
    std::size_t j = i;
    while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
    if (j == i) return false;
    i = j;
    return true;
  }
  const ByteSet* plain = PlainBytes(ctx_);
  if (plain == nullptr) return false;
  std::size_t j = EndOfRun(*plain, text_, i);
  bool script = ctx_.state == State::kScript;
  if (!script && ctx_.css == Css::kCode) {
    // A "(" after any word but "url" only ends the word.
    while (j < text_.size() && text_[j] == '(') {
      std::size_t k = j;
      while (k > i && IsCssIdent(text_[k - 1])) --k;
      if (k == i && ctx_.word_len != 0) break;  // the word began before the run
      if (j - k == 3 && StartsWithNoCase(text_.substr(k), "url")) break;
      j = EndOfRun(*plain, text_, j + 1);
    }
  }
  if (j == i) return false;
  if (script && ctx_.js == Js::kCode) {
    // White space and "." change nothing but end a word; ")" and "]" make a
    // "/" a division, other punctuation a regular expression; a word decides
    // by whether it is a keyword.
    std::size_t last = j;
    while (last > i && (IsJsSpace(text_[last - 1]) || text_[last - 1] == '.')) --last;
    auto finish_word = [&] {
      if (ctx_.word_len != 0) ctx_.js_regexp = !WordIsLong(ctx_) && IsRegexpKeyword(Word(ctx_));
      ResetWord(ctx_);
    };
    if (last == i) {
      finish_word();
    } else if (!IsJsIdent(text_[last - 1])) {
      ResetWord(ctx_);
      char c = text_[last - 1];
      ctx_.js_regexp = c != ')' && c != ']';
      if (c == '+' || c == '-') {
        // Each pair of the run of them makes "++" or "--"; one left over is
        // an operator that the next byte may still pair with.
        std::size_t first = last - 1;
        while (first > i && text_[first - 1] == c) --first;
        bool odd = (last - first) % 2 == 1;
        ctx_.js_regexp = odd;
        if (odd && last == j) ctx_.js_operator = c;
      }
    } else {
      std::size_t k = last;
      while (k > i && IsJsIdent(text_[k - 1])) --k;
      if (k > i) ResetWord(ctx_);  // the word begins inside the run
      PushWords(ctx_, text_.substr(k, last - k));
      ctx_.js_regexp = false;
      if (last < j) finish_word();
    }
    // A line break in the white space at the run's end leaves a line begun.
    bool line_start = false;
    for (std::size_t k = j; k > i && IsJsSpace(text_[k - 1]) && !line_start; --k) {
      line_start = text_[k - 1] == '\n' || text_[k - 1] == '\r';
    }
    ctx_.js_line_start = line_start;
  } else if (!script && ctx_.css == Css::kCode) {
    // Only the last word matters, for "url(".
    std::size_t k = j;
    while (k > i && IsCssIdent(text_[k - 1])) --k;
    if (k > i) ResetWord(ctx_);
    PushWords(ctx_, text_.substr(k, j - k));
  }
  i = j;
  return true;
}

}  // namespace html_template::internal
