// Template engine: parse + check + render of a page, as every page request
// does it (nothing is cached). The editor page is read from the repository's
// website/templates; a second page of about 5 KB puts values in every escaping
// context. The sink counts bytes, as the server's reply buffer would take them.
//
// Two modes compare builds of the engine instead of timing it:
// `template_bench --write_renders=DIR [INPUT...]` renders every template of the
// editor page, the test page, the value page and each INPUT (one or two
// template files split at the first NUL byte, as the fuzz target reads them),
// once with their values and once with neutral ones, into DIR/NAME.out; two
// builds agree when `diff -r` finds their directories equal.
// `template_bench --editor_page_rounds=N` parses and renders the editor page N
// times from memory, for counting instructions per page
// (valgrind --tool=callgrind --toggle-collect='*EditorPageRounds*');
// `--editor_page_file_rounds=N` does the same reading the files each time, as
// the service does (--toggle-collect='*EditorPageFileRounds*');
// `--value_page_rounds=N` parses and renders the value page N times from
// memory (--toggle-collect='*EditorPageRounds*').
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "html_template/html_template.hpp"
#include "html_template/internal/render.hpp"
#include "html_template/internal/template.hpp"
#include "html_template/internal/testing.hpp"

namespace {

// Runs the whole template path per iteration and counts the rendered bytes. Each benchmark hands a
// fresh parse result to RenderOnce, which reports a failed parse or render as a benchmark error.
// The editor page is measured twice, once with ParseFiles inside the timed loop and once from
// strings loaded beforehand, so the difference shows the cost of file access. The template
// directory is derived from this source file's path, so a relative __FILE__ resolves against the
// working directory.
std::string TemplatesDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../website/templates/";
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, with no error raised here.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ValuePage() {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>{{\"Articles & notes\"}}</title>\n"
      "<style>\n/* layout */\nbody { margin: 0; font: 1rem/1.5 system-ui; color: {{\"#222\"}}; }\n"
      "h1 { font-family: \"{{\"Serif Face\"}}\", serif; }\n"
      ".card { background: url({{\"/img/card.png\"}}); padding: {{\"1rem\"}}; }\n</style>\n"
      "</head>\n<body>\n<!-- the list of articles -->\n<main>\n";
  for (int i = 0; i < 24; ++i) {
    page += "<article class=\"card\" data-index=\"{{" + std::to_string(i) +
            "}}\">\n  <h2><a href=\"/articles/{{\"entry " + std::to_string(i) +
            "\"}}?from={{\"list&more\"}}\" title='{{\"It's here\"}}'>"
            "{{\"Entry <" +
            std::to_string(i) +
            ">\"}}</a></h2>\n"
            "  <p onclick=\"show({{" +
            std::to_string(i) +
            "}}, '{{\"a\"}}')\">{{\"Text\"}}</p>\n"
            "</article>\n";
  }
  page +=
      "</main>\n{{template \"footer\" \"2026\"}}\n<script>\n// keeps the list\n"
      "var items = {{\"x\"}}, re = /{{\"a.b\"}}/g, t = `{{\"t\"}}`;\n</script>\n</body>\n</html>\n";
  return page;
}

// Defines the "footer" that ValuePage calls, so both texts must be parsed as one set; {{.}} is the
// "2026" given in that call.
constexpr const char* kFooter =
    "{{define \"footer\"}}<footer><p>&copy; {{.}} <a href=\"{{\"mailto:editor@example.org\"}}\">"
    "{{\"Write to us\"}}</a></p></footer>{{end}}";

void RenderOnce(benchmark::State& state, const html_template::ParseResult& set, const char* name) {
  if (!set.ok()) {
    state.SkipWithError(set.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  auto error = set.value().Render(name, [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  });
  if (error) state.SkipWithError(error->c_str());
  benchmark::DoNotOptimize(bytes);
}

void BM_EditorPageFromFiles(benchmark::State& state) {
  std::vector<std::string> paths = {TemplatesDir() + "index.html", TemplatesDir() + "editor.html"};
  for (auto _ : state) {
    // The temporary parse result lives until the end of this full expression, so the reference in
    // RenderOnce stays valid throughout.
    RenderOnce(state, html_template::ParseFiles(paths), "index.html");
  }
}
BENCHMARK(BM_EditorPageFromFiles);

void BM_EditorPageFromMemory(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> texts = {
      {"index.html", ReadFile(TemplatesDir() + "index.html")},
      {"editor.html", ReadFile(TemplatesDir() + "editor.html")}};
  state.SetBytesProcessed(0);
  for (auto _ : state) {
    RenderOnce(state, html_template::ParseTexts(texts), "index.html");
  }
  // The rate is in bytes of template source, not of rendered output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(texts[0].second.size() + texts[1].second.size()));
}
BENCHMARK(BM_EditorPageFromMemory);

void BM_ValuePage(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> texts = {{"page.html", ValuePage()},
                                                            {"footer.html", kFooter}};
  for (auto _ : state) {
    RenderOnce(state, html_template::ParseTexts(texts), "page.html");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(texts[0].second.size()));
}
BENCHMARK(BM_ValuePage);

using NamedTexts = std::vector<std::pair<std::string, std::string>>;

NamedTexts EditorPageTexts() {
  return {{"index.html", ReadFile(TemplatesDir() + "index.html")},
          {"editor.html", ReadFile(TemplatesDir() + "editor.html")}};
}

// Output beyond this per render is cut off (templates that invoke themselves
// write until the nesting limit).
constexpr std::size_t kMaxRenderBytes = 1 << 20;

// Every template of the set rendered with its values and with neutral ones, or
// the parse error.
std::string RenderAll(const NamedTexts& texts) {
  html_template::ParseResult set = html_template::ParseTexts(texts);
  if (!set.ok()) return "parse error: " + set.error() + "\n";
  std::string out;
  for (const auto& [name, unused] :
       html_template::internal::SetAccess::Data(set.value()).templates) {
    for (bool neutral : {false, true}) {
      out += "== " + std::string(name) + (neutral ? " (neutral values)\n" : "\n");
      std::size_t written = 0;
      html_template::internal::RenderOptions options;
      options.neutral_values = neutral;
      auto error = html_template::internal::RenderWith(
          set.value(), name,
          [&](std::string_view piece) {
            if (written + piece.size() > kMaxRenderBytes) return false;
            written += piece.size();
            out.append(piece);
            return true;
          },
          options);
      out += "\n-- " + (error ? *error : std::string("ok")) + "\n";
    }
  }
  return out;
}

bool WriteRenders(const std::filesystem::path& dir, int count, char** inputs) {
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, NamedTexts>> cases = {
      {"editor_page", EditorPageTexts()},
      {"test_page", {{"test.html", ReadFile(TemplatesDir() + "test.html")}}},
      {"value_page", {{"page.html", ValuePage()}, {"footer.html", kFooter}}},
  };
  for (int i = 0; i < count; ++i) {
    std::string input = ReadFile(inputs[i]);
    std::size_t nul = input.find('\0');
    NamedTexts texts = {{"a.html", input.substr(0, nul)}};
    if (nul != std::string::npos) texts.emplace_back("b.html", input.substr(nul + 1));
    cases.emplace_back("input_" + std::filesystem::path(inputs[i]).filename().string(), texts);
  }
  for (const auto& [name, texts] : cases) {
    std::ofstream out(dir / (name + ".out"), std::ios::binary);
    out << RenderAll(texts);
    if (!out) return false;
  }
  return true;
}

[[gnu::noinline]] std::size_t EditorPageRounds(const NamedTexts& texts, const char* name,
                                               long rounds) {
  std::size_t bytes = 0;
  for (long i = 0; i < rounds; ++i) {
    html_template::ParseResult set = html_template::ParseTexts(texts);
    if (!set.ok()) return 0;
    set.value().Render(name, [&](std::string_view piece) {
      bytes += piece.size();
      return true;
    });
  }
  return bytes;
}

[[gnu::noinline]] std::size_t EditorPageFileRounds(const std::vector<std::string>& paths,
                                                   long rounds) {
  std::size_t bytes = 0;
  for (long i = 0; i < rounds; ++i) {
    html_template::ParseResult set = html_template::ParseFiles(paths);
    if (!set.ok()) return 0;
    set.value().Render("index.html", [&](std::string_view piece) {
      bytes += piece.size();
      return true;
    });
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWriteRenders = "--write_renders=";
  constexpr std::string_view kEditorPageRounds = "--editor_page_rounds=";
  constexpr std::string_view kEditorPageFileRounds = "--editor_page_file_rounds=";
  constexpr std::string_view kValuePageRounds = "--value_page_rounds=";
  if (argc >= 2 && std::string_view(argv[1]).starts_with(kWriteRenders)) {
    return WriteRenders(std::string_view(argv[1]).substr(kWriteRenders.size()), argc - 2, argv + 2)
               ? 0
               : 1;
  }
  if (argc == 2 && std::string_view(argv[1]).starts_with(kEditorPageRounds)) {
    long rounds = std::atol(argv[1] + kEditorPageRounds.size());
    NamedTexts texts = EditorPageTexts();
    return EditorPageRounds(texts, "index.html", rounds) > 0 ? 0 : 1;
  }
  if (argc == 2 && std::string_view(argv[1]).starts_with(kValuePageRounds)) {
    long rounds = std::atol(argv[1] + kValuePageRounds.size());
    NamedTexts texts = {{"page.html", ValuePage()}, {"footer.html", kFooter}};
    return EditorPageRounds(texts, "page.html", rounds) > 0 ? 0 : 1;
  }
  if (argc == 2 && std::string_view(argv[1]).starts_with(kEditorPageFileRounds)) {
    long rounds = std::atol(argv[1] + kEditorPageFileRounds.size());
    std::vector<std::string> paths = {TemplatesDir() + "index.html",
                                      TemplatesDir() + "editor.html"};
    return EditorPageFileRounds(paths, rounds) > 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
