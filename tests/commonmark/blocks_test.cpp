// Block structure and block output: Markdown in, the exact HTML fragment out,
// through the article conversion the service uses.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "case_table.hpp"
#include "cmd/articles/markdown.hpp"

namespace {

using commonmark_test::Case;
using commonmark_test::Convert;
using commonmark_test::RunTable;

using namespace std::string_literals;

TEST(Blocks, Headings) {
  RunTable({
      {"seven # are no heading", "#######", "<p>#######</p>\n"},
      {"six # are the deepest level", "###### a", "<h6>a</h6>\n"},
      {"a lone # is an empty heading", "#", "<h1></h1>\n"},
      {"a closing run alone leaves the heading empty", "### ###", "<h3></h3>\n"},
      {"# needs white space after it", "#5", "<p>#5</p>\n"},
      {"closing run and trailing white space dropped", "## a ##  \n", "<h2>a</h2>\n"},
      {"a closing run not preceded by white space stays", "# a#", "<h1>a#</h1>\n"},
      {"three columns of indentation still start a heading", "   # a", "<h1>a</h1>\n"},
      {"four columns are code", "    # a", "<pre><code># a</code></pre>\n"},
      {"setext level 2", "a\n---", "<h2>a</h2>\n"},
      {"setext level 1 over two lines", "a\nb\n===\n", "<h1>a\nb</h1>\n"},
      {"spaced dashes under a paragraph are a thematic break", "a\n- - -", "<p>a</p>\n<hr>\n"},
      {"an underline below a lazy line is a thematic break", "> a\n---",
       "<blockquote>\n<p>a</p>\n</blockquote>\n<hr>\n"},
      {"extension attribute lists stay text", "# h {#id .c}", "<h1>h {#id .c}</h1>\n"},
  });
}

// The interrupting row uses stars on purpose, since dashes below "a" would be read as a heading
// underline. "*-*" has three marks but of two kinds, so it falls through to inline parsing, where
// the stars become emphasis around the dash.
TEST(Blocks, ThematicBreaks) {
  RunTable({
      {"three stars", "***", "<hr>\n"},
      {"spaces and a tab between", " - -\t-  ", "<hr>\n"},
      {"two are not enough", "**", "<p>**</p>\n"},
      {"mixed characters are no break", "*-*", "<p><em>-</em></p>\n"},
      {"interrupts a paragraph", "a\n***\nb", "<p>a</p>\n<hr>\n<p>b</p>\n"},
  });
}

TEST(Blocks, Lists) {
  RunTable({
      {"tight bullet list", "- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"a blank line between items makes it loose", "- a\n\n- b",
       "<ul>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ul>\n"},
      {"a blank line between blocks of an item makes it loose", "- a\n\n  b",
       "<ul>\n<li>\n<p>a</p>\n<p>b</p>\n</li>\n</ul>\n"},
      {"blank lines after the last item keep it tight", "- a\n- b\n\n\n",
       "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"a blank line nested deeper plays no part", "- a\n  > b\n  >\n  > c",
       "<ul>\n<li>a\n<blockquote>\n<p>b</p>\n<p>c</p>\n</blockquote>\n</li>\n</ul>\n"},
      {"nested list after a tight paragraph", "- a\n  - b",
       "<ul>\n<li>a\n<ul>\n<li>b</li>\n</ul>\n</li>\n</ul>\n"},
      {"an empty item", "-", "<ul>\n<li></li>\n</ul>\n"},
      {"an empty item after another", "- a\n-\n", "<ul>\n<li>a</li>\n<li></li>\n</ul>\n"},
      {"a marker before CR LF is no item", "- a\r\n-\r\n", "<ul>\n<li>a\n-</li>\n</ul>\n"},
      {"a marker before a lone CR is no item", "-\rb", "<p>-\rb</p>\n"},
      {"a marker, a space and CR LF is an empty item", "- \r\n", "<ul>\n<li></li>\n</ul>\n"},
      {"ordered list from 0", "0. a", "<ol start=\"0\">\n<li>a</li>\n</ol>\n"},
      {"parenthesis delimiter", "7) a", "<ol start=\"7\">\n<li>a</li>\n</ol>\n"},
      {"leading zeros dropped from the start", "007. a", "<ol start=\"7\">\n<li>a</li>\n</ol>\n"},
      {"nine digits are a marker", "123456789. a", "<ol start=\"123456789\">\n<li>a</li>\n</ol>\n"},
      {"ten digits are text", "1234567890. a", "<p>1234567890. a</p>\n"},
      {"a list from 2 cannot interrupt a paragraph", "a\n2. b", "<p>a\n2. b</p>\n"},
      {"a list from 1 interrupts a paragraph", "a\n1. b", "<p>a</p>\n<ol>\n<li>b</li>\n</ol>\n"},
      {"a lone dash under a paragraph is an underline", "a\n-\n", "<h2>a</h2>\n"},
      {"an empty item cannot interrupt a paragraph", "a\n*\n", "<p>a\n*</p>\n"},
      {"another bullet begins a new list", "- a\n+ b",
       "<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>\n"},
      {"another delimiter begins a new list", "1. a\n1) b",
       "<ol>\n<li>a</li>\n</ol>\n<ol>\n<li>b</li>\n</ol>\n"},
      {"four spaces after the marker are padding", "-    foo", "<ul>\n<li>foo</li>\n</ul>\n"},
      {"five spaces after the marker begin code", "-     foo\n",
       "<ul>\n<li>\n<pre><code>foo\n</code></pre>\n</li>\n</ul>\n"},
      {"continuation needs the item's width", "- a\n\n b", "<ul>\n<li>a</li>\n</ul>\n<p>b</p>\n"},
      {"an item may begin with one blank line only", "-\n\n  foo",
       "<ul>\n<li></li>\n</ul>\n<p>foo</p>\n"},
      {"a task list item is an ordinary item", "- [ ] a", "<ul>\n<li>[ ] a</li>\n</ul>\n"},
  });
}

TEST(Blocks, BlockQuotes) {
  RunTable({
      {"empty quote", ">", "<blockquote>\n</blockquote>\n"},
      {"lazy continuation", "> a\nb", "<blockquote>\n<p>a\nb</p>\n</blockquote>\n"},
      {"a blank line ends the quote", "> a\n\n> b",
       "<blockquote>\n<p>a</p>\n</blockquote>\n<blockquote>\n<p>b</p>\n</blockquote>\n"},
      {"a tab after > is used in part", ">\t\tfoo\n",
       "<blockquote>\n<pre><code>  foo\n</code></pre>\n</blockquote>\n"},
      {"nested quotes", "> > a",
       "<blockquote>\n<blockquote>\n<p>a</p>\n</blockquote>\n"
       "</blockquote>\n"},
  });
}

TEST(Blocks, CodeBlocks) {
  RunTable({
      {"info string's first word is the language", "~~~abc def\nx\n~~~\n",
       "<pre><code class=\"language-abc\">x\n</code></pre>\n"},
      {"a tab does not end the language word", "~~~abc\tdef\nx\n~~~\n",
       "<pre><code class=\"language-abc\tdef\">x\n</code></pre>\n"},
      {"backquote fences alike", "```abc def\nx\n```\n",
       "<pre><code class=\"language-abc\">x\n</code></pre>\n"},
      {"language word by resolved writing", "``` a\\_b&amp;<\nx\n```",
       "<pre><code class=\"language-a_b&amp;&lt;\">x\n</code></pre>\n"},
      {"a backquote in a backquote fence's info is no fence", "``` a`b\nx\n```",
       "<p>``` a`b\nx</p>\n<pre><code></code></pre>\n"},
      {"carriage returns stay in code", "~~~\r\nx\r\n~~~\r\n", "<pre><code>x\r\n</code></pre>\n"},
      {"code at the end of the input keeps no line ending", "    code",
       "<pre><code>code</code></pre>\n"},
      {"an unclosed fence runs to the end", "~~~\nx", "<pre><code>x</code></pre>\n"},
      {"an unclosed fence ends with its container", "> ~~~\n> x\ny",
       "<blockquote>\n<pre><code>x\n</code></pre>\n</blockquote>\n<p>y</p>\n"},
      {"two characters are no fence", "~~\nx\n~~", "<p>~~\nx\n~~</p>\n"},
      {"a shorter closing run is content", "````\n```\n````", "<pre><code>```\n</code></pre>\n"},
      {"fence indentation removed, short blank lines kept whole", "  ```\n    a\n b\n \n  ```",
       "<pre><code>  a\nb\n \n</code></pre>\n"},
      {"code is written raw", "    <a> & &amp; \\* \0"s,
       "<pre><code>&lt;a&gt; &amp; &amp;amp; \\* \0</code></pre>\n"s},
      {"blank lines inside indented code keep their extra columns", "    a\n      \n    b",
       "<pre><code>a\n  \nb</code></pre>\n"},
      {"trailing blank lines of indented code dropped", "    a\n\n    \nb",
       "<pre><code>a\n</code></pre>\n<p>b</p>\n"},
      {"indented code cannot interrupt a paragraph", "a\n    b", "<p>a\nb</p>\n"},
      {"a leading tab is code", "\tfoo", "<pre><code>foo</code></pre>\n"},
  });
}

TEST(Blocks, HtmlBlocks) {
  RunTable({
      {"end condition on the first line", "<!-- x -->\nfoo",
       "<!-- raw HTML omitted -->\n<p>foo</p>\n"},
      {"comment ended on a closing line", "<!--\nx\n-->",
       "<!-- raw HTML omitted -->\n<!-- raw HTML omitted -->\n"},
      {"kind 6 is written once", "<div>\nx\n</div>", "<!-- raw HTML omitted -->\n"},
      {"kind 6 ends at a blank line", "<div>\n\nx", "<!-- raw HTML omitted -->\n<p>x</p>\n"},
      {"kind 1 ended on a closing line", "<script>\nx\n</SCRIPT> y",
       "<!-- raw HTML omitted -->\n<!-- raw HTML omitted -->\n"},
      {"processing instruction", "<?php\nx\n?>",
       "<!-- raw HTML omitted -->\n<!-- raw HTML omitted -->\n"},
      {"CDATA", "<![CDATA[\nx\n]]>", "<!-- raw HTML omitted -->\n<!-- raw HTML omitted -->\n"},
      {"declaration with an upper-case letter", "<!DOCTYPE html>", "<!-- raw HTML omitted -->\n"},
      {"the shortest comments are complete", "<!-->\n<!--->\n",
       "<!-- raw HTML omitted -->\n<!-- raw HTML omitted -->\n"},
      {"an unclosed comment runs to the end", "<!--\n\nx", "<!-- raw HTML omitted -->\n"},
      {"kind 7 on a line of its own", "<x-y a='1' b>\nz", "<!-- raw HTML omitted -->\n"},
      {"kind 6 interrupts a paragraph", "a\n</div>", "<p>a</p>\n<!-- raw HTML omitted -->\n"},
      {"the longest block tag name", "a\n<figcaption>", "<p>a</p>\n<!-- raw HTML omitted -->\n"},
      {"a longer name is no block tag name", "a\n<figcaptions>",
       "<p>a\n<!-- raw HTML omitted --></p>\n"},
      {"kind 7 cannot interrupt a paragraph", "a\n<span>", "<p>a\n<!-- raw HTML omitted --></p>\n"},
      {"a lower-case declaration starts no block", "<!doctype html>",
       "<p>&lt;!doctype html&gt;</p>\n"},
  });
}

TEST(Blocks, Definitions) {
  RunTable({
      {"a definition alone writes nothing", "[x]: /u", ""},
      {"an underline under definitions only is text", "[x]: /u\n===", "<p>===</p>\n"},
      {"a dash underline under definitions only is a thematic break", "[x]: /u\n---", "<hr>\n"},
      {"an underline under definitions and text", "[x]: /u\nfoo\n===", "<h1>foo</h1>\n"},
      {"a placeholder counts as a block and as a tight paragraph", "- [x]: /u\n\n  b",
       "<ul>\n<li><p>b</p>\n</li>\n</ul>\n"},
      {"a definition may come after its use", "[a]\n\n[a]: /u", "<p><a href=\"/u\">a</a></p>\n"},
      {"a footnote is a definition and a reference", "a[^1]\n\n[^1]: note",
       "<p>a<a href=\"note\">^1</a></p>\n"},
  });
}

TEST(Blocks, LinesAndText) {
  RunTable({
      {"empty input", "", ""},
      {"blank input", " \t\r\n\r\n  \n\t", ""},
      {"a lone CR is one line", "a\rb", "<p>a\rb</p>\n"},
      {"CR LF ends lines outside code", "a\r\nb\r\n\r\nc\r\n", "<p>a\nb</p>\n<p>c</p>\n"},
      {"leading white space of paragraph lines dropped", "  a\n \t b", "<p>a\nb</p>\n"},
      {"invalid UTF-8 passes", "\xff\xfe\xc3", "<p>\xff\xfe\xc3</p>\n"},
      {"NUL in text becomes U+FFFD", "a\0b"s,
       "<p>a\xEF\xBF\xBD"
       "b</p>\n"},
      {"a table is a paragraph", "| a | b |\n| - | - |\n| 1 | 2 |",
       "<p>| a | b |\n| - | - |\n| 1 | 2 |</p>\n"},
      {"strikethrough and bare URLs are text", "~~a~~ https://x.org",
       "<p>~~a~~ https://x.org</p>\n"},
  });
}

// A line of prose (one that begins with no white space and no block start)
// continues or starts a paragraph without the block tests; what follows such
// lines must still close, underline, interrupt or lazily continue it.
TEST(Blocks, LinesOfProseAndTheLineAfterThem) {
  RunTable({
      {"an empty line closes the paragraph", "a\nb\n\nc", "<p>a\nb</p>\n<p>c</p>\n"},
      {"the end of the input closes it", "a\nb", "<p>a\nb</p>\n"},
      {"a line of white space closes it", "a\n  \t\nb", "<p>a</p>\n<p>b</p>\n"},
      {"an empty CR LF line closes it", "a\r\n\r\nb", "<p>a</p>\n<p>b</p>\n"},
      {"runs of empty lines are one", "a\n\n\n\nb\n", "<p>a</p>\n<p>b</p>\n"},
      {"an indented line continues it", "a\n    b\n\nc", "<p>a\nb</p>\n<p>c</p>\n"},
      {"an underline makes the lines a heading", "a\nb\n---\nc", "<h2>a\nb</h2>\n<p>c</p>\n"},
      {"a list item interrupts it", "a\n- b", "<p>a</p>\n<ul>\n<li>b</li>\n</ul>\n"},
      {"definitions alone leave nothing to write", "[x]: /u\n\n[x]",
       "<p><a href=\"/u\">x</a></p>\n"},
      {"definitions before text are taken", "[x]: /u\ntext [x]\n\n",
       "<p>text <a href=\"/u\">x</a></p>\n"},
      {"prose continues a quoted paragraph lazily", "> a\nb\n\nc",
       "<blockquote>\n<p>a\nb</p>\n</blockquote>\n<p>c</p>\n"},
      {"prose continues an item's paragraph lazily", "- a\nb", "<ul>\n<li>a\nb</li>\n</ul>\n"},
      {"prose after a blank line ends the list", "- a\n\nb", "<ul>\n<li>a</li>\n</ul>\n<p>b</p>\n"},
  });
}

// Lines of a fenced block at the top of the document are added after one scan
// of their indentation, unless it holds a tab or the line could close the block.
TEST(Blocks, LinesOfAFencedBlock) {
  RunTable({
      {"a fence of four columns of indentation is code", "```\n    ```\n```",
       "<pre><code>    ```\n</code></pre>\n"},
      {"the other fence character is code", "```\n~~~\n```", "<pre><code>~~~\n</code></pre>\n"},
      {"a closing fence may be indented and followed by spaces", "```\n  ```  \nb",
       "<pre><code></code></pre>\n<p>b</p>\n"},
      {"a tab is kept where the fence has no indentation", "```\n\tx\n```",
       "<pre><code>\tx\n</code></pre>\n"},
      {"a tab gives up the fence's columns", "  ```\n\tx\n```", "<pre><code>  x\n</code></pre>\n"},
      {"empty lines inside are kept", "```\na\n\n\nb\n```", "<pre><code>a\n\n\nb\n</code></pre>\n"},
  });
}

// Runs of markers on one line ("- - - a", ">>> a") each open a container in
// the last; the run ends wherever a marker is followed by anything else.
TEST(Blocks, RunsOfMarkersOnOneLine) {
  RunTable({
      {"a run of bullets nests lists", "- - - a",
       "<ul>\n<li>\n<ul>\n<li>\n<ul>\n<li>a</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n"},
      {"each bullet character begins its own list", "- * + a",
       "<ul>\n<li>\n<ul>\n<li>\n<ul>\n<li>a</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n"},
      {"a whole line of spaced dashes is a thematic break", "- - - -", "<hr>\n"},
      {"a break after a bullet of another character", "- * * *",
       "<ul>\n<li>\n<hr>\n</li>\n</ul>\n"},
      {"two spaces after the last bullet widen only that item", "- - -  a\n     b",
       "<ul>\n<li>\n<ul>\n<li>\n<ul>\n<li>a\nb</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n"},
      {"a tab after a bullet", "- -\ta", "<ul>\n<li>\n<ul>\n<li>a</li>\n</ul>\n</li>\n</ul>\n"},
      {"the last bullet of a run may be empty", "- - \n",
       "<ul>\n<li>\n<ul>\n<li></li>\n</ul>\n</li>\n</ul>\n"},
      {"a bullet after an ordered marker", "1. - a",
       "<ol>\n<li>\n<ul>\n<li>a</li>\n</ul>\n</li>\n</ol>\n"},
      {"a blank line inside the outer item makes only the outer list loose", "- - a\n\n  b",
       "<ul>\n<li>\n<ul>\n<li>a</li>\n</ul>\n<p>b</p>\n</li>\n</ul>\n"},
      {"a blank line inside the inner item makes only the inner list loose", "- - a\n\n    b",
       "<ul>\n<li>\n<ul>\n<li>\n<p>a</p>\n<p>b</p>\n</li>\n</ul>\n</li>\n</ul>\n"},
      {"a blank line before the next outer item", "- - a\n\n\n- b",
       "<ul>\n<li>\n<ul>\n<li>a</li>\n</ul>\n</li>\n<li>\n<p>b</p>\n</li>\n</ul>\n"},
      {"an inner list of two items inside an outer one of two", "- - a\n  - b\n- c",
       "<ul>\n<li>\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n</li>\n<li>c</li>\n</ul>\n"},
      {"an ordered list inside a bullet item", "- 1. a",
       "<ul>\n<li>\n<ol>\n<li>a</li>\n</ol>\n</li>\n</ul>\n"},
      {"the innermost and the outermost list loose, the middle one tight",
       "- - - a\n\n      b\n\n  c",
       "<ul>\n<li>\n<ul>\n<li>\n<ul>\n<li>\n<p>a</p>\n<p>b</p>\n</li>\n</ul>\n</li>\n"
       "</ul>\n<p>c</p>\n</li>\n</ul>\n"},
      {"a run of quote markers, a lazy line after it", ">>> a\n>> b",
       "<blockquote>\n<blockquote>\n<blockquote>\n<p>a\nb</p>\n</blockquote>\n"
       "</blockquote>\n</blockquote>\n"},
      {"a quote followed by a sibling inside its parent", ">>\n> a",
       "<blockquote>\n<blockquote>\n</blockquote>\n<p>a</p>\n</blockquote>\n"},
      {"quote markers with spaces and a tab between", "> > >\t> a",
       "<blockquote>\n<blockquote>\n<blockquote>\n<blockquote>\n<p>a</p>\n</blockquote>\n"
       "</blockquote>\n</blockquote>\n</blockquote>\n"},
  });
}

// Ten thousand open containers would cost a parser or writer that calls itself once per level as
// many stack frames. The comparisons use EXPECT_TRUE on a plain equality so that a failure does
// not print two texts of several hundred thousand bytes.
TEST(Blocks, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 10000;
  std::string quotes(kDepth, '>');
  std::string expected;
  for (int i = 0; i < kDepth; ++i) expected += "<blockquote>\n";
  expected += "<p>a</p>\n";
  for (int i = 0; i < kDepth; ++i) expected += "</blockquote>\n";
  // The blank lines carry no quote marker, so they close the whole stack of quotes at once.
  EXPECT_TRUE(Convert(quotes + " a\n\n\n") == expected);

  std::string items;
  for (int i = 0; i < kDepth; ++i) items += "- ";
  expected.clear();
  // The count starts at 1 because the innermost item is written apart: its tight text follows the
  // li tag directly, while the 9,999 outer items have a line feed before their nested list. The
  // closing tags are alike for all 10,000 levels.
  for (int i = 1; i < kDepth; ++i) expected += "<ul>\n<li>\n";
  expected += "<ul>\n<li>a";
  for (int i = 0; i < kDepth; ++i) expected += "</li>\n</ul>\n";
  // Blank lines after a deep list pass every item.
  EXPECT_TRUE(Convert(items + "a\n\n\n\n") == expected);
  // A line indented for every item continues the innermost paragraph.
  size_t a_at = expected.find("<li>a<");
  // Only the innermost li tag is followed by "a", so the search finds that one place. The 5 is the
  // length of the tag and the letter, which are put back with the second line added.
  std::string continued = expected.substr(0, a_at) + "<li>a\nb" + expected.substr(a_at + 5);
  // Each "- " takes two columns, so 20,000 spaces are exactly what the 10,000 items need.
  EXPECT_TRUE(Convert(items + "a\n" + std::string(2 * kDepth, ' ') + "b\n") == continued);
}

// Paragraph lines inside containers are joined into separate storage; a
// paragraph far longer than one storage chunk, and many short ones, must
// come out whole.
TEST(Blocks, JoinedParagraphContent) {
  std::string markdown;
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    markdown += "> line " + std::to_string(i) + "\n";
    if (i > 0) text += '\n';
    text += "line " + std::to_string(i);
  }
  EXPECT_TRUE(Convert(markdown) == "<blockquote>\n<p>" + text + "</p>\n</blockquote>\n");

  markdown.clear();
  std::string expected = "<ul>\n";
  for (int i = 0; i < 5000; ++i) {
    markdown += "- a" + std::to_string(i) + "\n  b\n";
    expected += "<li>a" + std::to_string(i) + "\nb</li>\n";
  }
  EXPECT_TRUE(Convert(markdown) == expected + "</ul>\n");
}

// The two results are compared only with each other, so this finds state left behind by the first
// conversion but does not fix what the output is. The input passes through a heading, a loose
// list, a quote, indented code and a definition to touch many kinds of state.
TEST(Blocks, SameInputTwiceIsIdentical) {
  const std::string md = "# t\n\n- a\n\n  b\n> c\n\n    d\n[e]: /f\n\n[e]";
  EXPECT_EQ(Convert(md), Convert(md));
}

TEST(Blocks, DefinitionsDoNotCarryOver) {
  EXPECT_EQ(Convert("[a]: /u\n\n[a]"), "<p><a href=\"/u\">a</a></p>\n");
  // This must run after the conversion that defines "a"; in the reverse order a leaked definition
  // would go unnoticed.
  EXPECT_EQ(Convert("[a]"), "<p>[a]</p>\n");
}

// Conversions on many threads at once share the process's one converter;
// each thread gets the fragment that a lone conversion gives.
TEST(Blocks, ConcurrentConversionsGiveTheirOwnResults) {
  const std::vector<std::string> inputs = {"# a &copy;", "- [x]\n\n[x]: /u", "> *b*", "    c"};
  std::vector<std::string> expected;
  for (const std::string& input : inputs) expected.push_back(articles::ConvertToHTML(input).html);
  // Per thread: the number of rounds whose fragment differed.
  std::vector<int> mismatches(inputs.size() * 8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < mismatches.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        if (articles::ConvertToHTML(inputs[i % inputs.size()]).html !=
            expected[i % inputs.size()]) {
          ++mismatches[i];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < mismatches.size(); ++i) {
    EXPECT_EQ(mismatches[i], 0) << inputs[i % inputs.size()];
  }
}

}  // namespace
