// Escaping by context, with literal values in every place the machine knows,
// and the rules for the template's own text (comments, stray "<", doctype).
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "html_template/html_template.hpp"
#include "html_template/internal/context.hpp"
#include "render_support.hpp"

namespace html_template::testing {
namespace {

// Renders small templates with literal values in them and compares the whole output with a fixed
// text, so each case pins both the escaped value and the template's own bytes around it. The table
// suites share one test body: a template text goes to RenderText, and the Outcome that comes back
// must have an empty error and the expected output. The limit tests build their texts from the
// engine's own constants, to stand exactly at a bound and one step past it. The last suite works
// below the renderer and feeds one text to two Scanner objects, whose contexts and outputs must
// agree. Cases share no state and can run in any order.
struct EscapeCase {
  // Printed when a check fails; the suites give no name generator, so the test's own name holds
  // only a case number.
  const char* description;
  // Ends at the first NUL, as any C string does, so a NUL inside a value has to be spelled as an
  // escape in the template's quoted string.
  const char* text;
  const char* output;
};

// Renders each case's text and expects its output, with no error.
void ExpectSafeForms(std::span<const EscapeCase> cases) {
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.description);
    Outcome outcome = RenderText(c.text);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output, c.output) << "  template: " << c.text;
  }
}

TEST(Escaping, Html) {
  const EscapeCase cases[] = {
      {"text", R"t(<p>{{"<b>&'\""}}</p>)t", "<p>&lt;b&gt;&amp;&#39;&#34;</p>"},
      {"text, a NUL byte", "<p>{{\"a\\x00b\"}}</p>",
       "<p>a\xEF\xBF\xBD"
       "b</p>"},
      {"a number and a boolean in text", "{{12}} {{true}}", "12 true"},
      {"title text", R"t(<title>{{"</title><b>"}}</title>)t",
       "<title>&lt;/title&gt;&lt;b&gt;</title>"},
      {"textarea text", R"t(<TEXTAREA>{{"</textarea>"}}</TEXTAREA>)t",
       "<TEXTAREA>&lt;/textarea&gt;</TEXTAREA>"},
      {"an attribute name", R"t(<input {{"disabled"}}>)t", "<input disabled>"},
      {"part of an attribute name", R"t(<p data-{{"id"}}="1">)t", R"t(<p data-id="1">)t"},
      {"an attribute name from a value decides the attribute's kind",
       R"t(<a {{"href"}}="{{"javascript:x"}}">)t", R"t(<a href="about:invalid#blocked">)t"},
      {"a double-quoted value", R"t(<p title="{{"a\"b<'&"}}">)t",
       R"t(<p title="a&#34;b&lt;&#39;&amp;">)t"},
      {"a single-quoted value", R"t(<p title='{{"it's"}}'>)t", R"t(<p title='it&#39;s'>)t"},
      {"a value that is the whole unquoted attribute value", R"t(<p title={{"a b>c"}}>)t",
       R"t(<p title="a b&gt;c">)t"},
      {"an empty value as the whole unquoted value keeps the next attribute",
       R"t(<p title={{""}} id=x>)t", R"t(<p title="" id=x>)t"},
      {"a value inside an unquoted value", R"t(<p title=x{{" a=b`"}}>)t",
       "<p title=x&#32;a&#61;b&#96;>"},
      {"a value between attributes is taken as a name", R"t(<p a="1" {{"b"}}>)t",
       R"t(<p a="1" b>)t"},
      {"an end tag's attribute", R"t(</p {{"x"}}>)t", "</p x>"}};
  ExpectSafeForms(cases);
}

// Every attribute that holds a URL is known as one, whatever the case of its
// letters; names that only resemble one are plain.
TEST(Escaping, UrlAttributeNames) {
  const char* const kUrlNames[] = {
      "action",     "archive", "background", "cite",       "classid",  "codebase", "data",
      "formaction", "href",    "icon",       "longdesc",   "manifest", "ping",     "poster",
      "profile",    "src",     "usemap",     "xlink:href", "xmlns",    "HREF",     "Src"};
  for (const char* name : kUrlNames) {
    SCOPED_TRACE(name);
    std::string text = std::string("<a ") + name + "=\"{{\"javascript:x\"}}\">";
    std::string expected = std::string("<a ") + name + "=\"about:invalid#blocked\">";
    EXPECT_EQ(RenderText(text).output, expected);
  }
  const char* const kPlainNames[] = {"hre",   "hrefs",   "srcs",      "xhref", "ahref",
                                     "datas", "action2", "xlink:hre", "title", "lang"};
  for (const char* name : kPlainNames) {
    SCOPED_TRACE(name);
    std::string text = std::string("<a ") + name + "=\"{{\"javascript:x\"}}\">";
    std::string expected = std::string("<a ") + name + "=\"javascript:x\">";
    EXPECT_EQ(RenderText(text).output, expected);
  }
}

TEST(Escaping, Urls) {
  const EscapeCase cases[] = {
      {"a javascript URL", R"t(<a href="{{"javascript:alert(1)"}}">)t",
       R"t(<a href="about:invalid#blocked">)t"},
      {"a scheme in capitals", R"t(<a href="{{"JavaScript:x"}}">)t",
       R"t(<a href="about:invalid#blocked">)t"},
      {"a scheme after white space", R"t(<a href="{{" javascript:x"}}">)t",
       R"t(<a href="about:invalid#blocked">)t"},
      {"a data URL in src", R"t(<img src={{"data:text/html,x"}}>)t",
       R"t(<img src="about:invalid#blocked">)t"},
      {"vbscript in action", R"t(<form action='{{"vbscript:x"}}'>)t",
       R"t(<form action='about:invalid#blocked'>)t"},
      {"formaction, cite and poster are URLs",
       R"t(<button formaction="{{"x:y"}}" cite="{{"x:y"}}" poster="{{"x:y"}}">)t",
       R"t(<button formaction="about:invalid#blocked" cite="about:invalid#blocked" poster="about:invalid#blocked">)t"},
      {"http passes, normalized", R"t(<a href="{{"http://x.org/a b?q=<1>"}}">)t",
       R"t(<a href="http://x.org/a%20b?q=%3C1%3E">)t"},
      {"https and mailto pass", R"t(<a href="{{"HTTPS://x/"}}"><a href="{{"mailto:a@b.org"}}">)t",
       R"t(<a href="HTTPS://x/"><a href="mailto:a@b.org">)t"},
      {"a relative URL with a colon later", R"t(<a href="{{"/a:b"}}">)t", R"t(<a href="/a:b">)t"},
      {"an ampersand and a quote", R"t(<a href="{{"/p?x=1&y='2'"}}">)t",
       R"t(<a href="/p?x=1&amp;y=&#39;2&#39;">)t"},
      {"percent escapes stay, a bare percent is escaped", R"t(<a href="{{"/%41%zz%4"}}">)t",
       R"t(<a href="/%41%25zz%254">)t"},
      {"a value in the query", R"t(<a href="/s?q={{"a&b c/d"}}">)t",
       R"t(<a href="/s?q=a%26b%20c%2Fd">)t"},
      {"a value after a fragment mark", R"t(<a href="#{{"a b"}}">)t", R"t(<a href="#a%20b">)t"},
      {"a value in the path", R"t(<a href="/u/{{"a b:c"}}">)t", R"t(<a href="/u/a%20b:c">)t"},
      {"the query begun after a path in the template text",
       R"t(<a href="/a/b?c={{"d/e"}}" href='/a/b#{{"d/e"}}' href="/a/b&#63;{{"d/e"}}">)t",
       R"t(<a href="/a/b?c=d%2Fe" href='/a/b#d%2Fe' href="/a/b&#63;d%2Fe">)t"},
      {"attribute names in capitals", R"t(<a HREF="{{"javascript:x"}}" Xlink:HREF='{{"x:y"}}'>)t",
       R"t(<a HREF="about:invalid#blocked" Xlink:HREF='about:invalid#blocked'>)t"},
      {"an attribute name in capitals with a long value in the template text",
       R"t(<a HREF="/some/longer/path?{{"c/d"}}">)t", R"t(<a HREF="/some/longer/path?c%2Fd">)t"},
      {"a value that would finish a scheme", R"t(<a href="java{{"script:x"}}">)t",
       R"t(<a href="javaabout:invalid#blocked">)t"},
      {"the template's own scheme is kept", R"t(<a href="http:{{"//x/a b"}}">)t",
       R"t(<a href="http://x/a%20b">)t"},
      {"a character reference in the template text is decoded", R"t(<a href="&#47;{{"a:b"}}">)t",
       R"t(<a href="&#47;a:b">)t"},
      {"an unquoted URL value", R"t(<a href=/x/{{"a b"}}>)t", R"t(<a href=/x/a%20b>)t"},
      {"a srcset list", R"t(<img srcset="{{"a.png 1x, javascript:x 2x,b.png"}}">)t",
       R"t(<img srcset="a.png 1x, about:invalid#blocked 2x, b.png">)t"},
      {"a srcset descriptor that is no descriptor", R"t(<img srcset="{{"a.png onerror=x"}}">)t",
       R"t(<img srcset="about:invalid#blocked">)t"},
      {"a srcset list after the template's first candidate",
       R"t(<img srcset="a.png 1x, {{"b.png 2x,javascript:x"}}">)t",
       R"t(<img srcset="a.png 1x, b.png 2x, about:invalid#blocked">)t"},
      {"a value inside a srcset URL", R"t(<img srcset="/i/{{"b c"}}.png 2x">)t",
       R"t(<img srcset="/i/b%20c.png 2x">)t"},
      {"inside a srcset URL commas are escaped", R"t(<img srcset="/i/{{"a,b"}} 1x">)t",
       R"t(<img srcset="/i/a%2Cb 1x">)t"}};
  ExpectSafeForms(cases);
}

TEST(Escaping, Scripts) {
  const EscapeCase cases[] = {
      {"a string in script code", R"t(<script>var x = {{"</script><b>"}};</script>)t",
       R"t(<script>var x = "\u003c\/script\u003e\u003cb\u003e";</script>)t"},
      {"quotes, backslash and line breaks in a string value",
       "<script>x={{\"a\\\"b'c\\\\d\\ne\\u2028\"}}</script>",
       R"t(<script>x="a\u0022b\u0027c\\d\u000ae\u2028"</script>)t"},
      {"a number in code keeps apart from its neighbours", R"t(<script>a=b-{{-1}}</script>)t",
       "<script>a=b- -1 </script>"},
      {"a boolean in code", R"t(<script>a={{true}}</script>)t", "<script>a= true </script>"},
      {"the absent data in code", R"t(<script>a={{.}};</script>)t", "<script>a=;</script>"},
      {"in a double-quoted string", R"t(<script>a="{{"\"x</"}}"</script>)t",
       R"t(<script>a="\u0022x\u003c\/"</script>)t"},
      {"in a single-quoted string", R"t(<script>a='{{"'x"}}'</script>)t",
       R"t(<script>a='\u0027x'</script>)t"},
      {"in a template literal", "<script>a=`{{\"${x}`\"}}`</script>",
       R"t(<script>a=`\u0024\u007bx\u007d\u0060`</script>)t"},
      {"code inside a template literal's substitution", "<script>a=`${ {{\"x\"}} }`</script>",
       "<script>a=`${ \"x\" }`</script>"},
      {"in a regular expression", R"t(<script>a=/{{"a.b/c"}}/</script>)t",
       R"t(<script>a=/a\.b\/c/</script>)t"},
      {"an empty regular expression", R"t(<script>a=/{{""}}/.test(b)</script>)t",
       "<script>a=/(?:)/.test(b)</script>"},
      {"in a character class", R"t(<script>a=/[{{"a-z]"}}]/</script>)t",
       R"t(<script>a=/[a\u002dz\]]/</script>)t"},
      {"a slash after a name is a division", R"t(<script>a=b/{{2}}</script>)t",
       "<script>a=b/ 2 </script>"},
      {"a slash after return starts a regular expression", R"t(<script>return /{{"."}}/</script>)t",
       R"t(<script>return /\./</script>)t"},
      {"after a string a slash is a division", R"t(<script>a="/"/{{"x"}}</script>)t",
       R"t(<script>a="/"/"x"</script>)t"},
      {"script comments are left out", "<script>a=1;// c\nb=2;/* d */c=3</script>",
       "<script>a=1;\nb=2; c=3</script>"},
      {"a block comment over lines leaves a line break", "<script>a=1/*\n*/b=2</script>",
       "<script>a=1\nb=2</script>"},
      {"a value inside a script comment writes nothing",
       "<script>// {{\"x\"}}\n/* {{\"</script>\"}} */a</script>", "<script>\n a</script>"},
      {"a comment marker inside a string stays", R"t(<script>a="//x/*y*/"</script>)t",
       R"t(<script>a="//x/*y*/"</script>)t"},
      {"the end tag closes a script in a comment", "<script>// x</script><p>{{\"<\"}}</p>",
       "<script></script><p>&lt;</p>"},
      {"a value cannot finish an end tag begun before it",
       R"t(<script>a="</{{"script"}}>"</script>)t", R"t(<script>a="</\x73cript>"</script>)t"},
      {"an end tag around an empty value ends the script",
       R"t(<script>a="</{{.}}script>"<p>{{"<"}}</p>)t", R"t(<script>a="</script>"<p>&lt;</p>)t"},
      {"an end tag finished over several actions",
       R"t(<script>a='</{{.}}scr{{.}}ipt{{.}}><p>{{"<"}}</p>)t", "<script>a='</script><p>&lt;</p>"},
      {"an empty regular expression value keeps an end tag apart",
       R"t(<script>a </{{.}}script>x</script>)t", "<script>a </(?:)script>x</script>"},
      {"a style value cannot finish an end tag", R"t(<style>p{}</{{"style"}}></style>)t",
       R"t(<style>p{}</\73 tyle></style>)t"},
      {"a double escape inside a handler's string is no HTML",
       R"t(<a onclick="s='<!--<script>'">{{"<"}})t", R"t(<a onclick="s='<!--<script>'">&lt;)t"},
      {"the text's own dashes after a value end the escape",
       R"t(<script>s="<!--<script>{{"a"}}-->";</script><p>{{"<"}}</p>)t",
       R"t(<script>s="<!--<script>a-->";</script><p>&lt;</p>)t"},
      {"a closing HTML-like comment ends the double escape",
       R"t(<script>s="<!--<script>";s="-->";</script><p>{{"<"}}</p>)t",
       R"t(<script>s="<!--<script>";s="-->";</script><p>&lt;</p>)t"},
      {"--> after code on its line is no comment", R"t(<script>a=b-->c;x={{"x"}}</script>)t",
       R"t(<script>a=b-->c;x="x"</script>)t"},
      {"a slash after a binary plus starts a regular expression",
       R"t(<script>a=b+++/{{"."}}/</script>)t", R"t(<script>a=b+++/\./</script>)t"},
      {"an event handler attribute", R"t(<a onclick="f({{"x'y"}})">)t",
       R"t(<a onclick="f(&#34;x\u0027y&#34;)">)t"},
      {"a string inside an event handler", R"t(<a onclick='f("{{"a\"b"}}")'>)t",
       R"t(<a onclick='f("a\u0022b")'>)t"},
      {"a character reference in a handler opens a string",
       R"t(<a onclick="f(&#39;{{"'"}}&#39;)">)t", R"t(<a onclick="f(&#39;\u0027&#39;)">)t"},
      {"an unquoted handler", R"t(<a onclick=f({{"a b"}})>)t", "<a onclick=f(&#34;a&#32;b&#34;)>"},
      {"a value as the whole handler", R"t(<a onclick={{1}}>)t", R"t(<a onclick=" 1 ">)t"}};
  ExpectSafeForms(cases);
}

TEST(Escaping, Styles) {
  const EscapeCase cases[] = {
      {"a keyword", R"t(<style>p{color:{{"red"}}}</style>)t", "<style>p{color:red}</style>"},
      {"a number with a unit and a color", R"t(<p style="width:{{"10px"}};color:{{"#fff"}}">)t",
       R"t(<p style="width:10px;color:#fff">)t"},
      {"a value that would break out", R"t(<style>p{color:{{"red;}x{"}}}</style>)t",
       "<style>p{color:zBlockedz}</style>"},
      {"an expression", R"t(<p style="color:{{"expression(x)"}}">)t",
       R"t(<p style="color:zBlockedz">)t"},
      {"a value that would close the element", R"t(<style>p{color:{{"</style>"}}}</style>)t",
       "<style>p{color:zBlockedz}</style>"},
      {"in a style string", R"t(<style>p{font-family:"{{"a\"b</"}}"}</style>)t",
       R"t(<style>p{font-family:"a\22 b\3c \2f "}</style>)t"},
      {"in a single-quoted style string", R"t(<p style="content:'{{"'x"}}'">)t",
       R"t(<p style="content:'\27 x'">)t"},
      {"a URL in url()", R"t(<p style="background:url({{"javascript:x"}})">)t",
       R"t(<p style="background:url(about\3a invalid#blocked)">)t"},
      {"a quoted URL in url()", R"t(<style>p{background:url("{{"http://x/a b"}}")}</style>)t",
       R"t(<style>p{background:url("http\3a \2f \2f x\2f a%20b")}</style>)t"},
      {"style comments are left out", "<style>/* c */p{}/*\nd*/</style>", "<style> p{} </style>"},
      {"a value in a style comment writes nothing", R"t(<style>/* {{"*/x"}} */p{}</style>)t",
       "<style> p{}</style>"}};
  ExpectSafeForms(cases);
}

TEST(Escaping, TemplateText) {
  const EscapeCase cases[] = {
      {"a stray less-than in text", "a < b <3 <", "a &lt; b &lt;3 &lt;"},
      {"a less-than before a value", R"t(3 <{{"b"}}>)t", "3 &lt;b>"},
      {"an HTML comment is left out", "a<!-- c -->b<!---->c", "abc"},
      {"abrupt comments", "a<!-->b<!--->c", "abc"},
      {"a value in an HTML comment writes nothing", R"t(a<!-- {{"-->"}} -->b)t", "ab"},
      {"a comment ended by --!>", "a<!-- x --!>b", "ab"},
      {"the doctype stays", "<!DOCTYPE html>\n<html>", "<!DOCTYPE html>\n<html>"},
      {"the doctype in lower case", "<!doctype html><p>", "<!doctype html><p>"},
      {"other declarations open no tag", "<!x><?xml?>", "&lt;!x>&lt;?xml?>"},
      {"an end tag needs a letter", "</ >a</3", "&lt;/ >a&lt;/3"},
      {"a less-than in a title", "<title>a<b</title>", "<title>a&lt;b</title>"},
      {"another end tag in a textarea", "<textarea></p></textarea>",
       "<textarea>&lt;/p></textarea>"},
      {"comments inside a textarea are text", "<textarea><!-- x --></textarea>",
       "<textarea>&lt;!-- x --></textarea>"},
      {"a less-than in a script stays", "<script>if(a<b){}</script>", "<script>if(a<b){}</script>"},
      {"a greater-than in an attribute", "<p title=\"a>b\">", "<p title=\"a>b\">"},
      {"a tag inside an attribute value is no tag", R"t(<p title="<b>">{{"<"}})t",
       R"t(<p title="<b>">&lt;)t"}};
  ExpectSafeForms(cases);
}

// An unquoted value begun by a value is one attribute value with the text
// and values after it, up to white space or ">": it is written in double
// quotes, closed where the unquoted value ends.
TEST(Escaping, UnquotedValues) {
  const EscapeCase cases[] = {{"text after the value belongs to the value",
                               R"t(<p title={{"a"}}b>)t", R"t(<p title="ab">)t"},
                              {"a second value is no attribute name",
                               R"t(<p title={{"a"}}{{"onclick"}}>)t", R"t(<p title="aonclick">)t"},
                              {"white space after the text ends the value",
                               R"t(<p title={{"a"}}b id=x>)t", R"t(<p title="ab" id=x>)t"},
                              {"a later value is escaped inside the quotes",
                               R"t(<p title={{""}}{{"b c"}}>)t", R"t(<p title="b c">)t"},
                              {"a quote in the text after the value stays a character of it",
                               R"t(<p title={{"a"}}b"c>)t", R"t(<p title="ab&#34;c">)t"},
                              {"a URL goes on past the value", R"t(<a href={{"/x"}}/{{"y z"}}>)t",
                               R"t(<a href="/x/y%20z">)t"},
                              {"a handler goes on past the value", R"t(<a onclick={{"a"}}+f()>x)t",
                               R"t(<a onclick="&#34;a&#34;+f()">x)t"}};
  ExpectSafeForms(cases);
}

// A "/" is a division after an operand (a name, a number, a string, ")",
// "]", or a postfix "++" or "--"), and begins a regular expression after an
// operator or a keyword; a later value is escaped by that reading.
TEST(Escaping, ScriptDivision) {
  const EscapeCase cases[] = {
      {"after a postfix ++", R"t(<script>var a = b++ / 2; var t = "{{"a.b/"}}";</script>)t",
       R"t(<script>var a = b++ / 2; var t = "a.b\/";</script>)t"},
      {"after a postfix --", R"t(<script>a=b--/{{"x"}}</script>)t",
       R"t(<script>a=b--/"x"</script>)t"},
      {"after ++ and white space", R"t(<script>a=b ++  /{{"x"}}</script>)t",
       R"t(<script>a=b ++  /"x"</script>)t"},
      {"after a third plus and another increment", R"t(<script>x=a+++b++/{{"x"}}</script>)t",
       R"t(<script>x=a+++b++/"x"</script>)t"},
      {"after a value that ends in ++", R"t(<script>a={{"x"}}++/{{"y"}}</script>)t",
       R"t(<script>a="x"++/"y"</script>)t"}};
  ExpectSafeForms(cases);
}

// "<!--" in script code, and "-->" at the start of a line, comment out the
// rest of the line; "<!--" and a "<script" tag after it, anywhere in the
// element's text, keep the next "</script>" from ending the element.
TEST(Escaping, HtmlLikeComments) {
  const EscapeCase cases[] = {
      {"an opening comment runs to the end of its line", "<script><!-- `\nx={{\"a.b\"}}</script>",
       "<script>\nx=\"a.b\"</script>"},
      {"a closing comment at the start of a line", "<script>a=1\n  --> `\nx={{\"a.b\"}}</script>",
       "<script>a=1\n  \nx=\"a.b\"</script>"},
      {"a closing comment after a block comment on its line",
       "<script>a=1\n/* c */--> `\nx={{\"a.b\"}}</script>", "<script>a=1\n \nx=\"a.b\"</script>"},
      {"in a handler attribute", "<a onclick=\"<!-- `\nf({{\"a\"}})\">",
       "<a onclick=\"<!-- `\nf(&#34;a&#34;)\">"},
      {"a script tag after an opening comment keeps the element open",
       "<script>var s = \"<!--<script>\";</script>\nx={{\"a.b/\"}}</script>",
       "<script>var s = \"<!--<script>\";</script>\nx=\"a.b\\/\"</script>"}};
  ExpectSafeForms(cases);
}

// The HTML tokenizer reads the output: an HTML-like comment that the script
// leaves out is not there for it, and a sequence that a value, or the text
// after an empty value, completes is.
TEST(Escaping, ScriptTextAsWritten) {
  const EscapeCase cases[] = {
      {"a left-out HTML-like comment escapes nothing",
       "<script><!--\nvar s=\"<script>\";\n</script><p>{{\"<\"}}</p>",
       "<script>\nvar s=\"<script>\";\n</script><p>&lt;</p>"},
      {"a comment opener completed after an empty value",
       "<script>s=\"<!-{{\"\"}}-<script>\";</script>\nx={{\"a.b/\"}}</script>",
       "<script>s=\"<!--<script>\";</script>\nx=\"a.b\\/\"</script>"},
      {"a value that would complete a comment opener is escaped",
       R"t(<script>s="<!-{{"-"}}<script>";</script><p>{{"<"}}</p>)t",
       R"t(<script>s="<!-\x2d<script>";</script><p>&lt;</p>)t"},
      {"a value's dash cannot end the escape with the text after it",
       "<script>s=\"<!--<script>{{\"a-\"}}->\";</script>\nx={{\"b\"}}</script>",
       "<script>s=\"<!--<script>a\\x2d->\";</script>\nx=\"b\"</script>"}};
  ExpectSafeForms(cases);
}

// Template literals nested in substitutions are followed to their end.
TEST(Escaping, NestedTemplateLiterals) {
  const EscapeCase cases[] = {
      {"a comment after nested literals is left out",
       "<script>a=`a${`b`}c`;// note\nx={{\"a.b/\"}}</script>",
       "<script>a=`a${`b`}c`;\nx=\"a.b\\/\"</script>"},
      {"a value in a nested literal", "<script>`${`{{\"x`\"}}`}`</script>",
       "<script>`${`x\\u0060`}`</script>"},
      {"a value in a nested substitution", "<script>`${`${ {{\"x\"}} }`}`</script>",
       "<script>`${`${ \"x\" }`}`</script>"}};
  ExpectSafeForms(cases);
}

// In an unquoted url(...) "/*" is part of the URL, not a comment.
TEST(Escaping, StyleUrls) {
  const EscapeCase cases[] = {
      {"a value after a URL holding /*",
       R"t(<style>p{background:url(/a/*b)}q{color:{{"red"}}}</style>)t",
       R"t(<style>p{background:url(/a/*b)}q{color:red}</style>)t"},
      {"a value in a URL after /*", R"t(<p style="background:url(/*{{"a b"}})">)t",
       R"t(<p style="background:url(/*a%20b)">)t"},
      {"a value after a URL holding a quote",
       R"t(<style>p{background:url(a'b)}q{color:{{"a+b"}}}</style>)t",
       R"t(<style>p{background:url(a'b)}q{color:a+b}</style>)t"}};
  ExpectSafeForms(cases);
}

// The script text that `text` builds for `limit` renders; the one for
// `limit + 1` fails the check as a place a value cannot follow.
void ExpectScriptLimit(const std::function<std::string(int)>& text, int limit) {
  Outcome at_limit = RenderText(text(limit));
  EXPECT_EQ(at_limit.error, "");
  Outcome past_limit = RenderText(text(limit + 1));
  EXPECT_EQ(past_limit.error,
            "template: t.html:1: no safe way to insert a value in script that it cannot follow");
}

TEST(Limits, TemplateLiteralsNestedUpToTheLimit) {
  using internal::kMaxTemplateNesting;
  auto text = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "`${ ";  // spaced, so no two braces make a delimiter
      close += " }`";
    }
    return "<script>" + open + "{{\"x\"}}" + close + "</script>";
  };
  ExpectScriptLimit(text, kMaxTemplateNesting);
}

TEST(Limits, AttributeNamesUpToTheKeptLength) {
  using internal::kMaxWord;
  // An event handler name at the kept length and one past it: both are script.
  std::string at_limit = "on" + std::string(kMaxWord - 2, 'x');
  std::string past_limit = at_limit + "y";
  for (const std::string& name : {at_limit, past_limit}) {
    Outcome outcome = RenderText("<a " + name + "=\"f({{\"a\"}})\">");
    EXPECT_EQ(outcome.error, "") << name;
    EXPECT_EQ(outcome.output, "<a " + name + "=\"f(&#34;a&#34;)\">") << name;
  }
  // A plain attribute name past the kept length stays plain.
  std::string plain(kMaxWord + 1, 'h');
  EXPECT_EQ(RenderText("<a " + plain + "=\"{{\"a:b\"}}\">").output, "<a " + plain + "=\"a:b\">");
}

TEST(Limits, BracesInATemplateLiteralSubstitution) {
  using internal::kMaxTemplateBraces;
  auto text = [](int braces) {
    std::string open, close;
    for (int i = 0; i < braces; ++i) {
      open += "{ ";  // spaced, so no two braces make a delimiter
      close += " }";
    }
    return "<script>`${ " + open + "{{\"x\"}}" + close + "}`</script>";
  };
  ExpectScriptLimit(text, kMaxTemplateBraces);
}

}  // namespace
}  // namespace html_template::testing

namespace html_template::testing {
namespace {

// The fast path over plain script and style bytes must end where feeding the
// bytes one at a time ends, with the same output.
struct BodyCase {
  const char* description;
  // Starts with a script or style tag, since both scanners begin in ordinary HTML text and the tag
  // has to take them into the body. No case has the end tag, so the contexts are compared while
  // still inside the body.
  const char* text;
};

// Feeds each case's text with and without the fast path: the same context
// at the end, the same output.
void ExpectBytewiseOutput(std::span<const BodyCase> cases) {
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::string_view> fast_pieces, slow_pieces;
    internal::Scanner fast(internal::Context{}, &fast_pieces, true);
    internal::Scanner slow(internal::Context{}, &slow_pieces, false);
    fast.Feed(c.text);
    slow.Feed(c.text);
    EXPECT_TRUE(fast.context() == slow.context());
    std::string fast_out, slow_out;
    for (std::string_view p : fast_pieces) fast_out.append(p);
    for (std::string_view p : slow_pieces) slow_out.append(p);
    EXPECT_EQ(fast_out, slow_out);
  }
}

TEST(PlainRuns, MatchTheBytewisePath) {
  const BodyCase cases[] = {
      {"words and keywords", "<script>var a = b; return x"},
      {"a keyword then space", "<script>x = typeof   "},
      {"a word ending the text", "<script>abc"},
      {"a long word", "<script>abcdefghijklmnopqrstuvwxyz"},
      {"punctuation last", "<script>a + b *"},
      {"a closing parenthesis", "<script>f(a) "},
      {"a closing bracket then dots", "<script>a[1] . "},
      {"a number with a fraction", "<script>x = 1.5"},
      {"a keyword before a dot", "<script>return ."},
      {"braces outside a substitution", "<script>if (a) { b } else {"},
      {"braces inside a substitution", "<script>`${ {a: {b: 1}} }` + x"},
      {"strings and escapes", "<script>a = \"x\\\"y\" + 'p\\'q' + `t${ u }v`"},
      {"regular expressions", "<script>a = /x[/]y\\//g.test(b) / 2"},
      {"increments and decrements", "<script>a++ + b-- - ++c +++d ++"},
      {"an increment last", "<script>x = a--"},
      {"lines and indentation", "<script>a\n  b\n\t--> c\n  -d"},
      {"line breaks inside runs", "<script>f(a)\n  g(b);\n\n  -->c\nh(d)  \r\n  -e\n x"},
      {"a keyword, a line break, a slash", "<script>x = y\nreturn\n  /a/.test(z)\n a ++\n/ 2"},
      {"HTML-like comments", "<script>a <!-- b\nc\n--> d\ne"},
      {"an escaped script element", "<script>s='<!--<script>'; a - b --> c</script> d"},
      {"an escape begun in a string", "<script>s = '<!--'; t = 1 - 2; u = '<SCRIPT>' </script>"},
      {"a left-out comment opener", "<script>a = 1 <!-- b\n c = 2 - 3"},
      {"nested template literals", "<script>`a${ `b${ {c: `d`} }` }e` + f"},
      {"style URLs", "<style>p { background: url( /a/*b ) ; b: url(x\\)y) }"},
      {"comments", "<script>a // line\n b /* block\n */ c"},
      {"style code", "<style>p { background: url( x ) ; color : red }"},
      {"style functions and URLs",
       "<style>a { b: var(--c) calc(1px + (2px)); d: URL(e) f(url(g)) xurl(h) ur(l) }"},
      {"a style word at the end of the text", "<style>a { b: ur"},
      {"style url word", "<style>p { background:url(\"a\") }"},
      {"style strings and comments", "<style>a{content:\"x\\\"\"}/* c */b{}"}};
  ExpectBytewiseOutput(cases);
}

}  // namespace
}  // namespace html_template::testing
