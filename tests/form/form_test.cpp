// FormValue: type selection, media-type parameters, URL-encoded bodies, their
// limit, failed bodies, and that other types never read the body.
#include "http/internal/form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "form_body.hpp"
#include "http/http.hpp"

namespace http {
namespace {

using testing::FakeBody;
using testing::MakeRequest;

// The name holds a '-', which lets one case send it escaped as "editor%2Dtextarea" and still
// expect a match.
constexpr const char* kField = "editor-textarea";
constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";

// An absent field and an empty value both give "", so a case that must show which pair counted
// puts a second pair with another value behind the first. "editor-textarea=a;b" followed by
// "second" yields "second", so the first pair was dropped, while a bare "editor-textarea" followed
// by "late" yields "", so the bare pair counted.
TEST(FormValue, UrlEncodedPairs) {
  struct Case {
    const char* description;
    std::string body;
    // A std::string, not a C string, because one expected value holds a NUL byte: it is built with
    // an explicit length of 3, where a plain literal would end after "a".
    std::string expected;
  };
  const Case cases[] = {
      {"only pair", "editor-textarea=%23+Hello", "# Hello"},
      {"empty body", "", ""},
      {"field absent", "other=1&more=2", ""},
      {"field twice: the first counts", "editor-textarea=one&editor-textarea=two", "one"},
      {"pair with ';' before the field is passed over", "a=1;b=2&editor-textarea=x", "x"},
      {"field's pair holding ';' is passed over", "editor-textarea=a;b&editor-textarea=second",
       "second"},
      {"value ending in a bare '%': the pair is passed over", "editor-textarea=50%", ""},
      {"bad '%' pair passed over, later pair counts", "editor-textarea=%zz&editor-textarea=ok",
       "ok"},
      {"'%' with one digit at the end", "editor-textarea=%4", ""},
      {"bad '%' in the name passes the pair over", "editor%G0textarea=x&editor-textarea=y", "y"},
      {"'%25' gives '%'", "editor-textarea=50%25", "50%"},
      {"'+' gives a space, '%2B' a plus", "editor-textarea=a+b%2Bc", "a b+c"},
      {"CR LF escapes reach the text unchanged", "editor-textarea=a%0D%0Ab", "a\r\nb"},
      {"escapes of either case", "editor-textarea=%c3%A9%2f", "\xc3\xa9/"},
      {"escaped name", "editor%2Dtextarea=x", "x"},
      {"'+' in the name", "editor+textarea=no&editor-textarea=yes", "yes"},
      {"empty pairs are passed over", "&&editor-textarea=v&&", "v"},
      {"pair without '=' has an empty value", "editor-textarea&editor-textarea=late", ""},
      {"only the first '=' splits", "editor-textarea=a=b==", "a=b=="},
      {"empty value", "editor-textarea=", ""},
      {"bytes are not validated as UTF-8", "editor-textarea=%FF%FE", "\xff\xfe"},
      {"NUL byte", "editor-textarea=a%00b", std::string("a\0b", 3)},
      {"'&' escaped stays inside the value", "editor-textarea=a%26b=c", "a&b=c"},
      {"line breaks as sent", "editor-textarea=a\nb", "a\nb"},
  };
  for (const Case& c : cases) {
    // Small reads cut names and escapes in two, and the result must not depend on where. With
    // reads of 3, "editor-textarea=%23+Hello" has its '%' at offset 16, so one read ends in "=%2"
    // and the next starts with "3".
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      // Body and request are built anew for every chunk size: reading uses up the body, and a
      // request keeps its parsed form, so a reused one would answer without reading again.
      FakeBody body(c.body, chunk);
      Request r = MakeRequest(kUrlEncoded, body, static_cast<int64_t>(c.body.size()));
      EXPECT_EQ(FormValue(r, kField), c.expected) << c.description << ", reads of " << chunk;
    }
  }
}

// Values long enough to be decoded a block at a time where the platform
// allows (16, 32 or 64 bytes): escapes across the end of a block and at the
// end of the value, for each block width.
TEST(FormValue, EscapesAtBlockEdges) {
  struct Case {
    std::string description;
    std::string value;
    std::string expected;  // empty: the pair is passed over
  };
  for (size_t width : {size_t{16}, size_t{32}, size_t{64}}) {
    const std::string a(width - 2, 'a');
    const std::string b(40, 'b');
    std::string every_byte_escaped = "x";
    std::string every_byte_decoded = "x";
    for (size_t i = 0; i < width; ++i) {
      every_byte_escaped += "%4" + std::string(1, static_cast<char>('1' + i % 9));
      every_byte_decoded += static_cast<char>('A' + i % 9);
    }
    const Case cases[] = {
        {"escape in the last two bytes of a block, digits in the next", a + "%41" + b, a + "A" + b},
        {"escape in the last byte of a block, both digits in the next", a + "a%4a%42" + b,
         a + "aJB" + b},
        {"escape ending the value at the last byte the blocks read", a + "a%41", a + "aA"},
        {"escapes through several blocks", every_byte_escaped + b, every_byte_decoded + b},
        {"invalid second digit in the next block", a + "a%4G" + b, ""},
        {"invalid first digit in the next block", a + "a%G4" + b, ""},
        {"invalid digit inside a block", "aaa%4+" + a + b, ""},
        {"'%' as the digit of an escape", "aaaaa%%41" + a + b, ""},
        // Their low 7 bits are hexadecimal digits ("A", "a").
        {"byte past 0x7F as the first digit", std::string("aaa%\xC1") + "1" + a + b, ""},
        {"byte past 0x7F as the second digit, in the next block", a + "a%4\xE1" + b, ""},
        {"'%' as the digit carried into the next block", a + "a%4%41" + b, ""},
        {"bare '%' at the end of a long value", a + b + "%", ""},
        {"'%' and one digit at the end of a long value", a + b + "%4", ""},
        {"'+' and escapes in one block", "a+%2B+b%20c+++%41+" + a + b, "a + b c   A " + a + b},
    };
    for (const Case& c : cases) {
      const std::string bytes = "editor-textarea=" + c.value;
      FakeBody body(bytes);
      Request r = MakeRequest(kUrlEncoded, body, static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(FormValue(r, kField), c.expected) << c.description << ", blocks of " << width;
    }
  }
}

TEST(FormValue, ContentTypeSelection) {
  struct Case {
    const char* description;
    // std::nullopt sends no header at all, while "" sends the header with an empty value; both
    // must be refused.
    std::optional<std::string> content_type;
    std::string expected;
    // Kept apart from the expected value because "" alone cannot tell a body that was left alone
    // from one that was read and then discarded.
    bool body_read;
  };
  // The two form types treat bad parameters differently. URL-encoded tolerates a malformed one and
  // is refused just for conflicting values, even when the conflict comes after the malformed part.
  // Multipart needs its boundary, so a malformed parameter or an empty boundary is enough to
  // refuse it before the first read.
  const Case cases[] = {
      {"URL-encoded", kUrlEncoded, "v", true},
      {"capitals with a charset: parsed, bytes unchanged",
       "APPLICATION/X-WWW-FORM-URLENCODED; charset=ISO-8859-1", "v", true},
      {"white space around the type", " \tapplication/x-www-form-urlencoded \t;charset=utf-8", "v",
       true},
      {"charset twice, same value", "application/x-www-form-urlencoded; charset=a; charset=a", "v",
       true},
      {"charset twice, different values: another type",
       "application/x-www-form-urlencoded; charset=a; charset=b", "", false},
      {"parameter names compare without case",
       "application/x-www-form-urlencoded; charset=a; CHARSET=b", "", false},
      {"malformed parameter is passed over", "application/x-www-form-urlencoded; charset", "v",
       true},
      {"garbage after the type is passed over", "application/x-www-form-urlencoded; ===", "v",
       true},
      {"conflict after a malformed parameter",
       "application/x-www-form-urlencoded; x; charset=a; charset=b", "", false},
      {"final ';'", "application/x-www-form-urlencoded;", "v", true},
      {"text/plain", "text/plain", "", false},
      {"no Content-Type", std::nullopt, "", false},
      {"empty Content-Type", "", "", false},
      {"type with a suffix", "application/x-www-form-urlencodedx", "", false},
      {"multipart without boundary", "multipart/form-data", "", false},
      {"multipart with an empty boundary", "multipart/form-data; boundary=\"\"", "", false},
      {"multipart with a malformed parameter", "multipart/form-data; boundary=b; x", "", false},
      {"multipart with an unclosed quote", "multipart/form-data; boundary=\"b", "", false},
      {"multipart with two boundaries", "multipart/form-data; boundary=a; boundary=b", "", false},
      {"multipart/mixed", "multipart/mixed; boundary=b", "", false},
  };
  for (const Case& c : cases) {
    // The same URL-encoded bytes go out under every type, multipart included, so "v" appears if
    // and only if the type selected the URL-encoded parser.
    std::string bytes = "editor-textarea=v";
    FakeBody body(bytes);
    Request r = MakeRequest(c.content_type, body, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(FormValue(r, kField), c.expected) << c.description;
    EXPECT_EQ(body.reads() > 0, c.body_read) << c.description;
  }
}

TEST(FormValue, UrlEncodedLimit) {
  struct Case {
    const char* description;
    // Size of the whole body, field name and '=' included, not of the value.
    size_t size;
    int64_t declared;  // the request's declared length, or -1 (chunked)
    bool parsed;
  };
  // The limit is inclusive: exactly kMaxFormBytes parses and one more byte does not, whether the
  // length is declared or unknown.
  const Case cases[] = {
      {"at the limit, declared length", kMaxFormBytes, static_cast<int64_t>(kMaxFormBytes), true},
      {"at the limit, chunked", kMaxFormBytes, -1, true},
      {"one byte past", kMaxFormBytes + 1, static_cast<int64_t>(kMaxFormBytes) + 1, false},
      {"one byte past, chunked", kMaxFormBytes + 1, -1, false},
      {"far past: the rest stays unread", 3 * kMaxFormBytes, -1, false},
  };
  const std::string prefix = "editor-textarea=";
  for (const Case& c : cases) {
    std::vector<FakeBody::Segment> segments{{prefix, 1}};
    // The prefix takes 16 bytes, so the fill brings the body to exactly c.size. The subtraction is
    // unsigned, so a case size must be at least 16. The fill is stored as one repeated block,
    // which keeps the largest case from holding its whole body in memory.
    FakeBody::AppendFill(segments, 'a', c.size - prefix.size());
    FakeBody body(segments, 65536);
    Request r = MakeRequest(kUrlEncoded, body, c.declared);
    std::string value = FormValue(r, kField);
    // Past the limit the value is empty rather than cut short, so the size alone tells the
    // outcomes apart.
    EXPECT_EQ(value.size(), c.parsed ? c.size - prefix.size() : 0) << c.description;
    // One byte over is allowed because, without a declared length, reading that byte is how a body
    // of exactly the limit is told from a longer one. For the largest case this bounds how much is
    // consumed.
    EXPECT_LE(body.served(), kMaxFormBytes + 1) << c.description;
  }
}

// A declared length commits no memory: the buffer grows with the bytes that
// arrive, however long the body says it is.
TEST(FormValue, UrlEncodedBufferFollowsTheBytesThatArrive) {
  struct Case {
    const char* description;
    size_t sent;
    int64_t declared;
    FakeBody::Ending ending;
  };
  const int64_t kTenMiB = 10 * 1048576;
  const Case cases[] = {
      {"10 MiB declared, 16 bytes sent, then the connection fails", 16, kTenMiB,
       FakeBody::Ending::kError},
      {"10 MiB declared, 100,000 bytes sent, then the connection fails", 100000, kTenMiB,
       FakeBody::Ending::kError},
      {"declared and sent at the limit", kMaxFormBytes, static_cast<int64_t>(kMaxFormBytes),
       FakeBody::Ending::kEnd},
      {"chunked at the limit", kMaxFormBytes, -1, FakeBody::Ending::kEnd},
  };
  const std::string prefix = "editor-textarea=";
  for (const Case& c : cases) {
    std::vector<FakeBody::Segment> segments{{prefix, 1}};
    FakeBody::AppendFill(segments, 'a', c.sent - prefix.size());
    FakeBody body(segments, SIZE_MAX, c.ending);
    Request r = MakeRequest(kUrlEncoded, body, c.declared);
    std::string value = FormValue(r, kField);
    EXPECT_EQ(value.size(), c.ending == FakeBody::Ending::kEnd ? c.sent - prefix.size() : 0)
        << c.description;
    EXPECT_EQ(body.oversized_reads(), 0u) << c.description;
  }
}

// All 23 bytes, a complete pair, are served before the error arrives, yet the answer is "": what
// came before a failed read must not be used.
TEST(FormValue, BodyThatCannotBeReadToItsEnd) {
  FakeBody body("editor-textarea=partial", 4, FakeBody::Ending::kError);
  Request r = MakeRequest(kUrlEncoded, body);
  EXPECT_EQ(FormValue(r, kField), "");
}

TEST(FormValue, ParsesOnceAndAnswersOtherNamesFromTheResult) {
  FakeBody body("a=1&editor-textarea=x&b=2");
  Request r = MakeRequest(kUrlEncoded, body);
  EXPECT_EQ(FormValue(r, kField), "x");
  // Taken after the first call, which does the parsing; the later lookups, including the one for
  // an absent name, must leave the count unchanged.
  size_t reads = body.reads();
  EXPECT_EQ(FormValue(r, "a"), "1");
  EXPECT_EQ(FormValue(r, "b"), "2");
  EXPECT_EQ(FormValue(r, "c"), "");
  EXPECT_EQ(body.reads(), reads);
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(r.form, nullptr);
  EXPECT_EQ(r.form->value_count(), 3u);
}

TEST(FormValue, QueryStringNeverCounts) {
  FakeBody body("");
  Request r = MakeRequest(kUrlEncoded, body, 0);
  // The field is put in both the raw target and the parsed query, so a lookup through either would
  // return "q" and fail the test.
  r.target = "/finished-edit/?editor-textarea=q";
  r.url.raw_query = "editor-textarea=q";
  EXPECT_EQ(FormValue(r, kField), "");
}

// Follows one body through the parser directly: the bare "y" gets an empty value, "%41=%42"
// becomes A and B, "bad=%" is dropped for its broken escape, and "+" becomes a space. Both "x"
// pairs stay, since picking the first is left to the lookup by name.
TEST(ParseUrlEncoded, KeepsEveryPairInBodyOrder) {
  FakeBody body("x=1&y&%41=%42&x=2&bad=%&z=+");
  Form form = ParseUrlEncoded(body, -1);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < form.value_count(); ++i) {
    pairs.emplace_back(form.name(i), form.value(i));
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"x", "1"}, {"y", ""}, {"A", "B"}, {"x", "2"}, {"z", " "}}));
}

// Long values, decoded 16 bytes at a time where the platform allows: escapes
// and "+" at every offset of a block, runs of plain bytes of every length from
// 0 to 40, and output that trails the input by every amount (each escape puts
// it two bytes further behind), checked against the text the body was built from.
TEST(ParseUrlEncoded, LongValuesDecodeAtEveryOffset) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t run = 0; run <= 40; ++run) {
    for (size_t lead = 0; lead < 20; lead += 3) {
      std::string encoded = "a%62" + std::string(lead, 'c') + "=";
      std::string expected;
      for (size_t i = 0; i < 24; ++i) {
        std::string plain(run, static_cast<char>('A' + i % 26));
        encoded += plain;
        expected += plain;
        if (i % 3 == 0) {
          encoded += '+';
          expected += ' ';
        } else {
          unsigned char byte = static_cast<unsigned char>(i * 37 + run);
          encoded += '%';
          encoded += kHex[byte >> 4];
          encoded += kHex[byte & 15];
          expected += static_cast<char>(byte);
        }
      }
      FakeBody body(encoded + "&next=%41+");
      Form form = ParseUrlEncoded(body, -1);
      ASSERT_EQ(form.value_count(), 2u) << "run " << run << ", lead " << lead;
      EXPECT_EQ(form.name(0), "ab" + std::string(lead, 'c')) << "run " << run << ", lead " << lead;
      EXPECT_EQ(form.value(0), expected) << "run " << run << ", lead " << lead;
      EXPECT_EQ(form.name(1), "next");
      EXPECT_EQ(form.value(1), "A ");
      // A broken escape anywhere in the long value passes its pair over.
      for (size_t at : {size_t{17}, encoded.size() / 2, encoded.size() - 1}) {
        std::string broken = encoded;
        broken[at] = '%';
        broken.insert(at + 1, "g");
        FakeBody broken_body(broken + "&next=1");
        Form rest = ParseUrlEncoded(broken_body, -1);
        ASSERT_EQ(rest.value_count(), 1u) << "run " << run << ", broken at " << at;
        EXPECT_EQ(rest.name(0), "next");
      }
    }
  }
}

TEST(ParseMediaType, Table) {
  using Params = MediaType::Params;
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* description;
    std::string value;
    std::string type;
    Params status;
    List params;
  };
  // Expected parameters are listed by lower-case name, not in header order: "k=v;; j=w" gives j
  // before k. A malformed parameter changes the status but keeps the good ones around it. Numbered
  // sections are joined by number, so "wo" as 1, "hello-" as 0 and "rld" as 2 give "hello-world",
  // and joining ends at the first missing number.
  const Case cases[] = {
      {"bare type", "Text/HTML", "text/html", Params::kWellFormed, {}},
      {"token and quoted values",
       "a/b; X=1;y=\"two words\"",
       "a/b",
       Params::kWellFormed,
       {{"x", "1"}, {"y", "two words"}}},
      {"quoted-pair", R"(a/b; q="a\"b\\c")", "a/b", Params::kWellFormed, {{"q", "a\"b\\c"}}},
      {"blanks around '='", "a/b; k = v ;", "a/b", Params::kWellFormed, {{"k", "v"}}},
      {"empty quoted value", "a/b; k=\"\"", "a/b", Params::kWellFormed, {{"k", ""}}},
      {"missing value", "a/b; k=", "a/b", Params::kMalformed, {}},
      {"missing '='", "a/b; k", "a/b", Params::kMalformed, {}},
      {"two values without ';'", "a/b; k=v j=w", "a/b", Params::kMalformed, {{"k", "v"}}},
      {"double ';': passed over up to the next ';'",
       "a/b; k=v;; j=w",
       "a/b",
       Params::kMalformed,
       {{"j", "w"}, {"k", "v"}}},
      {"conflict after a malformed parameter", "a/b; k=v; junk; k=w", "a/b", Params::kConflict, {}},
      {"tspecial in a token", "a/b; k=v/w", "a/b", Params::kMalformed, {{"k", "v"}}},
      {"unclosed quote", "a/b; k=\"v", "a/b", Params::kMalformed, {}},
      {"duplicate, same value", "a/b; k=v; K=v", "a/b", Params::kWellFormed, {{"k", "v"}}},
      {"duplicate, different values", "a/b; k=v; k=\"w\"", "a/b", Params::kConflict, {}},
      {"extended value",
       "a/b; k*=UTF-8'en'%C3%A9t%C3%A9",
       "a/b",
       Params::kWellFormed,
       {{"k", "\xc3\xa9t\xc3\xa9"}}},
      {"extended value without charset",
       "a/b; k*=''a%20b",
       "a/b",
       Params::kWellFormed,
       {{"k", "a b"}}},
      {"extended value wins over the plain one",
       "a/b; k=plain; k*=utf-8''ext",
       "a/b",
       Params::kWellFormed,
       {{"k", "ext"}}},
      {"extended value of another charset is passed over",
       "a/b; k=plain; k*=iso-8859-1''x",
       "a/b",
       Params::kWellFormed,
       {{"k", "plain"}}},
      {"extended value with a bad escape is passed over",
       "a/b; k*=utf-8''%zz",
       "a/b",
       Params::kWellFormed,
       {}},
      {"extended value without quotes is passed over",
       "a/b; k*=abc",
       "a/b",
       Params::kWellFormed,
       {}},
      {"continuations",
       "a/b; k*1=\"wo\"; k*0=hello-; k*2=rld",
       "a/b",
       Params::kWellFormed,
       {{"k", "hello-world"}}},
      {"encoded continuations",
       "a/b; k*0*=us-ascii'en'a%20; k*1*=b%21; k*2=c",
       "a/b",
       Params::kWellFormed,
       {{"k", "a b!c"}}},
      {"continuations stop at a gap",
       "a/b; k*0=a; k*2=c",
       "a/b",
       Params::kWellFormed,
       {{"k", "a"}}},
      {"continuations need section 0", "a/b; k=p; k*1=x", "a/b", Params::kWellFormed, {{"k", "p"}}},
      {"leading zero is no section",
       "a/b; k*0=a; k*01=b",
       "a/b",
       Params::kWellFormed,
       {{"k", "a"}}},
      {"boundary",
       "multipart/form-data; boundary=----WebKitFormBoundaryx1",
       "multipart/form-data",
       Params::kWellFormed,
       {{"boundary", "----WebKitFormBoundaryx1"}}},
  };
  for (const Case& c : cases) {
    MediaType media = ParseMediaType(c.value);
    EXPECT_EQ(media.type, c.type) << c.description;
    EXPECT_EQ(media.status, c.status) << c.description;
    // On a conflict just type and status are checked; the empty lists in those rows are
    // placeholders, not a promise about what params holds.
    if (c.status != Params::kConflict) {
      EXPECT_EQ(media.params, c.params) << c.description;
    }
  }
}

}  // namespace
}  // namespace http
