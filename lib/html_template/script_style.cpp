// Script, style and URL contexts (tests: tests/html_template/escape_test.cpp,
// suites Scripts, Styles, Urls and the former faults; PlainRuns for the fast
// path). FeedJs and FeedCss follow the lexical grammar of script and style
// sheets byte by byte, FeedScriptData the HTML tokenizer's states in a script
// element's text; Scanner::Raw feeds them the element's body and finds its end
// tag, after plain_runs.cpp has passed the runs of bytes that change nothing.
#include "html_template/internal/script_style.hpp"

#include <optional>

#include "html_template/internal/context.hpp"

namespace html_template::internal {
namespace {

// One function per state of the script and style machines. Each takes one
// byte; it returns what the byte did, or std::nullopt when the byte belongs to
// the state it moved to and is fed again.
using Fed = std::optional<Event>;

// "<!--" anywhere in code, and "-->" at the start of a line, begin a comment
// to the end of the line. Follows their bytes; returns the event of the last.
Fed HtmlLikeComment(Context& c, char ch) {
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
  return std::nullopt;
}

// A brace in code: inside a template literal's substitution the braces are
// counted, and the "}" that matches none ends the substitution.
void JsBrace(Context& c, char ch) {
  if (c.tmpl_depth > 0) {
    std::uint8_t& open = c.braces[c.tmpl_depth - 1];
    if (ch == '}' && open == 0) {
      --c.tmpl_depth;
      c.js = Js::kTmpl;
      return;
    }
    if (ch == '{' && open == kMaxTemplateBraces) {
      c.js = Js::kUnknown;
      return;
    }
    if (ch == '{') {
      ++open;
    } else {
      --open;
    }
  }
  c.js_regexp = true;
}

Fed JsCode(Context& c, char ch) {
  const JsMark mark = c.js_mark;
  if (Fed opened = HtmlLikeComment(c, ch)) return opened;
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
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
    case '.':
      break;
    case '"':
      c.js = Js::kDqStr;
      break;
    case '\'':
      c.js = Js::kSqStr;
      break;
    case '`':
      c.js = Js::kTmpl;
      break;
    case '/':
      c.js = Js::kSlash;
      break;
    case ')':
    case ']':
      c.js_regexp = false;
      break;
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
    case '{':
    case '}':
      JsBrace(c, ch);
      break;
    default:
      c.js_regexp = true;
      break;
  }
  return Event::kNone;
}

Fed JsSlash(Context& c, char ch) {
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
  return std::nullopt;  // the byte belongs to what follows the slash
}

// A double- or single-quoted string.
Fed JsString(Context& c, char ch) {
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

Fed JsTemplate(Context& c, char ch) {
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
}

// After "$" in a template literal: "{" opens a substitution.
Fed JsTemplateDollar(Context& c, char ch) {
  if (ch != '{') {
    c.js = Js::kTmpl;
    return std::nullopt;
  }
  if (c.tmpl_depth == kMaxTemplateNesting) {
    c.js = Js::kUnknown;
    return Event::kNone;
  }
  c.braces[c.tmpl_depth++] = 0;
  c.js = Js::kCode;
  c.js_regexp = true;
  return Event::kNone;
}

// A regular expression, and a character class in it.
Fed JsRegexp(Context& c, char ch) {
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
}

Fed JsLineComment(Context& c, char ch) {
  if (ch == '\n' || ch == '\r') {
    c.js = Js::kCode;
    c.js_line_start = true;
    return Event::kLineCommentClosed;
  }
  return Event::kNone;
}

// A block comment, and a "*" in it.
Fed JsBlockComment(Context& c, char ch) {
  if (c.js == Js::kBlockStar && ch == '/') {
    c.js = Js::kCode;
    if (c.comment_newline) c.js_line_start = true;
    return Event::kCommentClosed;
  }
  if (ch == '\n' || ch == '\r') c.comment_newline = true;
  c.js = ch == '*' ? Js::kBlockStar : Js::kBlockComment;
  return Event::kNone;
}

Fed JsState(Context& c, char ch) {
  switch (c.js) {
    case Js::kCode:
      return JsCode(c, ch);
    case Js::kSlash:
      return JsSlash(c, ch);
    case Js::kDqStr:
    case Js::kSqStr:
      return JsString(c, ch);
    case Js::kTmpl:
      return JsTemplate(c, ch);
    case Js::kTmplDollar:
      return JsTemplateDollar(c, ch);
    case Js::kRegexp:
    case Js::kRegexpClass:
      return JsRegexp(c, ch);
    case Js::kLineComment:
      return JsLineComment(c, ch);
    case Js::kBlockComment:
    case Js::kBlockStar:
      return JsBlockComment(c, ch);
    case Js::kUnknown:
      return Event::kNone;
  }
  return Event::kNone;
}

Fed CssCode(Context& c, char ch) {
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

// After "url(" and white space a quote begins a string; anything else an
// unquoted URL.
Fed CssUrlStart(Context& c, char ch) {
  if (IsSpace(ch)) return Event::kNone;
  c.css = ch == '"' || ch == '\'' || ch == ')' ? Css::kCode : Css::kUrl;
  return std::nullopt;
}

Fed CssUrl(Context& c, char ch) {
  if (c.escape) {
    c.escape = false;
  } else if (ch == '\\') {
    c.escape = true;
  } else if (ch == ')') {
    c.css = Css::kCode;
    c.css_url = false;
  }
  return Event::kNone;
}

Fed CssSlash(Context& c, char ch) {
  if (ch == '*') {
    c.css = Css::kComment;
    return Event::kCommentOpened;
  }
  c.css = Css::kCode;
  return std::nullopt;
}

// A double- or single-quoted string.
Fed CssString(Context& c, char ch) {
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

// A comment, and a "*" in it.
Fed CssComment(Context& c, char ch) {
  if (c.css == Css::kCommentStar && ch == '/') {
    c.css = Css::kCode;
    return Event::kCommentClosed;
  }
  c.css = ch == '*' ? Css::kCommentStar : Css::kComment;
  return Event::kNone;
}

Fed CssState(Context& c, char ch) {
  switch (c.css) {
    case Css::kCode:
      return CssCode(c, ch);
    case Css::kUrlStart:
      return CssUrlStart(c, ch);
    case Css::kUrl:
      return CssUrl(c, ch);
    case Css::kSlash:
      return CssSlash(c, ch);
    case Css::kDqStr:
    case Css::kSqStr:
      return CssString(c, ch);
    case Css::kComment:
    case Css::kCommentStar:
      return CssComment(c, ch);
  }
  return Event::kNone;
}

}  // namespace

Event FeedJs(Context& c, char ch) {
  for (;;) {
    if (Fed fed = JsState(c, ch)) return *fed;
  }
}

Event FeedCss(Context& c, char ch) {
  for (;;) {
    if (Fed fed = CssState(c, ch)) return *fed;
  }
}

namespace {

constexpr std::string_view kScriptName = "script";
constexpr std::uint8_t kOtherTag = 7;

// A letter of a tag name read in escaped text: counts the letters of
// "script" while they match.
void ScriptTagLetter(Context& c, char ch) {
  if (c.script_tag < kScriptName.size() && Lower(ch) == kScriptName[c.script_tag]) {
    ++c.script_tag;
  } else {
    c.script_tag = kOtherTag;
  }
}

bool IsScriptTag(const Context& c) { return c.script_tag == kScriptName.size(); }

// One state of the tokenizer's script data states; false when the byte is
// read again in the state it moved to.
bool ScriptDataState(Context& c, char ch) {
  using S = ScriptData;
  switch (c.script_data) {
    case S::kPlain:
      if (ch == '<') c.script_data = S::kLessThan;
      return true;
    case S::kLessThan:
      if (ch == '!') {
        c.script_data = S::kEscapeStart;
        return true;
      }
      c.script_data = S::kPlain;
      return ch == '/';  // an end tag of another element
    case S::kEscapeStart:
    case S::kEscapeStartDash:
      if (ch != '-') {
        c.script_data = S::kPlain;
        return false;
      }
      c.script_data = c.script_data == S::kEscapeStart ? S::kEscapeStartDash : S::kEscapedDashDash;
      return true;
    case S::kEscaped:
    case S::kEscapedDash:
    case S::kEscapedDashDash:
      if (ch == '-') {
        c.script_data = c.script_data == S::kEscaped ? S::kEscapedDash : S::kEscapedDashDash;
      } else if (ch == '<') {
        c.script_data = S::kEscapedLessThan;
      } else if (ch == '>' && c.script_data == S::kEscapedDashDash) {
        c.script_data = S::kPlain;
      } else {
        c.script_data = S::kEscaped;
      }
      return true;
    case S::kEscapedLessThan:
      if (IsAlpha(ch)) {
        c.script_tag = 0;
        c.script_data = S::kDoubleEscapeStart;
        return false;
      }
      c.script_data = S::kEscaped;
      return ch == '/';  // an end tag of another element
    case S::kDoubleEscapeStart:
    case S::kDoubleEscapeEnd: {
      bool start = c.script_data == S::kDoubleEscapeStart;
      if (IsAlpha(ch)) {
        ScriptTagLetter(c, ch);
        return true;
      }
      if (IsTagEnd(ch)) {
        if (start) {
          c.script_data = IsScriptTag(c) ? S::kDoubleEscaped : S::kEscaped;
        } else {
          c.script_data = IsScriptTag(c) ? S::kEscaped : S::kDoubleEscaped;
        }
        return true;
      }
      c.script_data = start ? S::kEscaped : S::kDoubleEscaped;
      return false;
    }
    case S::kDoubleEscaped:
    case S::kDoubleEscapedDash:
    case S::kDoubleEscapedDashDash:
      if (ch == '-') {
        c.script_data =
            c.script_data == S::kDoubleEscaped ? S::kDoubleEscapedDash : S::kDoubleEscapedDashDash;
      } else if (ch == '<') {
        c.script_data = S::kDoubleEscapedLessThan;
      } else if (ch == '>' && c.script_data == S::kDoubleEscapedDashDash) {
        c.script_data = S::kPlain;
      } else {
        c.script_data = S::kDoubleEscaped;
      }
      return true;
    case S::kDoubleEscapedLessThan:
      if (ch == '/') {
        c.script_tag = 0;
        c.script_data = S::kDoubleEscapeEnd;
        return true;
      }
      c.script_data = S::kDoubleEscaped;
      return false;
  }
  return true;
}

}  // namespace

void FeedScriptData(Context& c, char ch) {
  while (!ScriptDataState(c, ch)) {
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

namespace {

// The bytes of an HTML-like comment opener ("<!--", or "-->" at the start of
// a line) that begins at rest in script code, or 0: the script leaves the
// comment out, so the HTML tokenizer never reads them.
std::size_t OpenerAt(const Context& c, std::string_view rest) {
  std::size_t length = rest.starts_with("<!--") ? 4 : rest.starts_with("-->") ? 3 : 0;
  if (length == 0) return 0;
  Context probe = c;
  Event event = Event::kNone;
  for (std::size_t k = 0; k < length; ++k) event = FeedJs(probe, rest[k]);
  bool opens = event == Event::kHtmlOpenCommentOpened || event == Event::kHtmlCloseCommentOpened;
  return opens ? length : 0;
}

}  // namespace

// One byte of a script or style body at text_[i], or the end tag that closes it.
void Scanner::Raw(std::size_t& i) {
  if (skip_plain_ && SkipPlain(i)) return;
  bool script = ctx_.state == State::kScript;
  char c = text_[i];
  std::string_view rest = text_.substr(i);
  std::string_view name = script ? "script" : "style";
  // Doubly escaped text is not ended by the end tag; the tokenizer's states
  // take its bytes as they come.
  bool ends_here = c == '<' && rest.size() > 1 && rest[1] == '/' && IsTagOf(rest.substr(2), name) &&
                   !(script && EscapeOf(ctx_.script_data) == ScriptEscape::kDoubleEscaped);
  if (ends_here) {
    if (run_ == kSuppressed) run_ = i;
    ResetSub(ctx_);
    ctx_.state = State::kTagName;
    ctx_.end_tag = true;
    i += 2;
    return;
  }
  if (script && (c == '<' || c == '-') && run_ != kSuppressed) {
    if (std::size_t length = OpenerAt(ctx_, rest)) {
      for (std::size_t k = 0; k < length; ++k) FeedJs(ctx_, text_[i + k]);
      Suppress(i);
      i += length;
      return;
    }
  }
  FeedRawByte(i);
}

// One byte of a script or style body that neither ends the element nor opens
// an HTML-like comment, fed to its machine, with what it does to the output.
void Scanner::FeedRawByte(std::size_t& i) {
  bool script = ctx_.state == State::kScript;
  char c = text_[i];
  Event event = script ? FeedJs(ctx_, c) : FeedCss(ctx_, c);
  switch (event) {
    case Event::kNone:
      break;
    case Event::kCommentOpened:
      Suppress(i - 1);
      break;  // from the "/" before
    case Event::kHtmlOpenCommentOpened:
      Suppress(i >= 3 ? i - 3 : 0);
      break;
    case Event::kHtmlCloseCommentOpened:
      Suppress(i >= 2 ? i - 2 : 0);
      break;
    case Event::kCommentClosed: {
      std::string_view between = script && ctx_.comment_newline ? "\n" : " ";
      Out(between);  // keeps tokens and line ends apart
      if (script) FeedScriptData(ctx_, between[0]);
      ctx_.comment_newline = false;
      run_ = i + 1;
      ++i;
      return;
    }
    case Event::kLineCommentClosed:
      run_ = i;
      break;  // the line break stays
  }
  if (script && run_ != kSuppressed) FeedScriptData(ctx_, c);
  ++i;
}

}  // namespace html_template::internal
