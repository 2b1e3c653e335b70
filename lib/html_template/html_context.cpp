// The HTML context machine (tests: tests/html_template/escape_test.cpp, suites
// Html, TemplateText and UnquotedValues). The Scanner walks template text once,
// tracks where it stands (text, tags, attributes, comments, declarations) and
// collects the output as views of the text: comments left out, a "<" that
// opens no tag written "&lt;". Script, style and attribute values go to the
// machines of script_style.cpp.
#include <algorithm>
#include <utility>

#include "html_template/internal/context.hpp"
#include "html_template/internal/script_style.hpp"

namespace html_template::internal {
namespace {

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
    while (j < n && (hex ? IsHex(s[j]) : IsDigit(s[j])) && j - start < 8) {
      int digit = IsDigit(s[j]) ? s[j] - '0' : (s[j] | 0x20) - 'a' + 10;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      ++j;
    }
    if (j == start) return {'&', 1};
    if (j < n && s[j] == ';') ++j;
    char decoded = cp > 0 && cp < 0x80 ? static_cast<char>(cp) : 'x';
    return {decoded, j - i};
  }
  std::size_t j = i + 1;
  while (j < n && IsAlnum(s[j]) && j - i <= 10) ++j;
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

void Scanner::Flush(std::size_t end) {
  if (run_ != kSuppressed && end > run_) Out(text_.substr(run_, end - run_));
  if (run_ != kSuppressed) run_ = std::max(run_, end);
}

void Scanner::Suppress(std::size_t end) {
  Flush(end);
  run_ = kSuppressed;
}

void Scanner::EndOfName() {
  ctx_.element = ctx_.end_tag ? Element::kNone : ClassifyElement(ctx_);
  ResetWord(ctx_);
  ctx_.state = State::kTag;
}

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

}  // namespace html_template::internal
