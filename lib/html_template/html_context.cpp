// The HTML context machine (tests: tests/html_template/escape_test.cpp, suites
// Html, TemplateText and UnquotedValues). The Scanner walks template text once,
// tracks where it stands (text, tags, attributes, comments, declarations) and
// collects the output as views of the text: comments left out, a "<" that
// opens no tag written "&lt;". Script, style and attribute values go to the
// machines of script_style.cpp.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "html_template/internal/context.hpp"
#include "html_template/internal/script_style.hpp"

namespace html_template::internal {
namespace {

// The element of a tag name as written, letters in any case.
Element ElementNamed(std::string_view name) {
  switch (name.size()) {
    case 5:
      if (StartsWithNoCase(name, "style")) return Element::kStyle;
      if (StartsWithNoCase(name, "title")) return Element::kTitle;
      return Element::kNone;
    case 6:
      return StartsWithNoCase(name, "script") ? Element::kScript : Element::kNone;
    case 8:
      return StartsWithNoCase(name, "textarea") ? Element::kTextarea : Element::kNone;
    default:
      return Element::kNone;
  }
}

Element ClassifyElement(const Context& c) {
  if (WordIsLong(c)) return Element::kNone;
  return ElementNamed(Word(c));
}

// The kind of an attribute: `name` holds its first `length` (at most
// kMaxWord) bytes in lower case, `is_long` says that more followed. The names
// of a kind other than plain (but the "on" ones) are found by a hash of their
// bytes, packed into two words, into a table where each has a slot of its own.
struct NamedAttr {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint8_t length = 0;
  Attr attr = Attr::kPlain;
};
constexpr std::pair<std::string_view, Attr> kNamedAttrs[] = {
    {"style", Attr::kCss},     {"srcset", Attr::kSrcset},  {"imagesrcset", Attr::kSrcset},
    {"srcdoc", Attr::kUnsafe},  // HTML inside an attribute
    {"action", Attr::kUrl},    {"archive", Attr::kUrl},    {"background", Attr::kUrl},
    {"cite", Attr::kUrl},      {"classid", Attr::kUrl},    {"codebase", Attr::kUrl},
    {"data", Attr::kUrl},      {"formaction", Attr::kUrl}, {"href", Attr::kUrl},
    {"icon", Attr::kUrl},      {"longdesc", Attr::kUrl},   {"manifest", Attr::kUrl},
    {"ping", Attr::kUrl},      {"poster", Attr::kUrl},     {"profile", Attr::kUrl},
    {"src", Attr::kUrl},       {"usemap", Attr::kUrl},     {"xlink:href", Attr::kUrl},
    {"xmlns", Attr::kUrl},
};
constexpr std::size_t kAttrSlots = 64;

constexpr std::uint64_t PackedWord(std::string_view name, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < 8 && from + k < name.size(); ++k) {
    word |= std::uint64_t{static_cast<unsigned char>(name[from + k])} << (8 * k);
  }
  return word;
}
constexpr std::size_t SlotOf(std::uint64_t low, std::uint64_t high, std::uint64_t multiplier) {
  return static_cast<std::size_t>(((low ^ (high * 0x9e3779b97f4a7c15ull)) * multiplier) >> 58);
}
// The first multiplier (of a fixed sequence) that gives every name its own slot.
constexpr std::uint64_t kAttrMultiplier = [] {
  std::uint64_t multiplier = 0xff51afd7ed558ccdull;
  for (;;) {
    std::array<bool, kAttrSlots> taken{};
    bool distinct = true;
    for (auto [name, attr] : kNamedAttrs) {
      std::size_t slot = SlotOf(PackedWord(name, 0), PackedWord(name, 8), multiplier);
      if (taken[slot]) distinct = false;
      taken[slot] = true;
    }
    if (distinct) return multiplier;
    multiplier = multiplier * 6364136223846793005ull + 1442695040888963407ull;
  }
}();
constexpr auto kAttrTable = [] {
  std::array<NamedAttr, kAttrSlots> table{};
  for (auto [name, attr] : kNamedAttrs) {
    NamedAttr entry{PackedWord(name, 0), PackedWord(name, 8),
                    static_cast<std::uint8_t>(name.size()), attr};
    table[SlotOf(entry.low, entry.high, kAttrMultiplier)] = entry;
  }
  return table;
}();
static_assert(std::size(kNamedAttrs) < kAttrSlots);

Attr AttrNamed(const std::array<char, kMaxWord>& name, std::size_t length, bool is_long) {
  static_assert(kMaxWord == 16, "two words hold a kept name");
  static_assert(std::endian::native == std::endian::little, "words are packed as PackedWord does");
  if (length >= 2 && name[0] == 'o' && name[1] == 'n') return Attr::kJs;
  if (is_long) return Attr::kPlain;
  std::uint64_t low;
  std::uint64_t high;
  std::memcpy(&low, name.data(), 8);
  std::memcpy(&high, name.data() + 8, 8);
  // Only the name's own bytes count (little-endian packing, as PackedWord).
  if (length < 8) {
    low &= (std::uint64_t{1} << (8 * length)) - 1;
    high = 0;
  } else if (length < 16) {
    high &= (std::uint64_t{1} << (8 * (length - 8))) - 1;
  }
  const NamedAttr& entry = kAttrTable[SlotOf(low, high, kAttrMultiplier)];
  if (entry.length == length && entry.low == low && entry.high == high) return entry.attr;
  return Attr::kPlain;
}

Attr ClassifyAttr(const Context& c) {
  return AttrNamed(c.word, std::min<std::size_t>(c.word_len, kMaxWord), WordIsLong(c));
}

// Copies the `count` (at most kMaxWord) bytes of `text` at `from` into `out`
// in lower case; 16 at once where the text holds them.
void LowerCopy(std::string_view text, std::size_t from, std::size_t count,
               std::array<char, kMaxWord>& out) {
#if defined(__SSE2__)
  static_assert(kMaxWord == 16, "one block of 16 bytes holds a kept word");
  if (text.size() - from >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    // Bytes from 'A' to 'Z' get the 0x20 bit: signed compares after a shift
    // that puts 'A' at the bottom of the signed range.
    const __m128i shifted = _mm_sub_epi8(block, _mm_set1_epi8(static_cast<char>('A' + 128)));
    const __m128i upper = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 26)));
    block = _mm_or_si128(block, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), block);
    return;
  }
#endif
  for (std::size_t k = 0; k < count; ++k) out[k] = Lower(text[from + k]);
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
      {"quot", '"'},   {"amp", '&'},    {"lt", '<'},       {"gt", '>'},     {"apos", '\''},
      {"colon", ':'},  {"sol", '/'},    {"bsol", '\\'},    {"lpar", '('},   {"rpar", ')'},
      {"comma", ','},  {"period", '.'}, {"semi", ';'},     {"equals", '='}, {"num", '#'},
      {"quest", '?'},  {"Tab", '\t'},   {"NewLine", '\n'}, {"grave", '`'},  {"lsqb", '['},
      {"rsqb", ']'},   {"lcub", '{'},   {"rcub", '}'},     {"excl", '!'},   {"dollar", '$'},
      {"percnt", '%'}, {"ast", '*'},    {"plus", '+'},     {"lowbar", '_'}, {"verbar", '|'},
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
    case Element::kScript:
      ctx_.state = State::kScript;
      break;
    case Element::kStyle:
      ctx_.state = State::kStyle;
      break;
    case Element::kTitle:
    case Element::kTextarea:
      ctx_.state = State::kRcdata;
      break;
    case Element::kNone:
      ctx_.state = State::kText;
      break;
  }
}

void Scanner::StartValue(Delim delim) {
  ResetSub(ctx_);
  ctx_.state = State::kAttrValue;
  ctx_.delim = delim;
}

void Scanner::FeedValueByte(char c) {
  switch (ctx_.attr) {
    case Attr::kUrl:
      FeedUrl(ctx_, c);
      break;
    case Attr::kSrcset:
      FeedSrcset(ctx_, c);
      break;
    case Attr::kJs:
      FeedJs(ctx_, c);
      break;
    case Attr::kCss:
      FeedCss(ctx_, c);
      break;
    case Attr::kPlain:
    case Attr::kUnsafe:
      break;
  }
}

namespace {

// True inside a comment of a script or style element, which is left out.
bool InRawTextComment(const Context& c) {
  return (c.state == State::kScript &&
          (c.js == Js::kLineComment || c.js == Js::kBlockComment || c.js == Js::kBlockStar)) ||
         (c.state == State::kStyle && (c.css == Css::kComment || c.css == Css::kCommentStar));
}

}  // namespace

void Scanner::Feed(std::string_view text) {
  text_ = text;
  run_ = ctx_.state == State::kComment || InRawTextComment(ctx_) ? kSuppressed : 0;
  std::size_t i = 0;
  bool carried = ContinueEndTag(i);
  while (i < text.size()) i = Step(i);
  Flush(text.size());
  SettleAtEnd(carried);
}

// An end tag begun before the last action may be finished by this text.
// Returns true when the whole text continues it, so that it stays open.
bool Scanner::ContinueEndTag(std::size_t& i) {
  if (!IsRawText(ctx_.state) || ctx_.end_prefix == 0) return false;
  const std::size_t n = text_.size();
  std::string_view tag = EndTagOf(ctx_.state);
  std::size_t matched = ctx_.end_prefix;
  std::size_t j = 0;
  while (matched < tag.size() && j < n && Lower(text_[j]) == tag[matched]) {
    ++matched;
    ++j;
  }
  ctx_.end_prefix = 0;
  if (j == n) {
    ctx_.end_prefix = static_cast<std::uint8_t>(matched);
    return true;
  }
  if (matched == tag.size() && IsTagEnd(text_[j])) {
    // Doubly escaped text is not ended; the tokenizer's states take the
    // bytes as they come.
    if (EscapeOf(ctx_.script_data) != ScriptEscape::kDoubleEscaped) {
      ResetSub(ctx_);
      ctx_.state = State::kTagName;
      ctx_.end_tag = true;
      i = j;
    }
  }
  return false;
}

std::size_t Scanner::Step(std::size_t i) {
  switch (ctx_.state) {
    case State::kText:
      return InText(i);
    case State::kRcdata:
      return InRcdata(i);
    case State::kTagName:
      return InTagName(i);
    case State::kTag:
    case State::kAfterAttrName:
      return InTag(i);
    case State::kAttrName:
      return InAttrName(i);
    case State::kBeforeValue:
      return BeforeValue(i);
    case State::kAttrValue:
      return InAttrValue(i);
    case State::kComment:
      return InComment(i);
    case State::kDecl:
      return InDeclaration(i);
    case State::kScript:
    case State::kStyle:
      while (i < text_.size() && IsRawText(ctx_.state)) Raw(i);
      return i;
  }
  return text_.size();
}

std::size_t Scanner::InText(std::size_t i) {
  std::size_t lt = FindByte(text_, '<', i);
  if (lt == std::string_view::npos) return text_.size();
  i = lt;
  std::string_view rest = text_.substr(i);
  if (rest.size() >= 2 && IsAlpha(rest[1])) {
    ctx_.state = State::kTagName;
    ctx_.end_tag = false;
    return i + 1;
  }
  if (rest.size() >= 3 && rest[1] == '/' && IsAlpha(rest[2])) {
    ctx_.state = State::kTagName;
    ctx_.end_tag = true;
    return i + 2;
  }
  if (rest.starts_with("<!--")) {
    Suppress(i);
    i += 4;
    ctx_.state = State::kComment;
    // "<!-->" and "<!--->" are whole comments.
    std::string_view after = text_.substr(i);
    std::size_t abrupt = after.starts_with(">") ? 1 : after.starts_with("->") ? 2 : 0;
    if (abrupt != 0) {
      i += abrupt;
      ctx_.state = State::kText;
      run_ = i;
    }
    return i;
  }
  if (StartsWithNoCase(rest, "<!doctype")) {
    ctx_.state = State::kDecl;
    return i + 9;
  }
  Flush(i);
  Out("&lt;");
  run_ = ++i;
  return i;
}

std::size_t Scanner::InRcdata(std::size_t i) {
  std::size_t lt = FindByte(text_, '<', i);
  if (lt == std::string_view::npos) return text_.size();
  i = lt;
  std::string_view name = ctx_.element == Element::kTitle ? "title" : "textarea";
  std::string_view rest = text_.substr(i);
  if (rest.size() > name.size() + 2 && rest[1] == '/' && StartsWithNoCase(rest.substr(2), name) &&
      IsTagEnd(rest[name.size() + 2])) {
    ctx_.state = State::kTagName;
    ctx_.end_tag = true;
    return i + 2;
  }
  Flush(i);
  Out("&lt;");
  run_ = ++i;
  return i;
}

std::size_t Scanner::InTagName(std::size_t i) {
  const std::size_t n = text_.size();
  std::size_t end = i;
  while (end < n && !kTagEnd[text_[end]]) ++end;
  if (end < n && ctx_.word_len == 0) {
    // The whole name is here: it is classified as written and never kept.
    ctx_.element = ctx_.end_tag ? Element::kNone : ElementNamed(text_.substr(i, end - i));
    ctx_.state = State::kTag;
  } else {
    PushWords(ctx_, text_.substr(i, end - i));
    if (end == n) return end;
    EndOfName();
  }
  if (text_[end] == '>') EndOfTag();
  return end + 1;
}

// Inside a tag where an attribute may begin, and after an attribute's name.
// White space changes nothing here and is passed at once; a name or value
// that begins goes straight to its state's function.
std::size_t Scanner::InTag(std::size_t i) {
  const std::size_t n = text_.size();
  while (i < n && IsSpace(text_[i])) ++i;
  if (i == n) return n;
  char c = text_[i];
  if (c == '/') {
    ctx_.state = State::kTag;
    ctx_.attr = Attr::kPlain;
    return i + 1;
  }
  if (c == '>') {
    EndOfTag();
    return i + 1;
  }
  if (c == '=' && ctx_.state == State::kAfterAttrName) {
    ctx_.state = State::kBeforeValue;
    return BeforeValue(i + 1);
  }
  ctx_.state = State::kAttrName;
  ctx_.attr = Attr::kPlain;
  ResetWord(ctx_);
  if (c == '=') PushWord(ctx_, text_[i++]);  // "=" can begin a name
  return InAttrName(i);
}

std::size_t Scanner::InAttrName(std::size_t i) {
  const std::size_t n = text_.size();
  std::size_t end = i;
  while (end < n && !kAttrNameEnd[text_[end]]) ++end;
  if (end < n && ctx_.word_len == 0) {
    // The whole name is here: it is classified from a lower-case copy of
    // what the context would keep of it.
    std::array<char, kMaxWord> lower{};
    const std::size_t kept = std::min(end - i, kMaxWord);
    LowerCopy(text_, i, kept, lower);
    ctx_.attr = AttrNamed(lower, kept, end - i > kMaxWord);
  } else {
    PushWords(ctx_, text_.substr(i, end - i));
    if (end == n) return end;
    ctx_.attr = ClassifyAttr(ctx_);
    ResetWord(ctx_);
  }
  i = end;
  char c = text_[i++];
  if (IsSpace(c)) {
    ctx_.state = State::kAfterAttrName;
  } else if (c == '/') {
    ctx_.state = State::kTag;
    ctx_.attr = Attr::kPlain;
  } else if (c == '>') {
    EndOfTag();
  } else {
    ctx_.state = State::kBeforeValue;
    return BeforeValue(i);
  }
  return i;
}

std::size_t Scanner::BeforeValue(std::size_t i) {
  const std::size_t n = text_.size();
  while (i < n && IsSpace(text_[i])) ++i;
  if (i == n) return n;
  char c = text_[i];
  if (c == '"') {
    StartValue(Delim::kDouble);
    return InAttrValue(i + 1);
  }
  if (c == '\'') {
    StartValue(Delim::kSingle);
    return InAttrValue(i + 1);
  }
  if (c == '>') {
    EndOfTag();
    return i + 1;
  }
  StartValue(Delim::kUnquoted);
  return InAttrValue(i);
}

std::size_t Scanner::InAttrValue(std::size_t i) {
  const std::size_t n = text_.size();
  while (i < n) {
    char c = text_[i];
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
      return i + 1;
    }
    if (ctx_.attr == Attr::kPlain || ctx_.attr == Attr::kUnsafe) {
      if (d == Delim::kAddedQuotes && c == '"') {
        ++i;
        continue;
      }
      constexpr std::string_view kUnquotedEnds = " \t\n\f\r>";
      constexpr std::string_view kAddedQuotesEnds = " \t\n\f\r>\"";
      std::size_t end = d == Delim::kDouble        ? FindByte(text_, '"', i)
                        : d == Delim::kSingle      ? FindByte(text_, '\'', i)
                        : d == Delim::kAddedQuotes ? text_.find_first_of(kAddedQuotesEnds, i)
                                                   : text_.find_first_of(kUnquotedEnds, i);
      i = end == std::string_view::npos ? n : end;
    } else if (c == '&') {
      auto [decoded, length] = DecodeEntity(text_, i);
      FeedValueByte(decoded);
      i += length;
    } else if (ctx_.attr == Attr::kUrl && ctx_.url >= Url::kPath &&
               (d == Delim::kDouble || d == Delim::kSingle)) {
      // In a URL's path only "?" and "#" change the part, and in its query
      // nothing does: the bytes up to the next that may are passed at once.
      const char quote = d == Delim::kDouble ? '"' : '\'';
      const bool query = ctx_.url == Url::kQuery;
      FeedValueByte(c);
      ++i;
      while (i < n && text_[i] != quote && text_[i] != '&' &&
             (query || (text_[i] != '?' && text_[i] != '#'))) {
        ++i;
      }
    } else {
      FeedValueByte(c);
      ++i;
    }
  }
  return i;
}

std::size_t Scanner::InComment(std::size_t i) {
  std::size_t end = std::string_view::npos;
  for (std::size_t p = text_.find("--", i); p != std::string_view::npos;
       p = text_.find("--", p + 1)) {
    std::string_view after = text_.substr(p + 2);
    if (after.starts_with(">")) end = p + 3;
    if (after.starts_with("!>")) end = p + 4;
    if (end != std::string_view::npos) break;
  }
  if (end == std::string_view::npos) return text_.size();
  run_ = end;
  ctx_.state = State::kText;
  return end;
}

std::size_t Scanner::InDeclaration(std::size_t i) {
  std::size_t gt = FindByte(text_, '>', i);
  if (gt == std::string_view::npos) return text_.size();
  ctx_.state = State::kText;
  return gt + 1;
}

// At the end of the text, an action follows. What waits for the next byte is
// settled here, so no comment can begin or end across the action.
void Scanner::SettleAtEnd(bool carried) {
  const std::size_t n = text_.size();
  bool in_comment = InRawTextComment(ctx_);
  if (IsRawText(ctx_.state) && !carried) {
    ctx_.end_prefix = 0;
    std::string_view tag = EndTagOf(ctx_.state);
    for (std::size_t k = std::min(tag.size(), n); k >= 1 && !in_comment; --k) {
      if (StartsWithNoCase(text_.substr(n - k), tag.substr(0, k))) {
        ctx_.end_prefix = static_cast<std::uint8_t>(k);
        break;
      }
    }
  }
  if (in_comment) ctx_.end_prefix = 0;  // the comment is left out, and the bytes with it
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
