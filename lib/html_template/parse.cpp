// Parser: files into one set of templates (tests: tests/html_template/parse_test.cpp).
// Each file is read whole and parsed before the next. Text outside definitions is
// the template of the file's base name; a definition replaces an earlier one unless
// it is empty, once per file. Text nodes are views of the file text, which the set
// keeps; text split only by comments or definitions is joined for the escaper.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "html_template/internal/bytes.hpp"
#include "html_template/internal/lex.hpp"
#include "html_template/internal/read_file.hpp"
#include "html_template/internal/template.hpp"
#include "html_template/internal/testing.hpp"
#include "posix/posix.hpp"

namespace html_template {
namespace {

using internal::Item;
using internal::Node;
using internal::Template;
using internal::Value;

// Returns a view into `path`, so the caller's string must outlive it.
// "website/templates/index.html" gives "index.html"; a path without a slash is its own base name,
// and one that ends in a slash gives an empty name.
std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

using internal::IsHex;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Appends one code point as one to four bytes. Surrogates and values past 0x10FFFF have no valid
// encoding and become U+FFFD. For example 0x20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 0x02, 0x80 | 0x2C, which is E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes a double-quoted literal (quotes included) with its backslash
// escapes; std::nullopt for an unknown or short escape. A literal without
// escapes is its own body; a decoded one is kept in `owned`.
std::optional<std::string_view> Unquote(std::string_view quoted,
                                        std::pmr::forward_list<std::string>& owned) {
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (body.find('\\') == std::string_view::npos) return body;
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    char e = body[i];
    std::size_t digits = 0;
    switch (e) {
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case '\'':
        out += '\'';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (body.size() - i - 1 < digits) return std::nullopt;
    std::uint32_t cp = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      if (!IsHex(body[i + k])) return std::nullopt;
      cp = cp * 16 + static_cast<std::uint32_t>(HexValue(body[i + k]));
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(cp);  // a byte, as written
    } else {
      AppendUtf8(out, cp);
    }
  }
  owned.push_front(std::move(out));
  return owned.front();
}

// A number: optional sign, then 0x/0o/0b digits, or decimal digits with an
// optional fraction and exponent.
bool IsNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Moves the shared `i` over a run of accepted digits and tells whether there was at least one,
  // so each part of a number checks itself and leaves `i` at the next part.
  auto digits = [&](auto is_digit) {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  // More than two bytes must be left, so a bare "0x" falls through to the decimal branch, which
  // reads the "0" and fails at the end because the "x" remains. "0x1F" passes with `i` at the end;
  // "0x1e+5" fails, since the sign is no hex digit.
  if (s.size() - i > 2 && s[i] == '0') {
    char base = static_cast<char>(s[i + 1] | 0x20);
    if (base == 'x' || base == 'o' || base == 'b') {
      i += 2;
      bool ok = base == 'x'   ? digits(IsHex)
                : base == 'o' ? digits([](char c) { return c >= '0' && c <= '7'; })
                              : digits([](char c) { return c == '0' || c == '1'; });
      return ok && i == s.size();
    }
  }
  if (!digits(decimal)) return false;
  // A point needs digits on both sides: "1.5e-3" passes, "1." does not.
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits(decimal)) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(decimal)) return false;
  }
  return i == s.size();
}

// Nodes a file's own template usually needs; it grows past that. Sizing it by
// counting the actions first would scan the text twice.
constexpr std::size_t kInitialNodes = 8;

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

// Parses the text of one file into the set.
class FileParser {
 public:
  FileParser(internal::SetData& set, std::string_view file, std::string_view text, int file_index)
      : set_(set),
        file_(file),
        text_(text),
        lexer_(text),
        file_index_(file_index),
        top_(&set.arena),
        define_(&set.arena) {}

  // Returns the error's text ("template: FILE:LINE: MESSAGE"), or std::nullopt.
  std::optional<std::string> Parse();

 private:
  std::string Error(std::size_t at, std::string_view message) const {
    return "template: " + std::string(file_) + ":" + std::to_string(internal::LineOf(text_, at)) +
           ": " + std::string(message);
  }
  Template& Current() { return in_define_ ? define_ : top_; }
  void AddText(std::string_view text);
  std::optional<std::string> ParseAction(std::size_t at);
  std::optional<std::string> ParseValue(const Item& item, Value& value, std::size_t at);
  std::optional<std::string> Add(Template tmpl, std::size_t at);

  internal::SetData& set_;
  // Both views are borrowed. text_ must point at the copy held in the set, because nodes and
  // Template::source keep pointing into it after the parser is gone.
  std::string_view file_;
  std::string_view text_;
  internal::Lexer lexer_;
  int file_index_;
  Template top_;
  Template define_;
  bool in_define_ = false;
};

void FileParser::AddText(std::string_view text) {
  Template& t = Current();
  if (!IsBlank(text)) t.empty = false;
  if (!t.nodes.empty() && t.nodes.back().kind == Node::Kind::kText) {
    std::string_view last = t.nodes.back().text;
    if (last.data() + last.size() != text.data()) {
      std::string joined;
      joined.reserve(last.size() + text.size());
      joined.append(last).append(text);
      set_.owned.push_front(std::move(joined));
      text = set_.owned.front();
    } else {
      text = std::string_view(last.data(), last.size() + text.size());
    }
    t.nodes.back().text = text;
    return;
  }
  Node node;
  node.text = text;
  t.nodes.push_back(std::move(node));
}

std::optional<std::string> FileParser::ParseValue(const Item& item, Value& value, std::size_t at) {
  switch (item.kind) {
    case Item::Kind::kDot:
      value.kind = Value::Kind::kDot;
      return std::nullopt;
    case Item::Kind::kString: {
      std::optional<std::string_view> text = Unquote(item.text, set_.owned);
      if (!text) return Error(item.at, "bad escape in quoted string");
      value.kind = Value::Kind::kString;
      value.text = *text;
      return std::nullopt;
    }
    case Item::Kind::kRawString:
      value.kind = Value::Kind::kString;
      value.text = item.text.substr(1, item.text.size() - 2);
      return std::nullopt;
    case Item::Kind::kNumber:
      if (!IsNumber(item.text)) return Error(item.at, "bad number syntax");
      value.kind = Value::Kind::kNumber;
      value.text = item.text;
      return std::nullopt;
    case Item::Kind::kIdent:
      if (item.text == "true" || item.text == "false") {
        value.kind = Value::Kind::kBool;
        value.text = item.text;
        return std::nullopt;
      }
      return Error(item.at, "unknown name \"" + std::string(item.text) + "\"");
    default:
      return Error(at, "missing value");
  }
}

std::optional<std::string> FileParser::ParseAction(std::size_t at) {
  // Collect the action's items up to "}}"; no action has more than three, so
  // a fourth only stands for "too many".
  struct Words {
    std::array<Item, 4> items;
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const Item& operator[](std::size_t i) const { return items[i]; }
  } words;
  for (;;) {
    Item item = lexer_.Next();
    if (item.kind == Item::Kind::kRight) break;
    if (item.kind == Item::Kind::kError) return Error(item.at, item.text);
    if (item.kind == Item::Kind::kEof) return Error(at, "unclosed action");
    if (words.count < words.items.size()) words.items[words.count++] = item;
  }
  if (words.empty()) return Error(at, "missing value in action");
  const Item& first = words[0];
  auto is_name = [](const Item& item) {
    return item.kind == Item::Kind::kString || item.kind == Item::Kind::kRawString;
  };
  auto name_of = [&](const Item& item, std::string_view& name) -> std::optional<std::string> {
    Value v;
    if (auto error = ParseValue(item, v, at)) return error;
    name = v.text;
    return std::nullopt;
  };

  if (first.kind == Item::Kind::kIdent && first.text == "define") {
    if (words.size() != 2 || !is_name(words[1])) {
      return Error(at, "define needs one quoted name");
    }
    if (in_define_) return Error(at, "define inside a definition");
    define_ = Template(&set_.arena);
    std::string_view name;
    if (auto error = name_of(words[1], name)) return error;
    define_.name = name;
    in_define_ = true;
    return std::nullopt;
  }
  if (first.kind == Item::Kind::kIdent && first.text == "end") {
    if (words.size() != 1) return Error(at, "unexpected words after end");
    if (!in_define_) return Error(at, "unexpected {{end}}");
    in_define_ = false;
    return Add(std::move(define_), at);
  }
  Template& t = Current();
  Node& node = t.nodes.emplace_back();  // filled in place; a failed parse drops the set
  node.at = at;
  t.empty = false;
  if (first.kind == Item::Kind::kIdent && first.text == "template") {
    if (words.size() < 2 || words.size() > 3 || !is_name(words[1])) {
      return Error(at, "template needs a quoted name and at most one value");
    }
    node.kind = Node::Kind::kInvoke;
    if (auto error = name_of(words[1], node.name)) return error;
    if (words.size() == 3) {
      if (auto error = ParseValue(words[2], node.value, at)) return error;
    }
  } else {
    if (words.size() != 1) return Error(at, "one value per action");
    node.kind = Node::Kind::kValue;
    if (auto error = ParseValue(first, node.value, at)) return error;
  }
  return std::nullopt;
}

std::optional<std::string> FileParser::Add(Template tmpl, std::size_t at) {
  tmpl.file = file_;
  tmpl.file_index = file_index_;
  tmpl.source = text_;
  auto found = set_.templates.find(tmpl.name);
  if (found == set_.templates.end()) {
    set_.templates.emplace(tmpl.name, std::move(tmpl));
    return std::nullopt;
  }
  Template& old = found->second;
  if (tmpl.empty && !old.empty) return std::nullopt;  // an empty definition never replaces
  if (!tmpl.empty && !old.empty && old.file_index == file_index_) {
    return Error(at, "template \"" + std::string(tmpl.name) + "\" defined twice");
  }
  old = std::move(tmpl);
  return std::nullopt;
}

std::optional<std::string> FileParser::Parse() {
  top_.name = file_;
  top_.nodes.reserve(kInitialNodes);
  for (;;) {
    Item item = lexer_.Next();
    switch (item.kind) {
      case Item::Kind::kText:
        AddText(item.text);
        break;
      case Item::Kind::kComment:
        break;
      case Item::Kind::kLeft:
        if (auto error = ParseAction(item.at)) return error;
        break;
      case Item::Kind::kError:
        return Error(item.at, item.text);
      case Item::Kind::kEof:
        if (in_define_) {
          return Error(text_.size(), "missing {{end}} of \"" + std::string(define_.name) + "\"");
        }
        return Add(std::move(top_), text_.size());
      default:
        return Error(item.at, "unexpected item");
    }
  }
}

struct ReadResult {
  std::string text;
  std::optional<std::string> error;
};

// Reads the file whole: through the thread's ring where it can, else with
// plain calls. A directory opens but cannot be read.
ReadResult ReadWhole(const std::string& path) {
  internal::FileRead read = internal::ReadOnThisThread(path);
  if (read.failed_call == nullptr) return {std::move(read.text), std::nullopt};
  return {{}, read.failed_call + (" " + path) + ": " + posix::ErrorText(read.error_number)};
}

template <typename NextText>
ParseResult ParseAll(std::string_view first_path, std::size_t count, NextText next_text) {
  if (count == 0) return ParseResult(std::string("template: no files named"));
  std::shared_ptr<Set> set = internal::SetAccess::New(std::string(BaseName(first_path)), count);
  for (std::size_t i = 0; i < count; ++i) {
    auto [path, text, error] = next_text(i);
    if (error) return ParseResult(std::move(*error));
    internal::SetData& data = internal::SetAccess::Data(*set);
    data.texts.push_back(std::move(text));
    data.owned.emplace_front(BaseName(path));
    FileParser parser(data, data.owned.front(), data.texts.back(), static_cast<int>(i));
    if (auto parse_error = parser.Parse()) return ParseResult(std::move(*parse_error));
  }
  return ParseResult(std::move(set));
}

// The member order matters: ParseAll unpacks path, text and error by position. `path` views the
// caller's list, which outlives the parse.
struct Source {
  std::string_view path;
  std::string text;
  std::optional<std::string> error;
};

}  // namespace

ParseResult ParseFiles(const std::vector<std::string>& paths) {
  // The empty list is checked here too, because paths[0] is evaluated before ParseAll can look at
  // the count.
  std::string_view first = paths.empty() ? std::string_view() : std::string_view(paths[0]);
  return ParseAll(first, paths.size(), [&](std::size_t i) {
    ReadResult read = ReadWhole(paths[i]);
    return Source{paths[i], std::move(read.text), std::move(read.error)};
  });
}

ParseResult ParseTexts(const std::vector<std::pair<std::string, std::string>>& named_texts) {
  std::string_view first =
      named_texts.empty() ? std::string_view() : std::string_view(named_texts[0].first);
  return ParseAll(first, named_texts.size(), [&](std::size_t i) {
    return Source{named_texts[i].first, named_texts[i].second, std::nullopt};
  });
}

}  // namespace html_template
