// Tables of Markdown in, the exact HTML fragment out, run through the article
// conversion the service uses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/articles/markdown.hpp"

namespace commonmark_test {

struct Case {
  const char* description;
  std::string markdown;
  std::string html;
};

// Converts and expects no conversion error.
inline std::string Convert(const std::string& markdown) {
  articles::Conversion c = articles::ConvertToHTML(markdown);
  EXPECT_FALSE(c.error.has_value());
  return c.html;
}

inline void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Convert(c.markdown), c.html) << c.description;
}

// For outputs too large to print: reports only where they first differ.
inline void RunLargeTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string html = Convert(c.markdown);
    const auto diff = std::mismatch(html.begin(), html.end(), c.html.begin(), c.html.end());
    EXPECT_TRUE(html == c.html) << c.description << ": differs at byte "
                                << (diff.first - html.begin()) << " of " << html.size()
                                << " (expected " << c.html.size() << ")";
  }
}

}  // namespace commonmark_test
