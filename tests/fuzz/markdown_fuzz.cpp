// Fuzz target for the Markdown converter: converts arbitrary bytes and scans
// the fragment strictly. Every "<" must begin an element of the output table
// (or the raw HTML comment) with only its allowed attributes, every "&" one
// of the four entities, no ">" may stand in text, and no href or src may
// carry a dangerous scheme. Converting twice, once into memory and once to an
// output that receives the fragment in pieces, must give the same fragment.
// Taken as one block's inline content, the input must come out the same from
// the direct path for plain prose (when it takes it) and from the parser.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commonmark/commonmark.hpp"
#include "commonmark/internal/inline_nodes.hpp"

namespace {

constexpr std::string_view kComment = "<!-- raw HTML omitted -->";

[[noreturn]] void Fail(const char* what, std::string_view html, size_t at) {
  std::fprintf(stderr, "markdown_fuzz: %s at byte %zu of the fragment:\n%.*s\n", what, at,
               static_cast<int>(html.size()), html.data());
  std::abort();
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool AttributeAllowed(std::string_view tag, std::string_view attribute) {
  if (tag == "code") return attribute == "class";
  if (tag == "ol") return attribute == "start";
  if (tag == "a") return IsOneOf(attribute, {"href", "title"});
  if (tag == "img") return IsOneOf(attribute, {"src", "alt", "title"});
  return false;
}

// The attribute value as a browser reads it: the four entities decoded.
std::string Decode(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '&') {
      out += value[i];
      continue;
    }
    for (auto [entity, c] :
         {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}) {
      if (value.substr(i).starts_with(entity)) {
        out += c;
        i += std::string_view(entity).size() - 1;
        break;
      }
    }
  }
  return out;
}

bool DangerousUrl(std::string_view value) {
  // What a browser would look at: leading controls and spaces skipped, tabs
  // and line feeds removed, letters folded.
  std::string url;
  for (char c : Decode(value)) {
    if (url.empty() && static_cast<unsigned char>(c) <= ' ') continue;
    if (c == '\t' || c == '\n' || c == '\r') continue;
    url += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view u = url;
  if (u.starts_with("data:")) {
    for (std::string_view ok : {"data:image/png;", "data:image/gif;", "data:image/jpeg;",
                                "data:image/webp;", "data:image/svg+xml;"}) {
      if (u.starts_with(ok)) return false;
    }
    return true;
  }
  return u.starts_with("javascript:") || u.starts_with("vbscript:") || u.starts_with("file:");
}

bool EntityAt(std::string_view html, size_t i) {
  const std::string_view rest = html.substr(i);
  return rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
         rest.starts_with("&quot;");
}

// Scans one tag starting at html[i] == '<'; returns the index after it.
size_t ScanTag(std::string_view html, size_t i) {
  if (html.substr(i).starts_with(kComment)) return i + kComment.size();
  size_t p = i + 1;
  const bool closing = p < html.size() && html[p] == '/';
  if (closing) ++p;
  size_t name_end = p;
  while (name_end < html.size() && ((html[name_end] >= 'a' && html[name_end] <= 'z') ||
                                    (html[name_end] >= '1' && html[name_end] <= '6'))) {
    ++name_end;
  }
  const std::string_view tag = html.substr(p, name_end - p);
  if (!IsOneOf(tag, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "pre", "code", "blockquote",
                     "ul", "ol", "li", "em", "strong", "a", "img", "br"})) {
    Fail("tag not in the output table", html, i);
  }
  p = name_end;
  while (!closing && p < html.size() && html[p] == ' ') {
    size_t eq = html.find("=\"", p);
    if (eq == std::string_view::npos) Fail("attribute without value", html, p);
    const std::string_view attribute = html.substr(p + 1, eq - p - 1);
    if (!AttributeAllowed(tag, attribute)) Fail("attribute not allowed", html, p);
    const size_t value_begin = eq + 2;
    const size_t value_end = html.find('"', value_begin);
    if (value_end == std::string_view::npos) Fail("unterminated attribute", html, p);
    const std::string_view value = html.substr(value_begin, value_end - value_begin);
    for (size_t k = 0; k < value.size(); ++k) {
      if (value[k] == '<' || value[k] == '>')
        Fail("angle bracket in attribute", html, value_begin + k);
      if (value[k] == '&' && !EntityAt(value, k)) Fail("bare ampersand", html, value_begin + k);
    }
    if (attribute == "class" && !value.starts_with("language-")) Fail("class value", html, p);
    if (attribute == "start" &&
        (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)) {
      Fail("start value", html, p);
    }
    if ((attribute == "href" || attribute == "src") && DangerousUrl(value)) {
      Fail("dangerous destination", html, p);
    }
    p = value_end + 1;
  }
  if (p >= html.size() || html[p] != '>') Fail("malformed tag", html, i);
  return p + 1;
}

void Check(std::string_view html) {
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      i = ScanTag(html, i);
      continue;
    }
    if (c == '>') Fail("bare >", html, i);
    if (c == '"') Fail("bare double quote in text", html, i);
    if (c == '&' && !EntityAt(html, i)) Fail("bare ampersand", html, i);
    ++i;
  }
}

const commonmark::Converter& TheConverter() {
  static const commonmark::Converter converter;
  return converter;
}

}  // namespace

// Joins the pieces that a conversion streams to an output other than an
// empty in-memory one.
class JoinedPieces final : public commonmark::Output {
 public:
  std::optional<std::string> Write(std::string_view bytes) override {
    text.append(bytes);
    return std::nullopt;
  }
  std::string text;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  commonmark::StringOutput first;
  JoinedPieces second;
  if (TheConverter().Convert(source, first) || TheConverter().Convert(source, second)) {
    std::abort();  // writing into memory never fails
  }
  if (first.text() != second.text) {
    Fail("the fragment in one piece and in pieces differ", first.text(), 0);
  }
  Check(first.text());

  using namespace commonmark::internal;
  std::string by_direct;
  bool direct = false;
  {
    Appender out(by_direct);
    direct = WriteInlinesDirectly(source, out);
  }
  if (direct) {
    std::string by_parser;
    ReferenceMap references(ReferenceOutputBudget(source.size()));
    InlineLists lists;
    {
      Appender out(by_parser);
      WriteInlinesByParser(source, references, lists, out);
    }
    if (by_direct != by_parser) Fail("the direct inline path and the parser differ", by_direct, 0);
  }
  return 0;
}
