// Inline content: Markdown in, the exact HTML fragment out, through the
// article conversion the service uses; label normalisation and the label
// length limit; large adversarial inputs that must keep their exact output.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "cmd/articles/markdown.hpp"
#include "commonmark/internal/inline_nodes.hpp"
#include "commonmark/internal/references.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace {

using namespace std::string_literals;

using commonmark_test::Case;
using commonmark_test::Convert;
using commonmark_test::RunLargeTable;
using commonmark_test::RunTable;

// Reserving the full product first means the appends do not reallocate. With zero times the result
// is empty.
std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// A break is hard when two spaces or an unescaped backslash stand right before the line ending.
// The spaces are then dropped with any white space before them, which is how the tab in front of
// two spaces disappears. Before a backslash the space stays. The carriage return of CR LF belongs
// to the line ending and does not count as a second space.
TEST(Inlines, LineBreaks) {
  RunTable({
      {"two spaces", "a  \nb", "<p>a<br>\nb</p>\n"},
      {"backslash", "a\\\nb", "<p>a<br>\nb</p>\n"},
      {"white space before the backslash stays", "a \\\nb", "<p>a <br>\nb</p>\n"},
      {"two spaces before CR LF", "a  \r\nb", "<p>a<br>\nb</p>\n"},
      {"tabs alone are soft", "a\t\t\nb", "<p>a\nb</p>\n"},
      {"one space before CR LF is soft", "a \r\nb", "<p>a\nb</p>\n"},
      {"an escaped backslash is soft", "a\\\\\nb", "<p>a\\\nb</p>\n"},
      {"a final backslash stays", "a\\", "<p>a\\</p>\n"},
      {"other white space goes with the spaces", "a\t  \nb", "<p>a<br>\nb</p>\n"},
      {"after emphasis", "*a*  \nb", "<p><em>a</em><br>\nb</p>\n"},
      {"in a heading", "a\\\nb\n===", "<h1>a<br>\nb</h1>\n"},
  });
}

// Whether a run can open or close depends on the characters at both sides. In the first euro row
// the second star has punctuation before it and a letter behind it, so it can open but not close,
// and nothing pairs. In "*a**b*" the middle run could do both; with the first star the lengths add
// up to 3, and such a pair is refused, so the outer stars match each other.
TEST(Inlines, Emphasis) {
  // The no-break space literals are split before "a", which is a hex digit and would otherwise
  // extend the escape.
  RunTable({
      {"emphasis", "*a*", "<p><em>a</em></p>\n"},
      {"strong", "**a**", "<p><strong>a</strong></p>\n"},
      {"three on each side", "***a***", "<p><em><strong>a</strong></em></p>\n"},
      {"a leftover closer", "*a**", "<p><em>a</em>*</p>\n"},
      {"rule of 3", "*a**b*", "<p><em>a**b</em></p>\n"},
      {"underscore inside a word", "a_b_c", "<p>a_b_c</p>\n"},
      {"star inside a word", "a*b*c", "<p>a<em>b</em>c</p>\n"},
      {"escaped delimiters", "\\*a\\*", "<p>*a*</p>\n"},
      {"Unicode punctuation (symbol) flanking", "*\xE2\x82\xAC*a", "<p>*\xE2\x82\xAC*a</p>\n"},
      {"punctuation before opener", "\xE2\x82\xAC*a*", "<p>\xE2\x82\xAC<em>a</em></p>\n"},
      {"Unicode white space",
       "*\xC2\xA0"
       "a*",
       "<p>*\xC2\xA0"
       "a*</p>\n"},
      {"underscore after punctuation", "(_a_)", "<p>(<em>a</em>)</p>\n"},
      {"nested", "*a **b** c*", "<p><em>a <strong>b</strong> c</em></p>\n"},
      {"unmatched", "**a", "<p>**a</p>\n"},
  });
}

// Line endings become spaces before the stripping, so a span that begins and ends with one loses
// both. One space goes from each end only if the content is more than white space, and a tab
// between two spaces does not change that. A code span is found before emphasis: in the row with
// two stars the second lies inside the span, and the first is left without a partner.
TEST(Inlines, CodeSpans) {
  RunTable({
      {"one space stripped at each end", "` a `", "<p><code>a</code></p>\n"},
      {"only spaces are kept", "`  `", "<p><code>  </code></p>\n"},
      {"CR LF becomes one space", "`a\r\nb`", "<p><code>a b</code></p>\n"},
      {"unmatched backquote", "a ` b", "<p>a ` b</p>\n"},
      {"backslash and ampersand are raw", "`\\ &amp;`", "<p><code>\\ &amp;amp;</code></p>\n"},
      {"runs must have the same length", "``a`b``", "<p><code>a`b</code></p>\n"},
      {"a longer run does not close", "`a``", "<p>`a``</p>\n"},
      {"escaped opener", "\\`a`", "<p>`a`</p>\n"},
      {"binds tighter than emphasis", "*a`*`", "<p>*a<code>*</code></p>\n"},
      {"space, tab, space is not stripped", "` \t `", "<p><code> \t </code></p>\n"},
      {"line ending at both ends", "`\na\n`", "<p><code>a</code></p>\n"},
  });
}

// NUL is replaced by U+FFFD in ordinary text but passes unchanged through a code span. The s
// suffix keeps the bytes behind it, on the expected side too where NUL is written out.
TEST(Inlines, Quotes) {
  RunTable({
      {"quotes", "a'b\"c", "<p>a'b&quot;c</p>\n"},
      {"NUL in text", "a\0b"s,
       "<p>a\xEF\xBF\xBD"
       "b</p>\n"},
      {"NUL in a code span", "`a\0b`"s, "<p><code>a\0b</code></p>\n"s},
  });
}

// A destination has its escapes and references resolved first, is then percent-encoded and last
// escaped for HTML. In "/%41%4g" the first triple is valid and stays, while the second is not, so
// its percent sign becomes %25. A backslash before the ampersand stops the reference from being
// resolved. Seven hex digits are one more than a reference may have, so that text stays as well.
TEST(Inlines, InlineLinks) {
  // When the part in parentheses does not parse, the brackets are no link and the source text is
  // written. "/u(b)" with nothing behind it fails this way, because its one closing parenthesis
  // matches the inner opening one.
  RunTable({
      {"title", "[a](/u \"t\")", "<p><a href=\"/u\" title=\"t\">a</a></p>\n"},
      {"empty title", "[a](/u \"\")", "<p><a href=\"/u\" title=\"\">a</a></p>\n"},
      {"empty destination", "[a]()", "<p><a href=\"\">a</a></p>\n"},
      {"empty bracketed destination", "[a](<>)", "<p><a href=\"\">a</a></p>\n"},
      {"single-quoted title with quotes", "[a](/u 'b \"c\"')",
       "<p><a href=\"/u\" title=\"b &quot;c&quot;\">a</a></p>\n"},
      {"parenthesised title", "[a](/u (t))", "<p><a href=\"/u\" title=\"t\">a</a></p>\n"},
      {"references resolved", "[&amp;](&amp;)", "<p><a href=\"&amp;\">&amp;</a></p>\n"},
      {"bracketed with space and UTF-8", "[a](</\xC3\xA4 b>)",
       "<p><a href=\"/%C3%A4%20b\">a</a></p>\n"},
      {"percent triples", "[a](/%41%4g)", "<p><a href=\"/%41%254g\">a</a></p>\n"},
      {"< inside brackets", "[a](<b<c>)", "<p><a href=\"b%3Cc\">a</a></p>\n"},
      {"decimal reference", "[a](/&#0065;)", "<p><a href=\"/A\">a</a></p>\n"},
      {"escaped ampersand", "[a](/\\&#65;)", "<p><a href=\"/&amp;#65;\">a</a></p>\n"},
      {"seven hex digits", "[a](/&#x0000041;)", "<p><a href=\"/&amp;#x0000041;\">a</a></p>\n"},
      {"balanced parentheses", "[a](/u(b(c)))", "<p><a href=\"/u(b(c))\">a</a></p>\n"},
      {"unbalanced parentheses", "[a](/u(b)", "<p>[a](/u(b)</p>\n"},
      {"escaped parenthesis", "[a](/u\\()", "<p><a href=\"/u(\">a</a></p>\n"},
      {"over a line ending", "[a](\n/u\n\"t\"\n)", "<p><a href=\"/u\" title=\"t\">a</a></p>\n"},
      {"bracketed destination may not span lines", "[a](<1\n2>)", "<p>[a](&lt;1\n2&gt;)</p>\n"},
      {"unclosed title", "[a](/u \"t)", "<p>[a](/u &quot;t)</p>\n"},
      {"title needs a closing paren", "[a](/u \"t\" x)", "<p>[a](/u &quot;t&quot; x)</p>\n"},
  });
}

// The scheme is tested on the resolved destination and in any case, so a reference that yields the
// letter "s" does not hide it. Only the address is emptied: the link text, the title and the image
// description are still written. The data scheme is refused too, apart from certain image types
// such as the GIF row.
TEST(Inlines, DangerousDestinations) {
  RunTable({
      {"javascript", "[a](javascript:x)", "<p><a href=\"\">a</a></p>\n"},
      {"upper case", "[a](JAVASCRIPT:x)", "<p><a href=\"\">a</a></p>\n"},
      {"through a reference", "[a](java&#115;cript:x)", "<p><a href=\"\">a</a></p>\n"},
      {"autolink", "<javascript:x>", "<p><a href=\"\">javascript:x</a></p>\n"},
      {"allowed data image", "![i](data:image/gif;x)",
       "<p><img src=\"data:image/gif;x\" alt=\"i\"></p>\n"},
      {"other data", "![i](data:text/plain;x)", "<p><img src=\"\" alt=\"i\"></p>\n"},
      {"title of a dangerous link still written", "[a](vbscript:x \"t\")",
       "<p><a href=\"\" title=\"t\">a</a></p>\n"},
  });
}

// In "[x][b][a]" the first pair fails because "b" has no definition, so "[x]" is text and the
// parser goes on with "[b][a]" as a new full reference. References may stand before their
// definition, hence links can be resolved only once the blocks have been read.
TEST(Inlines, ReferenceLinks) {
  // A bad title has two outcomes. On the destination's own line it spoils the definition, and all
  // of it is text. On the next line the definition stands without a title, and that line begins a
  // paragraph. Labels are compared as written, with case folded and white space collapsed but no
  // reference resolved, so the label with the ampersand written out does not match the bare one.
  RunTable({
      {"shortcut, case folded", "[a]: /u\n\n[A]", "<p><a href=\"/u\">A</a></p>\n"},
      {"collapsed", "[a]: /u\n\n[a][]", "<p><a href=\"/u\">a</a></p>\n"},
      {"collapsed with a blank", "[a]: /u\n\n[a][ ]", "<p><a href=\"/u\">a</a></p>\n"},
      {"full", "[a]: /u\n\n[x][a]", "<p><a href=\"/u\">x</a></p>\n"},
      {"full without a definition", "[a]: /u\n\n[x][b]", "<p>[x][b]</p>\n"},
      {"full that fails leaves the second label to link", "[a]: /u\n\n[x][b][a]",
       "<p>[x]<a href=\"/u\">b</a></p>\n"},
      {"sharp s and SS", "[\xC3\x9F]: /u\n\n[SS]", "<p><a href=\"/u\">SS</a></p>\n"},
      {"first definition wins", "[a]: /1\n[a]: /2\n\n[a]", "<p><a href=\"/1\">a</a></p>\n"},
      {"definition after its use", "[a]\n\n[a]: /u", "<p><a href=\"/u\">a</a></p>\n"},
      {"title from the definition", "[a]: /u 't'\n\n[a]",
       "<p><a href=\"/u\" title=\"t\">a</a></p>\n"},
      {"title on a later line followed by text is no title", "[a]: /u\n\"t\" x\n\n[a]",
       "<p>&quot;t&quot; x</p>\n<p><a href=\"/u\">a</a></p>\n"},
      {"title on the same line followed by text: no definition", "[a]: /u \"t\" x",
       "<p>[a]: /u &quot;t&quot; x</p>\n"},
      {"title on the next line", "[a]: /u\n  't'\n\n[a]",
       "<p><a href=\"/u\" title=\"t\">a</a></p>\n"},
      {"definitions then text", "[a]: /u\n[b]: /v\nc [a] [b]",
       "<p>c <a href=\"/u\">a</a> <a href=\"/v\">b</a></p>\n"},
      {"labels are not resolved for matching", "[&amp;]: /u\n\n[&]", "<p>[&amp;]</p>\n"},
      {"escaped bracket in a label", "[a\\]b]: /u\n\n[a\\]b]", "<p><a href=\"/u\">a]b</a></p>\n"},
      {"label with inner white space", "[a  b]: /u\n\n[A\nb]", "<p><a href=\"/u\">A\nb</a></p>\n"},
      {"label with a bracket in a code span", "[a]: /u\n\n[`]`]", "<p>[<code>]</code>]</p>\n"},
      {"destination resolved at the link", "[a]: /&#65;\\*\n\n[a]",
       "<p><a href=\"/A*\">a</a></p>\n"},
  });
}

// When an inner link is made, the link brackets opened before it can no longer become links, so
// the outer pair is written as text. Image brackets are exempt, which lets an image hold a link
// and reduce it to its text. Emphasis is settled within a pair of brackets when they close, so a
// star inside cannot match one outside.
TEST(Inlines, NestedLinksAndImages) {
  RunTable({
      {"no link inside a link", "[a [b](/u)](/v)", "<p>[a <a href=\"/u\">b</a>](/v)</p>\n"},
      {"a link inside an image", "![a [b](/u)](/i)", "<p><img src=\"/i\" alt=\"a b\"></p>\n"},
      {"emphasis does not cross brackets", "*[a*](/u)", "<p>*<a href=\"/u\">a*</a></p>\n"},
      {"emphasis around a link", "*[a](/u)*", "<p><em><a href=\"/u\">a</a></em></p>\n"},
      {"image inside a link", "[![i](/i)](/u)",
       "<p><a href=\"/u\"><img src=\"/i\" alt=\"i\"></a></p>\n"},
      {"image inside an image", "![a ![b](/j) c](/i)", "<p><img src=\"/i\" alt=\"a b c\"></p>\n"},
      {"unclosed bracket", "[a", "<p>[a</p>\n"},
      {"stray closer", "a]", "<p>a]</p>\n"},
  });
}

// The description is gathered from the text of the children, without their tags. That text is
// taken as written: the backslash before the star stays, and an entity has its ampersand escaped
// again. An autolink and a raw tag add nothing, which leaves the two spaces around the autolink
// side by side. Both kinds of break become a bare line feed.
TEST(Inlines, ImageDescriptions) {
  RunTable({
      {"description text is raw", "![a *b* \\* &amp;](/i)",
       "<p><img src=\"/i\" alt=\"a b \\* &amp;amp;\"></p>\n"},
      {"soft break", "![a\nb](/i)", "<p><img src=\"/i\" alt=\"a\nb\"></p>\n"},
      {"hard break", "![a  \nb](/i)", "<p><img src=\"/i\" alt=\"a\nb\"></p>\n"},
      {"autolink and raw HTML add nothing", "![a <ab:c> <i>d](/i)",
       "<p><img src=\"/i\" alt=\"a  d\"></p>\n"},
      {"code span keeps its line ending", "![`a\nb`](/i)",
       "<p><img src=\"/i\" alt=\"a\nb\"></p>\n"},
      {"title", "![a](/i \"t\")", "<p><img src=\"/i\" alt=\"a\" title=\"t\"></p>\n"},
      {"quotes in the description", "![\"a\"](/i)",
       "<p><img src=\"/i\" alt=\"&quot;a&quot;\"></p>\n"},
  });
}

// The address is percent-encoded while the visible text is only escaped for HTML, so brackets and
// a non-ASCII letter differ between the two. Neither side resolves references. A space inside the
// angle brackets means that there is no autolink.
TEST(Inlines, Autolinks) {
  // These strings sit on both sides of two limits: a scheme has 2 to 32 characters, and a label of
  // an e-mail domain has at most 63.
  const std::string scheme32(32, 'a');
  const std::string scheme33(33, 'a');
  const std::string label63(63, 'b');
  const std::string label64(64, 'b');
  RunTable({
      {"URI", "<ab:c>", "<p><a href=\"ab:c\">ab:c</a></p>\n"},
      {"one-letter scheme", "<a:b>", "<p>&lt;a:b&gt;</p>\n"},
      {"32-letter scheme", "<" + scheme32 + ":x>",
       "<p><a href=\"" + scheme32 + ":x\">" + scheme32 + ":x</a></p>\n"},
      {"33-letter scheme", "<" + scheme33 + ":x>", "<p>&lt;" + scheme33 + ":x&gt;</p>\n"},
      {"e-mail", "<a.b@c.d>", "<p><a href=\"mailto:a.b@c.d\">a.b@c.d</a></p>\n"},
      {"percent-encoded href, raw text", "<http://a/b c>", "<p>&lt;http://a/b c&gt;</p>\n"},
      {"encoding in the href", "<http://a/[\xC3\xA4]&b>",
       "<p><a href=\"http://a/%5B%C3%A4%5D&amp;b\">http://a/[\xC3\xA4]&amp;b</a></p>\n"},
      {"references stay in an autolink", "<http://a/&amp;>",
       "<p><a href=\"http://a/&amp;amp;\">http://a/&amp;amp;</a></p>\n"},
      {"domain label may not end in a hyphen", "<a@b-.c>", "<p>&lt;a@b-.c&gt;</p>\n"},
      {"63-byte domain label", "<a@" + label63 + ">",
       "<p><a href=\"mailto:a@" + label63 + "\">a@" + label63 + "</a></p>\n"},
      {"64-byte domain label", "<a@" + label64 + ">", "<p>&lt;a@" + label64 + "&gt;</p>\n"},
  });
}

// The leading "a " keeps the line from starting an HTML block, so the inline rules are the ones
// tested. Each complete construct gives one notice, even over two lines, and the text between an
// opening and a closing tag is kept. One that is not well formed is escaped as text.
TEST(Inlines, RawHtml) {
  RunTable({
      {"tags", "a <b>c</b>", "<p>a <!-- raw HTML omitted -->c<!-- raw HTML omitted --></p>\n"},
      {"comment over lines", "a <!-- b\nc --> d", "<p>a <!-- raw HTML omitted --> d</p>\n"},
      {"unclosed comment", "a <!-- b", "<p>a &lt;!-- b</p>\n"},
      {"declaration", "a <!DOCTYPE x>", "<p>a <!-- raw HTML omitted --></p>\n"},
      {"lower-case declaration", "a <!doctype x>", "<p>a &lt;!doctype x&gt;</p>\n"},
      {"short comments", "a <!--> <!--->",
       "<p>a <!-- raw HTML omitted --> <!-- raw HTML omitted --></p>\n"},
      {"processing instruction", "a <?x ?>", "<p>a <!-- raw HTML omitted --></p>\n"},
      {"CDATA", "a <![CDATA[x]]>", "<p>a <!-- raw HTML omitted --></p>\n"},
      {"attributes over lines", "a <b c=\"d\"\ne='f' g=h i>",
       "<p>a <!-- raw HTML omitted --></p>\n"},
      {"closing tag with attributes is text", "a </b c>", "<p>a &lt;/b c&gt;</p>\n"},
      {"attribute needs white space before it", "a <b c=\"d\"e>",
       "<p>a &lt;b c=&quot;d&quot;e&gt;</p>\n"},
  });
}

// The HTML block's line test and inline raw HTML read tags by one grammar:
// each row is one tag, alone on a line (an HTML block of kind 7 when it is a
// tag) and inside a paragraph's text (raw HTML when it is a tag). Form feed
// and vertical tab are no white space inside a tag, and an unquoted value
// holds no control character (U+007F included).
TEST(RawHtml, BlockAndInlineReadTagsAlike) {
  const struct {
    const char* description;
    std::string tag;
    std::string as_text;  // how it is written when it is no tag; empty for a tag
  } kCases[] = {
      {"form feed after the name", "<x\fy>", "&lt;x\fy&gt;"},
      {"form feed before the end", "<x\f>", "&lt;x\f&gt;"},
      {"vertical tab before an attribute", "<x\va=b>", "&lt;x\va=b&gt;"},
      {"form feed before the equals sign", "<x a\f=b>", "&lt;x a\f=b&gt;"},
      {"DEL in an unquoted value", "<x a=b\x7f>", "&lt;x a=b\x7f&gt;"},
      {"a control character in an unquoted value", "<x a=b\x01>", "&lt;x a=b\x01&gt;"},
      {"form feed in a closing tag", "</x\f>", "&lt;/x\f&gt;"},
      {"DEL and form feed in a quoted value", "<x a=\"b\x7f\f\">", ""},
      {"tabs and spaces between attributes", "<x a=b\tc='d' e>", ""},
      {"white space in a closing tag", "</x \t>", ""},
      {"a self-closing tag", "<x a />", ""},
  };
  for (const auto& c : kCases) {
    const bool tag = c.as_text.empty();
    EXPECT_EQ(Convert(c.tag + "\n"),
              tag ? "<!-- raw HTML omitted -->\n" : "<p>" + c.as_text + "</p>\n")
        << "alone on a line: " << c.description;
    EXPECT_EQ(Convert("a " + c.tag + " d"),
              tag ? "<p>a <!-- raw HTML omitted --> d</p>\n" : "<p>a " + c.as_text + " d</p>\n")
        << "in text: " << c.description;
  }
}

TEST(Labels, Normalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC", "abc"},
      {"\xC3\x9F", "ss"},                        // sharp s folds to two letters
      {"\xE1\xBA\x9E", "ss"},                    // capital sharp s too
      {"\xC4\xB0", "i\xCC\x87"},                 // I with dot above: full, not Turkic
      {" \t\v\f a \t\r\n b \n", "a b"},          // trimmed, runs collapsed
      {"a\vb", "a\vb"},                          // vertical tab inside stays
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // sigma
      {"\xFF"
       "A",
       "\xFF"
       "a"},  // bytes that are not UTF-8 stay
  };
  for (const auto& [label, normalised] : cases) {
    EXPECT_EQ(commonmark::internal::NormalizeLabel(label), normalised) << label;
  }
}

// The limit holds for the label of a reference as it is written. A definition may be longer: three
// spaces, 999 letters and two spaces make 1,004 bytes, which normalise to 999 and match a
// reference of that length. An overlong second label also keeps "[x]" before it from becoming a
// shortcut, although "x" is defined.
TEST(Labels, LengthLimit) {
  const std::string label999(999, 'a');
  const std::string label1000(1000, 'a');
  const std::string label998(998, 'a');
  RunTable({
      {"999 bytes match", "[" + label999 + "]: /u\n\n[" + label999 + "]",
       "<p><a href=\"/u\">" + label999 + "</a></p>\n"},
      {"1000 bytes are text", "[" + label1000 + "]: /u\n\n[" + label1000 + "]",
       "<p>[" + label1000 + "]</p>\n"},
      {"a 1000-byte definition writes nothing", "[" + label1000 + "]: /u", ""},
      {"a long definition matches a short label",
       "[   " + label999 + "  ]: /u\n\n[" + label998 + "A]",
       "<p><a href=\"/u\">" + label998 + "A</a></p>\n"},
      {"999-byte full reference", "[" + label999 + "]: /u\n\n[x][" + label999 + "]",
       "<p><a href=\"/u\">x</a></p>\n"},
      {"1000-byte full reference is text, no shortcut", "[x]: /u\n\n[x][" + label1000 + "]",
       "<p>[x][" + label1000 + "]</p>\n"},
  });
}

// A "[" after which no "]" follows, or, in an article without definitions,
// no "](" with a ")" after it, can form nothing and stays in its text run;
// the rest is read as if it were an open bracket.
TEST(Inlines, BracketsThatCanFormNothing) {
  RunTable({
      {"no closer at all", "[[a [b", "<p>[[a [b</p>\n"},
      {"a bracket after the last inline form", "[a](/u) [b]", "<p><a href=\"/u\">a</a> [b]</p>\n"},
      {"an older bracket after the last inline form closes nothing", "[a](b [c] d",
       "<p>[a](b [c] d</p>\n"},
      {"brackets before the inline form still open", "[[[a](/u)",
       "<p>[[<a href=\"/u\">a</a></p>\n"},
      {"an image after the last closer", "![a](/i) ![b", "<p><img src=\"/i\" alt=\"a\"> ![b</p>\n"},
      {"with a definition any later \"]\" may close", "[x]: /u\n\n[[x] [x",
       "<p>[<a href=\"/u\">x</a> [x</p>\n"},
      {"a skipped bracket still ends a plain label", "[x]: /u\n[a[x]: /v\n\n[a[x]] [x]",
       "<p>[a<a href=\"/u\">x</a>: /v</p>\n<p>[a<a href=\"/u\">x</a>] <a href=\"/u\">x</a></p>\n"},
      {"an escaped closer still counts as one", "[a\\](b)", "<p>[a](b)</p>\n"},
      {"a closer that closes nothing", "a] b]( c", "<p>a] b]( c</p>\n"},
      {"no \")\" after the last \"](\"", "[a](b [c](d", "<p>[a](b [c](d</p>\n"},
      {"the empty inline form", "[[a]()", "<p>[<a href=\"\">a</a></p>\n"},
      {"a \")\" before the \"](\" only", "(x) [a](b", "<p>(x) [a](b</p>\n"},
  });
}

// Inputs that defeat a naive parser; each must keep its exact output.
TEST(Inlines, AdversarialInputs) {
  // At this count, work that grows with the square of the input would take some 400 million steps,
  // so a parser that rescans for each opener would be noticeably slow.
  constexpr size_t kCount = 20000;
  // Where a repeated unit ends in a space, the last one is written apart without it, because
  // trailing white space of a paragraph is dropped. Of the nested links only the innermost is
  // made, which leaves 19,999 opening brackets and as many tails as text.
  RunLargeTable({
      {"nested open brackets", Repeat("[", kCount), "<p>" + Repeat("[", kCount) + "</p>\n"},
      {"nested brackets closed", Repeat("[a", kCount) + Repeat("]", kCount),
       "<p>" + Repeat("[a", kCount) + Repeat("]", kCount) + "</p>\n"},
      {"stars", Repeat("*", kCount) + "a", "<p>" + Repeat("*", kCount) + "a</p>\n"},
      {"strong openers", Repeat("**a ", kCount), "<p>" + Repeat("**a ", kCount - 1) + "**a</p>\n"},
      {"unclosed inline links", Repeat("[a](b", kCount),
       "<p>" + Repeat("[a](b", kCount) + "</p>\n"},
      {"unclosed bracketed destinations", Repeat("[a](<b", kCount),
       "<p>" + Repeat("[a](&lt;b", kCount) + "</p>\n"},
      {"unclosed titles", Repeat("[a](b \"", kCount),
       "<p>" + Repeat("[a](b &quot;", kCount - 1) + "[a](b &quot;</p>\n"},
      {"nested images", Repeat("![", kCount) + "a" + Repeat("](/i)", kCount),
       "<p><img src=\"/i\" alt=\"a\"></p>\n"},
      {"nested links", Repeat("[", kCount) + "a" + Repeat("](/u)", kCount),
       "<p>" + Repeat("[", kCount - 1) + "<a href=\"/u\">a</a>" + Repeat("](/u)", kCount - 1) +
           "</p>\n"},
      {"unclosed comments", "a " + Repeat("<!-- ", kCount),
       "<p>a " + Repeat("&lt;!-- ", kCount - 1) + "&lt;!--</p>\n"},
      {"references without end", Repeat("&#", kCount), "<p>" + Repeat("&amp;#", kCount) + "</p>\n"},
      {"unclosed attribute values", Repeat("<a x='", kCount),
       "<p>" + Repeat("&lt;a x='", kCount) + "</p>\n"},
  });
}

// Reference links may write at most ReferenceOutputBudget bytes of
// destinations and titles per article (16 times its length, at least 1 MiB);
// past that a reference is text, as one without a definition.
TEST(Inlines, ReferenceOutputIsBounded) {
  namespace internal = commonmark::internal;
  auto links = [](const std::string& destination, size_t n, std::string_view text) {
    return Repeat("<a href=\"" + destination + "\">" + std::string(text) + "</a>", n);
  };

  // Former fault: 40,009 bytes asked for a 50 MB fragment, 5,000 links of the
  // full form "[a][a]".
  const std::string long_destination = "/" + std::string(10000, 'x');
  const std::string hostile = "[a]: " + long_destination + "\n\n" + Repeat("[a]", 10000) + "\n";
  ASSERT_EQ(hostile.size(), 40009u);
  const size_t floor_budget = internal::ReferenceOutputBudget(hostile.size());
  EXPECT_EQ(floor_budget, size_t{1} << 20);
  const size_t fitting = floor_budget / long_destination.size();  // 104 links
  const std::string hostile_html = Convert(hostile);
  EXPECT_LE(hostile_html.size(), hostile.size() + floor_budget + 16 * fitting);

  // Near the bound, where 16 times the article is more than the floor: 16
  // uses of a 100,000-byte destination fit, a 17th does not.
  const std::string big = "/" + std::string(99999, 'y');
  const std::string big_definition = "[b]: " + big + "\n\n";
  const size_t big_article = big_definition.size() + Repeat("[b] ", 16).size() - 1;
  ASSERT_GE(internal::ReferenceOutputBudget(big_article), 16 * big.size());
  ASSERT_LT(internal::ReferenceOutputBudget(big_article + 4), 17 * big.size());

  // The guidance case: an article of about 84 KB with 50 definitions of
  // 100-byte destinations and 5,000 uses among its words; a bound of the
  // larger of the article's length and 100 KB would keep about 1,000 links.
  std::string definitions;
  std::string uses;
  std::string used;
  for (int i = 0; i < 5000; ++i) {
    std::string label = "d";
    label += std::to_string(i % 50);
    std::string url = "/";
    url += label;
    url.append(99 - label.size(), 'u');
    if (i < 50) definitions += "[" + label + "]: " + url + "\n";
    if (i > 0) {
      uses += " more text ";
      used += " more text ";
    }
    uses += "[" + label + "]";
    used += links(url, 1, label);
  }
  const size_t guidance_article = definitions.size() + 1 + uses.size();
  ASSERT_GT(guidance_article, 80000u);
  ASSERT_LT(guidance_article, 90000u);
  ASSERT_GT(5000 * 100, std::max<size_t>(guidance_article, 100 * 1024));

  RunLargeTable({
      {"a long destination used 10,000 times", hostile,
       "<p>" + links(long_destination, fitting, "a") + Repeat("[a]", 10000 - 2 * fitting) +
           "</p>\n"},
      {"near the bound every reference is a link", big_definition + Repeat("[b] ", 15) + "[b]",
       "<p>" + links(big, 1, "b") + Repeat(" " + links(big, 1, "b"), 15) + "</p>\n"},
      {"one more reference is text", big_definition + Repeat("[b] ", 16) + "[b]",
       "<p>" + links(big, 1, "b") + Repeat(" " + links(big, 1, "b"), 15) + " [b]</p>\n"},
      {"a short reference still fits after a long one did not",
       "[s]: /s\n" + big_definition + Repeat("[b] ", 17) + "[s]",
       "<p>" + links(big, 1, "b") + Repeat(" " + links(big, 1, "b"), 15) + " [b] " +
           links("/s", 1, "s") + "</p>\n"},
      {"5,000 uses of 50 definitions stay links", definitions + "\n" + uses,
       "<p>" + used + "</p>\n"},
  });
}

// Long plain destinations switch from a direct scan to the table of
// matching parentheses; both must give the same destination.
TEST(Inlines, LongPlainDestinations) {
  // The run lengths lie closely around 256, with one far above. The whole destination is ten bytes
  // longer than the run: a slash in front and nine bytes of nested parentheses behind.
  for (size_t length : {250, 255, 256, 257, 300, 5000}) {
    const std::string run(length, 'd');
    const std::string destination = "/" + run + "(x)(y(z))";
    // The second link repeats the destination with one more opening parenthesis that is never
    // closed. The first must therefore end at its own balancing parenthesis, and the second must
    // fail and stay text.
    EXPECT_EQ(Convert("[a](" + destination + ") [b](" + destination + "(]"),
              "<p><a href=\"" + destination + "\">a</a> [b](" + destination + "(]</p>\n")
        << length;
  }
}

// Regressions: each row is an input that once gave a wrong fragment, or
// that checks a shortcut taken for speed.
TEST(Inlines, FormerFaults) {
  RunTable({
      {"a \"]\" that makes nothing is written once", "a]b[c]d", "<p>a]b[c]d</p>\n"},
      {"code span lookups by run length move forward only", "`a` ``b`` `c` ``d``",
       "<p><code>a</code> <code>b</code> <code>c</code> <code>d</code></p>\n"},
      {"escaped opener looks up the shorter run", "\\``a` ``", "<p>`<code>a</code> ``</p>\n"},
      {"closer split over two matches", "***a* b**", "<p><strong><em>a</em> b</strong></p>\n"},
      {"closer left over after a match", "*a***", "<p><em>a</em>**</p>\n"},
      {"a label with a bracket inside is looked up no further", "[a]: /u\n\n[[a]]",
       "<p>[<a href=\"/u\">a</a>]</p>\n"},
      {"an escaped bracket keeps the label plain", "[a\\[]: /u\n\n[a\\[]",
       "<p><a href=\"/u\">a[</a></p>\n"},
      {"text runs written together keep their escapes", "a\\\\[b\\\\]\\\\*c* \\[&amp;]",
       "<p>a\\[b\\]\\<em>c</em> [&amp;]</p>\n"},
      {"a reference after a failed lookup", "[a]: /u\n\n[b] [A] [c][a]",
       "<p>[b] <a href=\"/u\">A</a> <a href=\"/u\">c</a></p>\n"},
      {"a form feed ends no tag name", "a <b\fc> d", "<p>a &lt;b\fc&gt; d</p>\n"},
  });
}

// Plain prose is written by a direct path and everything else by the full
// parser; on what the direct path takes, the two must write the same.
struct BothWays {
  bool direct;  // the direct path took the content
  std::string by_direct;
  std::string by_parser;
};

BothWays WriteBothWays(std::string_view content) {
  using namespace commonmark::internal;
  BothWays result{};
  {
    Appender out(result.by_direct);
    result.direct = WriteInlinesDirectly(content, out);
  }
  ReferenceMap references(ReferenceOutputBudget(content.size()));
  InlineLists lists;
  Appender out(result.by_parser);
  WriteInlinesByParser(content, references, lists, out);
  out.Flush();
  return result;
}

TEST(Inlines, DirectPathWritesWhatTheParserWrites) {
  struct Row {
    const char* what;
    std::string content;
    bool direct;  // whether the direct path takes it
  };
  const Row rows[] = {
      {"plain text", "An article paragraph.", true},
      {"emphasis, code and a link",
       "An article paragraph with *emphasis*, `code` and a [link](https://example.com/page).",
       true},
      {"strong", "a **b** c", true},
      {"an opener with no closer stays text", "a *b c", true},
      {"a closer with no opener stays text", "a b* c", true},
      {"a closer of another length", "*a** b", false},
      {"an opener while one is open", "*a *b* c*", false},
      {"a run that may open and close", "a*b*c", false},
      {"three stars", "***a***", false},
      {"emphasis around a link", "*a [b](c) d*", true},
      {"an opener with no closer before a link", "**a [b](c) `d` e", true},
      {"a dangerous destination", "[a](javascript:b) c", true},
      {"a code span with a space at one end", "` a` b", true},
      {"a code span with special bytes inside", "`*a* [b]` c", true},
      {"code in link text", "[`a`](b)", true},
      {"emphasis in link text", "[*a*](b)", false},
      {"an empty destination", "[a]( )", true},
      {"a destination to encode", "[a](/b?c&d=\xC3\xA9%2)", true},
      {"a destination with a title", "[a](b \"t\")", false},
      {"a long destination", "[a](/" + std::string(100, 'd') + "?x&y) b", true},
      {"a long destination that is not plain", "[a](/" + std::string(100, 'd') + " \"t\")", false},
      {"a bracketed destination", "[a](<b>)", false},
      {"a reference link", "[a]", false},
      {"a link in link text", "[a [b](c)](d)", false},
      {"a lone \"]\"", "a] b", false},
      {"an image", "![a](b)", false},
      {"a lone exclamation mark", "a! b", true},
      {"soft and hard breaks", "a\nb  \nc\r\nd \n`e`  \nf", true},
      {"a backslash", "a\\*b", false},
      {"raw HTML", "a <b> c", false},
      {"underscores", "_a_ and __b__", true},
      {"underscores inside words stay text", "snake_case_name and a_b", true},
      {"an underscore that may open and close", "x(_)y", false},
      {"a closer of the other character stays text", "*a_ b* _c* d_", true},
      {"a code span with no closer", "a `b", false},
      {"a code span of two backquotes", "``a`b`` ` c `", true},
      {"code across lines", "`a\nb`", true},
      {"references and quotes in text", "\"a\" &amp; &copy; &bogus; b > c \xE2\x80\x94", true},
      {"NUL in text", std::string("a\0b *c*", 7), true},
      {"Unicode punctuation around emphasis", "\xE2\x80\x9C*a*\xE2\x80\x9D", true},
      {"Unicode white space after an opener",
       "*\xC2\xA0"
       "a*",
       true},
  };
  for (const Row& row : rows) {
    const BothWays both = WriteBothWays(row.content);
    EXPECT_EQ(both.direct, row.direct) << row.what;
    if (both.direct) {
      EXPECT_EQ(both.by_direct, both.by_parser) << row.what;
    } else {
      EXPECT_EQ(both.by_direct, "") << row.what;
    }
  }
}

// Many contents made of the pieces of prose that the direct path takes, and
// of a few that it does not, from a fixed seed.
TEST(Inlines, DirectPathWritesWhatTheParserWritesOnMixedProse) {
  // The pieces, one per line.
  const std::string_view kPieces =
      "a\nword\n\xC3\xA9\n\"q\"\n&\n&amp;\n(p)\n\xE2\x80\x94\n1*2\n \n \n  \n*\n**\n*a*\n"
      "**a b**\na*\n*a\n_\n_a_\n__a__\na_b\n`c`\n` c `\n``a`b``\n`\n[\n]\n"
      "[a](https://e.com/p)\n[`c`](/u?a&b)\n[a]( )\n[a](b(c)d)\n[a](/x)y)\n[a](b \"t\")\n!\n"
      "\\\n<\n\t\n";
  std::vector<std::string> pieces = {"\n", "  \n", "\r\n"};  // line endings
  for (size_t begin = 0, end; (end = kPieces.find('\n', begin)) != std::string_view::npos;
       begin = end + 1) {
    pieces.emplace_back(kPieces.substr(begin, end - begin));
  }
  std::mt19937 random(20261230);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<size_t> length(1, 24);
  size_t direct = 0;
  constexpr size_t kContents = 20000;
  for (size_t i = 0; i < kContents; ++i) {
    std::string content;
    for (size_t k = length(random); k > 0; --k) content += pieces[piece(random)];
    const BothWays both = WriteBothWays(content);
    if (!both.direct) continue;
    ++direct;
    ASSERT_EQ(both.by_direct, both.by_parser) << content;
  }
  EXPECT_GT(direct, kContents / 10);  // the direct path is tried on many
}

// Closing backquote runs are found by a direct search until the searches of
// a block have scanned as many bytes as it has, then from a table of runs;
// code spans before and after the switch must come out the same.
TEST(Inlines, CodeSpansAcrossTheSearchBudget) {
  std::string unmatched;  // runs of 3 to 120 backquotes, none with a partner
  // Lengths 1 and 2 are left out because the spans in the table use them. The 118 runs with their
  // separators come to 7,611 bytes, and a search without a partner reads on to the end of the
  // block, so the first few use up the budget.
  for (size_t k = 3; k <= 120; ++k) unmatched += std::string(k, '`') + " a ";
  // In the second row the span "v" is found before the switch and the other two after it. In the
  // last row the outer runs of two match over all the others, and one space is stripped at each
  // end, which leaves exactly the enclosed text.
  RunLargeTable({
      {"spans after many unmatched runs", unmatched + "``x`` `y`",
       "<p>" + unmatched + "<code>x</code> <code>y</code></p>\n"},
      {"spans before and after them", "`v` " + unmatched + "``x`` `y`",
       "<p><code>v</code> " + unmatched + "<code>x</code> <code>y</code></p>\n"},
      {"a span that encloses them", "`` " + unmatched + " ``",
       "<p><code>" + unmatched + "</code></p>\n"},
  });
}

}  // namespace
