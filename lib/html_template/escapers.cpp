// The value escapers (tests: tests/html_template/escape_test.cpp). EscapeValue
// escapes a value for its context, then scans its own result: a value passes
// only when the machine ends in the region where it began, so no value can open
// or close a tag, string or comment.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "html_template/internal/context.hpp"
#include "html_template/internal/escape.hpp"

namespace html_template::internal {
namespace {

void AppendHex(std::string& out, unsigned char b, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Where HTML escaping writes: text (and the text of title and textarea), a
// quoted attribute value, or an unquoted one, where also white space, "="
// and "`" would end or change the value.
enum class HtmlPlace : std::uint8_t { kText, kQuotedValue, kUnquotedValue };

// For each byte, what it is written as in each place; empty: itself.
using Replacements = std::array<std::string_view, 256>;
constexpr Replacements ReplacementsFor(HtmlPlace place) {
  Replacements r{};
  auto set = [&r](char c, std::string_view with) { r[static_cast<unsigned char>(c)] = with; };
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('"', "&#34;");
  set('\'', "&#39;");
  set('\0', place == HtmlPlace::kText ? "\xEF\xBF\xBD" : "&#xFFFD;");
  if (place == HtmlPlace::kUnquotedValue) {
    set('\t', "&#9;");
    set('\n', "&#10;");
    set('\f', "&#12;");
    set('\r', "&#13;");
    set(' ', "&#32;");
    set('=', "&#61;");
    set('`', "&#96;");
  }
  return r;
}
constexpr std::array<Replacements, 3> kHtmlReplacements = {
    ReplacementsFor(HtmlPlace::kText),
    ReplacementsFor(HtmlPlace::kQuotedValue),
    ReplacementsFor(HtmlPlace::kUnquotedValue),
};

std::string HtmlEscape(std::string_view t, HtmlPlace place) {
  const Replacements& replacements = kHtmlReplacements[static_cast<std::size_t>(place)];
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    std::string_view with = replacements[static_cast<unsigned char>(c)];
    if (with.empty()) {
      out += c;
    } else {
      out += with;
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
    case Value::Kind::kString:
      return Quoted(JsEscape(v.text, false));
    case Value::Kind::kNumber:
    case Value::Kind::kBool:
      return Spaced(v.text);  // never joins the code around it
    case Value::Kind::kNone:
    case Value::Kind::kDot:
      return "";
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
      if (b >= 16)
        AppendHex(out, b, false);
      else
        out += "0123456789abcdef"[b];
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
    if (scheme.size() == safe.size() && StartsWithNoCase(scheme, safe)) return true;
  }
  return false;
}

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
    if (candidate.empty()) continue;
    std::size_t space = 0;
    while (space < candidate.size() && !IsSpace(candidate[space])) ++space;
    std::string_view url = candidate.substr(0, space);
    std::string_view descriptor = Trim(candidate.substr(space));
    bool descriptor_ok = std::all_of(descriptor.begin(), descriptor.end(),
                                     [](char c) { return IsAlnum(c) || c == '.' || c == ' '; });
    if (!out.empty()) out += ", ";
    if (!descriptor_ok) {
      out += kBlockedUrl;
      continue;
    }
    out += FilterUrl(url, true);
    if (!descriptor.empty()) out.append(" ").append(descriptor);
  }
  return out;
}

std::optional<std::string> ForJs(const Context& at, const Value& v) {
  switch (at.js) {
    case Js::kCode:
    case Js::kSlash:
      return JsLiteral(v);
    case Js::kDqStr:
    case Js::kSqStr:
    case Js::kTmpl:
    case Js::kTmplDollar:
      return JsEscape(v.text, false);
    case Js::kRegexp:
      if (v.text.empty()) return std::string("(?:)");  // "//" would begin a comment
      return JsEscape(v.text, true);
    case Js::kRegexpClass:
      return JsEscape(v.text, true);
    case Js::kLineComment:
    case Js::kBlockComment:
    case Js::kBlockStar:
      return std::string();
    case Js::kUnknown:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> ForCss(const Context& at, const Value& v) {
  switch (at.css) {
    case Css::kComment:
    case Css::kCommentStar:
      return std::string();
    case Css::kCode:
    case Css::kSlash:
      return at.css_url ? CssEscape(FilterUrl(v.text, false)) : CssCode(v.text);
    case Css::kDqStr:
    case Css::kSqStr:
      return CssEscape(at.css_url ? FilterUrl(v.text, false) : v.text);
    case Css::kUrlStart:
    case Css::kUrl:
      return CssEscape(FilterUrl(v.text, false));
  }
  return std::nullopt;
}

std::optional<std::string> ForUrl(const Context& at, std::string_view t, bool srcset) {
  switch (at.url) {
    case Url::kStart:
      return srcset ? SrcsetList(t) : FilterUrl(t, false);
    case Url::kScheme:  // the text so far may be the start of a scheme
      return HasScheme(t) ? std::string(kBlockedUrl) : NormalizeUrl(t, srcset);
    case Url::kPath:
      return NormalizeUrl(t, srcset);
    case Url::kQuery:
      return QueryEscape(t);
  }
  return std::nullopt;
}

bool IsNameText(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) {
    return IsAlnum(c) || c == '-' || c == '_' || c == ':' || c == '.';
  });
}

// True inside a string, template literal or regular expression of a script
// element, where an escape sequence stands for any byte.
bool InScriptLiteral(const Context& at) {
  if (at.state != State::kScript) return false;
  switch (at.js) {
    case Js::kDqStr:
    case Js::kSqStr:
    case Js::kTmpl:
    case Js::kTmplDollar:
    case Js::kRegexp:
    case Js::kRegexpClass:
      return true;
    default:
      return false;
  }
}

// True when `out` begins with a byte that may go on with the part of "<!--",
// "<script" or "-->" that the script's text ends in, and an escape can stand
// for it.
bool ContinuesSequence(const Context& at, std::string_view out) {
  if (!InScriptLiteral(at) || !InSequence(at.script_data) || out.empty()) return false;
  auto first = static_cast<unsigned char>(out[0]);
  return first < 0x80 && first != '\\';
}

// In escaped script text, "-" written as an escape, so that no dash of a
// value ends the escape together with the text after it.
void EscapeDashes(std::string& out) {
  std::string escaped;
  for (char c : out) {
    if (c == '-') {
      escaped += "\\x2d";
    } else {
      escaped += c;
    }
  }
  out = std::move(escaped);
}

std::optional<std::string> EscapeText(const Context& at, const Value& v) {
  switch (at.state) {
    case State::kText:
    case State::kRcdata:
      return HtmlEscape(v.text, HtmlPlace::kText);
    case State::kComment:
      return std::string();
    case State::kTagName:
    case State::kDecl:
      return std::nullopt;
    case State::kTag:
    case State::kAfterAttrName:
      if (v.text.empty()) return std::nullopt;  // an attribute needs a name
      [[fallthrough]];
    case State::kAttrName:
      if (!IsNameText(v.text)) return std::nullopt;
      return std::string(v.text);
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
        case Attr::kPlain:
          raw = v.text;
          break;
        case Attr::kUnsafe:
          return std::nullopt;
        case Attr::kUrl:
          raw = ForUrl(at, v.text, false);
          break;
        case Attr::kSrcset:
          raw = ForUrl(at, v.text, true);
          break;
        case Attr::kJs:
          raw = ForJs(at, v);
          break;
        case Attr::kCss:
          raw = ForCss(at, v);
          break;
      }
      if (!raw) return std::nullopt;
      return HtmlEscape(
          *raw, at.delim == Delim::kUnquoted ? HtmlPlace::kUnquotedValue : HtmlPlace::kQuotedValue);
    }
    case State::kScript:
    case State::kStyle: {
      std::optional<std::string> out = at.state == State::kScript ? ForJs(at, v) : ForCss(at, v);
      // After "</" and part of the element's name, a letter is written as an
      // escape, so the value cannot finish the end tag; so is the first byte
      // of a script string, template literal or regular expression after
      // part of "<!--", "<script" or "-->", and every dash in escaped text,
      // so the value cannot change how far the script's text is escaped.
      if (!out) return out;
      if (InScriptLiteral(at) && EscapeOf(at.script_data) != ScriptEscape::kNone &&
          out->find('-') != std::string::npos) {
        EscapeDashes(*out);
      }
      bool after_end_tag_part = at.end_prefix >= 2 && !out->empty() && IsAlpha((*out)[0]);
      if (after_end_tag_part || ContinuesSequence(at, *out)) {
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

// Which string, expression or comment of script or style a context is in;
// "in url" marks the parts inside the parentheses of a style sheet's url().
enum class Region : std::uint8_t {
  kNone,  // neither script nor style
  kJsCode,
  kJsSubstitutionCode,  // code inside "${" of a template literal
  kJsDqString,
  kJsSqString,
  kJsTemplate,
  kJsRegexp,
  kJsRegexpClass,
  kJsLineComment,
  kJsBlockComment,
  kJsUnknown,
  kCssCode,
  kCssDqString,
  kCssSqString,
  kCssComment,
  kCssCodeInUrl,
  kCssDqStringInUrl,
  kCssSqStringInUrl,
  kCssCommentInUrl,
  kCssUnquotedUrl,
};

Region JsRegion(const Context& c) {
  switch (c.js) {
    case Js::kCode:
    case Js::kSlash:
      return c.tmpl_depth > 0 ? Region::kJsSubstitutionCode : Region::kJsCode;
    case Js::kDqStr:
      return Region::kJsDqString;
    case Js::kSqStr:
      return Region::kJsSqString;
    case Js::kTmpl:
    case Js::kTmplDollar:
      return Region::kJsTemplate;
    case Js::kRegexp:
      return Region::kJsRegexp;
    case Js::kRegexpClass:
      return Region::kJsRegexpClass;
    case Js::kLineComment:
      return Region::kJsLineComment;
    case Js::kBlockComment:
    case Js::kBlockStar:
      return Region::kJsBlockComment;
    case Js::kUnknown:
      return Region::kJsUnknown;
  }
  return Region::kJsUnknown;
}

Region CssRegion(const Context& c) {
  bool url = c.css_url;
  switch (c.css) {
    case Css::kCode:
    case Css::kSlash:
      return url ? Region::kCssCodeInUrl : Region::kCssCode;
    case Css::kDqStr:
      return url ? Region::kCssDqStringInUrl : Region::kCssDqString;
    case Css::kSqStr:
      return url ? Region::kCssSqStringInUrl : Region::kCssSqString;
    case Css::kComment:
    case Css::kCommentStar:
      return url ? Region::kCssCommentInUrl : Region::kCssComment;
    case Css::kUrlStart:
    case Css::kUrl:
      return Region::kCssUnquotedUrl;
  }
  return Region::kCssCode;
}

Region RegionOf(const Context& c) {
  bool in_attr = c.state == State::kAttrValue;
  if (c.state == State::kScript || (in_attr && c.attr == Attr::kJs)) return JsRegion(c);
  if (c.state == State::kStyle || (in_attr && c.attr == Attr::kCss)) return CssRegion(c);
  return Region::kNone;
}

// True when a value that took the machine from `before` to `after` stayed in
// the place where it stands.
bool StaysInPlace(const Context& before, const Context& after) {
  switch (before.state) {
    case State::kTag:
    case State::kAfterAttrName:
      return after.state == State::kAttrName;
    case State::kBeforeValue:
      return after.state == State::kAttrValue && after.delim == Delim::kAddedQuotes &&
             after.attr == before.attr;
    case State::kComment:
      return after == before;
    default:
      return after.state == before.state && after.element == before.element &&
             after.end_tag == before.end_tag && after.attr == before.attr &&
             after.delim == before.delim && RegionOf(after) == RegionOf(before) &&
             after.tmpl_depth == before.tmpl_depth &&
             EscapeOf(after.script_data) == EscapeOf(before.script_data);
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

std::string_view Describe(const Context& c) {
  switch (c.state) {
    case State::kText:
      return "text";
    case State::kRcdata:
      return "the text of a title or textarea element";
    case State::kTagName:
      return "a tag name";
    case State::kTag:
    case State::kAttrName:
    case State::kAfterAttrName:
    case State::kBeforeValue:
      return "a tag";
    case State::kAttrValue:
      return c.attr == Attr::kUnsafe ? "an srcdoc attribute" : "an attribute";
    case State::kComment:
      return "a comment";
    case State::kDecl:
      return "a document type declaration";
    case State::kScript:
      return c.js == Js::kUnknown ? "script that it cannot follow" : "a script";
    case State::kStyle:
      return "a style element";
  }
  return "an unknown place";
}

}  // namespace html_template::internal
