// Test helpers: parse texts, render one template, collect the output.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "html_template/html_template.hpp"
#include "html_template/internal/testing.hpp"

namespace html_template::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  std::string output;
  std::string error;  // empty when parsing and rendering succeeded
  int pieces = 0;     // calls of the sink
};

// Parses `files` and renders `name`; a parse error is reported in `error` too.
inline Outcome RenderFiles(const Files& files, const std::string& name) {
  Outcome outcome;
  ParseResult set = ParseTexts(files);
  if (!set.ok()) {
    outcome.error = set.error();
    return outcome;
  }
  std::optional<std::string> error = set.value().Render(name, [&](std::string_view piece) {
    outcome.output.append(piece);
    ++outcome.pieces;
    return true;
  });
  if (error) outcome.error = *error;
  return outcome;
}

// One file "t.html", rendered as "t.html".
inline Outcome RenderText(const std::string& text) {
  return RenderFiles({{"t.html", text}}, "t.html");
}

// A table row: the template `name` of a set made from `files` renders as
// `output`, with no error.
struct RenderCase {
  const char* description;
  Files files;
  const char* name;
  const char* output;
};

// Renders each case and expects its output, naming the case on failure.
inline void ExpectOutputs(std::span<const RenderCase> cases) {
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.description);
    Outcome outcome = RenderFiles(c.files, c.name);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output, c.output);
  }
}

}  // namespace html_template::testing
