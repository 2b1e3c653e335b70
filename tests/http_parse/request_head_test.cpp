// The request-head parser: tables of heads and their outcomes. Every head is
// fed whole and byte by byte through FindHeadEnd, and parsed from a copy that
// ends against an inaccessible page.
#include "http/internal/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "guarded_bytes.hpp"

namespace http::internal {
namespace {

using testing::GuardedBytes;

// What FindHeadEnd returns while no empty line has come, and what the helpers below pass on for a
// head cut short.
constexpr size_t kNoEnd = std::string_view::npos;

// A short text for an outcome, so that table rows can state it in one line:
//   "400", "501", "505 unsupported protocol version" for refusals;
//   "GET / HTTP/1.1 host=a len=0 none keep | Accept: x, y | User-Agent: z"
std::string Summary(const std::variant<ParsedHead, Refusal>& result) {
  // A refusal is shown by its code, and the defect is added only for kNamedDefect. A row that says
  // "400" therefore also states that the reply is not one with a named defect.
  if (const auto* refusal = std::get_if<Refusal>(&result)) {
    std::string text = std::to_string(refusal->code);
    if (refusal->reply == FixedReply::kNamedDefect) text.append(" ").append(refusal->defect);
    return text;
  }
  const ParsedHead& head = std::get<ParsedHead>(result);
  const Request& r = head.request;
  // The target is printed as sent. The length is -1 for a chunked body and for the HTTP/2 preface,
  // and 0 where there is no body.
  std::string text = r.method + " " + r.target + " " + r.proto + " host=" + r.host +
                     " len=" + std::to_string(r.content_length);
  switch (head.framing) {
    case BodyFraming::kNone:
      text += " none";
      break;
    case BodyFraming::kLength:
      text += " length";
      break;
    case BodyFraming::kChunked:
      text += " chunked";
      break;
  }
  text += r.close ? " close" : " keep";
  if (head.http2_preface) text += " preface";
  // Only the fields left after parsing are listed. Host and Transfer-Encoding appear in no
  // expected text, because an accepted head has them taken out. The names come in the order in
  // which fields() walks them, and the expected texts depend on it.
  for (const auto& [name, values] : r.header.fields()) {
    text += " | " + name + ":";
    // Values of one name are joined with ", ", while an empty value leaves "X: " with its space. A
    // value that itself holds a comma looks like two values here: "Upgrade , CLOSE" is a single
    // one.
    for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? " " : ", ") + values[i];
  }
  return text;
}

// Feeds `input` in slices of `slice` bytes to FindHeadEnd as a connection
// would, and returns the end it found (kNoEnd when the input ran out).
size_t FindEndInSlices(std::string_view input, size_t slice) {
  // Kept across the calls, since FindHeadEnd moves it forward by reference and goes on from there.
  size_t scanned = 0;
  // `have` is the number of bytes received so far. Each call sees the input from its first byte,
  // as a connection's growing buffer would show it, and not the new slice alone. An empty input
  // makes no call and gives kNoEnd.
  for (size_t have = 0; have < input.size();) {
    have = std::min(input.size(), have + slice);
    size_t end = FindHeadEnd(input.substr(0, have), scanned);
    // A cursor past the received bytes would skip bytes that arrive later.
    EXPECT_LE(scanned, have);
    if (end != kNoEnd) return end;
  }
  return kNoEnd;
}

// Parses the head found in `input`, or the whole input when it holds no
// complete head (as at the end of the connection), from a guarded copy.
std::string ParseGuarded(std::string_view input, size_t end) {
  // The copy is cut right behind the empty line, so a parser that looks at even one byte of the
  // next request hits the inaccessible page. Without an end the parser gets the incomplete head
  // and has to refuse it by itself.
  GuardedBytes guarded(input.substr(0, end == kNoEnd ? input.size() : end));
  // The text is made while `guarded` is still mapped, so nothing that points into the copy is used
  // after it is gone.
  return Summary(ParseRequestHead(guarded.view()));
}

// One row for CheckTable; the outcome is written in the form that Summary gives.
struct Case {
  const char* description;
  std::string head;
  std::string outcome;
};

// Checks each row fed whole and byte by byte, and that FindHeadEnd agrees.
void CheckTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // One byte more than the head has, so that a single call sees it all. This result is the
    // reference for the slicings below.
    size_t whole = FindEndInSlices(c.head, c.head.size() + 1);
    EXPECT_EQ(FindEndInSlices(c.head, 1), whole);
    EXPECT_EQ(FindEndInSlices(c.head, 5), whole);
    EXPECT_EQ(ParseGuarded(c.head, whole), c.outcome);
    // Bytes after the head (the next request) change nothing.
    std::string followed = c.head + "GET /next HTTP/1.1\r\n\r\n";
    // A head cut short is left out, as the added bytes would complete it into another one: "Host:
    // a" would become "Host: aGET /next HTTP/1.1" and be followed by an empty line.
    if (whole != kNoEnd) {
      // The end is searched again in the longer input, so this also shows that the finder stops at
      // the first empty line and not at the one of the next request.
      EXPECT_EQ(ParseGuarded(followed, FindEndInSlices(followed, 1)), c.outcome);
    }
  }
}

// 200 field lines, 20 each of "X-0" to "X-9", and their summary.
std::string ManyFields() {
  std::string lines;
  // The names take turns, so the values of one name arrive ten lines apart and have to be gathered
  // under it.
  for (int i = 0; i < 200; ++i) lines += "X-" + std::to_string(i % 10) + ": v\r\n";
  return lines;
}
std::string ManyFieldsSummary() {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += " | X-" + std::to_string(i) + ":";
    // Mirrors the way Summary joins values, " v" for the first and ", v" for the others; a change
    // of format there has to be made here too.
    for (int j = 0; j < 20; ++j) text += j == 0 ? " v" : ", v";
  }
  return text;
}

TEST(ByteClasses, Sizes) {
  // Adds up the true entries, which gives the number of bytes in the class.
  auto count = [](const ByteClass& table) {
    int n = 0;
    for (bool in : table) n += in;
    return n;
  };
  // 10 digits, 52 letters and 15 marks.
  EXPECT_EQ(count(kTokenChars), 77);
  // 62 letters and digits and 19 marks; the row "all host characters" in the Host test lists all
  // of the marks.
  EXPECT_EQ(count(kHostChars), 81);
  // That leaves out 32 of the 256 byte values: the 31 control bytes other than tab, and DEL.
  EXPECT_EQ(count(kFieldValueBytes), 95 + 1 + 128);  // visible ASCII and space, tab, high half
  // The counts alone would not notice one byte swapped for another, so a byte that must stay out
  // is tried for each class.
  EXPECT_FALSE(InClass(kTokenChars, ' '));
  EXPECT_FALSE(InClass(kHostChars, '@'));
  EXPECT_FALSE(InClass(kFieldValueBytes, '\x7F'));
}

TEST(FindHeadEnd, Table) {
  struct EndCase {
    const char* description;
    std::string bytes;
    // The number of bytes up to and including the empty line, or kNoEnd.
    size_t end;
  };
  // The first row ends at 16 + 9 + 2 = 27: request line, Host line and empty line, each with its
  // CR LF. A line is empty when its LF follows another LF, or the start, directly or with exactly
  // one CR between them. An empty line at the very start therefore ends a head of 2 bytes, which
  // ParseRequestHead refuses as an empty request line.
  const EndCase cases[] = {
      {"CR LF line ends", "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 27},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\nBODY", 24},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\nBODY", 26},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", 2},
      {"a bare LF first", "\nGET", 1},
      {"no empty line yet", "GET / HTTP/1.1\r\nHost: a\r\n", kNoEnd},
      {"a CR alone is no line end", "GET / HTTP/1.1\r\r\r\n", kNoEnd},
      {"a line of only a CR before CR LF is not empty", "GET / HTTP/1.1\r\n\r\r\n", kNoEnd},
      {"spaces make a line non-empty", "GET / HTTP/1.1\r\n \r\n", kNoEnd},
      {"nothing", "", kNoEnd},
  };
  for (const EndCase& c : cases) {
    // The short slices cut between the bytes of "\r\n\r\n" at different places, so the finder must
    // recognize an empty line that arrives in parts.
    for (size_t slice : {size_t{1}, size_t{2}, size_t{3}, c.bytes.size() + 1}) {
      // The inaccessible page lies behind the whole input, so only a call that has received
      // everything borders on it.
      GuardedBytes guarded(c.bytes);
      EXPECT_EQ(FindEndInSlices(guarded.view(), slice), c.end)
          << c.description << ", slices of " << slice;
    }
  }
}

TEST(FindHeadEnd, RescansNothing) {
  // After a call, the cursor stands at the end of the bytes seen, so the next
  // call starts with the new bytes only.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  size_t scanned = 0;
  // No empty line yet, though the input ends with a complete line: the cursor must pass its LF
  // without losing that a line has just ended.
  EXPECT_EQ(FindHeadEnd(head, scanned), kNoEnd);
  EXPECT_EQ(scanned, head.size());
  // Appending may move the string's storage; the cursor stays valid because it is an offset and
  // not a pointer.
  head += "\r\n";
  // The old cursor stands at 25 and only two bytes are new, yet they count as the empty line, as
  // the LF just before the cursor ended the line above.
  EXPECT_EQ(FindHeadEnd(head, scanned), head.size());
  EXPECT_EQ(scanned, head.size());
}

// The request line is split by exactly two spaces, so an extra one gives an empty target or a
// version with a space in it, both a plain 400.
TEST(ParseRequestHead, RequestLine) {
  // The version must be "HTTP/", one digit, a point and one digit. Any other form is a plain 400,
  // while a well-formed version outside 1.x gets the 505 with its text. 1.9 is kept as sent but
  // treated like 1.1: the connection stays open by default. A head without its empty line is
  // refused even when its lines are good.
  CheckTable({
      {"simple GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1 host=a len=0 none keep"},
      {"bare LF line ends", "GET /x HTTP/1.1\nHost: a\n\n",
       "GET /x HTTP/1.1 host=a len=0 none keep"},
      {"method case kept", "gEt / HTTP/1.1\r\nHost: a\r\n\r\n",
       "gEt / HTTP/1.1 host=a len=0 none keep"},
      {"method of token characters", "M-1!#$%&'*+.^_`|~ / HTTP/1.1\r\nHost: a\r\n\r\n",
       "M-1!#$%&'*+.^_`|~ / HTTP/1.1 host=a len=0 none keep"},
      {"HTTP/1.9 is 1.1 or later", "GET / HTTP/1.9\r\nHost: a\r\n\r\n",
       "GET / HTTP/1.9 host=a len=0 none keep"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0 host= len=0 none close"},
      {"empty request line", "\r\n", "400"},
      {"one space only", "GET /\r\n\r\n", "400"},
      {"no space", "GET\r\n\r\n", "400"},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"method with a non-token byte", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"method with a byte above 0x7F", "G\xC3\xA9T / HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"two spaces after the method: empty target", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"a space after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", "400"},
      {"version in lower case", "GET / http/1.1\r\nHost: a\r\n\r\n", "400"},
      {"two digits after the point", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", "400"},
      {"two digits before the point", "GET / HTTP/11.1\r\nHost: a\r\n\r\n", "400"},
      {"no minor version", "GET / HTTP/1\r\nHost: a\r\n\r\n", "400"},
      {"a comma for the point", "GET / HTTP/1,1\r\nHost: a\r\n\r\n", "400"},
      {"a sign for a digit", "GET / HTTP/+.1\r\nHost: a\r\n\r\n", "400"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "505 unsupported protocol version"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", "505 unsupported protocol version"},
      {"HTTP/3.1 without Host", "GET / HTTP/3.1\r\n\r\n", "505 unsupported protocol version"},
      {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"DEL in the target", "GET /a\x7F HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"a tab in the target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"a CR inside the request line", "GET / HTTP/1.1\rX\r\nHost: a\r\n\r\n", "400"},
      {"a relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"a malformed escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"a cut escape", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
  });
}

// Checks each part of the URL by itself, since Summary shows only the target as sent.
TEST(ParseRequestHead, RequestTarget) {
  struct TargetCase {
    const char* description;
    std::string method;
    std::string target;
    bool ok;
    // Expected parts of the URL. raw_path is filled only when decoding changed the path: "/a+b"
    // leaves it empty, while "/a%20b/%2F" keeps it, because the decoded "/a b//" no longer tells
    // an escaped slash from a real one.
    std::string scheme, host, path, raw_path, raw_query;
  };
  // The form of the target picks the rule: a leading slash means a path, even in "//host/x";
  // CONNECT takes host and port; otherwise a scheme must come first. So "example.com:443" is a
  // host for CONNECT but a scheme for GET. Escapes are checked in host and path, never in the
  // query, and user info is dropped from the host.
  const TargetCase cases[] = {
      {"root", "GET", "/", true, "", "", "/", "", ""},
      {"path and query", "GET", "/a/b?x=1&y=2", true, "", "", "/a/b", "", "x=1&y=2"},
      {"query from the first ?", "GET", "/a?b?c", true, "", "", "/a", "", "b?c"},
      {"empty query", "GET", "/a?", true, "", "", "/a", "", ""},
      {"query kept as sent, escapes unchecked", "GET", "/?q=%zz+1", true, "", "", "/", "",
       "q=%zz+1"},
      {"escapes decoded, raw path kept", "GET", "/a%20b/%2F", true, "", "", "/a b//", "/a%20b/%2F",
       ""},
      {"lower-case escape", "GET", "/%c3%a9", true, "", "", "/\xC3\xA9", "/%c3%a9", ""},
      {"plus stays", "GET", "/a+b", true, "", "", "/a+b", "", ""},
      {"bytes above 0x7F kept", "GET", "/\xC3\xA9", true, "", "", "/\xC3\xA9", "", ""},
      {"a fragment mark is part of the path", "GET", "/a#b", true, "", "", "/a#b", "", ""},
      {"double slash is a path", "GET", "//host/x", true, "", "", "//host/x", "", ""},
      {"asterisk", "OPTIONS", "*", true, "", "", "*", "", ""},
      {"absolute URL", "GET", "http://example.com/a%41?q", true, "http", "example.com", "/aA",
       "/a%41", "q"},
      {"absolute URL, scheme in capitals", "GET", "HTTP://h:8080", true, "http", "h:8080", "", "",
       ""},
      {"absolute URL with user info", "GET", "http://u:p@h/x", true, "http", "h", "/x", "", ""},
      {"absolute URL, IPv6 host", "GET", "http://[::1]:80/", true, "http", "[::1]:80", "/", "", ""},
      {"absolute URL, empty host", "GET", "http:///x", true, "http", "", "/x", "", ""},
      {"absolute URL, query right after the host", "GET", "http://h?x/y", true, "http", "h", "", "",
       "x/y"},
      {"absolute URL, rootless", "GET", "urn:x", true, "urn", "", "", "", ""},
      {"absolute URL, path without host", "GET", "http:/x", true, "http", "", "/x", "", ""},
      {"absolute URL, port not digits", "GET", "http://h:x/", false, "", "", "", "", ""},
      {"absolute URL, unclosed bracket", "GET", "http://[::1/", false, "", "", "", "", ""},
      {"absolute URL, bracket inside a name", "GET", "http://a[b]/", false, "", "", "", "", ""},
      {"absolute URL, byte outside the host characters", "GET", "http://a<b/", false, "", "", "",
       "", ""},
      {"absolute URL, malformed escape in the host", "GET", "http://a%g0/", false, "", "", "", "",
       ""},
      {"absolute URL, malformed escape in the path", "GET", "http://a/%", false, "", "", "", "",
       ""},
      {"scheme starting with a digit", "GET", "1http://h/", false, "", "", "", "", ""},
      {"colon first", "GET", ":x", false, "", "", "", "", ""},
      {"CONNECT host and port", "CONNECT", "example.com:443", true, "", "example.com:443", "", "",
       ""},
      {"CONNECT with a path", "CONNECT", "/x", true, "", "", "/x", "", ""},
      {"CONNECT with a bad port", "CONNECT", "h:4x", false, "", "", "", "", ""},
      {"host and port for another method read as scheme and rootless path", "GET",
       "example.com:443", true, "example.com", "", "", "", ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.description);
    // Every head has "Host: a", so the last check of the loop can tell whether the request's host
    // came from the URL or from the field.
    std::string head = c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    GuardedBytes guarded(head);
    auto result = ParseRequestHead(guarded.view());
    const auto* parsed = std::get_if<ParsedHead>(&result);
    // Asserted, as the code below relies on it: a null `parsed` would be dereferenced, and
    // std::get would throw on an accepted head. A failure here ends the whole test, not only this
    // row.
    ASSERT_EQ(parsed != nullptr, c.ok);
    if (!c.ok) {
      // A default Refusal is the plain 400, so a bad target is refused without a named defect.
      EXPECT_EQ(std::get<Refusal>(result), Refusal{});
      continue;
    }
    const URL& url = parsed->request.url;
    EXPECT_EQ(parsed->request.target, c.target);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.raw_path, c.raw_path);
    EXPECT_EQ(url.raw_query, c.raw_query);
    EXPECT_EQ(parsed->request.host, c.host.empty() ? "a" : c.host);
  }
}

// Most malformed lines are a plain 400. A name with a space gets the named 400, since it passes
// the line parser as sent and is refused only by the later check of the names.
TEST(ParseRequestHead, HeaderLines) {
  // Each continuation line is trimmed and joined to the last value with one space, so "one", "
  // two " and "\tthree" give "one two three"; a blank one, or one after an empty value, adds no
  // space. Folding comes before the Host check: "a" continued by "b" becomes "a b", which is
  // malformed because of the space.
  CheckTable({
      {"canonical names, values in arrival order",
       "GET / HTTP/1.1\r\nhost: a\r\naccept: x\r\nACCEPT: y\r\nuser-agent: z\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | Accept: x, y | User-Agent: z"},
      {"values trimmed of spaces and tabs", "GET / HTTP/1.1\r\nHost: a\r\nX:  \t v \t w\t \r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: v \t w"},
      {"empty value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: "},
      {"value split at the first colon", "GET / HTTP/1.1\r\nHost: a\r\nX: a:b\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: a:b"},
      {"bytes above 0x7F in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \xC3\xA9\xFF\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: \xC3\xA9\xFF"},
      {"continuation lines", "GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n  two \r\n\tthree\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: one two three"},
      {"continuation of an empty value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n two\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: two"},
      {"blank continuation line", "GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n \t \r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: one"},
      {"continuation of the second of two values",
       "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nX: 2\r\n more\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | X: 1, 2 more"},
      {"continuation of Host", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
       "400 malformed Host header"},
      {"first header line begins with a space", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", "400"},
      {"first header line begins with a tab", "GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", "400"},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", "400"},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", "400"},
      {"name with a non-token byte", "GET / HTTP/1.1\r\nHost: a\r\nX(y: v\r\n\r\n", "400"},
      {"name with a tab", "GET / HTTP/1.1\r\nHost: a\r\nX\t: v\r\n\r\n", "400"},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", "400"},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7Fz\r\n\r\n", "400"},
      {"CR inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n", "400"},
      {"control byte in a continuation", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n \x02\r\n\r\n",
       "400"},
      {"name with a space", "GET / HTTP/1.1\r\nHost: a\r\nMy Name: v\r\n\r\n",
       "400 invalid header name"},
      {"space before the colon", "GET / HTTP/1.0\r\ncontent-length : 5\r\n\r\n",
       "400 invalid header name"},
      {"many fields", "GET / HTTP/1.1\r\nHost: a\r\n" + ManyFields() + "\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep" + ManyFieldsSummary()},
      {"cut short in the fields", "GET / HTTP/1.1\r\nHost: a\r\n", "400"},
      {"cut short in the request line", "GET / HTT", "400"},
      {"cut short after the request line", "GET / HTTP/1.0\r\n", "400"},
      {"cut short with a last line without LF", "GET / HTTP/1.1\r\nHost: a", "400"},
      {"cut short with a CR", "GET / HTTP/1.1\r\nHost: a\r\n\r", "400"},
  });
}

// The field is required from 1.1 on, except for CONNECT, and an absolute URL does not replace it.
// An empty Host still counts as present.
TEST(ParseRequestHead, Host) {
  // Two Host fields are refused on any version, even when equal, and without a named defect. "Host
  // " with a space is another name, so on 1.1 the field is missing, while on 1.0, where it is
  // optional, the head gets as far as the check of the names.
  CheckTable({
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "400 missing required Host header"},
      {"1.9 without Host", "GET / HTTP/1.9\r\n\r\n", "400 missing required Host header"},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0 host= len=0 none close"},
      {"CONNECT without Host", "CONNECT h:1 HTTP/1.1\r\n\r\n",
       "CONNECT h:1 HTTP/1.1 host=h:1 len=0 none keep"},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET / HTTP/1.1 host= len=0 none keep"},
      {"host in lower case", "GET / HTTP/1.1\r\nhost: a.b:80\r\n\r\n",
       "GET / HTTP/1.1 host=a.b:80 len=0 none keep"},
      {"all host characters", "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n",
       "GET / HTTP/1.1 host=aZ09!$%&'()*+,-.:;=[]_~ len=0 none keep"},
      {"the URL's host wins", "GET http://u/x HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET http://u/x HTTP/1.1 host=u len=0 none keep"},
      {"absolute URL still needs a Host field", "GET http://u/x HTTP/1.1\r\n\r\n",
       "400 missing required Host header"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "400"},
      {"two Host fields in different cases", "GET / HTTP/1.0\r\nHost: a\r\nHOST: b\r\n\r\n", "400"},
      {"Host holding a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 malformed Host header"},
      {"Host holding a byte above 0x7F", "GET / HTTP/1.1\r\nHost: \xC3\xA9\r\n\r\n",
       "400 malformed Host header"},
      {"Host holding a slash", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", "400 malformed Host header"},
      {"\"Host \" with a space is no Host field", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
       "400 missing required Host header"},
      {"\"Host \" with a space on 1.0", "GET / HTTP/1.0\r\nHost : a\r\n\r\n",
       "400 invalid header name"},
  });
}

// The default depends on the version: 1.1 stays open unless "close" is asked for, 1.0 closes
// unless "keep-alive" is, and "close" wins when both are there.
TEST(ParseRequestHead, CloseWanted) {
  // All Connection values are split at commas, trimmed and compared without regard to case. A
  // whole element has to match: "Upgrade , CLOSE\t" closes, but "closed" and "x close" do not.
  CheckTable({
      {"1.1 default", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1 host=a len=0 none keep"},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none close | Connection: close"},
      {"1.1 Close in capitals among others",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade , CLOSE\t\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none close | Connection: Upgrade , CLOSE"},
      {"1.1 close in a later value",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none close | Connection: keep-alive, close"},
      {"1.1 closed is not close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | Connection: closed"},
      {"1.1 close inside an element", "GET / HTTP/1.1\r\nHost: a\r\nConnection: x close\r\n\r\n",
       "GET / HTTP/1.1 host=a len=0 none keep | Connection: x close"},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0 host= len=0 none close"},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET / HTTP/1.0 host= len=0 none keep | Connection: Keep-Alive"},
      {"1.0 keep-alive in a later value",
       "GET / HTTP/1.0\r\nConnection: x\r\nConnection: y, keep-alive\r\n\r\n",
       "GET / HTTP/1.0 host= len=0 none keep | Connection: x, y, keep-alive"},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "GET / HTTP/1.0 host= len=0 none close | Connection: keep-alive, close"},
  });
}

// The transfer coding is looked at first, then the length, then version and Host, so a head with
// several defects gets the reply of the earliest check. Below 1.1 a coding is ignored and dropped,
// and Content-Length decides alone.
TEST(ParseRequestHead, BodyFraming) {
  // Repeated lengths are compared as trimmed text: "5" and " 5 " merge into one field, while "05"
  // and "5" are refused though the numbers are equal. A length of 0 counts as no body. With
  // chunked, Content-Length is removed unread, so even 5 and 6 together pass. The largest length
  // is 2^63 - 1; one more is a 400 and does not wrap to a negative number.
  CheckTable({
      {"Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 42\r\n\r\n",
       "POST / HTTP/1.1 host=a len=42 length keep | Content-Length: 42"},
      {"content-length in lower case", "POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 7\r\n\r\n",
       "POST / HTTP/1.1 host=a len=7 length keep | Content-Length: 7"},
      {"Content-Length 0", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       "POST / HTTP/1.1 host=a len=0 none keep | Content-Length: 0"},
      {"leading zeros", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0012\r\n\r\n",
       "POST / HTTP/1.1 host=a len=12 length keep | Content-Length: 0012"},
      {"largest length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
       "POST / HTTP/1.1 host=a len=9223372036854775807 length keep | "
       "Content-Length: 9223372036854775807"},
      {"length past 2^63 - 1",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", "400"},
      {"two equal lengths merged",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n",
       "POST / HTTP/1.1 host=a len=5 length keep | Content-Length: 5"},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
      {"05 and 5 differ",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 05\r\nContent-Length: 5\r\n\r\n", "400"},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "400"},
      {"plus sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", "400"},
      {"hexadecimal", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n\r\n", "400"},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", "400"},
      {"a space inside", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", "400"},
      {"length on a GET", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n",
       "GET / HTTP/1.1 host=a len=3 length keep | Content-Length: 3"},
      {"no framing: no body", "POST / HTTP/1.1\r\nHost: a\r\n\r\n",
       "POST / HTTP/1.1 host=a len=0 none keep"},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / HTTP/1.1 host=a len=-1 chunked keep"},
      {"CHUNKED in capitals", "POST / HTTP/1.1\r\nHost: a\r\ntransfer-encoding: CHUNKED\r\n\r\n",
       "POST / HTTP/1.1 host=a len=-1 chunked keep"},
      {"chunked removes Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "POST / HTTP/1.1 host=a len=-1 chunked keep"},
      {"another coding before chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501"},
      {"two Transfer-Encoding fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "501"},
      {"identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", "501"},
      {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", "501"},
      {"unsupported coding wins over a bad length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n", "501"},
      {"unsupported coding before the missing Host",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"bad length before the missing Host", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "400"},
      {"chunked on 1.0 is ignored", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / HTTP/1.0 host= len=0 none close"},
      {"any coding on 1.0 is ignored",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       "POST / HTTP/1.0 host= len=3 length close | Content-Length: 3"},
      {"a coding before the version check on 2.0",
       "GET / HTTP/2.0\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"a coding on 0.9 is ignored", "GET / HTTP/0.9\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "505 unsupported protocol version"},
  });
}

// Method, target and version must all match exactly to get past the version check; "pri", "/" or
// 2.1 ends in a 505.
TEST(ParseRequestHead, Http2Preface) {
  // It is the preface only when no field is left, and then the Host field is not required. A
  // chunked coding is taken out before that test and does not count. With a Host field the head
  // passes as an ordinary request without the preface mark, and with any other field alone it
  // fails for the missing Host. The "SM" part lies behind the empty line and is not part of the
  // head.
  CheckTable({
      {"the preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "PRI * HTTP/2.0 host= len=-1 none close preface"},
      {"the preface after a chunked coding is taken out",
       "PRI * HTTP/2.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "PRI * HTTP/2.0 host= len=-1 none close preface"},
      {"PRI * HTTP/2.0 with a Host field", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n",
       "PRI * HTTP/2.0 host=a len=0 none keep"},
      {"PRI * HTTP/2.0 with another field", "PRI * HTTP/2.0\r\nX: y\r\n\r\n",
       "400 missing required Host header"},
      {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", "505 unsupported protocol version"},
      {"PRI * HTTP/2.1", "PRI * HTTP/2.1\r\n\r\n", "505 unsupported protocol version"},
      {"pri in lower case", "pri * HTTP/2.0\r\n\r\n", "505 unsupported protocol version"},
  });
}

// Each head has more than one defect, and the outcome tells which check comes first. Reordering
// the checks would change the reply a client gets.
TEST(ParseRequestHead, NamedChecksInOrder) {
  // The order is version, missing Host, malformed Host, names. Two Host fields are found even
  // before the transfer coding, so the last row gives 400 and not 501.
  CheckTable({
      {"version before Host", "GET / HTTP/2.0\r\nHost: a b\r\nA B: c\r\n\r\n",
       "505 unsupported protocol version"},
      {"missing Host before names", "GET / HTTP/1.1\r\nA B: c\r\n\r\n",
       "400 missing required Host header"},
      {"malformed Host before names", "GET / HTTP/1.1\r\nHost: a b\r\nA B: c\r\n\r\n",
       "400 malformed Host header"},
      {"two Hosts before everything after the fields",
       "GET / HTTP/2.0\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
  });
}

TEST(CheckParsedHead, InvalidHeaderValue) {
  // The header lines never let such a value through, so this check is met
  // only by a request built otherwise.
  Request r;
  r.method = "GET";
  r.target = "/";
  r.proto = "HTTP/1.1";
  // Without it the 1.1 request would be refused for the missing Host before any value is looked
  // at.
  r.header.Add("Host", "a");
  // No value means no refusal; this shows that the request is good before the fields below are
  // added.
  EXPECT_EQ(CheckParsedHead(r, false), std::nullopt);
  // Tab is the one control byte that a value may hold.
  r.header.Add("X", "a\tb");
  EXPECT_EQ(CheckParsedHead(r, false), std::nullopt);
  // Add keeps "a\tb" as the first value of X, so the check has to look beyond the first value of a
  // name.
  r.header.Add("X", "a\nb");
  EXPECT_EQ(CheckParsedHead(r, false),
            (Refusal{FixedReply::kNamedDefect, 400, kInvalidHeaderValue}));
  // Set drops both earlier values, so the refusal can only come from the DEL.
  r.header.Set("X", "a\x7F");
  EXPECT_EQ(CheckParsedHead(r, false),
            (Refusal{FixedReply::kNamedDefect, 400, kInvalidHeaderValue}));
  // X still holds its bad value, yet the refusal names the header name.
  r.header.Add("Bad Name", "v");
  EXPECT_EQ(CheckParsedHead(r, false),
            (Refusal{FixedReply::kNamedDefect, 400, kInvalidHeaderName}));
}

// Compares the complete reply as it goes on the wire, so any change to a reply text has to be made
// here as well.
TEST(FixedReplyText, ByteForByte) {
  struct ReplyCase {
    const char* description;
    Refusal refusal;
    std::string text;
  };
  // Starts with the line break that ends the status line and closes with the empty line before the
  // body. There is no Content-Length, so the client finds the end of the body by the closing of
  // the connection.
  const std::string fields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // A named defect stands in both the status line and the body. The 501 is the exception to the
  // pattern, as its body does not repeat the status line.
  const ReplyCase cases[] = {
      {"plain 400", Refusal{}, "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
      {"431", Refusal{FixedReply::kHeaderTooLarge, 431, {}},
       "HTTP/1.1 431 Request Header Fields Too Large" + fields +
           "431 Request Header Fields Too Large"},
      {"501", Refusal{FixedReply::kNotImplemented, 501, {}},
       "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
      {"505", Refusal{FixedReply::kNamedDefect, 505, kUnsupportedVersion},
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"missing Host", Refusal{FixedReply::kNamedDefect, 400, kMissingHost},
       "HTTP/1.1 400 Bad Request: missing required Host header" + fields +
           "400 Bad Request: missing required Host header"},
      {"malformed Host", Refusal{FixedReply::kNamedDefect, 400, kMalformedHost},
       "HTTP/1.1 400 Bad Request: malformed Host header" + fields +
           "400 Bad Request: malformed Host header"},
      {"invalid name", Refusal{FixedReply::kNamedDefect, 400, kInvalidHeaderName},
       "HTTP/1.1 400 Bad Request: invalid header name" + fields +
           "400 Bad Request: invalid header name"},
      {"invalid value", Refusal{FixedReply::kNamedDefect, 400, kInvalidHeaderValue},
       "HTTP/1.1 400 Bad Request: invalid header value" + fields +
           "400 Bad Request: invalid header value"},
  };
  for (const ReplyCase& c : cases) {
    EXPECT_EQ(FixedReplyText(c.refusal), c.text) << c.description;
  }
}

TEST(ParseRequestHead, RefusalsCarryTheirReply) {
  // The kind of fixed reply, not only the code, comes with each refusal.
  auto refusal = [](std::string_view head) { return std::get<Refusal>(ParseRequestHead(head)); };
  // std::get throws when the head is accepted, so a missing refusal fails the test as well.
  EXPECT_EQ(refusal("GET\r\n\r\n"), Refusal{});
  // The Host field is missing too, but the coding is checked first, so the reply is the 501.
  EXPECT_EQ(refusal("POST / HTTP/1.1\r\nTransfer-Encoding: x\r\n\r\n"),
            (Refusal{FixedReply::kNotImplemented, 501, {}}));
  EXPECT_EQ(refusal("GET / HTTP/1.1\r\n\r\n"),
            (Refusal{FixedReply::kNamedDefect, 400, kMissingHost}));
}

// Names and values are read many bytes at a time: a name or value of every
// length up to past two such blocks, with an odd byte at every position,
// keeps its outcome wherever the odd byte falls, and the head may end right
// after it.
TEST(ParseRequestHead, EveryLengthAndPosition) {
  const std::string line = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string parsed = "GET / HTTP/1.1 host=a len=0 none keep | ";
  // A field after the one tried, so that a block read there stays inside the head.
  const std::string next_line = "Z: the next field\r\n\r\n";
  const std::string next = " | Z: the next field";
  std::vector<Case> cases;
  for (size_t size = 1; size <= 40; ++size) {
    const std::string value(size, 'v');
    cases.push_back(
        {"plain value", line + "X: " + value + "\r\n" + next_line, parsed + "X: " + value + next});
    const std::string name = "x-" + std::string(size, 'y');
    cases.push_back({"small-letter name", line + name + ": v\r\n" + next_line,
                     parsed + CanonicalHeaderKey(name) + ": v" + next});
    for (size_t at = 0; at < size; ++at) {
      for (char odd : {'\x01', '\x1F', '\x7F', '\r', '\0'}) {
        std::string bad = value;
        bad[at] = odd;
        cases.push_back(
            {"control byte in a value", line + "X: w" + bad + "\r\n" + next_line, "400"});
      }
      std::string tabbed = value;
      tabbed[at] = '\t';
      cases.push_back(
          {"tab in a value", line + "X: w" + tabbed + "w\r\n\r\n", parsed + "X: w" + tabbed + "w"});
      std::string capital = name;
      capital[2 + at] = 'Y';
      cases.push_back({"capital inside a name", line + capital + ": v\r\n" + next_line,
                       parsed + CanonicalHeaderKey(name) + ": v" + next});
      std::string spaced = name;
      spaced[2 + at] = ' ';
      cases.push_back(
          {"space in a name", line + spaced + ": v\r\n" + next_line, "400 invalid header name"});
      std::string non_token = name;
      non_token[2 + at] = '(';
      cases.push_back(
          {"non-token byte in a name", line + non_token + ": v\r\n" + next_line, "400"});
    }
  }
  CheckTable(cases);
}

// Every byte in a short field name (read as one block) and in a long one (read
// byte by byte): a token byte is kept in canonical form, a space refuses the
// head by name, any other byte is a breach of the header lines.
TEST(ParseRequestHead, EveryByteInAName) {
  const std::string line = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string parsed = "GET / HTTP/1.1 host=a len=0 none keep | ";
  std::vector<Case> cases;
  // A field after the name, so that a block read at the name stays inside the head.
  const std::string next_line = "Z: the next field\r\n\r\n";
  const std::string next = " | Z: the next field";
  for (const std::string& around : {std::string("x"), std::string(20, 'x')}) {
    for (int byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      if (c == ':') continue;  // it ends the name
      const std::string name = around + "-" + c + "y";
      std::string outcome = "400";
      if (InClass(kTokenChars, c)) outcome = parsed + CanonicalHeaderKey(name) + ": v" + next;
      if (c == ' ') outcome = "400 invalid header name";
      cases.push_back({"one byte in a name", line + name + ": v\r\n" + next_line, outcome});
    }
  }
  CheckTable(cases);
}

TEST(ParseRequestHead, LargeHead) {
  // A head of 1,000,000 bytes parses; its size is the connection's concern.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1000000, 'v') + "\r\n\r\n";
  // Fed in slices of the read buffer's size, so the end is found over many calls with one cursor.
  // The value alone has 1,000,000 bytes, and the rest of the head adds 32.
  ASSERT_EQ(FindEndInSlices(head, kReadBufferSize), head.size());
  // Parsed straight from `head`, which outlives the result.
  auto result = ParseRequestHead(head);
  ASSERT_TRUE(std::holds_alternative<ParsedHead>(result));
  // The full length shows that the value was neither cut nor split.
  EXPECT_EQ(std::get<ParsedHead>(result).request.header.Get("X").size(), 1000000u);
}

}  // namespace
}  // namespace http::internal
