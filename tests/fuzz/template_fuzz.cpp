// Fuzz target for the template parser and escaper. The input is one or two
// template files (split at the first NUL byte). Every template of the set is
// rendered; the engine must never crash, and a rendered value must never
// produce a tag or attribute that the template text did not have: the output
// is tokenized with a small HTML tokenizer of its own and compared with the
// output of the same templates with every value replaced by a neutral one.
// The input is also scanned as plain text twice, with and without the fast
// path over script and style bytes, which must agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "html_template/html_template.hpp"
#include "html_template/internal/context.hpp"
#include "html_template/internal/render.hpp"
#include "html_template/internal/template.hpp"
#include "html_template/internal/testing.hpp"

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;  // output beyond this is cut off
constexpr std::size_t kMaxRendered = 8;      // templates rendered per input

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool StartsNoCase(std::string_view s, std::size_t at, std::string_view lower) {
  if (s.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (Lower(s[at + i]) != lower[i]) return false;
  }
  return true;
}

bool EndsTagName(std::string_view s, std::size_t at) {
  return at < s.size() && (IsSpace(s[at]) || s[at] == '/' || s[at] == '>');
}

// Where the end tag of a script element whose text begins at `i` stands, or
// npos: after "<!--" the text is escaped, after "<script" inside that doubly
// escaped, where "</script" only returns to escaped; "-->" (its dashes may be
// those of "<!--") returns to plain text.
std::size_t ScriptEnd(std::string_view s, std::size_t i) {
  int level = 0;
  std::size_t p = i;
  while (p < s.size()) {
    if (level > 0 && s.compare(p, 3, "-->") == 0) {
      level = 0;
      p += 3;
    } else if (s.compare(p, 2, "</") == 0 && StartsNoCase(s, p + 2, "script") &&
               EndsTagName(s, p + 8)) {
      if (level < 2) return p;
      level = 1;
      p += 8;
    } else if (level == 0 && s.compare(p, 4, "<!--") == 0) {
      level = 1;
      p += 2;
    } else if (level == 1 && s[p] == '<' && StartsNoCase(s, p + 1, "script") &&
               EndsTagName(s, p + 7)) {
      level = 2;
      p += 7;
    } else {
      ++p;
    }
  }
  return std::string_view::npos;
}

// The markup of an HTML text as a browser's tokenizer finds it, in brief:
// each tag as its name and number of attributes, each comment as "!". The text
// of a script element runs to the end tag that ScriptEnd finds.
std::vector<std::string> Markup(std::string_view s) {
  std::vector<std::string> out;
  std::string raw;  // element whose text runs to its end tag
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (raw == "script") {
      i = ScriptEnd(s, i);
      if (i == std::string_view::npos) return out;
      raw.clear();
    }
    if (!raw.empty()) {
      std::size_t p = i;
      for (;;) {
        p = s.find("</", p);
        if (p == std::string_view::npos) return out;
        std::size_t end = p + 2 + raw.size();
        if (StartsNoCase(s, p + 2, raw) && end < n &&
            (IsSpace(s[end]) || s[end] == '/' || s[end] == '>')) {
          break;
        }
        ++p;
      }
      i = p;
      raw.clear();
    }
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt;
    if (s.substr(i).starts_with("<!--")) {
      std::size_t end = s.find("-->", i + 4);
      out.push_back("!");
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    bool end_tag = i + 1 < n && s[i + 1] == '/';
    std::size_t name_at = i + (end_tag ? 2 : 1);
    if (name_at >= n || !IsAlpha(s[name_at])) {
      if (i + 1 < n && (s[i + 1] == '!' || s[i + 1] == '?' || end_tag)) {
        std::size_t gt = s.find('>', i);  // a declaration or bogus comment
        out.push_back("!");
        i = gt == std::string_view::npos ? n : gt + 1;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t p = name_at;
    std::string name;
    while (p < n && !IsSpace(s[p]) && s[p] != '/' && s[p] != '>') name += Lower(s[p++]);
    int attributes = 0;
    for (;;) {
      while (p < n && (IsSpace(s[p]) || s[p] == '/')) ++p;
      if (p >= n || s[p] == '>') break;
      ++attributes;
      std::size_t start = p;
      while (p < n && !IsSpace(s[p]) && s[p] != '/' && s[p] != '>' && (s[p] != '=' || p == start))
        ++p;
      while (p < n && IsSpace(s[p])) ++p;
      if (p < n && s[p] == '=') {
        ++p;
        while (p < n && IsSpace(s[p])) ++p;
        if (p < n && (s[p] == '"' || s[p] == '\'')) {
          std::size_t close = s.find(s[p], p + 1);
          p = close == std::string_view::npos ? n : close + 1;
        } else {
          while (p < n && !IsSpace(s[p]) && s[p] != '>') ++p;
        }
      }
    }
    out.push_back((end_tag ? "/" : "") + name + " " + std::to_string(attributes));
    i = p < n ? p + 1 : n;
    if (!end_tag &&
        (name == "script" || name == "style" || name == "title" || name == "textarea")) {
      raw = name;
    }
  }
  return out;
}

struct Rendered {
  bool ok = false;
  bool complete = true;
  std::string output;
};

Rendered Render(const html_template::Set& set, const std::string& name, bool neutral) {
  Rendered r;
  html_template::internal::RenderOptions options;
  options.neutral_values = neutral;
  auto error = html_template::internal::RenderWith(
      set, name,
      [&](std::string_view slice) {
        if (r.output.size() + slice.size() > kMaxOutput) {
          r.complete = false;
          return false;
        }
        r.output.append(slice);
        return true;
      },
      options);
  r.ok = !error.has_value();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t nul = input.find('\0');
  files.emplace_back("a.html", std::string(input.substr(0, nul)));
  if (nul != std::string_view::npos)
    files.emplace_back("b.html", std::string(input.substr(nul + 1)));

  {
    using html_template::internal::Context;
    using html_template::internal::Scanner;
    std::vector<std::string_view> fast_slices, slow_slices;
    Scanner fast(Context{}, &fast_slices, true);
    Scanner slow(Context{}, &slow_slices, false);
    fast.Feed(input);
    slow.Feed(input);
    std::string fast_out, slow_out;
    for (std::string_view p : fast_slices) fast_out.append(p);
    for (std::string_view p : slow_slices) slow_out.append(p);
    if (!(fast.context() == slow.context()) || fast_out != slow_out) __builtin_trap();
  }

  html_template::ParseResult set = html_template::ParseTexts(files);
  if (!set.ok()) {
    if (set.error().empty()) __builtin_trap();
    return 0;
  }
  std::vector<std::string> names;
  for (const auto& [name, unused] :
       html_template::internal::SetAccess::Data(set.value()).templates) {
    if (names.size() == kMaxRendered) break;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    Rendered real = Render(set.value(), name, false);
    if (!real.ok || !real.complete) continue;
    Rendered neutral = Render(set.value(), name, true);
    if (!neutral.ok || !neutral.complete) continue;
    if (Markup(real.output) != Markup(neutral.output)) __builtin_trap();
  }
  return 0;
}
