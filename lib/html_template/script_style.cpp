// Script, style and URL contexts (tests: tests/html_template/escape_test.cpp,
// suites Scripts, Styles, Urls and the former faults; PlainRuns for the fast
// path). FeedJs and FeedCss follow the lexical grammar of script and style
// sheets byte by byte; Scanner::Raw feeds them the body of a script or style
// element and finds its end tag, and SkipPlain passes runs of bytes that change
// nothing 16 at a time.
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "html_template/internal/context.hpp"
#include "html_template/internal/script_style.hpp"

namespace html_template::internal {
namespace {

bool IsJsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsJsIdent(char c) {
  return IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Words after which a "/" starts a regular expression rather than a division.
bool IsRegexpKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"return", "typeof", "case",   "do",   "else",
                                         "in",     "instanceof", "new", "delete", "void",
                                         "throw",  "yield",  "await",  "of"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

bool IsCssIdent(char c) {
  return IsAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Event FeedJs(Context& c, char ch) {
  for (;;) {
    switch (c.js) {
      case Js::kCode: {
        // "<!--", and "-->" at the start of a line, begin a comment to the
        // end of the line.
        JsMark mark = c.js_mark;
        c.js_mark = JsMark::kNone;
        if (mark == JsMark::kLt && ch == '!') c.js_mark = JsMark::kLtBang;
        if (mark == JsMark::kLtBang && ch == '-') c.js_mark = JsMark::kLtBangDash;
        if (mark == JsMark::kDash && ch == '-') c.js_mark = JsMark::kDashDash;
        if ((mark == JsMark::kLtBangDash && ch == '-') || (mark == JsMark::kDashDash && ch == '>')) {
          c.js = Js::kLineComment;
          c.js_operator = 0;
          return mark == JsMark::kLtBangDash ? Event::kHtmlOpenCommentOpened
                                             : Event::kHtmlCloseCommentOpened;
        }
        const bool line_start = c.js_line_start;
        const char operator_before = c.js_operator;
        c.js_operator = 0;
        if (ch == '\n' || ch == '\r') {
          c.js_line_start = true;
        } else if (ch != '/' && !IsJsSpace(ch)) {
          c.js_line_start = false;  // a "/" may begin a comment, which keeps it
        }
        if (IsJsIdent(ch)) {
          PushWord(c, ch);
          c.js_regexp = false;
          return Event::kNone;
        }
        if (c.word_len != 0) {
          c.js_regexp = !WordIsLong(c) && IsRegexpKeyword(Word(c));
          ResetWord(c);
        }
        switch (ch) {
          case ' ': case '\t': case '\n': case '\r': case '\f': case '\v': case '.':
            break;
          case '"': c.js = Js::kDqStr; break;
          case '\'': c.js = Js::kSqStr; break;
          case '`': c.js = Js::kTmpl; break;
          case '/': c.js = Js::kSlash; break;
          case ')': case ']': c.js_regexp = false; break;
          case '+':
          case '-':
            // A second "+" or "-" right after the first makes "++" or "--",
            // after which (postfix, after an operand) a "/" divides.
            if (operator_before == ch) {
              c.js_regexp = false;
            } else {
              c.js_regexp = true;
              c.js_operator = ch;
            }
            if (ch == '-' && line_start && mark == JsMark::kNone) c.js_mark = JsMark::kDash;
            break;
          case '<':
            if (mark == JsMark::kNone) c.js_mark = JsMark::kLt;
            c.js_regexp = true;
            break;
          case '}':
            if (c.tmpl_depth > 0) {
              std::uint8_t& open = c.braces[c.tmpl_depth - 1];
              if (open == 0) {
                --c.tmpl_depth;
                c.js = Js::kTmpl;
                break;
              }
              --open;
            }
            c.js_regexp = true;
            break;
          case '{':
            if (c.tmpl_depth > 0) {
              std::uint8_t& open = c.braces[c.tmpl_depth - 1];
              if (open == kMaxTemplateBraces) {
                c.js = Js::kUnknown;
                break;
              }
              ++open;
            }
            c.js_regexp = true;
            break;
          default: c.js_regexp = true; break;
        }
        return Event::kNone;
      }
      case Js::kSlash:
        if (ch == '/') {
          c.js = Js::kLineComment;
          return Event::kCommentOpened;
        }
        if (ch == '*') {
          c.js = Js::kBlockComment;
          c.comment_newline = false;
          return Event::kCommentOpened;
        }
        c.js_line_start = false;
        if (c.js_regexp) {
          c.js = Js::kRegexp;
        } else {
          c.js = Js::kCode;
          c.js_regexp = true;
        }
        continue;  // the byte belongs to what follows the slash
      case Js::kDqStr:
      case Js::kSqStr: {
        char quote = c.js == Js::kDqStr ? '"' : '\'';
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == quote) {
          c.js = Js::kCode;
          c.js_regexp = false;
        } else if (ch == '\n' || ch == '\r') {
          c.js = Js::kCode;
          c.js_regexp = true;
          c.js_line_start = true;
        }
        return Event::kNone;
      }
      case Js::kTmpl:
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == '`') {
          c.js = Js::kCode;
          c.js_regexp = false;
        } else if (ch == '$') {
          c.js = Js::kTmplDollar;
        }
        return Event::kNone;
      case Js::kTmplDollar:
        if (ch == '{') {
          if (c.tmpl_depth == kMaxTemplateNesting) {
            c.js = Js::kUnknown;
            return Event::kNone;
          }
          c.braces[c.tmpl_depth++] = 0;
          c.js = Js::kCode;
          c.js_regexp = true;
          return Event::kNone;
        }
        c.js = Js::kTmpl;
        continue;
      case Js::kRegexp:
      case Js::kRegexpClass:
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == '\n' || ch == '\r') {
          c.js = Js::kCode;
          c.js_regexp = true;
          c.js_line_start = true;
        } else if (c.js == Js::kRegexpClass) {
          if (ch == ']') c.js = Js::kRegexp;
        } else if (ch == '[') {
          c.js = Js::kRegexpClass;
        } else if (ch == '/') {
          c.js = Js::kCode;
          c.js_regexp = false;
        }
        return Event::kNone;
      case Js::kLineComment:
        if (ch == '\n' || ch == '\r') {
          c.js = Js::kCode;
          c.js_line_start = true;
          return Event::kLineCommentClosed;
        }
        return Event::kNone;
      case Js::kBlockComment:
      case Js::kBlockStar:
        if (c.js == Js::kBlockStar && ch == '/') {
          c.js = Js::kCode;
          if (c.comment_newline) c.js_line_start = true;
          return Event::kCommentClosed;
        }
        if (ch == '\n' || ch == '\r') c.comment_newline = true;
        c.js = ch == '*' ? Js::kBlockStar : Js::kBlockComment;
        return Event::kNone;
      case Js::kUnknown:
        return Event::kNone;
    }
  }
}

Event FeedCss(Context& c, char ch) {
  for (;;) {
    switch (c.css) {
      case Css::kCode: {
        if (IsCssIdent(ch)) {
          PushWord(c, ch);
          return Event::kNone;
        }
        bool after_url = !WordIsLong(c) && Word(c) == "url";
        ResetWord(c);
        if (ch == '"') c.css = Css::kDqStr;
        if (ch == '\'') c.css = Css::kSqStr;
        if (ch == '/') c.css = Css::kSlash;
        if (ch == '(' && after_url) {
          c.css_url = true;
          c.css = Css::kUrlStart;
        }
        if (ch == ')') c.css_url = false;
        return Event::kNone;
      }
      case Css::kUrlStart:
        // After "url(" and white space a quote begins a string; anything
        // else an unquoted URL.
        if (IsSpace(ch)) return Event::kNone;
        if (ch == '"' || ch == '\'' || ch == ')') {
          c.css = Css::kCode;
          continue;
        }
        c.css = Css::kUrl;
        continue;
      case Css::kUrl:
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == ')') {
          c.css = Css::kCode;
          c.css_url = false;
        }
        return Event::kNone;
      case Css::kSlash:
        if (ch == '*') {
          c.css = Css::kComment;
          return Event::kCommentOpened;
        }
        c.css = Css::kCode;
        continue;
      case Css::kDqStr:
      case Css::kSqStr: {
        char quote = c.css == Css::kDqStr ? '"' : '\'';
        if (c.escape) {
          c.escape = false;
        } else if (ch == '\\') {
          c.escape = true;
        } else if (ch == quote || ch == '\n' || ch == '\r' || ch == '\f') {
          c.css = Css::kCode;
        }
        return Event::kNone;
      }
      case Css::kComment:
      case Css::kCommentStar:
        if (c.css == Css::kCommentStar && ch == '/') {
          c.css = Css::kCode;
          return Event::kCommentClosed;
        }
        c.css = ch == '*' ? Css::kCommentStar : Css::kComment;
        return Event::kNone;
    }
  }
}

void FeedUrl(Context& c, char ch) {
  switch (c.url) {
    case Url::kStart:
      if (IsSpace(ch)) return;
      c.url = IsAlpha(ch) ? Url::kScheme : (ch == '?' || ch == '#') ? Url::kQuery : Url::kPath;
      return;
    case Url::kScheme:
      if (IsAlnum(ch) || ch == '+' || ch == '-' || ch == '.') return;
      c.url = (ch == '?' || ch == '#') ? Url::kQuery : Url::kPath;
      return;
    case Url::kPath:
      if (ch == '?' || ch == '#') c.url = Url::kQuery;
      return;
    case Url::kQuery:
      return;
  }
}

// In a srcset list: kStart before a candidate, kScheme/kPath in its URL,
// kQuery in its descriptors.
void FeedSrcset(Context& c, char ch) {
  switch (c.url) {
    case Url::kStart:
      if (IsSpace(ch) || ch == ',') return;
      c.url = IsAlpha(ch) ? Url::kScheme : Url::kPath;
      return;
    case Url::kScheme:
    case Url::kPath:
      if (IsSpace(ch)) {
        c.url = Url::kQuery;
      } else if (ch == ',') {
        c.url = Url::kStart;
      } else if (c.url == Url::kScheme && !(IsAlnum(ch) || ch == '+' || ch == '-' || ch == '.')) {
        c.url = Url::kPath;
      }
      return;
    case Url::kQuery:
      if (ch == ',') c.url = Url::kStart;
      return;
  }
}

// Bytes that change nothing, or whose effect can be summed up afterwards, in
// each part of a script or style body; SkipPlain passes over runs of them at
// once. "<" is never among them, since it may begin the end tag. A set holds
// every byte but at most kMaxExcluded; each of those is also kept repeated 16
// times (unused rows repeat the first), so that a run is found 16 bytes at a
// time with no set-up per call.
inline constexpr std::size_t kMaxExcluded = 9;
struct ByteSet {
  std::array<bool, 256> in{};
  alignas(16) char splat[kMaxExcluded][16] = {};
  bool operator[](char c) const { return in[static_cast<unsigned char>(c)]; }
};
template <std::size_t kLength>
constexpr ByteSet AllBut(const char (&excluded)[kLength]) {
  static_assert(kLength >= 2 && kLength - 1 <= kMaxExcluded, "one to kMaxExcluded bytes");
  ByteSet set;
  for (bool& b : set.in) b = true;
  for (std::size_t k = 0; k < kMaxExcluded; ++k) {
    char c = excluded[k < kLength - 1 ? k : 0];
    set.in[static_cast<unsigned char>(c)] = false;
    for (char& b : set.splat[k]) b = c;
  }
  return set;
}

// The first position at or after `from` whose byte is not in `set`, or the
// text's size.
std::size_t EndOfRun(const ByteSet& set, std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  while (text.size() - from >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    __m128i hits = _mm_setzero_si128();
    for (const char* row : set.splat) {
      __m128i needle = _mm_load_si128(reinterpret_cast<const __m128i*>(row));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, needle));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  while (from < text.size() && set[text[from]]) ++from;
  return from;
}
// Line breaks in code decide where "-->" may begin a comment.
constexpr ByteSet kJsCodePlain = AllBut("\"'`/<\n\r");
constexpr ByteSet kJsSubstitutionPlain = AllBut("\"'`/<{}\n\r");  // braces count there
constexpr ByteSet kJsDqPlain = AllBut("\"\\\n\r<");
constexpr ByteSet kJsSqPlain = AllBut("'\\\n\r<");
constexpr ByteSet kJsTmplPlain = AllBut("`\\$<");
constexpr ByteSet kJsRegexpPlain = AllBut("\\[/\n\r<");
constexpr ByteSet kJsClassPlain = AllBut("\\]\n\r<");
constexpr ByteSet kJsLinePlain = AllBut("\n\r<");
constexpr ByteSet kJsBlockPlain = AllBut("*\n\r<");
constexpr ByteSet kCssCodePlain = AllBut("\"'/()<");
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
    if (c.script_escape != ScriptEscape::kNone) return nullptr;
    switch (c.js) {
      case Js::kCode:
        if (c.js_mark != JsMark::kNone || c.js_line_start || c.js_operator != 0) return nullptr;
        return c.tmpl_depth > 0 ? &kJsSubstitutionPlain : &kJsCodePlain;
      case Js::kDqStr: return &kJsDqPlain;
      case Js::kSqStr: return &kJsSqPlain;
      case Js::kTmpl: return &kJsTmplPlain;
      case Js::kRegexp: return &kJsRegexpPlain;
      case Js::kRegexpClass: return &kJsClassPlain;
      case Js::kLineComment: return &kJsLinePlain;
      case Js::kBlockComment: return &kJsBlockPlain;
      default: return nullptr;
    }
  }
  switch (c.css) {
    case Css::kCode: return &kCssCodePlain;
    case Css::kDqStr: return &kCssDqPlain;
    case Css::kSqStr: return &kCssSqPlain;
    case Css::kComment: return &kCssCommentPlain;
    case Css::kUrl: return &kCssUrlPlain;
    default: return nullptr;
  }
}

// Passes over a run of plain bytes at text_[i] and applies what feeding them
// one by one would have done; false when text_[i] needs the byte-wise path.
bool Scanner::SkipPlain(std::size_t& i) {
  const ByteSet* plain = PlainBytes(ctx_);
  if (plain == nullptr) return false;
  std::size_t j = EndOfRun(*plain, text_, i);
  if (j == i) return false;
  bool script = ctx_.state == State::kScript;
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
    ctx_.js_line_start = false;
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

// One byte of a script or style body at text_[i], or the end tag that closes it.
void Scanner::Raw(std::size_t& i) {
  if (skip_plain_ && SkipPlain(i)) return;
  bool script = ctx_.state == State::kScript;
  char c = text_[i];
  std::string_view rest = text_.substr(i);
  if (c == '<') {
    std::string_view name = script ? "script" : "style";
    if (IsTagOf(rest.substr(1), name)) {
      if (script && ctx_.script_escape == ScriptEscape::kEscaped) {
        ctx_.script_escape = ScriptEscape::kDoubleEscaped;
      }
    } else if (rest.size() > 1 && rest[1] == '/' && IsTagOf(rest.substr(2), name)) {
      if (script && ctx_.script_escape == ScriptEscape::kDoubleEscaped) {
        ctx_.script_escape = ScriptEscape::kEscaped;  // the tag inside the escape ends
      } else {
        if (run_ == kSuppressed) run_ = i;
        ResetSub(ctx_);
        ctx_.state = State::kTagName;
        ctx_.end_tag = true;
        i += 2;
        return;
      }
    } else if (script && rest.starts_with("<!--") &&
               ctx_.script_escape == ScriptEscape::kNone) {
      ctx_.script_escape = ScriptEscape::kEscaped;
    }
  } else if (c == '-' && script && ctx_.script_escape != ScriptEscape::kNone &&
             rest.starts_with("-->")) {
    ctx_.script_escape = ScriptEscape::kNone;
  }
  Event event = script ? FeedJs(ctx_, c) : FeedCss(ctx_, c);
  switch (event) {
    case Event::kNone: break;
    case Event::kCommentOpened: Suppress(i - 1); break;  // from the "/" before
    case Event::kHtmlOpenCommentOpened: Suppress(i >= 3 ? i - 3 : 0); break;
    case Event::kHtmlCloseCommentOpened: Suppress(i >= 2 ? i - 2 : 0); break;
    case Event::kCommentClosed:
      Out(script && ctx_.comment_newline ? "\n" : " ");  // keeps tokens and line ends apart
      ctx_.comment_newline = false;
      run_ = i + 1;
      break;
    case Event::kLineCommentClosed: run_ = i; break;  // the line break stays
  }
  ++i;
}

}  // namespace html_template::internal
