// Wire tests of the connection pool under blocked handlers: handlers that
// wait at a place the server knows (a body that does not come, a reply to a
// client that reads nothing, standard output into a full pipe) hold up no
// other connection and use no CPU while they wait; and when the system
// refuses new threads, connections wait for a thread and are then served,
// with nothing corrupted (this file runs under the address sanitizer too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/testing.hpp"
#include "process_info.hpp"
#include "standard_output/standard_output.hpp"
#include "test_server.hpp"
#include "wire.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kFresh = "GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n";

// A fresh request must be answered within this while handlers are blocked:
// generous for a loaded machine under sanitizers, far below the seconds a
// pool that waits for its blocked threads would take.
constexpr milliseconds kPromptly{1000};

// CPU time of this process (server and clients) in nanoseconds.
int64_t ProcessCpuNs() {
  timespec used{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return used.tv_sec * 1000000000LL + used.tv_nsec;
}

int Shards() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// A pipe whose writing side is full, standing in for a standard output
// nobody reads.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;
  size_t filled = 0;
  FullPipe() {
    int ends[2];
    if (pipe(ends) != 0) return;
    read_end = ends[0];
    write_end = ends[1];
    int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {};
    for (ssize_t n; (n = write(write_end, block, sizeof block)) > 0;)
      filled += static_cast<size_t>(n);
    fcntl(write_end, F_SETFL, flags);
  }
  ~FullPipe() {
    close(read_end);
    close(write_end);
  }
  // Reads `bytes` in the background.
  std::thread Drain(size_t bytes) const {
    return std::thread([fd = read_end, bytes] {
      std::vector<char> buffer(65536);
      for (size_t left = bytes; left > 0;) {
        ssize_t n = read(fd, buffer.data(), std::min(left, buffer.size()));
        if (n <= 0) return;
        left -= static_cast<size_t>(n);
      }
    });
  }
};

const std::string kLine = "line\n";

// The test handler, plus "/print": one line to `output` (standard output's
// write with its lock), then "printed". `entered` counts the requests for
// the paths that block.
http::Handler BlockingHandler(http_test::Counters& counters, std::atomic<int>& entered,
                              const FullPipe& output) {
  http::Handler test_handler = http_test::TestHandler(counters);
  return [&entered, &output, test_handler](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/fresh") {
      w.Write("fresh");
      return;
    }
    ++entered;
    if (r.url.path == "/print") {
      standard_output::WriteLineTo(output.write_end, kLine);
      w.Write("printed");
      return;
    }
    test_handler(w, r);
  };
}

bool WaitFor(const std::function<bool()>& done) {
  auto deadline = Clock::now() + wire::kTimeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Sends `request` on `count` new connections.
std::vector<std::unique_ptr<wire::Client>> Open(int port, int count, const std::string& request) {
  std::vector<std::unique_ptr<wire::Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<wire::Client>(port));
    clients.back()->Send(request);
  }
  return clients;
}

// One fresh request on a new connection; true when answered "fresh" within kPromptly.
::testing::AssertionResult AnsweredPromptly(int port) {
  auto start = Clock::now();
  wire::Client client(port);
  client.Send(kFresh);
  std::optional<wire::Response> reply = client.ReadResponse(false, kPromptly);
  if (!reply.has_value())
    return ::testing::AssertionFailure() << "no reply within " << kPromptly.count() << " ms";
  if (reply->body != "fresh") return ::testing::AssertionFailure() << "body " << reply->body;
  return ::testing::AssertionSuccess()
         << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() << " ms";
}

struct BlockedCase {
  const char* description;
  std::string request;  // makes the handler wait
  // Lets the waiting handlers go on; `clients` are their connections.
  std::function<void(std::vector<std::unique_ptr<wire::Client>>& clients, const FullPipe& output,
                     int count)>
      release;
  std::string body;  // what each released handler answers; empty: no reply is read
};

void SendToAll(std::vector<std::unique_ptr<wire::Client>>& clients, const std::string& bytes) {
  for (auto& client : clients) client->Send(bytes);
}

// clang-format off
const std::vector<BlockedCase> kBlockedCases = {
  {"a declared body of which 10 of 100 bytes came",
   "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
   [](auto& clients, const FullPipe&, int) { SendToAll(clients, std::string(90, 'b')); },
   "read 100"},
  {"a chunked body of which only the head came",
   "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
   [](auto& clients, const FullPipe&, int) { SendToAll(clients, "3\r\nabc\r\n0\r\n\r\n"); },
   "read 3"},
  {"a line for a standard output nobody reads (one writes, the others wait for the lock)",
   "GET /print HTTP/1.1\r\nHost: x\r\n\r\n",
   [](auto&, const FullPipe& output, int count) {
     output.Drain(output.filled + kLine.size() * static_cast<size_t>(count)).join();
   },
   "printed"},
  {"a long reply to a client that reads nothing",
   "GET /write-until-fail HTTP/1.1\r\nHost: x\r\n\r\n",
   [](auto& clients, const FullPipe&, int) { for (auto& client : clients) client->Close(); },
   ""},
};
// clang-format on

TEST(BlockedHandlersTest, HoldUpNoOtherConnectionAndUseNoCpuWhileTheyWait) {
  // More blocked handlers than the pool has threads at the start, on every shard.
  const int count = 8 * Shards();
  for (const BlockedCase& c : kBlockedCases) {
    SCOPED_TRACE(c.description);
    http_test::Counters counters;
    std::atomic<int> entered{0};
    FullPipe output;
    ASSERT_GT(output.filled, 0u);
    http::testing::BackgroundServer server(BlockingHandler(counters, entered, output));
    std::vector<std::unique_ptr<wire::Client>> blocked = Open(server.port(), count, c.request);
    ASSERT_TRUE(WaitFor([&] { return entered.load() == count; })) << entered.load() << " entered";

    std::this_thread::sleep_for(milliseconds(100));  // every handler reaches its wait
    int64_t cpu_before = ProcessCpuNs();
    std::this_thread::sleep_for(milliseconds(1000));
    int64_t cpu_ns = ProcessCpuNs() - cpu_before;
    EXPECT_LT(cpu_ns, 100'000'000) << "CPU used in a second while " << count << " handlers wait";

    for (int i = 0; i < 5; ++i) EXPECT_TRUE(AnsweredPromptly(server.port()));

    c.release(blocked, output, count);
    if (c.body.empty()) {
      ASSERT_TRUE(WaitFor([&] { return counters.failed_writes.load() == count; }));
    } else {
      for (auto& client : blocked) {
        std::optional<wire::Response> reply = client->ReadResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, c.body);
      }
    }
    EXPECT_TRUE(AnsweredPromptly(server.port()));
  }
}

// Each pool thread that serves one of these waits in its body read.
const std::string kChunkedHead =
    "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedEnd = "3\r\nabc\r\n0\r\n\r\n";

TEST(RefusedThreadsTest, ConnectionsWaitForAThreadAndAreServedThen) {
  std::atomic<bool> refuse{false};
  std::atomic<int> refused{0};
  http::testing::ServerOptions options;
  options.may_start_thread = [&] {
    if (!refuse.load()) return true;
    ++refused;
    return false;
  };
  http_test::Counters counters;
  std::atomic<int> entered{0};
  FullPipe output;
  http::testing::BackgroundServer server(BlockingHandler(counters, entered, output), options);
  refuse = true;  // from now on no thread starts: the pool keeps the ones it has

  // While some thread waits, requests are served.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AnsweredPromptly(server.port()));

  // More connections that block their thread than there are threads: each
  // set's threads block one by one, and the rest wait for a thread.
  const int count = 4 * Shards();
  std::vector<std::unique_ptr<wire::Client>> blocked = Open(server.port(), count, kChunkedHead);
  ASSERT_TRUE(WaitFor([&] { return refused.load() > 0 && entered.load() > 0; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_LT(entered.load(), count) << "some connections wait for a thread";
  wire::Client waiting(server.port());
  waiting.Send(kFresh);

  // Once the bodies come, the threads come back and serve every connection.
  SendToAll(blocked, kChunkedEnd);
  for (auto& client : blocked) {
    std::optional<wire::Response> reply = client->ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "read 3");
  }
  std::optional<wire::Response> fresh = waiting.ReadResponse();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->body, "fresh");
  EXPECT_EQ(entered.load(), count);

  // With threads allowed again, blocked handlers hold up nobody once more.
  refuse = false;
  std::vector<std::unique_ptr<wire::Client>> again = Open(server.port(), count, kChunkedHead);
  ASSERT_TRUE(WaitFor([&] { return entered.load() == 2 * count; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AnsweredPromptly(server.port()));
  SendToAll(again, kChunkedEnd);
  for (auto& client : again) {
    std::optional<wire::Response> reply = client->ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "read 3");
  }
}

// Handlers that wait for the standard-output lock while its holder is busy
// writing (long lines to a file: slow, but never a wait the holder announces)
// wait without making the pool start a thread for each of them: each set
// keeps the threads it starts for its own turns. Starting one per waiter
// would give every such connection a thread, and on one CPU those threads
// crowd out the holder.
TEST(LockWaitersTest, StartNoThreadPerWaiterWhileTheHolderWrites) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  std::atomic<int> entered{0};
  http::Handler handler = [&entered, fd](http::ResponseWriter& w, http::Request&) {
    ++entered;
    standard_output::WriteLineTo(fd, kLine);
    w.Write("printed");
  };
  const long threads_before = wire::StatusFigure(getpid(), "Threads:");
  http::testing::BackgroundServer server(handler);

  std::atomic<bool> keep_writing{true};
  std::atomic<int> lines{0};
  std::thread holder([&] {
    const std::string line = std::string(size_t{16} << 20, 'x') + "\n";
    while (keep_writing.load()) {
      lseek(fd, 0, SEEK_SET);  // the file stays one line long
      standard_output::WriteLineTo(fd, line);
      ++lines;
    }
  });
  while (lines.load() == 0) std::this_thread::sleep_for(milliseconds(1));

  const int count = 8 * Shards();
  std::vector<std::unique_ptr<wire::Client>> clients =
      Open(server.port(), count, "GET /print HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return entered.load() > 0; }));
  long most_threads = 0;
  for (auto end = Clock::now() + milliseconds(500); Clock::now() < end;) {
    most_threads = std::max(most_threads, wire::StatusFigure(getpid(), "Threads:"));
    std::this_thread::sleep_for(milliseconds(5));
  }
  keep_writing = false;
  holder.join();
  for (auto& client : clients) {
    std::optional<wire::Response> reply = client->ReadResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "printed");
  }
  // The holder and at most kEagerThreads per set, with room to spare; one
  // thread per waiting handler would be about `count` more.
  EXPECT_LE(most_threads - threads_before, 1 + 4 * Shards())
      << count << " handlers waited for the lock";
  std::fclose(file);
}

}  // namespace
