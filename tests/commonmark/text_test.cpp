// Text writing: HTML escaping, raw writing and resolved writing, called
// directly on source bytes, and destination writing; a few rows go through
// the whole conversion to show where each way is used. The byte-set scans
// that they use, on each of their paths.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/articles/markdown.hpp"
#include "commonmark/internal/byte_sets.hpp"
#include "commonmark/internal/inline_nodes.hpp"
#include "commonmark/internal/references.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace {

using namespace std::string_literals;
namespace internal = commonmark::internal;

// One row of a table: source bytes in, exact bytes out. Both are std::string so that a row can
// hold a NUL, as "a\0b"s does; a plain literal would be cut at it.
struct Case {
  const char* description;
  std::string source;
  std::string written;
};

// What `write` appends through an Appender to a string that holds "x": output
// is appended, never replaced.
template <typename Write>
std::string Written(const std::string& source, Write write) {
  std::string out = "x";
  {
    internal::Appender appender(out);
    write(source, appender);
  }
  EXPECT_EQ(out[0], 'x');
  return out.substr(1);
}

std::string Resolved(const std::string& source) {
  return Written(
      source, [](std::string_view s, internal::Appender& out) { internal::WriteResolved(s, out); });
}

std::string Raw(const std::string& source) {
  return Written(source,
                 [](std::string_view s, internal::Appender& out) { internal::WriteRaw(s, out); });
}

std::string Destination(const std::string& source) {
  return Written(source, [](std::string_view s, internal::Appender& out) {
    internal::WriteDestination(s, out);
  });
}

// Used for long rows: 300 times "<&copy;" must give 300 times six bytes, 1,800 in all.
std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kCopyright = "\xC2\xA9";
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TextWriting, HtmlEscapingChangesOnlyFourCharacters) {
  const std::string out =
      Written("&<>\"'\t\x01"s + '\0' + "\xC3\xA4\xFF",
              [](std::string_view s, internal::Appender& out) { internal::EscapeHTML(s, out); });
  EXPECT_EQ(out, "&amp;&lt;&gt;&quot;'\t\x01"s + '\0' + "\xC3\xA4\xFF");
}

TEST(TextWriting, ResolvedWriting) {
  // Decimal references take at most seven digits and hex ones at most six; a longer run is plain
  // text, so its ampersand is escaped. Zero, surrogates and values above 10FFFF give U+FFFD:
  // 1114111 is 10FFFF in hex and passes, 1114112 is one too many. Escaping comes after resolving,
  // and the result is not resolved a second time.
  const std::vector<Case> cases = {
      {"named, decimal and hex references", "&copy; &#169; &#xA9;",
       kCopyright + " " + kCopyright + " " + kCopyright},
      {"decimal zero is the replacement character", "&#0;", kReplacement},
      {"a surrogate is the replacement character", "&#xD800;", kReplacement},
      {"seven decimal digits above U+10FFFF", "&#1114112;", kReplacement},
      {"seven decimal digits at the limit", "&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"eight decimal digits are text", "&#00000065;", "&amp;#00000065;"},
      {"six hex digits are a reference", "&#x00041;", "A"},
      {"seven hex digits are text", "&#x0000041;", "&amp;#x0000041;"},
      {"hex digits of either case", "&#Xa9;", kCopyright},
      {"hex value above U+10FFFF", "&#x110000;", kReplacement},
      {"no digit is no reference", "&#; &#x;", "&amp;#; &amp;#x;"},
      {"an unknown name", "&foo;", "&amp;foo;"},
      {"a name without its semicolon", "&copy", "&amp;copy"},
      {"names are matched with their case", "&COPY; &Copy;", kCopyright + " &amp;Copy;"},
      {"a name of two code points", "&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},
      {"an escaped ampersand starts no reference", "\\&copy;", "&amp;copy;"},
      {"leading zeros are ignored", "&#00065;", "A"},
      {"a reference to < is escaped again", "&lt; &#60;", "&lt; &lt;"},
      {"an escaped reference stays visible", "&amp;lt;", "&amp;lt;"},
      {"quote by reference", "&quot;", "&quot;"},
      {"apostrophe and double quote", "a'b\"c", "a'b&quot;c"},
      {"NUL becomes U+FFFD", "a\0b"s, "a" + kReplacement + "b"},
      {"NUL from a reference", "&#x0;", kReplacement},
      {"backslash before punctuation", "\\*\\\\\\[", "*\\["},
      {"backslash before a letter stays", "\\a", "\\a"},
      {"backslash at the end stays", "a\\", "a\\"},
      {"escaped backslash escapes nothing", "\\\\*", "\\*"},
      {"escaped punctuation is still HTML-escaped", "\\<\\&\\\"", "&lt;&amp;&quot;"},
      {"a lone ampersand", "a & b &", "a &amp; b &amp;"},
      {"a long name is no reference", "&" + std::string(40, 'a') + ";",
       "&amp;" + std::string(40, 'a') + ";"},
      {"non-UTF-8 bytes pass", "\xFF\xC3", "\xFF\xC3"},
      // Output is gathered in a buffer of a few hundred bytes: these cross it.
      {"many short pieces", Repeat("<&copy;", 300), Repeat("&lt;" + kCopyright, 300)},
      {"a long plain stretch between escapes", "<" + std::string(1000, 'a') + ">",
       "&lt;" + std::string(1000, 'a') + "&gt;"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row by its description.
  for (const Case& c : cases) EXPECT_EQ(Resolved(c.source), c.written) << c.description;
}

TEST(TextWriting, RawWriting) {
  // Only the HTML escaping is left here: a reference shows as it was typed, because its ampersand
  // is escaped and nothing looks it up.
  const std::vector<Case> cases = {
      {"NUL stays", "a\0b"s, "a\0b"s},
      {"references are not resolved", "&amp; &copy;", "&amp;amp; &amp;copy;"},
      {"backslashes stay", "\\*\\\\", "\\*\\\\"},
      {"quotes", "a'b\"c", "a'b&quot;c"},
      {"many short pieces", Repeat("\"a", 400), Repeat("&quot;a", 400)},
  };
  for (const Case& c : cases) EXPECT_EQ(Raw(c.source), c.written) << c.description;
}

TEST(TextWriting, DestinationWriting) {
  // The rows fix the order of work: references and backslash escapes first, then the scheme test,
  // then the encoding. So java&#115;cript: is refused, 115 being the letter s, while a leading
  // space hides the scheme and is written as %20. In /%41%4g% the first triple stays; the other
  // two percent signs start no triple and become %25.
  const std::vector<Case> cases = {
      {"URL-safe bytes stay", "az09!#$'()*+,-./:;=?@_~", "az09!#$'()*+,-./:;=?@_~"},
      {"ampersand is escaped", "/a?b=1&c=2", "/a?b=1&amp;c=2"},
      {"percent triples stay, others are encoded", "/%41%4g%", "/%41%254g%25"},
      {"space and UTF-8", "/\xC3\xA4 b", "/%C3%A4%20b"},
      {"brackets, backslash, quotes and angles", "[]<>\"`", "%5B%5D%3C%3E%22%60"},
      {"control characters and NUL", "\x01\x7F"s + '\0', "%01%7F%00"},
      {"references are resolved first", "/&#0065;&amp;", "/A&amp;"},
      {"escaped ampersand", "/\\&#65;", "/&amp;#65;"},
      {"NUL by reference", "&#0;", "%EF%BF%BD"},
      {"javascript", "javascript:x", ""},
      {"upper-case scheme", "JAVASCRIPT:x", ""},
      {"scheme through a reference", "java&#115;cript:x", ""},
      {"vbscript and file", "vbscript:x", ""},
      {"file", "FILE:///etc", ""},
      {"data in general", "data:text/plain;x", ""},
      {"data image gif", "data:image/gif;x", "data:image/gif;x"},
      {"data image types in any case", "DATA:IMAGE/SVG+XML;x", "DATA:IMAGE/SVG+XML;x"},
      {"data image of another type", "data:image/bmp;x", ""},
      {"nothing is trimmed before the test", " javascript:x", "%20javascript:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Destination(c.source), c.written) << c.description;
}

// Every byte, alone among "z" bytes at the start, in the middle and at the
// end of destinations shorter and longer than sixteen bytes (the scans look
// at sixteen bytes at a time), is written as the URL-safe rule says.
TEST(TextWriting, DestinationWritingOfEveryByte) {
  const std::string kSafe = "!#$'()*+,-./:;=?@_~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    std::string expected_byte;
    if (c == '&') {
      expected_byte = "&amp;";
    } else if (alnum || kSafe.find(c) != std::string::npos) {
      expected_byte = std::string(1, c);
    } else {
      const char* hex = "0123456789ABCDEF";
      expected_byte = {'%', hex[b >> 4], hex[b & 15]};
    }
    for (size_t length : {5, 16, 23, 40}) {
      for (size_t at : {size_t{1}, length / 2, length - 1}) {
        std::string destination(length, 'z');
        destination[at] = c;
        const std::string expected =
            destination.substr(0, at) + expected_byte + destination.substr(at + 1);
        EXPECT_EQ(Destination(destination), expected) << "byte " << b << " at " << at;
      }
    }
  }
}

TEST(TextWriting, InTheFragment) {
  // Rows to read together: a NUL becomes U+FFFD in text but stays in a code span, and \* loses its
  // backslash in the language word but keeps it in code.
  const std::vector<Case> cases = {
      {"text is resolved", "&copy; a'b\"c", "<p>" + kCopyright + " a'b&quot;c</p>\n"},
      {"NUL in text", "a\0b"s, "<p>a" + kReplacement + "b</p>\n"},
      {"NUL in a code span stays", "`a\0b`"s, "<p><code>a\0b</code></p>\n"s},
      {"code span content is raw", "`\\* &amp;`", "<p><code>\\* &amp;amp;</code></p>\n"},
      {"language word is resolved", "```a&amp;b\\*\nx\n```",
       "<pre><code class=\"language-a&amp;b*\">x\n</code></pre>\n"},
      {"code block lines are raw", "    &amp; \\*", "<pre><code>&amp;amp; \\*</code></pre>\n"},
  };
  for (const Case& c : cases) {
    articles::Conversion conversion = articles::ConvertToHTML(c.source);
    EXPECT_FALSE(conversion.error) << c.description;
    EXPECT_EQ(conversion.html, c.written) << c.description;
  }
}

// Every scan path finds the members that the set's table holds, at every
// start in texts of every length up to a few blocks (and so does the one-pass
// classification of a whole text), whatever bytes (ASCII,
// control, non-ASCII) the texts hold and however many runs the set makes.
TEST(ByteSets, EveryPathFindsTheTableMembers) {
  constexpr internal::ByteSet kManyRuns = internal::MakeByteSet([] {
    std::array<bool, 256> member{};
    for (int b = 0; b < 0x80; b += 3) member[b] = true;  // more runs than the comparisons take
    return member;
  }());
  constexpr internal::ByteSet kNonAscii = internal::MakeByteSet([] {
    std::array<bool, 256> member{};
    for (int b = 0x80; b < 0x100; ++b) member[b] = true;
    member['~'] = member['\x7F'] = member['a'] = member['b'] = true;
    return member;
  }());
  struct SetCase {
    const char* description;
    const internal::ByteSet& set;
  };
  const SetCase sets[] = {
      {"text work: single bytes", internal::kTextWork},
      {"destination work: runs at both ends of the signed order", internal::kDestinationWork},
      {"special bytes of the inline parser",
       internal::kBytesOf<'\\', '`', '[', ']', '!', '<', '*', '_', '\n'>},
      {"more runs than the comparison path takes", kManyRuns},
      {"the non-ASCII bytes and a run up to 0x7F", kNonAscii},
  };
  // Text from a fixed pseudo-random sequence that leans on the bytes of the
  // sets, with every kind of byte among them.
  std::string text;
  uint32_t state = 12345;
  std::string common = "ab <>&\"\\*_[]`!\n\t\r()%~\x7F\x80\xFF";
  common += '\0';
  for (int i = 0; i < 300; ++i) {
    state = state * 1103515245 + 12345;
    const uint32_t pick = state >> 16;
    text += pick % 3 == 0 ? static_cast<char>(pick >> 8) : common[pick % common.size()];
  }
  const internal::ScanPath paths[] = {internal::ScanPath::kBest, internal::ScanPath::kNarrow,
                                      internal::ScanPath::kCompare, internal::ScanPath::kScalar};
  for (const SetCase& set_case : sets) {
    SCOPED_TRACE(set_case.description);
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 40, 47, 48, 63, 64, 65, 100, 128, 200, 300}) {
      // A copy of exactly n bytes, so that the sanitizers see any read past it.
      const std::vector<char> piece(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
      // The masks of the whole text in one pass, with kTextWork beside.
      internal::TextMasks masks;
      internal::MasksOfText(piece.data(), n, set_case.set, internal::kTextWork, masks);
      for (size_t block = 0; 64 * block < n; ++block) {
        SCOPED_TRACE(testing::Message() << "length " << n << ", block " << block);
        EXPECT_EQ(masks.first[block],
                  internal::MaskOf64On(internal::ScanPath::kScalar, piece.data(), 64 * block, n,
                                       set_case.set));
        EXPECT_EQ(masks.second[block],
                  internal::MaskOf64On(internal::ScanPath::kScalar, piece.data(), 64 * block, n,
                                       internal::kTextWork));
      }
      for (size_t pos = 0; pos < n; ++pos) {
        uint64_t expected = 0;
        for (size_t i = pos; i < n && i < pos + 64; ++i) {
          if (set_case.set.member[static_cast<unsigned char>(text[i])]) {
            expected |= uint64_t{1} << (i - pos);
          }
        }
        size_t first = pos;
        while (first < n && !set_case.set.member[static_cast<unsigned char>(text[first])]) ++first;
        for (internal::ScanPath path : paths) {
          SCOPED_TRACE(testing::Message() << "length " << n << ", from " << pos << ", path "
                                          << static_cast<int>(path));
          EXPECT_EQ(internal::MaskOf64On(path, piece.data(), pos, n, set_case.set), expected);
          EXPECT_EQ(internal::FindInSetOn(path, piece.data(), pos, n, set_case.set), first);
        }
      }
    }
  }
}

}  // namespace
