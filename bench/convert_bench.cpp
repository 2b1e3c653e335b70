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
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/articles/markdown.hpp"
#include "commonmark/commonmark.hpp"
#include "tests/commonmark/pathological_inputs.hpp"

namespace {

constexpr size_t kInputBytes = 1 << 20;  // size of every adversarial input and the baseline
constexpr size_t kLargeFactor = 4;       // the second size, as a multiple of the first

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

// The service's road on the article of the load benchmark
// (bench/load/finished_edit.lua): 46 paragraphs with emphasis, a code span
// and a link, 4,002 bytes, through ConvertToHTML as the finished-edit handler
// calls it (the text passed by value, the fragment returned).
void BM_Article4K(benchmark::State& state) {
  std::string article;
  for (int i = 0; i < 46; ++i) {
    article +=
        "An article paragraph with *emphasis*, `code` and a [link](https://example.com/page).\n\n";
  }
  for (auto _ : state) {
    articles::Conversion result = articles::ConvertToHTML(article);
    benchmark::DoNotOptimize(result.html.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(article.size()));
}
BENCHMARK(BM_Article4K)->Unit(benchmark::kMicrosecond);

// The baseline and the pathological inputs at kInputBytes each, built once.
const std::vector<commonmark_test::PathologicalInput>& Inputs() {
  static const std::vector<commonmark_test::PathologicalInput> inputs =
      commonmark_test::PathologicalInputs(kInputBytes);
  return inputs;
}

// state.range(0) is the number of copies of the 1 MiB input.
void BM_Input(benchmark::State& state, size_t index) {
  std::string input;
  for (int64_t i = 0; i < state.range(0); ++i) input += Inputs()[index].markdown;
  RunConversion(state, input);
}

const bool kRegistered = [] {
  for (size_t i = 0; i < Inputs().size(); ++i) {
    benchmark::RegisterBenchmark((std::string("BM_Input/") + Inputs()[i].name).c_str(),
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
  for (const auto& [name, input] : Inputs()) {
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
