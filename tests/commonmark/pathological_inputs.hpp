// The family of pathological converter inputs: each defeats a naive parser
// by making some search or walk repeat, and each is cut or padded to exactly
// the size asked, beside a plain-prose baseline of the same size. Driven by
// tests/commonmark/pathological_test.cpp (under a time limit that catches
// quadratic work) and by bench/convert_bench.cpp (times against the
// baseline, bench/README.md).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace commonmark_test {

struct PathologicalInput {
  const char* name;  // as the benchmark names it: BM_Input/NAME
  std::string markdown;
};

namespace pathological {

constexpr int kDepth = 10000;  // nesting depth of the deep-nesting inputs

// `unit` repeated and cut to exactly `bytes`.
inline std::string Fill(const std::string& unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

inline std::string Times(std::string_view text, int n) {
  std::string s;
  s.reserve(text.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// `text`, then `last`, then line feeds to exactly `bytes`.
inline std::string Padded(std::string text, std::string_view last, size_t bytes) {
  text.append(last);
  text.resize(bytes, '\n');
  return text;
}

inline std::string BacktickRuns() {
  std::string s;
  for (int k = 1; s.size() < 40000; ++k) s += std::string(static_cast<size_t>(k), '`') + " a ";
  return s + "\n\n";
}

inline std::string Definitions() {
  std::string defs;
  std::string refs;
  for (int i = 0; i < 2000; ++i) {
    defs += "[label " + std::to_string(i) + "]: /url/" + std::to_string(i) + " \"title\"\n";
    refs += "[label " + std::to_string(i) + "] [x][label " + std::to_string(i) + "] ";
  }
  return defs + "\n" + refs + "\n\n";
}

}  // namespace pathological

// The baseline (first, "plain_text") and every pathological input, each of
// exactly `bytes` bytes (at least 128 KiB, so every repeated unit fits).
inline std::vector<PathologicalInput> PathologicalInputs(size_t bytes) {
  using namespace pathological;
  const int n = static_cast<int>((bytes - 3) / 2);
  return {
      {"plain_text",
       Fill("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\n"
            "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim\n"
            "veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip.\n\n",
            bytes)},
      {"open_brackets", Fill(std::string(30000, '[') + "\n\n", bytes)},
      {"nested_emphasis_star", Fill(Times("*a ", kDepth) + Times("a* ", kDepth) + "\n\n", bytes)},
      {"nested_emphasis_underscore",
       Fill(Times("_a ", kDepth) + Times("a_ ", kDepth) + "\n\n", bytes)},
      {"unclosed_strong", Fill(Times("**a ", kDepth) + "\n\n", bytes)},
      {"star_run", Fill(std::string("a").append(30000, '*').append("a\n\n"), bytes)},
      {"nested_block_quotes", Fill(std::string(kDepth, '>') + " a\n\n", bytes)},
      {"nested_lists", Fill(Times("- ", kDepth) + "a\n\n", bytes)},
      {"nested_list_continuation",
       Fill(Times("- ", kDepth / 2) + "a\n" + std::string(kDepth, ' ') + "b\n\n", bytes)},
      {"nested_list_then_blank_lines",
       Fill(Times("- ", kDepth) + "a\n" + std::string(kDepth * 4, '\n'), bytes)},
      {"unclosed_inline_links", Fill(Times("[a](", kDepth) + "\n\n", bytes)},
      {"backtick_runs", Fill(BacktickRuns(), bytes)},
      {"open_angles", Fill(std::string("x ").append(30000, '<').append("\n\n"), bytes)},
      {"unclosed_tags", Fill("x " + Times("<a b=", kDepth) + "\n\n", bytes)},
      {"unclosed_comments", Fill("x " + Times("<!-- ", kDepth) + "\n\n", bytes)},
      {"char_ref_starts", Fill("x " + Times("&#", 15000) + "\n\n", bytes)},
      {"definitions_and_references", Fill(Definitions(), bytes)},
      {"nested_link_texts", Fill(Times("[", 5000) + "a" + Times("](/u)", 5000) + "\n\n", bytes)},
      {"nested_images", Fill(Times("![", 5000) + "a" + Times("](/u)", 5000) + "\n\n", bytes)},
      // One construct as deep or as long as the whole input.
      {"deepest_block_quote", Padded(std::string(bytes - 4, '>'), " a", bytes)},
      {"deepest_list", Padded(Times("- ", n), "a", bytes)},
      {"bracket_run", Padded(std::string(bytes - 2, '['), "", bytes)},
      {"balanced_brackets", Padded(Times("[", n) + "a", Times("]", n), bytes)},
  };
}

}  // namespace commonmark_test
