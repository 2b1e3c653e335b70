// Internal: where the context machine stands in HTML, script and style text
// (Context) and the Scanner that feeds template text through it. The HTML
// states are html_context.cpp's, the script and style states script_style.cpp's;
// escapers.cpp and render.cpp use both.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "html_template/internal/bytes.hpp"

namespace html_template::internal {

enum class State : std::uint8_t {
  kText,           // HTML text
  kRcdata,         // text of a title or textarea element
  kTagName,        // after "<" or "</", in the tag name
  kTag,            // inside a tag, where an attribute name may start
  kAttrName,       // in an attribute name
  kAfterAttrName,  // white space after an attribute name
  kBeforeValue,    // after "=", before the value
  kAttrValue,      // in an attribute value
  kComment,        // in an HTML comment
  kDecl,           // in a document type declaration
  kScript,         // in the body of a script element
  kStyle,          // in the body of a style element
};
enum class Element : std::uint8_t { kNone, kScript, kStyle, kTitle, kTextarea };
enum class Attr : std::uint8_t { kPlain, kUrl, kSrcset, kJs, kCss, kUnsafe };
// kAddedQuotes: an unquoted value that a value began; the engine writes it in
// double quotes, which it closes where the unquoted value ends.
enum class Delim : std::uint8_t { kNone, kDouble, kSingle, kUnquoted, kAddedQuotes };
enum class Js : std::uint8_t {
  kCode,
  kSlash,
  kDqStr,
  kSqStr,
  kTmpl,
  kTmplDollar,
  kRegexp,
  kRegexpClass,
  kLineComment,
  kBlockComment,
  kBlockStar,
  kUnknown,
};
// kUrlStart: after "url(" and white space; kUrl: in an unquoted URL, where
// "/*" and quotes are part of the URL and only ")" ends it.
enum class Css : std::uint8_t {
  kCode,
  kSlash,
  kDqStr,
  kSqStr,
  kComment,
  kCommentStar,
  kUrlStart,
  kUrl,
};
// Bytes of an HTML-like comment opener in script code seen so far: "<", "<!",
// "<!-" anywhere, or "-", "--" at the start of a line (before ">").
enum class JsMark : std::uint8_t { kNone, kLt, kLtBang, kLtBangDash, kDash, kDashDash };
// The HTML tokenizer's states in the text of a script element, as it reads
// the output: after "<!--" the text is escaped, and after a "<script" tag
// inside that, doubly escaped, where "</script" does not end the element but
// returns to escaped; "-->" returns to plain script text. The states between
// are the bytes of those sequences seen so far.
enum class ScriptData : std::uint8_t {
  kPlain,
  kLessThan,
  kEscapeStart,
  kEscapeStartDash,
  kEscaped,
  kEscapedDash,
  kEscapedDashDash,
  kEscapedLessThan,
  kDoubleEscapeStart,
  kDoubleEscaped,
  kDoubleEscapedDash,
  kDoubleEscapedDashDash,
  kDoubleEscapedLessThan,
  kDoubleEscapeEnd,
};
// How far escaped the text of a script element is, whatever part of a
// sequence has been seen.
enum class ScriptEscape : std::uint8_t { kNone, kEscaped, kDoubleEscaped };
inline ScriptEscape EscapeOf(ScriptData s) {
  if (s >= ScriptData::kDoubleEscaped) return ScriptEscape::kDoubleEscaped;
  if (s >= ScriptData::kEscaped) return ScriptEscape::kEscaped;
  return ScriptEscape::kNone;
}
// True between the bytes of a sequence, where the next byte may change the
// escape.
inline bool InSequence(ScriptData s) {
  return s != ScriptData::kPlain && s != ScriptData::kEscaped && s != ScriptData::kDoubleEscaped;
}
// Part of a URL reached so far; in a srcset list kQuery stands for the descriptors.
enum class Url : std::uint8_t { kStart, kScheme, kPath, kQuery };

// Longest tag, attribute or script word that the machine keeps.
inline constexpr std::size_t kMaxWord = 16;
// Braces that script code inside "${...}" of a template literal may hold open,
// and substitutions that may be open inside one another (template literals
// nested in them); beyond either the machine no longer follows the script
// and refuses values there.
inline constexpr std::uint8_t kMaxTemplateBraces = 255;
inline constexpr std::uint8_t kMaxTemplateNesting = 8;

// Where the machine stands. Every field is one byte, so contexts compare and
// hash as plain bytes.
struct Context {
  State state = State::kText;
  Element element = Element::kNone;  // element of the tag being read, or of the body
  bool end_tag = false;
  Attr attr = Attr::kPlain;
  Delim delim = Delim::kNone;
  Js js = Js::kCode;
  bool js_regexp = true;         // a "/" in script code starts a regular expression
  bool escape = false;           // a backslash came last in a string or expression
  bool comment_newline = false;  // the script block comment held a line break
  JsMark js_mark = JsMark::kNone;
  bool js_line_start = true;  // only white space and comments since the line began
  char js_operator = 0;       // a "+" or "-" right before, not yet paired to "++" or "--"
  ScriptData script_data = ScriptData::kPlain;
  std::uint8_t script_tag = 0;  // letters of "script" in a tag read while escaped; 7: other
  std::uint8_t tmpl_depth = 0;  // "${" substitutions open, each inside the one before
  std::array<std::uint8_t, kMaxTemplateNesting> braces{};  // braces open in each
  Css css = Css::kCode;
  bool css_url = false;  // inside "url(" of a style sheet
  Url url = Url::kStart;
  // Bytes of "</script" or "</style" that end the script or style text so far:
  // an action that writes nothing may let the text after it finish the end tag.
  std::uint8_t end_prefix = 0;
  std::uint8_t word_len = 0;  // kMaxWord + 1: longer than kept
  std::array<char, kMaxWord> word{};
  bool operator==(const Context&) const = default;
};

// The word kept in a context: a tag, attribute or script word, lower case.
inline void ResetWord(Context& c) {
  c.word_len = 0;
  c.word = {};
}
inline void PushWord(Context& c, char ch) {
  if (c.word_len < kMaxWord) {
    c.word[c.word_len++] = Lower(ch);
  } else {
    c.word_len = kMaxWord + 1;
  }
}
// PushWord for each byte of `bytes`.
inline void PushWords(Context& c, std::string_view bytes) {
  for (char ch : bytes) {
    if (c.word_len >= kMaxWord) {
      c.word_len = kMaxWord + 1;
      return;
    }
    c.word[c.word_len++] = Lower(ch);
  }
}
inline bool WordIsLong(const Context& c) { return c.word_len > kMaxWord; }
inline std::string_view Word(const Context& c) {
  return std::string_view(c.word.data(), std::min<std::size_t>(c.word_len, kMaxWord));
}

// Clears what only has a meaning inside one attribute value or element body.
inline void ResetSub(Context& c) {
  c.js = Js::kCode;
  c.js_regexp = true;
  c.escape = false;
  c.comment_newline = false;
  c.js_mark = JsMark::kNone;
  c.js_line_start = true;
  c.js_operator = 0;
  c.script_data = ScriptData::kPlain;
  c.script_tag = 0;
  c.tmpl_depth = 0;
  c.braces = {};
  c.css = Css::kCode;
  c.css_url = false;
  c.url = Url::kStart;
  c.end_prefix = 0;
  ResetWord(c);
}

inline std::string_view EndTagOf(State state) {
  return state == State::kScript ? "</script" : "</style";
}
inline bool IsRawText(State state) { return state == State::kScript || state == State::kStyle; }

// Feeds template text through the machine. With a piece list it also collects
// the output: the text's own bytes as views, comments left out, a "<" that
// opens no tag written "&lt;".
class Scanner {
 public:
  // `skip_plain` false feeds script and style bodies byte by byte, the slow
  // path that the fast one must match; tests compare the two.
  Scanner(const Context& start, std::vector<std::string_view>* pieces, bool skip_plain = true)
      : ctx_(start), pieces_(pieces), skip_plain_(skip_plain) {}
  void Feed(std::string_view text);
  const Context& context() const { return ctx_; }

 private:
  void Out(std::string_view piece);
  void Flush(std::size_t end);
  void Suppress(std::size_t end);
  void StartTag(std::size_t at);
  void EndOfTag();
  void EndOfName();
  void StartValue(Delim delim);
  void FeedValueByte(char c);
  bool ContinueEndTag(std::size_t& i);
  void SettleAtEnd(bool carried);
  // One function per state of the HTML machine: each takes the position in
  // the text and returns the position after what it consumed.
  std::size_t Step(std::size_t i);
  std::size_t InText(std::size_t i);
  std::size_t InRcdata(std::size_t i);
  std::size_t InTagName(std::size_t i);
  std::size_t InTag(std::size_t i);
  std::size_t InAttrName(std::size_t i);
  std::size_t BeforeValue(std::size_t i);
  std::size_t InAttrValue(std::size_t i);
  std::size_t InComment(std::size_t i);
  std::size_t InDeclaration(std::size_t i);
  // A script or style body: one byte, or a run of them, or the end tag.
  void Raw(std::size_t& i);
  void FeedRawByte(std::size_t& i);
  bool SkipPlain(std::size_t& i);
  bool PassRun(std::size_t& i);
  bool PassQuote(char c);

  Context ctx_;
  std::vector<std::string_view>* pieces_;
  bool skip_plain_;
  std::string_view text_;
  std::size_t run_ = 0;  // start of the bytes not yet collected; kSuppressed inside comments
  static constexpr std::size_t kSuppressed = std::string_view::npos;
};

}  // namespace html_template::internal
