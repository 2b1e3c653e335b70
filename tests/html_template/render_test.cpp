// Rendering: the check before anything is written (undefined templates and
// values that cannot be escaped fail it; templates that end inside markup or
// invoke themselves pass), the analysis of one template per context, and
// output piece by piece.
#include "html_template/internal/render.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "html_template/html_template.hpp"
#include "html_template/internal/testing.hpp"
#include "render_support.hpp"

namespace html_template::testing {
namespace {

TEST(CheckFailure, WritesNothing) {
  struct Case {
    const char* description;
    Files files;
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"the chosen template is not in the set",
       {{"test.html", "{{define \"other\"}}x{{end}}"}},
       "content",
       "template: no template \"content\" in set \"test.html\""},
      {"an invoked template that no file defines, after text",
       {{"index.html", "<p>hello</p>\n{{template \"nope\"}}"}},
       "index.html",
       "template: index.html:2: no template \"nope\""},
      {"an undefined template deep in the invocations",
       {{"index.html", "a{{template \"b\"}}"},
        {"editor.html",
         "{{define \"b\"}}b{{template \"c\"}}{{end}}\n"
         "{{define \"c\"}}c\n{{template \"d\"}}{{end}}"}},
       "index.html",
       "template: editor.html:3: no template \"d\""},
      {"a value in a tag name",
       {{"t.html", "<a{{\"b\"}}>"}},
       "t.html",
       "template: t.html:1: no safe way to insert a value in a tag name"},
      {"an attribute name with a byte that ends names",
       {{"t.html", "<a {{\"x=y\"}}>"}},
       "t.html",
       "template: t.html:1: no safe way to insert a value in a tag"},
      {"an empty attribute name",
       {{"t.html", "<a {{\"\"}}=\"1\">"}},
       "t.html",
       "template: t.html:1: no safe way to insert a value in a tag"},
      {"a value in a document type declaration",
       {{"t.html", "<!DOCTYPE {{\"html\"}}>"}},
       "t.html",
       "template: t.html:1: no safe way to insert a value in a document type "
       "declaration"},
      {"a value in an srcdoc attribute",
       {{"t.html", "<iframe srcdoc=\"{{\"<b>\"}}\"></iframe>"}},
       "t.html",
       "template: t.html:1: no safe way to insert a value in an srcdoc attribute"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Outcome outcome = RenderFiles(c.files, c.name);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.pieces, 0);
    EXPECT_EQ(outcome.output, "");
  }
}

TEST(RenderOutput, Contexts) {
  const RenderCase cases[] = {{"one template escaped for each place it is invoked in",
                               {{"t.html",
                                 "{{define \"v\"}}{{.}}{{end}}"
                                 "<p>{{template \"v\" \"<b>\"}}</p>"
                                 "<a href=\"{{template \"v\" \"javascript:x\"}}\">"
                                 "<script>f({{template \"v\" \"</script>\"}})</script>"}},
                               "t.html",
                               "<p>&lt;b&gt;</p><a href=\"about:invalid#blocked\">"
                               "<script>f(\"\\u003c\\/script\\u003e\")</script>"},
                              {"one template's own text in text, in a title and in a comment",
                               {{"t.html",
                                 "{{define \"t\"}}x < y<!--c-->{{end}}{{define \"u\"}}<b>{{end}}"
                                 "<p>{{template \"t\"}}</p><title>{{template \"t\"}}</title>"
                                 "<!-- {{template \"u\"}} -->"}},
                               "t.html",
                               "<p>x &lt; y</p><title>x &lt; y&lt;!--c--></title>"},
                              {"a template that leaves its caller inside an attribute",
                               {{"t.html",
                                 "{{define \"open\"}}<a href=\"{{end}}"
                                 "{{template \"open\"}}{{\"javascript:x\"}}\">"}},
                               "t.html",
                               "<a href=\"about:invalid#blocked\">"},
                              {"the same template twice in one context",
                               {{"t.html",
                                 "{{define \"x\"}}<i>{{.}}</i>{{end}}"
                                 "{{template \"x\" 1}}{{template \"x\" 1}}{{template \"x\" 2}}"}},
                               "t.html",
                               "<i>1</i><i>1</i><i>2</i>"},
                              {"a named template rendered by itself",
                               {{"test.html", "top{{define \"content\"}}Hallo Welt{{end}}"}},
                               "content",
                               "Hallo Welt"},
                              {"an empty definition renders nothing",
                               {{"t.html", "[{{define \"e\"}} {{end}}{{template \"e\"}}]"}},
                               "t.html",
                               "[ ]"},
                              {"a template may end inside a title element",
                               {{"t.html", "<title>{{\"a<b\"}}"}},
                               "t.html",
                               "<title>a&lt;b"}};
  ExpectOutputs(cases);
}

// The check fails only for an undefined template or a value that cannot be
// escaped where it stands; a template whose text ends inside markup, with no
// value after that, is written as it is.
TEST(RenderOutput, EndsInsideMarkup) {
  const RenderCase cases[] = {
      {"ends inside a comment", {{"t.html", "<p>x</p><!-- open"}}, "t.html", "<p>x</p>"},
      {"ends inside an attribute",
       {{"t.html", "<p>a</p><a href=x"}},
       "t.html",
       "<p>a</p><a href=x"},
      {"ends inside a tag name", {{"t.html", "<p"}}, "t.html", "<p"},
      {"ends between attributes", {{"t.html", "<p class=\"a\" "}}, "t.html", "<p class=\"a\" "},
      {"ends inside a script", {{"t.html", "<script>var a;"}}, "t.html", "<script>var a;"},
      {"ends inside a script comment", {{"t.html", "<script>a;/* b"}}, "t.html", "<script>a;"},
      {"ends inside a style element", {{"t.html", "<style>p{}"}}, "t.html", "<style>p{}"},
      {"ends inside a document type declaration",
       {{"t.html", "a<!DOCTYPE html"}},
       "t.html",
       "a<!DOCTYPE html"},
      {"ends inside an invoked template's tag",
       {{"t.html", "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}"}},
       "t.html",
       "<a href=\""},
      {"ends inside an unquoted value that a value began",
       {{"t.html", "<a title={{\"x\"}}"}},
       "t.html",
       "<a title=\"x\""}};
  ExpectOutputs(cases);
}

// Taken in order, the page has seven parts: the opening tag, "a", the paragraph's start, the
// value, the paragraph's end, "a" again and the closing tag. The bound of five leaves room for
// joining some neighbours but rules out one call with the finished page.
TEST(Render, SendsThePagePieceByPiece) {
  Outcome outcome = RenderFiles(
      {{"index.html", "<html>{{template \"a\"}}<p>{{\"x\"}}</p>{{template \"a\"}}</html>"},
       {"editor.html", "{{define \"a\"}}<b>A</b>{{end}}"}},
      "index.html");
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, "<html><b>A</b><p>x</p><b>A</b></html>");
  EXPECT_GE(outcome.pieces, 5);  // never assembled whole first
}

// A sink that returns false ends the rendering with an error. What it received before, including
// the piece it refused, is not taken back.
TEST(Render, StopsWhenTheSinkFailsAndKeepsWhatWasWritten) {
  ParseResult set = ParseTexts({{"t.html", "one{{\"two\"}}three{{\"four\"}}"}});
  ASSERT_TRUE(set.ok());
  std::string out;
  int calls = 0;
  std::optional<std::string> error = set.value().Render("t.html", [&](std::string_view piece) {
    out.append(piece);
    // The piece is appended before the verdict: call 1 takes "one" and returns true, call 2 takes
    // "two" and returns false, so "three" must not arrive.
    return ++calls < 2;
  });
  // An empty optional compares unequal to the text, so a rendering that reports success fails here
  // as well.
  EXPECT_EQ(error, "template: writing the output failed");
  EXPECT_EQ(out, "onetwo");
  EXPECT_EQ(calls, 2);
}

TEST(Render, SetCanBeRenderedAgain) {
  ParseResult set = ParseTexts({{"t.html", "<a title={{\"x y\"}}>"}});
  ASSERT_TRUE(set.ok());
  for (int i = 0; i < 2; ++i) {
    std::string out;
    EXPECT_EQ(set.value().Render("t.html",
                                 [&](std::string_view p) {
                                   out.append(p);
                                   return true;
                                 }),
              std::nullopt);
    EXPECT_EQ(out, "<a title=\"x y\">");
  }
}

// A sink may render while a render is writing to it, also on the same set;
// each render writes its own page whole.
TEST(Render, SinkThatRendersWritesBothPages) {
  ParseResult outer = ParseTexts({{"o.html",
                                   "{{define \"a\"}}<b>{{.}}</b>{{end}}"
                                   "<p>{{template \"a\" 1}}</p><i>{{template \"a\" 2}}</i>"}});
  ParseResult inner = ParseTexts({{"i.html", "<a title={{\"x y\"}}>{{\"<\"}}</a>"}});
  ASSERT_TRUE(outer.ok() && inner.ok());
  std::string out;
  std::optional<std::string> error = outer.value().Render("o.html", [&](std::string_view piece) {
    out.append(piece);
    std::string nested;
    EXPECT_EQ(inner.value().Render("i.html",
                                   [&](std::string_view p) {
                                     nested.append(p);
                                     return true;
                                   }),
              std::nullopt);
    EXPECT_EQ(nested, "<a title=\"x y\">&lt;</a>");
    return true;
  });
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(out, "<p><b>1</b></p><i><b>2</b></i>");
}

// A template that invokes itself, directly or through others, passes the
// check: it is written as it is walked until the invocations are nested too
// deep, and the render stops there with what was written.
TEST(Recursion, StopsAtTheDepthLimitKeepingTheOutput) {
  struct Case {
    const char* description;
    const char* text;
    const char* prefix;    // written once before the repetition
    const char* repeated;  // written once per `levels` nested invocations
    std::size_t levels;
  };
  const Case cases[] = {
      {"a template that invokes itself",
       "x{{define \"a\"}}a{{template \"a\"}}b{{end}}{{template \"a\"}}y", "x", "a", 1},
      {"templates that invoke each other",
       "{{define \"a\"}}<i>{{template \"b\" 1}}{{end}}"
       "{{define \"b\"}}{{.}}{{template \"a\"}}{{end}}{{template \"a\"}}",
       "", "<i>1", 2},
      {"nothing after the recursion is checked",
       "{{define \"a\"}}a{{template \"a\"}}{{template \"undefined\"}}<a {{\"=\"}}>"
       "{{end}}{{template \"a\"}}",
       "", "a", 1},
      // The unquoted value never ends, so the quotes that the value opened
      // around it are not closed either.
      {"a recursion inside an unquoted value that a value began",
       "{{define \"a\"}}a{{template \"a\"}}{{end}}<p title={{\"v\"}}{{template \"a\"}}>",
       "<p title=\"v", "a", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Outcome outcome = RenderText(c.text);
    EXPECT_EQ(outcome.error, "template: templates invoke one another more than " +
                                 std::to_string(internal::kMaxInvocationDepth) + " deep");
    std::string expected = c.prefix;
    for (std::size_t i = 0; i < internal::kMaxInvocationDepth / c.levels; ++i) {
      expected += c.repeated;
    }
    EXPECT_EQ(outcome.output, expected);
  }
}

TEST(Render, LongChainOfInvocationsUsesNoCallStack) {
  // 20000 templates, each invoking the next: deep enough to overflow a
  // recursive walker under the sanitizers.
  constexpr int kDepth = 20000;
  // Builds a single file in which t0 invokes t1, t1 invokes t2 and so on, each invocation standing
  // between the template's opening and closing tags, so every level is still unfinished when the
  // next begins.
  std::string text;
  for (int i = 0; i < kDepth; ++i) {
    text += "{{define \"t" + std::to_string(i) + "\"}}<b>";
    // The last template invokes nothing; a call to "t20000" would fail the check as undefined.
    if (i + 1 < kDepth) text += "{{template \"t" + std::to_string(i + 1) + "\"}}";
    text += "</b>{{end}}";
  }
  // Stands outside the definitions, so it is the file's own content and starts the chain.
  text += "{{template \"t0\"}}";
  Outcome outcome = RenderText(text);
  EXPECT_EQ(outcome.error, "");
  // Each template adds "<b>" and "</b>", 3 + 4 = 7 bytes, so the whole output is 140,000 bytes.
  EXPECT_EQ(outcome.output.size(), static_cast<std::size_t>(kDepth) * 7);
}

}  // namespace
}  // namespace html_template::testing
