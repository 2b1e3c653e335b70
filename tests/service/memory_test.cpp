// Memory of the whole service under hostile load (editor_for_tests as a child
// process, its resident set read from /proc/PID/status): what a request makes
// the process hold follows the bytes that arrived, not the lengths it declares.
// The server has taken every byte sent once the kernel's receive queues of its
// sockets are empty (/proc/net/tcp), so no measurement waits on a guess.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process_info.hpp"
#include "wire.hpp"

namespace {

using std::chrono::milliseconds;

constexpr long kMiB = 1024;  // in KiB

long ResidentKiB(pid_t pid) { return wire::StatusFigure(pid, "VmRSS:"); }

// The server's established sockets on `port` and the bytes that wait unread in
// their receive queues.
struct ReceiveQueues {
  int sockets = 0;
  long unread = 0;
};

ReceiveQueues ServerReceiveQueues(int port) {
  ReceiveQueues queues;
  for (const wire::TcpSocket& socket : wire::TcpSockets()) {
    if (socket.local_port != port || socket.state != "01") continue;  // 01: established
    ++queues.sockets;
    queues.unread += socket.unread;
  }
  return queues;
}

// Waits until `count` server sockets exist on `port` and the server has read
// every byte that arrived on them.
bool WaitUntilServerReadEverything(int port, int count) {
  auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    ReceiveQueues queues = ServerReceiveQueues(port);
    if (queues.sockets >= count && queues.unread == 0) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

TEST(Memory, DeclaredLengthsCommitNothingBeforeTheirBytesCome) {
  if (wire::kSanitizedBuild) GTEST_SKIP() << "resident sizes are measured without sanitizers";
  struct Case {
    const char* description;
    std::string content_type;
    std::string framing;      // the field that declares 10 MiB
    std::string first_bytes;  // the body's first bytes (16 of its data); the rest never comes
  };
  const std::string boundary(70, 'b');  // the longest boundary that RFC 2046 allows
  const std::string by_length = "Content-Length: 10485760";
  const Case cases[] = {
      {"URL-encoded", "application/x-www-form-urlencoded", by_length, "editor-textarea="},
      {"multipart", "multipart/form-data; boundary=" + boundary, by_length,
       "--" + boundary.substr(0, 14)},
      {"URL-encoded, one chunk of 10 MiB", "application/x-www-form-urlencoded",
       "Transfer-Encoding: chunked", "a00000\r\neditor-textarea="},
      {"multipart, one chunk of 10 MiB", "multipart/form-data; boundary=" + boundary,
       "Transfer-Encoding: chunked", "a00000\r\n--" + boundary.substr(0, 14)},
  };
  constexpr int kConnections = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    wire::EditorProcess editor;
    ASSERT_TRUE(editor.started()) << editor.Stderr();
    // One request first, so that the process has set itself up.
    ASSERT_TRUE(wire::RoundTrip(editor.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    ASSERT_TRUE(WaitUntilServerReadEverything(editor.port(), 0));
    const long before = ResidentKiB(editor.pid());
    ASSERT_GT(before, 0);

    const std::string request =
        "POST /finished-edit/ HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type + "\r\n" +
        c.framing + "\r\n\r\n" + c.first_bytes;
    std::vector<std::unique_ptr<wire::Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<wire::Client>(editor.port()));
      ASSERT_TRUE(clients.back()->Send(request));
    }
    ASSERT_TRUE(WaitUntilServerReadEverything(editor.port(), kConnections));
    const long after = ResidentKiB(editor.pid());
    EXPECT_LT(after - before, 2 * kMiB) << "before " << before << " KiB, after " << after << " KiB";
    std::printf("%s: %d connections add %ld KiB (%ld KiB before)\n", c.description, kConnections,
                after - before, before);
  }
}

// A burst of large requests at once, each answered in full: while it runs the
// process holds a small multiple of the bytes that are in flight, and once
// it is over the process is back near its idle size.
TEST(Memory, TheProcessReturnsToItsIdleSizeAfterABurst) {
  if (wire::kSanitizedBuild) GTEST_SKIP() << "resident sizes are measured without sanitizers";
  std::string tiny_fields = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (size_t i = 0; tiny_fields.size() < 1000000; ++i) {
    char line[16];
    snprintf(line, sizeof line, "%zx:\r\n", i);
    tiny_fields += line;
  }
  tiny_fields += "\r\n";
  std::string article = "editor-textarea=";
  while (article.size() < 4000000) article += "Some+words+of+an+article.%0A";
  const std::string form =
      "POST /finished-edit/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(article.size()) + "\r\n\r\n" + article;
  struct Case {
    const char* description;
    const std::string& request;
    int connections;
  };
  const Case cases[] = {
      {"heads of 1,000,000 bytes of tiny fields", tiny_fields, 32},
      {"URL-encoded forms of 4,000,000 bytes", form, 16},
  };
  constexpr long kPerRequestByte = 8;  // the most held while a request is served
  constexpr long kLeftAfter = 16 * kMiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    wire::EditorProcess editor;
    ASSERT_TRUE(editor.started()) << editor.Stderr();
    ASSERT_TRUE(wire::RoundTrip(editor.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    const long idle = ResidentKiB(editor.pid());
    ASSERT_GT(idle, 0);

    std::vector<std::unique_ptr<wire::Client>> clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<wire::Client>(editor.port()));
      senders.emplace_back([&client = *clients.back(), &c] { client.Send(c.request); });
    }
    for (std::thread& sender : senders) sender.join();
    for (auto& client : clients) {
      std::optional<wire::Response> reply = client->ReadResponse();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
    }
    const long peak = wire::StatusFigure(editor.pid(), "VmHWM:");
    const long in_flight = static_cast<long>(c.request.size()) * c.connections / 1024;
    EXPECT_LT(peak - idle, kPerRequestByte * in_flight) << "peak " << peak << " KiB";

    // Within 10 s of idleness (in practice at once).
    long after = ResidentKiB(editor.pid());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (after - idle >= kLeftAfter && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
      after = ResidentKiB(editor.pid());
    }
    EXPECT_LT(after - idle, kLeftAfter) << "idle " << idle << " KiB, after " << after << " KiB";
    std::printf("%s, %d at once: idle %ld KiB, peak %ld KiB, after %ld KiB\n", c.description,
                c.connections, idle, peak, after);
  }
}

}  // namespace
