// ConvertToHTML: the fragment is buf's whole content, and a failing output
// turns into the conversion error with its fixed text and the empty fragment.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cmd/articles/markdown.hpp"

namespace {

// Refuses each piece with the same text, whatever it holds. The test expects that text at the end
// of the conversion error, behind the fixed prefix.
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
  EXPECT_EQ(
      *c.error,
      "error: cmd/articles/markdown ConvertToHTML commonmark.Convert(): no space left on device");
  EXPECT_EQ(c.html, "");
}

// Keeps every piece that it is given.
class PieceOutput final : public commonmark::Output {
 public:
  std::optional<std::string> Write(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return std::nullopt;
  }
  std::vector<std::string> pieces;
};

// An output other than an empty in-memory one receives the fragment in
// pieces as the blocks are written; joined, they are the fragment that
// ConvertToHTML returns, byte for byte.
TEST(ConvertToHTML, AnOutputReceivesTheSameFragmentInPieces) {
  const commonmark::Converter converter;
  struct Case {
    const char* description;
    std::string markdown;
  };
  const Case cases[] = {
      {"one block", "# Hello"},
      {"many blocks",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "- item *" + std::to_string(i) + "*\n\n> quote\n\n";
         return s;
       }()},
      {"deep nesting", std::string(100000, '>') + " a"},
      {"one long paragraph", std::string(300000, 'x') + " [a]\n\n[a]: /u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    PieceOutput output;
    EXPECT_FALSE(converter.Convert(c.markdown, output));
    std::string joined;
    for (const std::string& piece : output.pieces) joined += piece;
    EXPECT_EQ(joined, articles::ConvertToHTML(c.markdown).html);
    if (joined.size() > 1000000) {
      EXPECT_GT(output.pieces.size(), 10u);
    }
  }
}

// After a failed write nothing more is written.
TEST(ConvertToHTML, NothingIsWrittenAfterAFailedWrite) {
  class FailsOnce final : public commonmark::Output {
   public:
    std::optional<std::string> Write(std::string_view) override {
      ++writes;
      return "broken pipe";
    }
    int writes = 0;
  };
  const commonmark::Converter converter;
  FailsOnce output;
  std::string markdown;
  for (int i = 0; i < 100000; ++i) markdown += "paragraph\n\n";
  EXPECT_EQ(converter.Convert(markdown, output), "broken pipe");
  EXPECT_EQ(output.writes, 1);
}

TEST(ConvertToHTML, DefinitionsDoNotCarryOverBetweenArticles) {
  std::vector<std::thread> threads;
  // Each thread writes only its own two elements, and both vectors have their full size before the
  // first thread starts.
  std::vector<std::string> defined(8), undefined(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The definition comes first on each thread, so one left behind in thread or shared state
      // would turn the next result into a link.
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
