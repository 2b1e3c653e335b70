// Replies that close the connection while request body bytes were never asked
// for (the offer of "100 Continue" stands) or were left unread, in the whole
// service (editor_for_tests as a child process): the client gets the reply
// and then the end of the connection without sending the body; body bytes
// that still come are dropped (no reset) up to the drain limit; no thread
// waits on such a connection, and its socket is closed once the client closes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_info.hpp"
#include "wire.hpp"

namespace {

using std::chrono::milliseconds;

// The TCP state of a socket (TCP_CLOSE once a reset has come).
int TcpState(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_state;
}

// The server's sockets on `port` whose sending side is shut while the socket
// stays open: FIN_WAIT1 until the peer's (possibly delayed) acknowledgement
// comes, FIN_WAIT2 after it. (Other descriptors of the process, such as a
// thread's file-reading ring, come and go with the threads and say nothing
// about the connections, so the tests count sockets only: wire::OpenSockets.)
int HalfClosedServerSockets(int port) {
  int count = 0;
  for (const wire::TcpSocket& socket : wire::TcpSockets()) {
    count += socket.local_port == port && (socket.state == "04" || socket.state == "05");
  }
  return count;
}

int Threads(pid_t pid) { return static_cast<int>(wire::StatusFigure(pid, "Threads:")); }

// The open descriptors once their number has held still for a while: the
// connection by which the test harness saw the service listening may still
// be open on the service's side for a moment after the harness closed it.
int SettledDescriptors(pid_t pid) {
  int count = wire::OpenSockets(pid);
  for (int same = 0; same < 5;) {
    std::this_thread::sleep_for(milliseconds(10));
    const int now = wire::OpenSockets(pid);
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

bool WaitForDescriptors(pid_t pid, int count) {
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (wire::OpenSockets(pid) <= count) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

struct Case {
  const char* description;
  std::string request;  // a head that declares a body; the body is not sent
  int status;
  std::string late_body;  // what the client sends after the end of the reply
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"POST / with 100-continue: the page handler never reads",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", 200,
       "0123456789"},
      {"POST /test with 100-continue: the router's redirect",
       "POST /test HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", 301,
       "0123456789"},
      {"chunked POST / with 100-continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       200, "a\r\n0123456789\r\n0\r\n\r\n"},
      {"chunked POST / with Connection: close and no offer",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
       "a\r\n0123456789\r\n0\r\n\r\n"},
      {"417 for another expectation, with a declared body",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 10\r\n\r\n", 417,
       "0123456789"},
  };
  return cases;
}

TEST(Closing, TheReplyEndsTheConnectionWithoutWaitingForTheBody) {
  wire::EditorProcess editor;
  ASSERT_TRUE(editor.started()) << editor.Stderr();
  // A first request, on a connection that stays open to the end, so that the
  // idle counts hold every descriptor the service keeps (a connection closed
  // by the client would still be open on the server's side for a moment).
  wire::Client warm(editor.port());
  ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(warm.ReadResponse().has_value());
  const int idle_descriptors = SettledDescriptors(editor.pid());
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.description);
    wire::Client client(editor.port());
    ASSERT_TRUE(client.Send(c.request));
    std::optional<wire::Response> reply = client.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Field("Connection"), "close");
    EXPECT_EQ(reply->raw.find("100 Continue"), std::string::npos);
    // The end of the connection follows the reply, an orderly one, though
    // the client has sent nothing more.
    EXPECT_TRUE(client.WaitClosed(wire::kTimeout));
    EXPECT_FALSE(client.reset());
    EXPECT_EQ(client.buffered(), "");
    // A client that sends its body all the same loses nothing: the server
    // still takes it, so no reset comes back.
    ASSERT_TRUE(client.Send(c.late_body));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_NE(TcpState(client.fd()), TCP_CLOSE) << "the server reset the connection";
  }
  // Every client has closed: so has the server, each of its sockets.
  EXPECT_TRUE(WaitForDescriptors(editor.pid(), idle_descriptors))
      << wire::OpenSockets(editor.pid()) << " descriptors, " << idle_descriptors << " when idle";
}

TEST(Closing, NoThreadWaitsOnAConnectionThatDrains) {
  wire::EditorProcess editor;
  ASSERT_TRUE(editor.started()) << editor.Stderr();
  // A first request, on a connection that stays open to the end, so that the
  // idle counts hold every descriptor the service keeps (a connection closed
  // by the client would still be open on the server's side for a moment).
  wire::Client warm(editor.port());
  ASSERT_TRUE(warm.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(warm.ReadResponse().has_value());
  const int idle_threads = Threads(editor.pid());
  const int idle_descriptors = SettledDescriptors(editor.pid());
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<wire::Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<wire::Client>(editor.port()));
    ASSERT_TRUE(clients.back()->Send(Cases()[i % Cases().size()].request));
  }
  for (auto& client : clients) {
    ASSERT_TRUE(client->ReadResponse().has_value());
    ASSERT_TRUE(client->WaitClosed(wire::kTimeout));
  }
  // Every connection is still open on the server's side, its sending side
  // shut, waiting for the client to close; none holds a thread.
  // (The table is read in pieces while other sockets come and go, so a
  // reading may miss a line: read it again until it shows them all.)
  int half_closed = HalfClosedServerSockets(editor.port());
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  while (half_closed != kConnections && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
    half_closed = HalfClosedServerSockets(editor.port());
  }
  EXPECT_EQ(half_closed, kConnections);
  const int threads = Threads(editor.pid());
  EXPECT_LT(threads - idle_threads, kConnections / 3)
      << threads << " threads, " << idle_threads << " when idle";
  std::printf("%d connections draining: %d threads, %d when idle\n", kConnections, threads,
              idle_threads);
  // A fresh request is served meanwhile.
  std::optional<wire::Response> fresh =
      wire::RoundTrip(editor.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->status, 200);
  clients.clear();
  EXPECT_TRUE(WaitForDescriptors(editor.pid(), idle_descriptors))
      << wire::OpenSockets(editor.pid()) << " descriptors, " << idle_descriptors << " when idle";
}

TEST(Closing, LateBytesPastTheDrainLimitCloseTheConnection) {
  wire::EditorProcess editor;
  ASSERT_TRUE(editor.started()) << editor.Stderr();
  struct Row {
    const char* description;
    size_t late_bytes;
    bool reset;  // the server closed with bytes unread
  };
  const Row rows[] = {
      {"within the drain limit: taken, the connection stays", 200000, false},
      {"past the drain limit of 262,144 bytes: closed, the rest draws a reset", 400000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    wire::Client client(editor.port());
    ASSERT_TRUE(client.Send(Cases()[0].request));
    ASSERT_TRUE(client.ReadResponse().has_value());
    ASSERT_TRUE(client.WaitClosed(wire::kTimeout));
    const std::string late(row.late_bytes, 'x');
    std::thread sender([&] { client.Send(late); });
    bool reset = false;
    auto deadline =
        std::chrono::steady_clock::now() + (row.reset ? wire::kTimeout : milliseconds(300));
    while (!reset && std::chrono::steady_clock::now() < deadline) {
      reset = TcpState(client.fd()) == TCP_CLOSE;
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(reset, row.reset);
    ::shutdown(client.fd(), SHUT_RDWR);  // ends a send that still waits
    sender.join();
  }
}

}  // namespace
