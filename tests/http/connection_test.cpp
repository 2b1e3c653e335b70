// Wire tests of connections and reply framing: the real server on a free
// loopback port, raw sockets, and the exact bytes of every reply ("Date"
// values checked for their form and then masked). Each row says whether the
// connection must stay open (proved by a further request on it) or close.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "blocking/blocking.hpp"
#include "process_info.hpp"
#include "test_server.hpp"
#include "wire.hpp"

namespace {

using http_test::Page;
using std::chrono::milliseconds;

// Replies go through Normalize before they are compared, so expected heads carry the mask in place
// of a real time.
const std::string kDate = "Date: <date>";
const std::string kHtml = "Content-Type: text/html; charset=utf-8";
const std::string kText = "Content-Type: text/plain; charset=utf-8";

// Joins the lines in the order given and adds the empty line that ends a head. Comparison is byte
// for byte, so the order of the fields in a row is part of what is tested.
std::string Head(const std::string& status_line, const std::vector<std::string>& lines) {
  std::string head = status_line + "\r\n";
  for (const std::string& line : lines) head += line + "\r\n";
  return head + "\r\n";
}

// `body` in chunked coding, cut into chunks of `chunk_size` bytes (the last
// one shorter) and the last chunk. By default the chunks that the server cuts
// a body into: 2,048 bytes each while the handler writes, the rest at the finish.
std::string Chunked(const std::string& body, size_t chunk_size = 2048) {
  // An empty body skips the loop and yields just the last chunk, "0" and its empty line.
  std::string out;
  size_t at = 0;
  char size_line[32];
  while (at < body.size()) {
    // For 5,000 bytes and the default size the slices are 2,048, 2,048 and 904, written as 800,
    // 800 and 388 in hexadecimal.
    size_t slice = std::min<size_t>(chunk_size, body.size() - at);
    snprintf(size_line, sizeof size_line, "%zx\r\n", slice);
    out += size_line + body.substr(at, slice) + "\r\n";
    at += slice;
  }
  return out + "0\r\n\r\n";
}

// These replies have neither a date nor a length: the body ends where the connection does. A row
// that expects one therefore has to be read until the close.
std::string FixedReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + kText + "\r\nConnection: close\r\n\r\n" + body;
}

// FixedReply reads kText, and constants of one source file are initialised in the order they
// stand, so this must stay below kText.
const std::string kPlain400 = FixedReply("400 Bad Request", "400 Bad Request");

// The defect is named twice, in the status line and in the body.
std::string Named400(const std::string& defect) {
  return FixedReply("400 Bad Request: " + defect, "400 Bad Request: " + defect);
}

// Ends after a complete field line, without the empty line that would finish the head, so a row
// can add fields first. kFollowUp below is a complete request.
const std::string kGet = "GET /page1500 HTTP/1.1\r\nHost: x\r\n";
const std::string kFollowUp = "GET /after HTTP/1.1\r\nHost: x\r\n\r\n";

enum class After { kOpen, kClosed };

// One exchange on a connection of its own. The defaults describe the common case: one reply with a
// body, after which the connection serves another request.
struct WireCase {
  const char* description;
  std::string request;
  std::string expected;  // every reply byte, dates masked
  // An interim 100 reply counts as one, so such a row has 2. Rows that expect a close are read to
  // the end whatever this says, even when two replies come before it.
  int replies = 1;       // replies to read when the connection stays open
  After after = After::kOpen;
  // Tells the reader that no body follows, although the head may announce one: HEAD of the short
  // page still says Content-Length: 1500.
  bool head_request = false;
  // Ends the input while the client can still read, which is how a row shows a request cut off
  // inside its head.
  bool shut_write = false;  // end the sending side after the request
};

class ServerTest : public ::testing::Test {
 protected:
  http_test::TestServer server_;

  void Run(const WireCase& c) {
    SCOPED_TRACE(c.description);
    wire::Client client(server_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    if (c.shut_write) client.ShutdownWrite();
    if (c.after == After::kClosed) {
      std::string bytes = client.ReadUntilClose();
      EXPECT_TRUE(client.closed());
      EXPECT_EQ(wire::MaskDate(bytes).raw, c.expected);
      return;
    }
    std::string bytes;
    for (int i = 0; i < c.replies; ++i) {
      std::optional<wire::Response> reply = client.ReadResponse(c.head_request);
      ASSERT_TRUE(reply.has_value()) << "reply " << i << " of " << wire::MaskDate(bytes).raw;
      // The interim reply is read as a reply of its own.
      bytes += reply->raw;
    }
    EXPECT_EQ(wire::MaskDate(bytes).raw, c.expected);
    ASSERT_TRUE(client.Send(kFollowUp));
    std::optional<wire::Response> next = client.ReadResponse();
    ASSERT_TRUE(next.has_value()) << "the connection did not stay open";
    EXPECT_EQ(next->body, "ok");
  }
};

TEST_F(ServerTest, CommonRoad) {
  const std::string page = Page(1500);
  const std::string long_page = Page(5000);
  const std::string ok_head = Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 2", kText});
  const std::vector<WireCase> cases = {
      {"1.1 GET of a 1,500-byte page: length, stays open", kGet + "\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 1500", kHtml}) + page},
      {"5,000-byte page in small writes: chunks of 800 (hex) while written, then the rest",
       "GET /page5000 HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, kHtml, "Transfer-Encoding: chunked"}) + Chunked(long_page)},
      {"1.0 without Connection: length, closed all the same", "GET /page1500 HTTP/1.0\r\n\r\n",
       Head("HTTP/1.0 200 OK", {kDate, "Content-Length: 1500", kHtml}) + page, 1, After::kClosed},
      {"1.0 long page: no framing, ends with the connection", "GET /page5000 HTTP/1.0\r\n\r\n",
       Head("HTTP/1.0 200 OK", {kDate, kHtml}) + long_page, 1, After::kClosed},
      {"1.0 keep-alive: length and keep-alive, stays open",
       "GET /page1500 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Head("HTTP/1.0 200 OK", {kDate, "Content-Length: 1500", kHtml, "Connection: keep-alive"}) +
           page},
      {"1.0 keep-alive, long page: neither field, closed",
       "GET /page5000 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       Head("HTTP/1.0 200 OK", {kDate, kHtml}) + long_page, 1, After::kClosed},
      {"1.0 keep-alive HEAD of the long page: keep-alive, stays open",
       "HEAD /page5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Head("HTTP/1.0 200 OK", {kDate, kHtml, "Connection: keep-alive"}), 1, After::kOpen, true},
      {"1.0 keep-alive, status without body: keep-alive, stays open",
       "GET /status?c=204 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Head("HTTP/1.0 204 No Content", {kDate, "Connection: keep-alive"})},
      {"HEAD of the short page: the GET's fields, no body",
       "HEAD /page1500 HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 1500", kHtml}), 1, After::kOpen, true},
      {"HEAD of the long page: no length, no chunks, no body",
       "HEAD /page5000 HTTP/1.1\r\nHost: x\r\n\r\n", Head("HTTP/1.1 200 OK", {kDate, kHtml}), 1,
       After::kOpen, true},
      {"HEAD of an empty body: no length field at all",
       "HEAD /status?c=200 HTTP/1.1\r\nHost: x\r\n\r\n", Head("HTTP/1.1 200 OK", {kDate}), 1,
       After::kOpen, true},
      {"empty body: Content-Length 0, no Content-Type",
       "POST /status?c=200 HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 0"})},
      {"Connection: close from the client", kGet + "Connection: close\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 1500", kHtml, "Connection: close"}) + page,
       1, After::kClosed},
      {"Connection: close on a chunked reply",
       "GET /page5000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, kHtml, "Connection: close", "Transfer-Encoding: chunked"}) +
           Chunked(long_page),
       1, After::kClosed},
      {"body by Content-Length",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 7", kText}) + "read 11"},
      {"chunked body",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 7", kText}) + "read 11"},
      {"chunked in capital letters",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 3"},
      {"lower-case content-length",
       "POST /read HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 3"},
      {"two equal Content-Length fields count as one",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 3"},
      {"two requests in one write: two replies in order",
       "GET /first HTTP/1.1\r\nHost: x\r\n\r\n" + kGet + "\r\n",
       ok_head + "ok" + Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 1500", kHtml}) + page, 2},
      {"handler fields: sorted, one line per value, cleaned, non-token names left out, "
       "changes after the status not sent",
       "GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 201 Created", {"Content-Type: text/plain", "X-A: one", "X-B: two",
                                     "X-B: second  line", kDate, "Content-Length: 6"}) +
           "fields"},
      {"handler Transfer-Encoding identity: no framing, no Content-Type, closed",
       "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Connection: close"}) + long_page, 1, After::kClosed},
      {"handler Content-Encoding: no Content-Type sniffed",
       "GET /encoded HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {"Content-Encoding: gzip", kDate, "Content-Length: 3"}) + "abc"},
      {"handler Date: sent among its fields, none added", "GET /dated HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "X-Y: z", "Content-Length: 2", kText}) + "ok"},
      {"handler Connection: close", "GET /close HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {"Connection: close", kDate, "Content-Length: 3", kText}) + "bye", 1,
       After::kClosed},
      {"204: no length, no body", "GET /status?c=204 HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 204 No Content", {kDate})},
      {"304: no length, no body", "GET /status?c=304 HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 304 Not Modified", {kDate})},
      {"HTTP/1.9 is served as 1.1", "GET /x HTTP/1.9\r\nHost: x\r\n\r\n", ok_head + "ok"},
      {"HTTP/1.0 without Host is served", "GET /x HTTP/1.0\r\n\r\n",
       Head("HTTP/1.0 200 OK", {kDate, "Content-Length: 2", kText}) + "ok", 1, After::kClosed},
      {"POST then CR LF: the next request is served",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\nGET /x HTTP/1.1\r\nHost: "
       "x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 2" + ok_head + "ok", 2},
      {"HTTP/2 preface: served once, then closed; the bytes after it never parsed",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 2", kText, "Connection: close"}) + "ok", 1,
       After::kClosed},
  };
  for (const WireCase& c : cases) Run(c);
}

TEST_F(ServerTest, ExpectAndOptions) {
  const std::string page = Page(1500);
  const std::vector<WireCase> cases = {
      {"100-continue on a handler that reads: interim reply, then the reply",
       "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-CONTINUE\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 100 Continue\r\n\r\n" +
           Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 5",
       2},
      {"100-continue on a handler that does not read: no interim reply, closed",
       "POST /page1500 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "5\r\n\r\nhello",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 1500", kHtml, "Connection: close"}) + page,
       1, After::kClosed},
      {"100-continue on HTTP/1.0 changes nothing",
       "POST /page1500 HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\nhello",
       Head("HTTP/1.0 200 OK", {kDate, "Content-Length: 1500", kHtml, "Connection: keep-alive"}) +
           page},
      {"100-continue with Content-Length 0 changes nothing",
       "POST /page1500 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 1500", kHtml}) + page},
      {"the handler's first write withdraws the interim offer",
       "POST /write-then-read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "5\r\n\r\n"
       "hello",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 7", kText}) + "xread 5"},
      {"100-continue with a chunked body: interim reply on the first read",
       "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n" +
           Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 2",
       2},
      {"another expectation: 417, closed",
       "GET /x HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
       Head("HTTP/1.1 417 Expectation Failed", {"Connection: close", kDate, "Content-Length: 0"}),
       1, After::kClosed},
      {"417 to HEAD: no length field", "HEAD /x HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
       Head("HTTP/1.1 417 Expectation Failed", {"Connection: close", kDate}), 1, After::kClosed},
      {"OPTIONS *: 200, Content-Length 0", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       Head("HTTP/1.1 200 OK", {"Content-Length: 0", kDate})},
      {"OPTIONS * with a body of 4,096 bytes: dropped, stays open",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'),
       Head("HTTP/1.1 200 OK", {"Content-Length: 0", kDate})},
      {"OPTIONS * with a body of 4,097 bytes: Connection close, closed",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b'),
       Head("HTTP/1.1 200 OK", {"Connection: close", "Content-Length: 0", kDate}), 1,
       After::kClosed},
  };
  for (const WireCase& c : cases) Run(c);
}

TEST_F(ServerTest, RefusedHeads) {
  const std::string ok_head = Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 2", kText});
  const std::string k501 = FixedReply("501 Not Implemented", "Unsupported transfer encoding");
  const std::string k505 =
      FixedReply("505 HTTP Version Not Supported: unsupported protocol version",
                 "505 HTTP Version Not Supported: unsupported protocol version");
  const std::vector<WireCase> cases = {
      {"another coding before chunked: 501",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", k501, 1,
       After::kClosed},
      {"two Transfer-Encoding fields: 501",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       k501, 1, After::kClosed},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", Named400("missing required Host header"), 1,
       After::kClosed},
      {"two Host fields: plain 400", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kPlain400, 1,
       After::kClosed},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       Named400("malformed Host header"), 1, After::kClosed},
      {"field name with a space", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
       Named400("invalid header name"), 1, After::kClosed},
      {"control byte in a value: plain 400", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n",
       kPlain400, 1, After::kClosed},
      {"HTTP/2.0: 505", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", k505, 1, After::kClosed},
      {"HTTP/0.9: 505", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", k505, 1, After::kClosed},
      {"version in lower case: plain 400", "GET / http/1.1\r\nHost: x\r\n\r\n", kPlain400, 1,
       After::kClosed},
      {"two digits after the point: plain 400", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", kPlain400, 1,
       After::kClosed},
      {"different Content-Length values: plain 400",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       kPlain400, 1, After::kClosed},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       kPlain400, 1, After::kClosed},
      {"Content-Length with a plus sign",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", kPlain400, 1, After::kClosed},
      {"hexadecimal Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x3\r\n\r\nabc",
       kPlain400, 1, After::kClosed},
      {"empty Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", kPlain400,
       1, After::kClosed},
      {"request line without a second space", "GET /\r\nHost: x\r\n\r\n", kPlain400, 1,
       After::kClosed},
      {"the connection ends inside a head: plain 400", "GET / HTTP/1.1\r\nHost: x\r\n", kPlain400,
       1, After::kClosed, false, true},
      {"the connection ends before any byte: nothing", "", "", 1, After::kClosed, false, true},
      {"GET then CR LF: the CR LF makes the next head a plain 400",
       "GET /x HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n",
       ok_head + "ok" + kPlain400, 1, After::kClosed},
      {"POST body without length: read as the next head",
       "POST /read HTTP/1.1\r\nHost: x\r\n\r\nhello\r\n\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 0" + kPlain400, 1,
       After::kClosed},
      {"chunked on HTTP/1.0 is ignored: no body",
       "POST /read HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       Head("HTTP/1.0 200 OK", {kDate, "Content-Length: 6", kText}) + "read 0", 1, After::kClosed},
      {"malformed chunked body that the handler leaves: the drain fails, the reply closes",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 2", kText, "Connection: close"}) + "ok", 1,
       After::kClosed},
      {"malformed chunked body: the read fails, the reply closes",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 10", kText, "Connection: close"}) +
           "read error",
       1, After::kClosed},
  };
  for (const WireCase& c : cases) Run(c);
}

// The 417 row above checks the bytes; this checks that the request stopped before the handler. The
// count can be compared with zero because the fixture's server has seen no other request.
TEST_F(ServerTest, ExpectationFailedCallsNoHandler) {
  wire::Client client(server_.port());
  client.Send("GET /x HTTP/1.1\r\nHost: x\r\nExpect: other\r\n\r\n");
  // Waits for the server to be done with the connection, so a handler call made on the way would
  // already be counted.
  client.ReadUntilClose();
  EXPECT_EQ(server_.counters.calls.load(), 0);
}

TEST_F(ServerTest, InterimReplyArrivesBeforeTheBodyIsSent) {
  struct Case {
    const char* description;
    std::string head;  // the body is sent only once the interim reply has come
    std::string body;
    std::string expected;  // the final reply, dates masked
  };
  const std::vector<Case> cases = {
      {"a handler that reads",
       "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello", Head("HTTP/1.1 200 OK", {kDate, "Content-Length: 6", kText}) + "read 5"},
      {"OPTIONS * drops its body through the same reader",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello", Head("HTTP/1.1 200 OK", {"Content-Length: 0", kDate})},
      {"OPTIONS * with a chunked body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", Head("HTTP/1.1 200 OK", {"Content-Length: 0", kDate})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    wire::Client client(server_.port());
    client.Send(c.head);
    std::optional<wire::Response> interim = client.ReadResponse();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send(c.body);
    std::optional<wire::Response> reply = client.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(wire::MaskDate(reply->raw).raw, c.expected);
    // The body was read to its end: the connection stays open.
    client.Send(kFollowUp);
    std::optional<wire::Response> next = client.ReadResponse();
    ASSERT_TRUE(next.has_value()) << "the connection did not stay open";
    EXPECT_EQ(next->body, "ok");
  }
}

// One client sends nothing and the other stops in the middle of the version and again inside a
// field name, so the server has to keep partial input across reads. Neither may be dropped or hold
// up the other.
TEST_F(ServerTest, IdleAndSlowClientsKeepTheirConnections) {
  wire::Client idle(server_.port());
  wire::Client slow(server_.port());
  slow.Send("GET /x HT");
  // Gives the server time to take in the fragment, so the rest arrives as a separate read.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(idle.WaitClosed(milliseconds(1)));
  slow.Send("TP/1.1\r\nHo");
  std::this_thread::sleep_for(milliseconds(20));
  slow.Send("st: x\r\n\r\n");
  std::optional<wire::Response> reply = slow.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ok");
  // The idle connection's first request comes after both pauses, which shows that it was still
  // being served and not merely left unclosed.
  idle.Send(kFollowUp);
  reply = idle.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ok");
}

// Puts a possible read boundary at every position: inside the request line, between CR and LF, and
// between the head and the 3-byte body.
TEST_F(ServerTest, RequestByteByByte) {
  wire::Client client(server_.port());
  std::string request = "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  for (char c : request) {
    client.Send(std::string(1, c));
    // Without a pause the system could hand several bytes to the server at once, and fewer
    // boundaries would be tried.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::optional<wire::Response> reply = client.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "read 3");
}

// Sends `bytes` from a thread of its own, since the server may stop reading.
std::thread SendInBackground(int fd, std::string bytes) {
  // The text is moved into the thread's function, so the view below stays valid for as long as the
  // thread runs. The descriptor is only borrowed: the caller has to keep the client alive until it
  // has joined the thread.
  return std::thread([fd, bytes = std::move(bytes)] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // One call may accept just part of the data, hence the loop. Without MSG_NOSIGNAL, writing
      // to a connection the server has closed would raise SIGPIPE and end the test program.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      // Failure is an expected end here, as the server may refuse the rest of the body.
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
}

// Waits until the server has closed its socket, and returns when. After the
// server's half-close, probe bytes keep arriving at its socket; once it is
// closed, they (or bytes it left unread) draw a reset.
std::optional<std::chrono::steady_clock::time_point> WaitForReset(int fd) {
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  // The probe is sent without blocking, so a full send buffer cannot hold up the polling. Its
  // result is ignored; what counts is the socket's state afterwards.
  while (std::chrono::steady_clock::now() < deadline) {
    ::send(fd, "p", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    tcp_info info{};
    socklen_t length = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    // The kernel moves the socket to this state when the reset arrives. A half-close by the server
    // alone leaves it in another state, so the two can be told apart. The time returned can be
    // late by about one polling step of 5 ms.
    if (info.tcpi_state == TCP_CLOSE) return std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(5));
  }
  // No reset within the timeout; callers turn this into a failure.
  return std::nullopt;
}

// The clock starts when the client notices the reply or its end, slightly after the server began
// to pause, so the measured time may fall a little short. The 50 ms of slack absorb that.
constexpr auto kPauseFloor = milliseconds(450);  // the pause is 500 ms

TEST_F(ServerTest, HeadOverTheAllowanceGets431ThenHalfCloseAndPause) {
  wire::Client client(server_.port());
  std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2000000, 'a') + "\r\n\r\n";
  std::thread sender = SendInBackground(client.fd(), request);
  std::optional<wire::Response> reply = client.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->raw, FixedReply("431 Request Header Fields Too Large",
                                   "431 Request Header Fields Too Large"));
  EXPECT_TRUE(client.closed());  // the sending side was shut: the body ended with it
  auto reset_at = WaitForReset(client.fd());
  ASSERT_TRUE(reset_at.has_value());
  EXPECT_GE(*reset_at - client.ended_at(), kPauseFloor);
  sender.join();
}

// Fixes the edge to the byte: a head of 1,048,576 + 4,096 = 1,052,672 bytes is served, and one of
// 1,052,673 gets a 431. The size counts everything from the method to the final empty line.
TEST_F(ServerTest, HeadJustInsideTheAllowanceIsServed) {
  for (size_t head_size : {size_t{1000000}, size_t{1048576 + 4096}}) {
    SCOPED_TRACE(head_size);
    std::string start = "GET /x HTTP/1.1\r\nHost: x\r\nX-Long: ";
    // The filler makes up the difference to the wanted size, less 4 bytes for the two line ends.
    // With the 34 bytes of the start, a head of 1,000,000 takes 999,962 letters.
    std::string request = start + std::string(head_size - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(request.size(), head_size);
    wire::Client client(server_.port());
    std::thread sender = SendInBackground(client.fd(), request);
    std::optional<wire::Response> reply = client.ReadResponse();
    // Joined before the ASSERT, which may leave the test early; destroying a thread object that is
    // still joinable ends the whole program.
    sender.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok");
  }
  wire::Client client(server_.port());
  std::string start = "GET /x HTTP/1.1\r\nHost: x\r\nX-Long: ";
  // The same construction with one more letter, the smallest head that is refused.
  std::string over = start + std::string(1048576 + 4096 + 1 - start.size() - 4, 'a') + "\r\n\r\n";
  std::thread sender = SendInBackground(client.fd(), over);
  std::optional<wire::Response> reply = client.ReadResponse();
  sender.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 431);
}

// A request whose handler ignores the body. The size counts data bytes, without the chunk framing,
// and stays_open says whether the server reads the rest to save the connection.
struct DrainCase {
  const char* description;
  size_t body_size;
  bool chunked;
  bool stays_open;
};

// A chunked request body of `size` data bytes in chunks of 4,000.
std::string ChunkedBody(size_t size) { return Chunked(std::string(size, 'c'), 4000); }

// To reuse a connection the server must first read past the body the handler left. It does so up
// to a limit and otherwise announces a close in the reply, so in both cases the client gets the
// full page.
TEST_F(ServerTest, UnreadBodyIsDrainedUpToTheLimit) {
  // The two framings differ by one at the limit. A stated length of 262,144 is refused without
  // reading, and 262,143 is drained. A chunked body shows its size only as it is read: 262,144
  // data bytes pass and one more does not. Sent in chunks of 4,000, the body that passes is 65
  // full chunks and one of 2,144, with size lines that bring the total over the limit, so framing
  // is not counted.
  const std::vector<DrainCase> cases = {
      {"100,000 bytes by length: drained", 100000, false, true},
      {"262,143 bytes by length: drained", 262143, false, true},
      {"262,144 bytes by length: not read, closed after the pause", 262144, false, false},
      {"262,144 chunked data bytes: drained", 262144, true, true},
      {"262,145 chunked data bytes: closed", 262145, true, false},
  };
  const std::string page = Page(1500);
  for (const DrainCase& c : cases) {
    SCOPED_TRACE(c.description);
    wire::Client client(server_.port());
    std::string request = "POST /page1500 HTTP/1.1\r\nHost: x\r\n";
    request += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(c.body_size)
                         : "Content-Length: " + std::to_string(c.body_size) + "\r\n\r\n" +
                               std::string(c.body_size, 'b');
    std::thread sender = SendInBackground(client.fd(), request);
    std::optional<wire::Response> reply = client.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, page);
    if (c.stays_open) {
      // The body must be out completely before the follow-up is sent; otherwise two threads would
      // write to one socket and the new request could land inside the body.
      sender.join();
      EXPECT_FALSE(reply->Field("Connection").has_value());
      client.Send(kFollowUp);
      std::optional<wire::Response> next = client.ReadResponse();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "ok");
    } else {
      EXPECT_EQ(reply->Field("Connection"), "close");
      // Taken once the reply is complete, which is the nearest the client can get to the start of
      // the server's pause.
      auto reply_at = std::chrono::steady_clock::now();
      // Comes before the join, as the sender may be blocked on bytes the server will not read
      // until the reset releases it.
      auto reset_at = WaitForReset(client.fd());
      sender.join();
      ASSERT_TRUE(reset_at.has_value());
      // The length of the pause is checked for a body refused by its length; for the chunked row
      // the close alone is.
      if (!c.chunked) {
        EXPECT_GE(*reset_at - reply_at, kPauseFloor);
      }
    }
  }
}

// Seconds since the epoch of an IMF-fixdate.
time_t ParseDate(const std::string& text) {
  struct tm utc {};
  strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return timegm(&utc);
}

TEST_F(ServerTest, DateIsTheTimeTheHeadIsComposed) {
  // Both requests run at once; each handler sleeps kLateMs.
  time_t start = time(nullptr);
  // The async policy forces a thread for each request. Under the default policy the second could
  // be put off until its get(), after the first had finished, and its date would then be late for
  // the wrong reason.
  auto short_reply = std::async(std::launch::async, [&] {
    return wire::RoundTrip(server_.port(), "GET /late-short HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  auto long_reply = std::async(std::launch::async, [&] {
    return wire::RoundTrip(server_.port(), "GET /late-long HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  std::optional<wire::Response> short_page = short_reply.get();
  std::optional<wire::Response> long_page = long_reply.get();
  ASSERT_TRUE(short_page.has_value());
  ASSERT_TRUE(long_page.has_value());
  ASSERT_TRUE(short_page->Field("Date").has_value());
  ASSERT_TRUE(long_page->Field("Date").has_value());
  // The short reply's head is composed at the finish, after the sleep; the
  // long one's when its first 2,048 bytes left, before it.
  EXPECT_GE(ParseDate(*short_page->Field("Date")), start + 1);
  // One second of tolerance, because the clock may pass a full second between reading the start
  // time and composing the head.
  EXPECT_LE(ParseDate(*long_page->Field("Date")), start + 1);
  // Holds whatever the tolerance above: the two requests start together, and the handler's sleep
  // separates the moments their heads are made.
  EXPECT_LT(ParseDate(*long_page->Field("Date")), ParseDate(*short_page->Field("Date")));
  // The 2,049th byte is one more than the server holds back, so it pushes the head out before the
  // sleep; "end" is written afterwards and shows that the body continued under that head.
  EXPECT_EQ(long_page->body, std::string(2049, 'x') + "end");
}

TEST_F(ServerTest, FailedWriteEndsTheHandlersWrites) {
  {
    wire::Client client(server_.port());
    client.Send("GET /write-until-fail HTTP/1.1\r\nHost: x\r\n\r\n");
    client.WaitForBytes(1);
  }  // closed with unread bytes: the server's writes fail
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  while (server_.counters.failed_writes.load() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(server_.counters.failed_writes.load(), 1);
  std::optional<wire::Response> reply = wire::RoundTrip(server_.port(), kFollowUp);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ok");
}

// Threads and open descriptors of this process.
std::pair<int, int> ThreadsAndDescriptors() {
  return {static_cast<int>(wire::StatusFigure(getpid(), "Threads:")),
          static_cast<int>(wire::DescriptorTargets(getpid()).size())};
}

// Waits until threads of servers that earlier tests stopped have ended.
std::pair<int, int> SettledThreadsAndDescriptors() {
  // Takes the counts again every 5 ms until they have stayed equal for 100 ms. At the deadline it
  // returns the latest counts even if they are still changing.
  std::pair<int, int> counts = ThreadsAndDescriptors();
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  auto stable_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - stable_since < milliseconds(100)) {
    std::this_thread::sleep_for(milliseconds(5));
    std::pair<int, int> now = ThreadsAndDescriptors();
    // A change in either number starts the 100 ms again.
    if (now != counts) stable_since = std::chrono::steady_clock::now();
    counts = now;
  }
  return counts;
}

TEST(StopTest, AStoppedServerLeavesNoThreadOrDescriptor) {
  // A sanitizer runtime may start a thread of its own at the first thread
  // start (the thread sanitizer does): start one first, so it counts in `before`.
  std::thread([] {}).join();
  const std::pair<int, int> before = SettledThreadsAndDescriptors();
  {
    http_test::TestServer server;
    wire::Client idle(server.port());
    wire::Client partial(server.port());
    partial.Send("GET / HT");
    wire::Client pausing(server.port());  // its socket waits in the pause queue
    std::thread sender = SendInBackground(
        pausing.fd(),
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b'));
    EXPECT_TRUE(pausing.ReadResponse().has_value());
    pausing.ShutdownWrite();  // ends the sender's writes
    sender.join();
    ASSERT_TRUE(wire::RoundTrip(server.port(), kFollowUp).has_value());
  }
  // The pool's threads end right after the server's destructor has seen them go.
  std::pair<int, int> after = ThreadsAndDescriptors();
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  while ((after.first > before.first || after.second != before.second) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
    after = ThreadsAndDescriptors();
  }
  EXPECT_LE(after.first, before.first) << "threads";
  EXPECT_EQ(after.second, before.second) << "descriptors";
}

TEST(SocketOptionsTest, AcceptedSocketsGetNoDelayAndKeepAlive) {
  std::promise<http::testing::SocketOptions> options;
  http::testing::ServerOptions server_options;
  server_options.accepted = [&options](int fd) {
    options.set_value(http::testing::ReadSocketOptions(fd));
  };
  http::testing::BackgroundServer server(
      [](http::ResponseWriter& w, http::Request&) { w.Write("x"); }, server_options);
  wire::Client client(server.port());
  auto future = options.get_future();
  ASSERT_EQ(future.wait_for(wire::kTimeout), std::future_status::ready);
  http::testing::SocketOptions got = future.get();
  EXPECT_TRUE(got.no_delay);
  EXPECT_TRUE(got.keep_alive);
  EXPECT_EQ(got.keep_idle_seconds, 15);
  EXPECT_EQ(got.keep_interval_seconds, 15);
}

// Bytes of a next request that arrive while the connection is served are
// reported to another thread of the pool, which must leave the connection to
// the thread that serves it; that thread reads them once it has replied.
TEST(ConcurrencyTest, ARequestArrivingWhileTheLastIsServedIsServedToo) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  http::testing::BackgroundServer server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/first") {
      started.set_value();
      blocking::Scope scope;  // another thread of the pool waits meanwhile
      released.wait();
    }
    w.Write(r.url.path);
  });
  wire::Client client(server.port());
  ASSERT_TRUE(client.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  started.get_future().wait();
  ASSERT_TRUE(client.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Gives the pool time to report the second request while the first is served.
  std::this_thread::sleep_for(milliseconds(50));
  release.set_value();
  for (const char* path : {"/first", "/second"}) {
    std::optional<wire::Response> reply = client.ReadResponse();
    ASSERT_TRUE(reply.has_value()) << "no reply for " << path;
    EXPECT_EQ(reply->body, path);
  }
}

TEST(ConcurrencyTest, BlockedHandlersHoldUpNoOtherConnection) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  http::testing::BackgroundServer server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/slow") {
      ++blocked;
      blocking::Scope scope;  // a wait of the handler's own, announced to the pool
      released.wait();
    }
    w.Write("done");
  });
  // More blocked handlers than the pool has threads at the start, on every shard.
  const int count = 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<wire::Client>> slow;
  for (int i = 0; i < count; ++i) {
    slow.push_back(std::make_unique<wire::Client>(server.port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  while (blocked.load() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(blocked.load(), count);
  for (int i = 0; i < 4; ++i) {
    std::optional<wire::Response> reply = wire::RoundTrip(server.port(), kFollowUp);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "done");
  }
  release.set_value();
  for (auto& client : slow) {
    std::optional<wire::Response> done = client->ReadResponse();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->body, "done");
  }
}

}  // namespace
