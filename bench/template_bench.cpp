// Template engine: parse + check + render of a page, as every page request
// does it (nothing is cached). The editor page is read from the repository's
// website/templates; a second page of about 5 KB puts values in every escaping
// context. The sink counts bytes, as the server's reply buffer would take them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "html_template/html_template.hpp"
#include "html_template/internal/testing.hpp"

namespace {

std::string TemplatesDir() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../website/templates/";
}

std::string ReadFile(const std::string& path) {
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

}  // namespace

BENCHMARK_MAIN();
