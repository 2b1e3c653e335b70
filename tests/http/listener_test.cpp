// The listening socket and the accept loop: listen errors, dual-stack
// listening with client addresses, and the back-off after temporary accept
// failures (a substituted accept call and a recording sleep).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "http/testing.hpp"
#include "wire.hpp"

namespace {

using std::chrono::milliseconds;
using wire::LocalPort;

// Echoes the peer address as the server recorded it, so a test can compare the body with the
// client socket's own local port.
void Ok(http::ResponseWriter& w, http::Request& r) { w.Write(r.remote_addr); }

http::testing::ServerOptions At(std::string address) {
  http::testing::ServerOptions options;
  options.address = std::move(address);
  return options;
}

TEST(ListenerTest, PortInUseGivesTheListenError) {
  wire::HeldPort held;
  ASSERT_GT(held.port(), 0);
  http::testing::BackgroundServer server(Ok, At(held.address()));
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.listen_error(),
            "listen tcp " + held.address() + ": bind: address already in use");
}

TEST(ListenerTest, MalformedAddressesFailToListen) {
  http::testing::BackgroundServer no_port(Ok, At("127.0.0.1"));
  EXPECT_EQ(no_port.listen_error(), "listen tcp 127.0.0.1: missing port in address");
}

// An empty host with port 0 listens on every address at a free port. The handler's echo then shows
// how each address family is written: plain dotted form for IPv4, brackets for IPv6.
TEST(ListenerTest, EveryAddressTakesIPv4AndIPv6Clients) {
  http::testing::BackgroundServer server(Ok, At(":0"));
  ASSERT_FALSE(server.listen_error().has_value()) << *server.listen_error();
  ASSERT_GT(server.port(), 0);

  wire::Client v4(server.port());
  ASSERT_TRUE(v4.connected());
  v4.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<wire::Response> reply = v4.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "127.0.0.1:" + std::to_string(LocalPort(v4.fd())));  // not ::ffff:

  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  loopback.sin6_port = htons(static_cast<uint16_t>(server.port()));
  if (::connect(v6, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    ::close(v6);
    // GTEST_SKIP returns from the test, so the socket has to be closed before it.
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  // An HTTP/1.0 request without keep-alive makes the server close the connection after its reply,
  // which is what ends the recv loop below.
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(v6, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string bytes;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(v6, chunk, sizeof chunk, 0)) > 0;) bytes.append(chunk, n);
  std::string expected = "[::1]:" + std::to_string(LocalPort(v6));
  // The body comes last in the raw reply, so comparing the tail avoids parsing the headers.
  EXPECT_EQ(bytes.substr(bytes.size() - expected.size()), expected);
  ::close(v6);
}

// An accept call that fails with EMFILE on the calls listed, else accepts.
struct FlakyAccept {
  // Call numbers count from 1. Fill this in before the server starts, because the accept call
  // reads it without the mutex.
  std::vector<int> failing_calls;
  std::atomic<int> calls{0};
  std::mutex mutex;
  // Delays the server asked for, in order; guarded by mutex.
  std::vector<long> delays_ms;

  // Both callbacks capture this, so the object must outlive the server that uses them; declaring
  // it before the server ensures that.
  http::testing::ServerOptions Options() {
    http::testing::ServerOptions options;
    options.accept = [this](int listen_fd) {
      int call = ++calls;
      if (std::find(failing_calls.begin(), failing_calls.end(), call) != failing_calls.end()) {
        errno = EMFILE;
        return -1;
      }
      return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    };
    // Records the delay and returns at once, so more than three seconds of back-off costs the test
    // almost nothing.
    options.sleep = [this](milliseconds delay) {
      std::lock_guard lock(mutex);
      delays_ms.push_back(static_cast<long>(delay.count()));
    };
    return options;
  }
};

TEST(ListenerTest, TemporaryAcceptFailuresBackOffAndASuccessResetsTheDelay) {
  wire::StderrCapture log;
  FlakyAccept flaky;
  flaky.failing_calls = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12};
  http::testing::BackgroundServer server(Ok, flaky.Options());
  ASSERT_GT(server.port(), 0);
  std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
                       ": accept4: too many open files; retrying in ";
  ASSERT_TRUE(log.WaitFor(prefix + "1s\n"));
  // Call 11 accepts this client; call 12 fails once more.
  std::optional<wire::Response> reply = wire::RoundTrip(server.port(), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  // Wait for the eleventh entry to reach the captured log, and its sleep.
  auto entries = [&] {
    std::string text = log.Text();
    size_t count = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
      ++count;
    return count;
  };
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  auto sleeps = [&] {
    std::lock_guard lock(flaky.mutex);
    return flaky.delays_ms.size();
  };
  while ((entries() < 11 || sleeps() < 11) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  {
    std::lock_guard lock(flaky.mutex);
    EXPECT_EQ(flaky.delays_ms,
              (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 5}));
  }
  std::vector<std::string> shown;
  std::string text = log.Text();
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    size_t start = at + prefix.size();
    shown.push_back(text.substr(start, text.find('\n', start) - start));
    // Each entry begins with the local date and time.
    size_t line_start = text.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    EXPECT_EQ(at - line_start, std::string("2026/12/21 23:05:09 ").size());
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s", "5ms"}));
}

// EBADF is not treated as temporary: serving ends with the error instead of backing off and
// retrying.
TEST(ListenerTest, APermanentAcceptFailureEndsServing) {
  http::testing::ServerOptions options;
  options.accept = [](int) {
    errno = EBADF;
    return -1;
  };
  http::testing::BackgroundServer server(Ok, options);
  std::optional<std::string> error = server.WaitForEnd(wire::kTimeout);
  EXPECT_EQ(error, "accept tcp 127.0.0.1:" + std::to_string(server.port()) +
                       ": accept4: bad file descriptor");
}

}  // namespace
