// Context state machine and escapers (tests: tests/html_template/escape_test.cpp).
// The Scanner walks text once, skipping runs that change nothing, tracks where it
// stands (text, tags, attributes, comments, script and style parts, URL parts) and
// collects the output as views of the text. EscapeValue escapes a value for its
// context, then scans its own result: a value passes only when the machine ends in
// the region where it began, so no value can open or close a tag, string or comment.
#include "html_template/internal/context.hpp"
#include "html_template/internal/escape.hpp"

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace html_template::internal {
namespace {

// Value of run_ while bytes are being left out of the output, as in comments. Otherwise run_ is
// the offset in text_ where the pending run of unwritten output begins.
constexpr std::size_t kSuppressed = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// Bytes that end a tag name (white space, "/" and ">"), and those with "=" that
// end an attribute name, as tables: names are scanned byte by byte.
struct ByteTable {
  // Indexed through unsigned char, since a plain char may be signed and a byte from 0x80 up would
  // then give a negative index.
  std::array<bool, 256> in{};
  bool operator[](char c) const { return in[static_cast<unsigned char>(c)]; }
};
constexpr ByteTable TableOf(std::string_view bytes) {
  ByteTable table;
  for (char c : bytes) table.in[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr ByteTable kTagEnd = TableOf(" \t\n\f\r/>");
constexpr ByteTable kAttrNameEnd = TableOf(" \t\n\f\r/>=");
bool IsTagEnd(char c) { return kTagEnd[c]; }

// True when `s` begins with `lower` (lower-case letters), letters in any case.
bool StartsWithNoCase(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// True when `s` begins with the tag name `lower` and a byte that ends it.
bool IsTagOf(std::string_view s, std::string_view lower) {
  return s.size() > lower.size() && StartsWithNoCase(s, lower) && IsTagEnd(s[lower.size()]);
}

void ResetWord(Context& c) {
  c.word_len = 0;
  c.word = {};
}
// Builds a name or keyword in lower case, so later comparisons need no case handling. Once
// kMaxWord bytes are stored, one more sets word_len to kMaxWord + 1: the first kMaxWord bytes stay
// readable, but the word counts as too long to equal a listed name.
void PushWord(Context& c, char ch) {
  if (c.word_len < kMaxWord) {
    c.word[c.word_len++] = Lower(ch);
  } else {
    c.word_len = kMaxWord + 1;
  }
}
// PushWord for each byte of `bytes`.
void PushWords(Context& c, std::string_view bytes) {
  // An empty `bytes` changes nothing, even when the word is exactly full; it becomes overlong when
  // a further byte really arrives. The loop can stop there because later bytes could not alter the
  // state.
  for (char ch : bytes) {
    if (c.word_len >= kMaxWord) {
      c.word_len = kMaxWord + 1;
      return;
    }
    c.word[c.word_len++] = Lower(ch);
  }
}
bool WordIsLong(const Context& c) { return c.word_len > kMaxWord; }
std::string_view Word(const Context& c) {
  // word_len may be kMaxWord + 1, one past the array, so it is clamped. For an overlong word this
  // yields its first kMaxWord bytes, which is enough for prefix tests but not for equality.
  return std::string_view(c.word.data(), std::min<std::size_t>(c.word_len, kMaxWord));
}

// Clears what only has a meaning inside one attribute value or element body.
void ResetSub(Context& c) {
  c.js = Js::kCode;
  c.js_regexp = true;
  c.escape = false;
  c.comment_newline = false;
  c.js_mark = JsMark::kNone;
  c.js_line_start = true;
  c.js_operator = 0;
  c.script_escape = ScriptEscape::kNone;
  c.tmpl_depth = 0;
  c.braces = {};
  c.css = Css::kCode;
  c.css_url = false;
  c.url = Url::kStart;
  c.end_prefix = 0;
  ResetWord(c);
}

std::string_view EndTagOf(State state) { return state == State::kScript ? "</script" : "</style"; }
bool IsRawText(State state) { return state == State::kScript || state == State::kStyle; }

// Expects the complete tag name in the word, so it runs when the name has ended. A name cut into
// two by an action is gathered across Feed calls before it gets here.
Element ClassifyElement(const Context& c) {
  if (WordIsLong(c)) return Element::kNone;
  std::string_view name = Word(c);
  if (name == "script") return Element::kScript;
  if (name == "style") return Element::kStyle;
  if (name == "title") return Element::kTitle;
  if (name == "textarea") return Element::kTextarea;
  return Element::kNone;
}

Attr ClassifyAttr(const Context& c) {
  std::string_view name = Word(c);
  // This test comes before the length test because the stored prefix is reliable even for an
  // overlong word. An event handler with a very long name is therefore still treated as script and
  // not as plain text.
  if (name.starts_with("on")) return Attr::kJs;
  if (WordIsLong(c)) return Attr::kPlain;
  if (name == "style") return Attr::kCss;
  if (name == "srcset" || name == "imagesrcset") return Attr::kSrcset;
  if (name == "srcdoc") return Attr::kUnsafe;  // HTML inside an attribute
  static constexpr std::string_view kUrlAttrs[] = {
      "action", "archive", "background", "cite",   "classid",  "codebase", "data",
      "formaction", "href", "icon",      "longdesc", "manifest", "ping",     "poster",
      "profile", "src",     "usemap",    "xlink:href", "xmlns",
  };
  // Most names are of no list length or first letter; those are decided at once.
  constexpr std::uint32_t kUrlLengths = [] {
    std::uint32_t lengths = 0;
    for (std::string_view url_attr : kUrlAttrs) lengths |= 1u << url_attr.size();
    return lengths;
  }();
  if (name.empty() || name.size() > kMaxWord || (kUrlLengths & (1u << name.size())) == 0) {
    return Attr::kPlain;
  }
  for (std::string_view url_attr : kUrlAttrs) {
    if (url_attr[0] == name[0] && name == url_attr) return Attr::kUrl;
  }
  return Attr::kPlain;
}

// What a byte did to the comments of script or style text. The HTML-like
// comments open on their last byte: "<!--" three bytes and "-->" two bytes
// after the comment's start.
enum class Event : std::uint8_t {
  kNone, kCommentOpened, kHtmlOpenCommentOpened, kHtmlCloseCommentOpened, kCommentClosed,
  kLineCommentClosed,
};

bool IsJsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsJsIdent(char c) {
  // Bytes from 0x80 up count as identifier bytes, so a multi-byte UTF-8 character does not split a
  // word.
  return IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Words after which a "/" starts a regular expression rather than a division.
bool IsRegexpKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"return", "typeof", "case",   "do",   "else",
                                         "in",     "instanceof", "new", "delete", "void",
                                         "throw",  "yield",  "await",  "of"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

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

bool IsCssIdent(char c) {
  return IsAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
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
      // A leading letter might begin a scheme, so "java" stays in kScheme until a byte appears
      // that no scheme can contain. Any other first byte rules a scheme out.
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

// Decodes the character reference at s[i] == '&' as far as the machine needs:
// the byte it stands for (an ASCII stand-in for others) and its length.
std::pair<char, std::size_t> DecodeEntity(std::string_view s, std::size_t i) {
  std::size_t n = s.size();
  if (i + 1 < n && s[i + 1] == '#') {
    std::size_t j = i + 2;
    bool hex = j < n && (s[j] | 0x20) == 'x';
    if (hex) ++j;
    std::size_t start = j;
    std::uint32_t cp = 0;
    // Eight digits at most keep cp within 32 bits: the largest hexadecimal value is then
    // 0xFFFFFFFF.
    while (j < n && (hex ? IsHex(s[j]) : IsDigit(s[j])) && j - start < 8) {
      int digit = IsDigit(s[j]) ? s[j] - '0' : (s[j] | 0x20) - 'a' + 10;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      ++j;
    }
    // "&#" without digits is no reference. Returning length 1 makes the ampersand an ordinary
    // byte, and the caller goes on with the "#".
    if (j == start) return {'&', 1};
    if (j < n && s[j] == ';') ++j;
    // Zero and code points beyond ASCII become the letter "x", which the machines treat as an
    // ordinary word character. "&#x2F;" gives "/" with length 6.
    char decoded = cp > 0 && cp < 0x80 ? static_cast<char>(cp) : 'x';
    return {decoded, j - i};
  }
  std::size_t j = i + 1;
  while (j < n && IsAlnum(s[j]) && j - i <= 10) ++j;
  // A named reference counts only with its semicolon, and its name is compared with case, as in
  // "Tab". Failing either, the ampersand is taken alone and the letters after it are fed one by
  // one.
  if (j >= n || s[j] != ';') return {'&', 1};
  static constexpr std::pair<std::string_view, char> kNames[] = {
      {"quot", '"'},   {"amp", '&'},    {"lt", '<'},     {"gt", '>'},      {"apos", '\''},
      {"colon", ':'},  {"sol", '/'},    {"bsol", '\\'},  {"lpar", '('},    {"rpar", ')'},
      {"comma", ','},  {"period", '.'}, {"semi", ';'},   {"equals", '='},  {"num", '#'},
      {"quest", '?'},  {"Tab", '\t'},   {"NewLine", '\n'}, {"grave", '`'}, {"lsqb", '['},
      {"rsqb", ']'},   {"lcub", '{'},   {"rcub", '}'},   {"excl", '!'},    {"dollar", '$'},
      {"percnt", '%'}, {"ast", '*'},    {"plus", '+'},   {"lowbar", '_'},  {"verbar", '|'},
  };
  std::string_view name = s.substr(i + 1, j - i - 1);
  for (auto [entity, decoded] : kNames) {
    if (name == entity) return {decoded, j + 1 - i};
  }
  return {'&', 1};
}

}  // namespace

// Joins a piece to the last one when it starts where that one ends in memory, so text flushed in
// several steps is still one view. Nothing is copied: pieces point into the fed text or at
// literals, so that text must outlive them. With no pieces_ the scan just tracks the context.
void Scanner::Out(std::string_view piece) {
  if (pieces_ == nullptr || piece.empty()) return;
  if (!pieces_->empty()) {
    std::string_view& last = pieces_->back();
    if (last.data() + last.size() == piece.data()) {
      last = std::string_view(last.data(), last.size() + piece.size());
      return;
    }
  }
  pieces_->push_back(piece);
}

// Writes the pending bytes from run_ up to `end` and moves run_ there. The maximum keeps run_ from
// going backwards, which would write bytes twice. While output is suppressed nothing happens.
void Scanner::Flush(std::size_t end) {
  if (run_ != kSuppressed && end > run_) Out(text_.substr(run_, end - run_));
  if (run_ != kSuppressed) run_ = std::max(run_, end);
}

void Scanner::Suppress(std::size_t end) {
  Flush(end);
  run_ = kSuppressed;
}

// An end tag gets kNone even when its name is "script"; otherwise EndOfTag would open a new script
// body after the closing tag. The word is cleared so that the first attribute name starts empty.
void Scanner::EndOfName() {
  ctx_.element = ctx_.end_tag ? Element::kNone : ClassifyElement(ctx_);
  ResetWord(ctx_);
  ctx_.state = State::kTag;
}

// Chooses the state after ">" from the element that EndOfName recorded, so it must run after it. A
// slash before the ">" plays no part: a self-closed script tag still opens a script body, as HTML
// parsers have it.
void Scanner::EndOfTag() {
  Element element = ctx_.end_tag ? Element::kNone : ctx_.element;
  ctx_.end_tag = false;
  ctx_.attr = Attr::kPlain;
  ctx_.delim = Delim::kNone;
  ResetSub(ctx_);
  ctx_.element = element;
  switch (element) {
    case Element::kScript: ctx_.state = State::kScript; break;
    case Element::kStyle: ctx_.state = State::kStyle; break;
    case Element::kTitle:
    case Element::kTextarea: ctx_.state = State::kRcdata; break;
    case Element::kNone: ctx_.state = State::kText; break;
  }
}

// Keeps attr, which was set when the name ended and selects the language of the value. The
// sub-machines are reset because each value is a separate script, style or address.
void Scanner::StartValue(Delim delim) {
  ResetSub(ctx_);
  ctx_.state = State::kAttrValue;
  ctx_.delim = delim;
}

void Scanner::FeedValueByte(char c) {
  switch (ctx_.attr) {
    case Attr::kUrl: FeedUrl(ctx_, c); break;
    case Attr::kSrcset: FeedSrcset(ctx_, c); break;
    case Attr::kJs: FeedJs(ctx_, c); break;
    case Attr::kCss: FeedCss(ctx_, c); break;
    case Attr::kPlain:
    case Attr::kUnsafe: break;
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
  // The alignment is required by the aligned load in EndOfRun.
  alignas(16) char splat[kMaxExcluded][16] = {};
  bool operator[](char c) const { return in[static_cast<unsigned char>(c)]; }
};
template <std::size_t kLength>
constexpr ByteSet AllBut(const char (&excluded)[kLength]) {
  static_assert(kLength >= 2 && kLength - 1 <= kMaxExcluded, "one to kMaxExcluded bytes");
  ByteSet set;
  for (bool& b : set.in) b = true;
  for (std::size_t k = 0; k < kMaxExcluded; ++k) {
    // kLength counts the literal's closing zero byte, so the last excluded byte is at kLength - 2.
    // With three of them, rows 3 to 7 repeat row 0; a repeated row adds no new hits.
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

void Scanner::Feed(std::string_view text) {
  text_ = text;
  bool suppressed = ctx_.state == State::kComment ||
                    (ctx_.state == State::kScript &&
                     (ctx_.js == Js::kLineComment || ctx_.js == Js::kBlockComment ||
                      ctx_.js == Js::kBlockStar)) ||
                    (ctx_.state == State::kStyle &&
                     (ctx_.css == Css::kComment || ctx_.css == Css::kCommentStar));
  run_ = suppressed ? kSuppressed : 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // An end tag begun before the last action may be finished by this text.
  bool carried = false;
  if (IsRawText(ctx_.state) && ctx_.end_prefix > 0) {
    std::string_view tag = EndTagOf(ctx_.state);
    std::size_t matched = ctx_.end_prefix;
    std::size_t j = 0;
    while (matched < tag.size() && j < n && Lower(text[j]) == tag[matched]) {
      ++matched;
      ++j;
    }
    ctx_.end_prefix = 0;
    if (j == n) {
      ctx_.end_prefix = static_cast<std::uint8_t>(matched);
      carried = true;
    } else if (matched == tag.size() && IsTagEnd(text[j])) {
      if (ctx_.script_escape == ScriptEscape::kDoubleEscaped) {
        ctx_.script_escape = ScriptEscape::kEscaped;
      } else {
        ResetSub(ctx_);
        ctx_.state = State::kTagName;
        ctx_.end_tag = true;
        i = j;
      }
    }
  }
  while (i < n) {
    switch (ctx_.state) {
      case State::kText: {
        std::size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) {
          i = n;
          break;
        }
        i = lt;
        std::string_view rest = text.substr(i);
        if (rest.size() >= 2 && IsAlpha(rest[1])) {
          ctx_.state = State::kTagName;
          ctx_.end_tag = false;
          i += 1;
        } else if (rest.size() >= 3 && rest[1] == '/' && IsAlpha(rest[2])) {
          ctx_.state = State::kTagName;
          ctx_.end_tag = true;
          i += 2;
        } else if (rest.starts_with("<!--")) {
          Suppress(i);
          i += 4;
          ctx_.state = State::kComment;
          // "<!-->" and "<!--->" are whole comments.
          std::string_view after = text.substr(i);
          std::size_t abrupt = after.starts_with(">") ? 1 : after.starts_with("->") ? 2 : 0;
          if (abrupt != 0) {
            i += abrupt;
            ctx_.state = State::kText;
            run_ = i;
          }
        } else if (StartsWithNoCase(rest, "<!doctype")) {
          ctx_.state = State::kDecl;
          i += 9;
        } else {
          Flush(i);
          Out("&lt;");
          run_ = ++i;
        }
        break;
      }
      case State::kRcdata: {
        std::size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) {
          i = n;
          break;
        }
        i = lt;
        std::string_view name = ctx_.element == Element::kTitle ? "title" : "textarea";
        std::string_view rest = text.substr(i);
        if (rest.size() > name.size() + 2 && rest[1] == '/' &&
            StartsWithNoCase(rest.substr(2), name) && IsTagEnd(rest[name.size() + 2])) {
          ctx_.state = State::kTagName;
          ctx_.end_tag = true;
          i += 2;
        } else {
          Flush(i);
          Out("&lt;");
          run_ = ++i;
        }
        break;
      }
      case State::kTagName: {
        std::size_t end = i;
        while (end < n && !kTagEnd[text[end]]) ++end;
        PushWords(ctx_, text.substr(i, end - i));
        i = end;
        if (i == n) break;
        EndOfName();
        if (text[i] == '>') EndOfTag();
        ++i;
        break;
      }
      case State::kTag:
      case State::kAfterAttrName: {
        char c = text[i];
        if (IsSpace(c)) {
          ++i;
        } else if (c == '/') {
          ctx_.state = State::kTag;
          ctx_.attr = Attr::kPlain;
          ++i;
        } else if (c == '>') {
          EndOfTag();
          ++i;
        } else if (c == '=' && ctx_.state == State::kAfterAttrName) {
          ctx_.state = State::kBeforeValue;
          ++i;
        } else {
          ctx_.state = State::kAttrName;
          ctx_.attr = Attr::kPlain;
          ResetWord(ctx_);
          if (c == '=') PushWord(ctx_, text[i++]);  // "=" can begin a name
        }
        break;
      }
      case State::kAttrName: {
        std::size_t end = i;
        while (end < n && !kAttrNameEnd[text[end]]) ++end;
        PushWords(ctx_, text.substr(i, end - i));
        i = end;
        if (i == n) break;
        ctx_.attr = ClassifyAttr(ctx_);
        ResetWord(ctx_);
        char c = text[i++];
        if (IsSpace(c)) {
          ctx_.state = State::kAfterAttrName;
        } else if (c == '/') {
          ctx_.state = State::kTag;
          ctx_.attr = Attr::kPlain;
        } else if (c == '>') {
          EndOfTag();
        } else {
          ctx_.state = State::kBeforeValue;
        }
        break;
      }
      case State::kBeforeValue: {
        char c = text[i];
        if (IsSpace(c)) {
          ++i;
        } else if (c == '"') {
          StartValue(Delim::kDouble);
          ++i;
        } else if (c == '\'') {
          StartValue(Delim::kSingle);
          ++i;
        } else if (c == '>') {
          EndOfTag();
          ++i;
        } else {
          StartValue(Delim::kUnquoted);
        }
        break;
      }
      case State::kAttrValue: {
        while (i < n) {
          char c = text[i];
          Delim d = ctx_.delim;
          bool unquoted = d == Delim::kUnquoted || d == Delim::kAddedQuotes;
          bool ends = (d == Delim::kDouble && c == '"') || (d == Delim::kSingle && c == '\'') ||
                      (unquoted && (IsSpace(c) || c == '>'));
          if (d == Delim::kAddedQuotes && (ends || c == '"')) {
            // The quotes that a value opened close where the unquoted value
            // ends; a quote of the text inside them is written as a reference.
            Flush(i);
            Out(ends ? "\"" : "&#34;");
            run_ = ends ? i : i + 1;
          }
          if (ends) {
            ResetSub(ctx_);
            ctx_.state = State::kTag;
            ctx_.attr = Attr::kPlain;
            ctx_.delim = Delim::kNone;
            if (c == '>') EndOfTag();
            ++i;
            break;
          }
          if (ctx_.attr == Attr::kPlain || ctx_.attr == Attr::kUnsafe) {
            if (d == Delim::kAddedQuotes && c == '"') {
              ++i;
              continue;
            }
            constexpr std::string_view kUnquotedEnds = " \t\n\f\r>";
            constexpr std::string_view kAddedQuotesEnds = " \t\n\f\r>\"";
            std::size_t end = d == Delim::kDouble         ? text.find('"', i)
                              : d == Delim::kSingle       ? text.find('\'', i)
                              : d == Delim::kAddedQuotes  ? text.find_first_of(kAddedQuotesEnds, i)
                                                          : text.find_first_of(kUnquotedEnds, i);
            i = end == std::string_view::npos ? n : end;
          } else if (c == '&') {
            auto [decoded, length] = DecodeEntity(text, i);
            FeedValueByte(decoded);
            i += length;
          } else {
            FeedValueByte(c);
            ++i;
          }
        }
        break;
      }
      case State::kComment: {
        std::size_t end = std::string_view::npos;
        for (std::size_t p = text.find("--", i); p != std::string_view::npos;
             p = text.find("--", p + 1)) {
          std::string_view after = text.substr(p + 2);
          if (after.starts_with(">")) end = p + 3;
          if (after.starts_with("!>")) end = p + 4;
          if (end != std::string_view::npos) break;
        }
        if (end == std::string_view::npos) {
          i = n;
          break;
        }
        i = end;
        run_ = end;
        ctx_.state = State::kText;
        break;
      }
      case State::kDecl: {
        std::size_t gt = text.find('>', i);
        if (gt == std::string_view::npos) {
          i = n;
          break;
        }
        i = gt + 1;
        ctx_.state = State::kText;
        break;
      }
      case State::kScript:
      case State::kStyle:
        while (i < n && IsRawText(ctx_.state)) Raw(i);
        break;
    }
  }
  Flush(n);
  bool in_comment = (ctx_.state == State::kScript &&
                     (ctx_.js == Js::kLineComment || ctx_.js == Js::kBlockComment ||
                      ctx_.js == Js::kBlockStar)) ||
                    (ctx_.state == State::kStyle &&
                     (ctx_.css == Css::kComment || ctx_.css == Css::kCommentStar));
  if (IsRawText(ctx_.state) && !carried) {
    ctx_.end_prefix = 0;
    std::string_view tag = EndTagOf(ctx_.state);
    for (std::size_t k = std::min(tag.size(), n); k >= 1 && !in_comment; --k) {
      if (StartsWithNoCase(text.substr(n - k), tag.substr(0, k))) {
        ctx_.end_prefix = static_cast<std::uint8_t>(k);
        break;
      }
    }
  }
  if (in_comment) ctx_.end_prefix = 0;  // the comment is left out, and the bytes with it
  // What waits for the next byte is settled at the end of the text: an action
  // follows, so no comment can begin or end across it.
  ctx_.js_mark = JsMark::kNone;
  if (ctx_.js == Js::kSlash) {
    ctx_.js_line_start = false;
    if (ctx_.js_regexp) {
      ctx_.js = Js::kRegexp;
    } else {
      ctx_.js = Js::kCode;
      ctx_.js_regexp = true;
    }
  }
  if (ctx_.js == Js::kTmplDollar) ctx_.js = Js::kTmpl;
  if (ctx_.js == Js::kBlockStar) ctx_.js = Js::kBlockComment;
  if (ctx_.css == Css::kSlash) ctx_.css = Css::kCode;
  if (ctx_.css == Css::kCommentStar) ctx_.css = Css::kComment;
}

namespace {

void AppendHex(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 15];
}

std::string HtmlEscape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// Runs last on attribute values, after the script, style or address escaper, because a browser
// decodes references before it hands the value to that language. Without quotes, white space and
// ">" would end the value, so white space is written as references as well.
std::string AttrEscape(std::string_view t, Delim delim) {
  bool unquoted = delim == Delim::kUnquoted;
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "&#xFFFD;"; break;
      case '\t': out += unquoted ? "&#9;" : "\t"; break;
      case '\n': out += unquoted ? "&#10;" : "\n"; break;
      case '\f': out += unquoted ? "&#12;" : "\f"; break;
      case '\r': out += unquoted ? "&#13;" : "\r"; break;
      case ' ': out += unquoted ? "&#32;" : " "; break;
      case '=': out += unquoted ? "&#61;" : "="; break;
      case '`': out += unquoted ? "&#96;" : "`"; break;
      default: out += c;
    }
  }
  return out;
}

// The text of a JavaScript string, template literal or (with `regexp`)
// regular expression: everything that could end it, start markup or an escape
// is written as an escape sequence.
std::string JsEscape(std::string_view t, bool regexp) {
  constexpr std::string_view kPlain = " _,:;!@#%=~";
  constexpr std::string_view kRegexpSyntax = "^$.*+?()[]{}|/";
  constexpr std::string_view kStringPlain = "^.*+?()[]|-";
  std::string out;
  out.reserve(t.size() + 8);
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    auto b = static_cast<unsigned char>(c);
    if (IsAlnum(c) || kPlain.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (regexp && kRegexpSyntax.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (!regexp && c == '/') {
      out += "\\/";
    } else if (!regexp && kStringPlain.find(c) != std::string_view::npos) {
      out += c;
    } else if (b < 0x80) {
      out += "\\u00";
      AppendHex(out, b, false);
    } else if (b == 0xE2 && i + 2 < t.size() && t[i + 1] == '\x80' &&
               (t[i + 2] == '\xA8' || t[i + 2] == '\xA9')) {
      out += t[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // line terminators
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Enclosed(char mark, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  out += mark;
  out.append(body);
  out += mark;
  return out;
}
std::string Quoted(std::string_view body) { return Enclosed('"', body); }
std::string Spaced(std::string_view body) { return Enclosed(' ', body); }

std::string JsLiteral(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kString: return Quoted(JsEscape(v.text, false));
    case Value::Kind::kNumber:
    // The spaces keep tokens apart: a value of -5 after a minus sign gives "- -5" and not a
    // decrement operator.
    case Value::Kind::kBool: return Spaced(v.text);  // never joins the code around it
    case Value::Kind::kNone:
    case Value::Kind::kDot: return "";
  }
  return "";
}

std::string CssEscape(std::string_view t) {
  constexpr std::string_view kPlain = " _,.#%!-";
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    auto b = static_cast<unsigned char>(c);
    if (IsAlnum(c) || kPlain.find(c) != std::string_view::npos || b >= 0x80) {
      out += c;
    } else {
      out += '\\';
      if (b >= 16) AppendHex(out, b, false);
      else out += "0123456789abcdef"[b];
      // The space ends the escape. A quote followed by "a" is written "\22 a"; without the space
      // the "a" would be read as a third hexadecimal digit.
      out += ' ';
    }
  }
  return out;
}

// A value in style sheet code: let through when it can only be a keyword,
// number, color or list of them; anything else becomes the blocked value.
std::string CssCode(std::string_view t) {
  constexpr std::string_view kPlain = " _,.#%!-+";
  for (char c : t) {
    // One byte outside the list blocks the whole value. Quotes, parentheses, colons, semicolons,
    // braces, slashes and backslashes are all outside it, so "1px solid" passes, while a value
    // with a ";" or "url(" does not.
    if (!IsAlnum(c) && kPlain.find(c) == std::string_view::npos) return std::string(kBlockedCss);
  }
  return std::string(t);
}

// True when the text before the first ":", "/", "?" or "#" ends at a ":",
// that is when the value begins with a scheme.
bool HasScheme(std::string_view t) {
  std::size_t i = t.find_first_of(":/?#");
  return i != std::string_view::npos && t[i] == ':';
}

bool IsSafeScheme(std::string_view t) {
  std::string_view scheme = t.substr(0, t.find(':'));
  static constexpr std::string_view kSafe[] = {"http", "https", "mailto"};
  for (std::string_view safe : kSafe) {
    // Equal sizes plus the prefix test mean equality without regard to case. A leading space
    // counts as part of the scheme, so " http:" is not accepted.
    if (scheme.size() == safe.size() && StartsWithNoCase(scheme, safe)) return true;
  }
  return false;
}

// Keeps the address's structure and encodes the rest byte by byte: "a b" gives "a%20b". A "%" is
// kept when two hexadecimal digits follow, so "%20" is not encoded twice, while "100%" gives
// "100%25". In a srcset a comma is written "%2C", since it would otherwise start another
// candidate.
std::string NormalizeUrl(std::string_view t, bool srcset) {
  constexpr std::string_view kKeep = "-._~:/?#[]@!$&'()*+;=";
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool keep = IsAlnum(c) || kKeep.find(c) != std::string_view::npos || (c == ',' && !srcset) ||
                (c == '%' && i + 2 < t.size() && IsHex(t[i + 1]) && IsHex(t[i + 2]));
    if (keep) {
      out += c;
    } else {
      out += '%';
      AppendHex(out, static_cast<unsigned char>(c), true);
    }
  }
  return out;
}

// Stricter than NormalizeUrl: "&", "=", "#" and "%" are encoded too, so a value stays within one
// parameter and decodes to exactly what it was. "%20" becomes "%2520".
std::string QueryEscape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      AppendHex(out, static_cast<unsigned char>(c), true);
    }
  }
  return out;
}

std::string FilterUrl(std::string_view t, bool srcset) {
  if (HasScheme(t) && !IsSafeScheme(t)) return std::string(kBlockedUrl);
  return NormalizeUrl(t, srcset);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A whole srcset list: each candidate's URL filtered, its descriptors checked.
std::string SrcsetList(std::string_view t) {
  std::string out;
  while (!t.empty()) {
    std::size_t comma = t.find(',');
    std::string_view candidate = Trim(t.substr(0, comma));
    t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
    // Empty candidates are dropped, so "a.png 1x,,b.png" gives "a.png 1x, b.png".
    if (candidate.empty()) continue;
    std::size_t space = 0;
    while (space < candidate.size() && !IsSpace(candidate[space])) ++space;
    std::string_view url = candidate.substr(0, space);
    std::string_view descriptor = Trim(candidate.substr(space));
    bool descriptor_ok = std::all_of(descriptor.begin(), descriptor.end(),
                                     [](char c) { return IsAlnum(c) || c == '.' || c == ' '; });
    if (!out.empty()) out += ", ";
    // A doubtful descriptor blocks its own candidate and leaves the others in the list.
    if (!descriptor_ok) {
      out += kBlockedUrl;
      continue;
    }
    out += FilterUrl(url, true);
    if (!descriptor.empty()) out.append(" ").append(descriptor);
  }
  return out;
}

// Null means that the value is refused, which EscapeValue passes on to its caller. An empty string
// means that the value is accepted but writes nothing, as in comments, which Raw leaves out of the
// output anyway.
std::optional<std::string> ForJs(const Context& at, const Value& v) {
  switch (at.js) {
    case Js::kCode:
    case Js::kSlash: return JsLiteral(v);
    case Js::kDqStr:
    case Js::kSqStr:
    case Js::kTmpl:
    case Js::kTmplDollar: return JsEscape(v.text, false);
    case Js::kRegexp:
      if (v.text.empty()) return std::string("(?:)");  // "//" would begin a comment
      return JsEscape(v.text, true);
    case Js::kRegexpClass: return JsEscape(v.text, true);
    case Js::kLineComment:
    case Js::kBlockComment:
    case Js::kBlockStar: return std::string();
    case Js::kUnknown: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> ForCss(const Context& at, const Value& v) {
  switch (at.css) {
    case Css::kComment:
    case Css::kCommentStar: return std::string();
    case Css::kCode:
    case Css::kSlash:
      return at.css_url ? CssEscape(FilterUrl(v.text, false)) : CssCode(v.text);
    case Css::kDqStr:
    case Css::kSqStr: return CssEscape(at.css_url ? FilterUrl(v.text, false) : v.text);
    case Css::kUrlStart:
    case Css::kUrl: return CssEscape(FilterUrl(v.text, false));
  }
  return std::nullopt;
}

std::optional<std::string> ForUrl(const Context& at, std::string_view t, bool srcset) {
  switch (at.url) {
    case Url::kStart: return srcset ? SrcsetList(t) : FilterUrl(t, false);
    case Url::kScheme:  // the text so far may be the start of a scheme
      // After "java" a value "script:x" would complete a scheme that FilterUrl never saw whole, so
      // a value that brings its own colon before any "/", "?" or "#" is blocked.
      return HasScheme(t) ? std::string(kBlockedUrl) : NormalizeUrl(t, srcset);
    case Url::kPath: return NormalizeUrl(t, srcset);
    case Url::kQuery: return QueryEscape(t);
  }
  return std::nullopt;
}

// An empty text passes. That is harmless in the middle of a name; EscapeText refuses it where a
// name would have to begin.
bool IsNameText(std::string_view t) {
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == ':' || c == '.'; });
}

std::optional<std::string> EscapeText(const Context& at, const Value& v) {
  switch (at.state) {
    case State::kText:
    case State::kRcdata: return HtmlEscape(v.text);
    case State::kComment: return std::string();
    case State::kTagName:
    case State::kDecl: return std::nullopt;
    case State::kTag:
    case State::kAfterAttrName:
      if (v.text.empty()) return std::nullopt;  // an attribute needs a name
      [[fallthrough]];
    case State::kAttrName:
      if (!IsNameText(v.text)) return std::nullopt;
      return v.text;
    case State::kBeforeValue: {
      // The value begins an unquoted attribute value, which is written in
      // double quotes; the quotes close where the unquoted value ends.
      Context inner = at;
      ResetSub(inner);
      inner.state = State::kAttrValue;
      inner.delim = Delim::kAddedQuotes;
      std::optional<std::string> body = EscapeText(inner, v);
      if (!body) return std::nullopt;
      return "\"" + *body;
    }
    case State::kAttrValue: {
      std::optional<std::string> raw;
      switch (at.attr) {
        case Attr::kPlain: raw = v.text; break;
        case Attr::kUnsafe: return std::nullopt;
        case Attr::kUrl: raw = ForUrl(at, v.text, false); break;
        case Attr::kSrcset: raw = ForUrl(at, v.text, true); break;
        case Attr::kJs: raw = ForJs(at, v); break;
        case Attr::kCss: raw = ForCss(at, v); break;
      }
      if (!raw) return std::nullopt;
      return AttrEscape(*raw, at.delim);
    }
    case State::kScript:
    case State::kStyle: {
      std::optional<std::string> out = at.state == State::kScript ? ForJs(at, v) : ForCss(at, v);
      // After "</" and part of the element's name, a letter is written as an
      // escape, so the value cannot finish the end tag.
      if (out && at.end_prefix >= 2 && !out->empty() && IsAlpha((*out)[0])) {
        std::string first = at.state == State::kScript ? "\\x" : "\\";
        AppendHex(first, static_cast<unsigned char>((*out)[0]), false);
        if (at.state == State::kStyle) first += ' ';
        out->replace(0, 1, first);
      }
      return out;
    }
  }
  return std::nullopt;
}

// Which string, expression or comment of script or style a context is in.
int Region(const Context& c) {
  bool js = c.state == State::kScript || (c.state == State::kAttrValue && c.attr == Attr::kJs);
  bool css = c.state == State::kStyle || (c.state == State::kAttrValue && c.attr == Attr::kCss);
  if (js) {
    switch (c.js) {
      case Js::kCode:
      case Js::kSlash: return c.tmpl_depth > 0 ? 1 : 0;
      case Js::kDqStr: return 2;
      case Js::kSqStr: return 3;
      case Js::kTmpl:
      case Js::kTmplDollar: return 4;
      case Js::kRegexp: return 5;
      case Js::kRegexpClass: return 6;
      case Js::kLineComment: return 7;
      case Js::kBlockComment:
      case Js::kBlockStar: return 8;
      case Js::kUnknown: return 9;
    }
  }
  if (css) {
    int url = c.css_url ? 10 : 0;
    switch (c.css) {
      case Css::kCode:
      case Css::kSlash: return 20 + url;
      case Css::kDqStr: return 21 + url;
      case Css::kSqStr: return 22 + url;
      case Css::kComment:
      case Css::kCommentStar: return 23 + url;
      case Css::kUrlStart:
      case Css::kUrl: return 24 + url;
    }
  }
  return 0;
}

// True when a value that took the machine from `before` to `after` stayed in
// the place where it stands.
bool StaysInPlace(const Context& before, const Context& after) {
  switch (before.state) {
    case State::kTag:
    case State::kAfterAttrName: return after.state == State::kAttrName;
    case State::kBeforeValue:
      return after.state == State::kAttrValue && after.delim == Delim::kAddedQuotes &&
             after.attr == before.attr;
    case State::kComment: return after == before;
    default:
      return after.state == before.state && after.element == before.element &&
             after.end_tag == before.end_tag && after.attr == before.attr &&
             after.delim == before.delim && Region(after) == Region(before) &&
             after.tmpl_depth == before.tmpl_depth && after.script_escape == before.script_escape;
  }
}

}  // namespace

std::optional<Escaped> EscapeValue(const Context& at, const Value& value) {
  std::optional<std::string> text = EscapeText(at, value);
  if (!text) return std::nullopt;
  // Inside quotes that a value opened, the escaped text stands in double
  // quotes; it is scanned so, and the quotes stay the added ones.
  bool added_quotes = at.state == State::kBeforeValue ||
                      (at.state == State::kAttrValue && at.delim == Delim::kAddedQuotes);
  Context from = at;
  if (from.state == State::kAttrValue && added_quotes) from.delim = Delim::kDouble;
  Scanner scanner(from, nullptr);
  scanner.Feed(*text);
  Context after = scanner.context();
  if (added_quotes && after.state == State::kAttrValue && after.delim == Delim::kDouble) {
    after.delim = Delim::kAddedQuotes;
  }
  if (!StaysInPlace(at, after)) return std::nullopt;
  return Escaped{std::move(*text), after};
}

// Each result is a phrase that fits into a sentence and refers to a string literal, so the view
// stays valid. The last return covers a state outside the enumeration.
std::string_view Describe(const Context& c) {
  switch (c.state) {
    case State::kText: return "text";
    case State::kRcdata: return "the text of a title or textarea element";
    case State::kTagName: return "a tag name";
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName:
    case State::kBeforeValue: return "a tag";
    case State::kAttrValue: return c.attr == Attr::kUnsafe ? "an srcdoc attribute" : "an attribute";
    case State::kComment: return "a comment";
    case State::kDecl: return "a document type declaration";
    case State::kScript: return c.js == Js::kUnknown ? "script that it cannot follow" : "a script";
    case State::kStyle: return "a style element";
  }
  return "an unknown place";
}

}  // namespace html_template::internal
