// HTML block start and end conditions: the raw-text, comment, processing
// instruction, declaration and CDATA starts by their opening text, the tag
// kinds by the shared tag grammar over the whole line, and the short form of
// kind 6 by its tag name alone. Tests: tests/commonmark/blocks_test.cpp.
#include "commonmark/internal/html_blocks.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "commonmark/internal/link_syntax.hpp"
#include "commonmark/internal/tag_syntax.hpp"

namespace commonmark::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The 63 block tag names of HTML blocks, sorted.
constexpr std::array<std::string_view, 63> kBlockTagNames = {
    "address", "article", "aside",    "base",     "basefont", "blockquote", "body",
    "caption", "center",  "col",      "colgroup", "dd",       "details",    "dialog",
    "dir",     "div",     "dl",       "dt",       "fieldset", "figcaption", "figure",
    "footer",  "form",    "frame",    "frameset", "h1",       "h2",         "h3",
    "h4",      "h5",      "h6",       "head",     "header",   "hr",         "html",
    "iframe",  "legend",  "li",       "link",     "main",     "menu",       "menuitem",
    "meta",    "nav",     "noframes", "ol",       "optgroup", "option",     "p",
    "param",   "search",  "section",  "summary",  "table",    "tbody",      "td",
    "tfoot",   "th",      "thead",    "title",    "tr",       "track",      "ul"};

constexpr size_t kMaxBlockTagName = 10;  // "blockquote", "figcaption"

// A tag name in lower case; empty when it is longer than every block tag name.
class LowerName {
 public:
  explicit LowerName(std::string_view name) {
    if (name.size() > text_.size()) return;
    for (size_t i = 0; i < name.size(); ++i) text_[i] = Lower(name[i]);
    size_ = name.size();
  }
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  std::array<char, kMaxBlockTagName> text_{};
  size_t size_ = 0;
};

bool IsBlockTagName(std::string_view name) {
  LowerName lower(name);
  return !lower.view().empty() &&
         std::binary_search(kBlockTagNames.begin(), kBlockTagNames.end(), lower.view());
}

bool EqualsNoCase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// Whether `text` begins, ignoring ASCII case, with `lower_word`.
bool StartsWithNoCase(std::string_view text, std::string_view lower_word) {
  return text.size() >= lower_word.size() &&
         EqualsNoCase(text.substr(0, lower_word.size()), lower_word);
}

// Kind 7's tag pattern over a whole line (`s` starts at "<" and ends before
// the line ending): the tag's name and whether it is a closing tag, or
// std::nullopt when the line is not exactly one tag followed by white space.
std::optional<ScannedTag> ScanLineTag(std::string_view s) {
  std::optional<ScannedTag> tag = ScanTag(s, 0, DirectFinder{s}, SpacesAfterSlash::kAllowed);
  if (!tag || !RestIsLineSpace(s.substr(tag->end))) return std::nullopt;
  return tag;
}

}  // namespace

HtmlBlockKind HtmlStartKind(std::string_view s, bool may_be_kind7) {
  std::string_view after = s.substr(1);
  for (std::string_view word : {"script", "pre", "style", "textarea"}) {
    if (StartsWithNoCase(after, word)) {
      std::string_view rest = after.substr(word.size());
      if (rest.empty() || IsLineSpace(rest[0]) || rest[0] == '\f' || rest[0] == '>' ||
          rest.starts_with("/>")) {
        return HtmlBlockKind::kRawText;
      }
    }
  }
  if (after.starts_with("!--")) return HtmlBlockKind::kComment;
  if (after.starts_with("?")) return HtmlBlockKind::kProcessingInstruction;
  if (after.size() >= 2 && after[0] == '!' && after[1] >= 'A' && after[1] <= 'Z') {
    return HtmlBlockKind::kDeclaration;
  }
  if (after.starts_with("![CDATA[")) return HtmlBlockKind::kCdata;
  if (const std::optional<ScannedTag> tag = ScanLineTag(s)) {
    if (IsBlockTagName(tag->name)) return HtmlBlockKind::kBlockTag;
    LowerName lower(tag->name);
    if (lower.view() != "script" && lower.view() != "style" && lower.view() != "pre" &&
        may_be_kind7) {
      return HtmlBlockKind::kOtherTag;
    }
  }
  // The short form of kind 6.
  size_t i = 0;
  if (i < after.size() && after[i] == '/') {
    ++i;
    while (i < after.size() && after[i] == ' ') ++i;
  }
  size_t name_start = i;
  while (i < after.size() && (IsLetter(after[i]) || IsDigit(after[i]))) ++i;
  if (i == name_start || !IsBlockTagName(after.substr(name_start, i - name_start))) {
    return HtmlBlockKind::kNone;
  }
  std::string_view rest = after.substr(i);
  if (rest.empty() || IsLineSpace(rest[0]) || rest[0] == '>' || rest.starts_with("/>")) {
    return HtmlBlockKind::kBlockTag;
  }
  return HtmlBlockKind::kNone;
}

// Whether `line` meets the end condition of an HTML block of kind 1 to 5.
bool HtmlEnds(HtmlBlockKind kind, std::string_view line) {
  switch (kind) {
    case HtmlBlockKind::kRawText:
      for (size_t i = line.find("</"); i != std::string_view::npos; i = line.find("</", i + 1)) {
        std::string_view rest = line.substr(i + 2);
        for (std::string_view word : {"script>", "pre>", "style>", "textarea>"}) {
          if (StartsWithNoCase(rest, word)) return true;
        }
      }
      return false;
    case HtmlBlockKind::kComment:
      return line.find("-->") != std::string_view::npos;
    case HtmlBlockKind::kProcessingInstruction:
      return line.find("?>") != std::string_view::npos;
    case HtmlBlockKind::kDeclaration:
      return line.find('>') != std::string_view::npos;
    case HtmlBlockKind::kCdata:
      return line.find("]]>") != std::string_view::npos;
    default:
      return false;
  }
}

}  // namespace commonmark::internal
