// Abandoned requests: what the client receives, the log entry with the
// client's address, the cause and the trace, and that serving goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "test_server.hpp"
#include "wire.hpp"

// Abandons from `depth` nested calls (external linkage: its name shows in traces).
[[noreturn]] void AbandonDeep(int depth);
// Recurses down to zero, so depth 3 puts four calls of this function on the stack before the
// abandonment. The depth must not be negative, since counting down would then miss zero.
void AbandonDeep(int depth) {
  if (depth == 0) http::Abandon("deep");
  AbandonDeep(depth - 1);
  __builtin_unreachable();
}

namespace {

// The client's own port is the peer port that the server logs. It is stored in network byte order,
// hence ntohs.
std::string ClientAddress(const wire::Client& client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
}

struct AbandonCase {
  const char* description;
  std::string path;
  std::string reply;  // what the client receives before the close (dates masked)
  std::string cause;
};

TEST(AbandonTest, TheReplySoFarIsSentTheEntryLoggedAndServingGoesOn) {
  const std::vector<AbandonCase> cases = {
      {"500 written, then abandoned: the 500 reply, then the close", "/error-abandon",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 12\r\n"
       "Connection: close\r\n\r\nerror: boom\n",
       "boom\n"},
      {"abandoned before writing: no reply", "/abandon", "", "nothing written"},
      {"an exception escapes the handler: handled the same way", "/throw", "", "thrown"},
  };
  http_test::TestServer server;
  for (const AbandonCase& c : cases) {
    SCOPED_TRACE(c.description);
    wire::StderrCapture log;
    wire::Client client(server.port());
    client.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string bytes = client.ReadUntilClose();
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(wire::MaskDate(bytes).raw, c.reply);
    std::string head = "http: panic serving " + ClientAddress(client) + ": " + c.cause + "\n";
    ASSERT_TRUE(log.WaitFor(head));
    std::string text = log.Text();
    std::string trace = text.substr(text.find(head) + head.size());
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), '\n');

    std::optional<wire::Response> next =
        wire::RoundTrip(server.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "ok");
  }
}

// Depth 3 keeps the trace short enough to look for the function's name; depth 3,000 overfills it,
// and the size must then equal the limit exactly.
TEST(AbandonTest, TheTraceNamesTheCallsAndIsCappedAt65536Bytes) {
  for (int depth : {3, 3000}) {
    SCOPED_TRACE(depth);
    try {
      AbandonDeep(depth);
    } catch (const http::AbandonedRequest& stop) {
      EXPECT_EQ(stop.cause(), "deep");
      EXPECT_LE(stop.trace().size(), http::kMaxTraceBytes);
      if (depth > 100) {
        EXPECT_EQ(stop.trace().size(), http::kMaxTraceBytes);
      } else {
        EXPECT_NE(stop.trace().find("AbandonDeep"), std::string::npos) << stop.trace();
      }
    }
  }
}

}  // namespace
