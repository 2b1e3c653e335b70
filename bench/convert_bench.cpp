// Converter throughput: a corpus of real Markdown documents, and a family of
// adversarial inputs, each the same size as a plain-text baseline, so their
// times compare directly with it; each input runs at two sizes, 4 times apart,
// so that a time growing faster than the size shows (results in
// bench/README.md).
//
// The corpus comes from bench/corpus/make_corpus.sh; its path is taken from the
// environment variable CONVERT_BENCH_CORPUS, else bench/corpus/corpus.md beside
// this file. `convert_bench --write_inputs=DIR` writes each adversarial input at
// its first size to DIR/NAME.md and exits (bench/check_outputs.sh converts them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commonmark/commonmark.hpp"

namespace {

constexpr size_t kInputBytes = 1 << 20;  // size of every adversarial input and the baseline
constexpr size_t kLargeFactor = 4;       // the second size, as a multiple of the first
constexpr int kDepth = 10000;            // nesting depth of the deep-nesting inputs

void RunConversion(benchmark::State& state, const std::string& markdown) {
  static const commonmark::Converter converter;
  for (auto _ : state) {
    commonmark::StringOutput out;
    converter.Convert(markdown, out);
    benchmark::DoNotOptimize(out.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(markdown.size()));
}

std::string CorpusPath() {
  if (const char* env = std::getenv("CONVERT_BENCH_CORPUS")) return env;
  return (std::filesystem::path(__FILE__).parent_path() / "corpus" / "corpus.md").string();
}

void BM_Corpus(benchmark::State& state) {
  static const std::string corpus = [] {
    std::ifstream in(CorpusPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  if (corpus.empty()) {
    state.SkipWithError("no corpus: run bench/corpus/make_corpus.sh or set CONVERT_BENCH_CORPUS");
    return;
  }
  RunConversion(state, corpus);
}
BENCHMARK(BM_Corpus)->Unit(benchmark::kMillisecond);

// `unit` repeated and cut to exactly kInputBytes.
std::string Fill(const std::string& unit) {
  std::string s;
  s.reserve(kInputBytes + unit.size());
  while (s.size() < kInputBytes) s += unit;
  s.resize(kInputBytes);
  return s;
}

std::string Times(std::string_view text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// `text` and line feeds to exactly kInputBytes.
std::string Padded(std::string text) {
  text.resize(kInputBytes, '\n');
  return text;
}

std::string BacktickRuns() {
  std::string s;
  for (int k = 1; s.size() < 40000; ++k) s += std::string(static_cast<size_t>(k), '`') + " a ";
  return s + "\n\n";
}

std::string Definitions() {
  std::string defs;
  std::string refs;
  for (int i = 0; i < 2000; ++i) {
    defs += "[label " + std::to_string(i) + "]: /url/" + std::to_string(i) + " \"title\"\n";
    refs += "[label " + std::to_string(i) + "] [x][label " + std::to_string(i) + "] ";
  }
  return defs + "\n" + refs + "\n\n";
}

const std::vector<std::pair<const char*, std::function<std::string()>>>& Inputs() {
  static const std::vector<std::pair<const char*, std::function<std::string()>>> inputs = {
      {"plain_text",
       [] {
         return Fill(
             "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\n"
             "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim\n"
             "veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip.\n\n");
       }},
      {"open_brackets", [] { return Fill(std::string(30000, '[') + "\n\n"); }},
      {"nested_emphasis_star",
       [] { return Fill(Times("*a ", kDepth) + Times("a* ", kDepth) + "\n\n"); }},
      {"nested_emphasis_underscore",
       [] { return Fill(Times("_a ", kDepth) + Times("a_ ", kDepth) + "\n\n"); }},
      {"unclosed_strong", [] { return Fill(Times("**a ", kDepth) + "\n\n"); }},
      {"star_run", [] { return Fill("a" + std::string(30000, '*') + "a\n\n"); }},
      {"nested_block_quotes", [] { return Fill(std::string(kDepth, '>') + " a\n\n"); }},
      {"nested_lists", [] { return Fill(Times("- ", kDepth) + "a\n\n"); }},
      {"nested_list_continuation",
       [] { return Fill(Times("- ", kDepth / 2) + "a\n" + std::string(kDepth, ' ') + "b\n\n"); }},
      {"nested_list_then_blank_lines",
       [] { return Fill(Times("- ", kDepth) + "a\n" + std::string(kDepth * 4, '\n')); }},
      {"unclosed_inline_links", [] { return Fill(Times("[a](", kDepth) + "\n\n"); }},
      {"backtick_runs", [] { return Fill(BacktickRuns()); }},
      {"open_angles", [] { return Fill("x " + std::string(30000, '<') + "\n\n"); }},
      {"unclosed_tags", [] { return Fill("x " + Times("<a b=", kDepth) + "\n\n"); }},
      {"unclosed_comments", [] { return Fill("x " + Times("<!-- ", kDepth) + "\n\n"); }},
      {"char_ref_starts", [] { return Fill("x " + Times("&#", 15000) + "\n\n"); }},
      {"definitions_and_references", [] { return Fill(Definitions()); }},
      {"nested_link_texts",
       [] { return Fill(Times("[", 5000) + "a" + Times("](/u)", 5000) + "\n\n"); }},
      {"nested_images",
       [] { return Fill(Times("![", 5000) + "a" + Times("](/u)", 5000) + "\n\n"); }},
      // One construct as deep or as long as the whole input.
      {"deepest_block_quote", [] { return Padded(std::string(kInputBytes - 4, '>') + " a"); }},
      {"deepest_list", [] { return Padded(Times("- ", (kInputBytes - 3) / 2) + "a"); }},
      {"bracket_run", [] { return Padded(std::string(kInputBytes - 2, '[')); }},
      {"balanced_brackets",
       [] {
         const int n = static_cast<int>((kInputBytes - 3) / 2);
         return Padded(Times("[", n) + "a" + Times("]", n));
       }},
  };
  return inputs;
}

// state.range(0) is the number of copies of the 1 MiB input.
void BM_Input(benchmark::State& state, size_t index) {
  static std::vector<std::string> built(Inputs().size());
  if (built[index].empty()) built[index] = Inputs()[index].second();
  std::string input;
  for (int64_t i = 0; i < state.range(0); ++i) input += built[index];
  RunConversion(state, input);
}

const bool kRegistered = [] {
  for (size_t i = 0; i < Inputs().size(); ++i) {
    benchmark::RegisterBenchmark((std::string("BM_Input/") + Inputs()[i].first).c_str(),
                                 [i](benchmark::State& state) { BM_Input(state, i); })
        ->Arg(1)
        ->Arg(static_cast<int64_t>(kLargeFactor))
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// Writes every adversarial input to `dir`/NAME.md; false when one cannot be written.
bool WriteInputs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, make] : Inputs()) {
    const std::string input = make();
    std::ofstream out(dir / (std::string(name) + ".md"), std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWriteInputs = "--write_inputs=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWriteInputs)) {
    return WriteInputs(std::string_view(argv[1]).substr(kWriteInputs.size())) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
