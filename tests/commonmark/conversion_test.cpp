// ConvertToHTML: the fragment is buf's whole content, and a failing output
// turns into the conversion error with its fixed text and the empty fragment.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cmd/articles/markdown.hpp"

namespace {

class FailingOutput final : public commonmark::Output {
 public:
  std::optional<std::string> Write(std::string_view) override { return "no space left on device"; }
};

TEST(ConvertToHTML, ReturnsTheWholeFragment) {
  articles::Conversion c = articles::ConvertToHTML("# Hello");
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.html, "<h1>Hello</h1>\n");
}

TEST(ConvertToHTML, EmptyAndBlankInputsGiveTheEmptyFragment) {
  struct Case {
    const char* description;
    const char* markdown;
  };
  const Case cases[] = {
      {"empty input", ""},
      {"blanks and line endings only", " \t\r\n\n  \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    articles::Conversion conversion = articles::ConvertToHTML(c.markdown);
    EXPECT_FALSE(conversion.error);
    EXPECT_EQ(conversion.html, "");
  }
}

TEST(ConvertToHTML, AFailingOutputGivesTheConversionError) {
  commonmark::StringOutput buf;
  FailingOutput output;
  articles::Conversion c = articles::ConvertToHTMLInto("some *text*", buf, output);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(*c.error,
            "error: cmd/articles/markdown ConvertToHTML commonmark.Convert(): no space left on device");
  EXPECT_EQ(c.html, "");
}

TEST(ConvertToHTML, DefinitionsDoNotCarryOverBetweenArticles) {
  std::vector<std::thread> threads;
  std::vector<std::string> defined(8), undefined(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      defined[i] = articles::ConvertToHTML("[a]: /u\n\n[a]").html;
      undefined[i] = articles::ConvertToHTML("[a]").html;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(defined[i], "<p><a href=\"/u\">a</a></p>\n");
    EXPECT_EQ(undefined[i], "<p>[a]</p>\n");
  }
}

}  // namespace
