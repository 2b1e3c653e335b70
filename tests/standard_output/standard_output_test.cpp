// Whole lines under concurrency, waiting on a full non-blocking pipe, the
// chunking of long lines, the stop on errors, and the end of the process
// through SIGPIPE when the reader has gone.
#include "standard_output/standard_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  void CloseWrite() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

// Reads `fd` to its end in reads of at most `chunk` bytes.
std::string ReadAll(int fd, size_t chunk = 65536) {
  std::string all;
  std::vector<char> buffer(chunk);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buffer.data(), static_cast<size_t>(n));
  }
}

TEST(WriteLineTo, ConcurrentLongLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 40;
  constexpr size_t kLineBytes = 100000;  // beyond a pipe's capacity, so writes come back partial
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  std::string received;
  std::thread reader([&] { received = ReadAll(pipe.read_end); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string line(kLineBytes - 1, static_cast<char>('a' + t));
      line.push_back('\n');
      for (int i = 0; i < kLinesPerThread; ++i) standard_output::WriteLineTo(pipe.write_end, line);
    });
  }
  for (std::thread& writer : writers) writer.join();
  pipe.CloseWrite();
  reader.join();

  ASSERT_EQ(received.size(), kThreads * kLinesPerThread * kLineBytes);
  std::vector<int> lines_of(kThreads, 0);
  for (size_t at = 0; at < received.size(); at += kLineBytes) {
    char c = received[at];
    ASSERT_GE(c, 'a');
    ASSERT_LT(c, 'a' + kThreads);
    std::string_view line(received.data() + at, kLineBytes);
    ASSERT_EQ(line.find_first_not_of(c), kLineBytes - 1) << "line at byte " << at << " is mixed";
    ASSERT_EQ(line.back(), '\n');
    ++lines_of[c - 'a'];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lines_of[t], kLinesPerThread) << "thread " << t;
}

TEST(WriteLineTo, WaitsOnFullNonBlockingPipe) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  ASSERT_EQ(fcntl(pipe.write_end, F_SETFL, fcntl(pipe.write_end, F_GETFL) | O_NONBLOCK), 0);
  std::string line;
  for (int i = 0; line.size() < (1u << 20); ++i) line += std::to_string(i) + ",";
  line.push_back('\n');
  std::string received;
  std::thread reader([&] {
    // Start late and read in small slices, so the writer meets a full pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    received = ReadAll(pipe.read_end, 4096);
  });
  standard_output::WriteLineTo(pipe.write_end, line);
  pipe.CloseWrite();
  reader.join();
  EXPECT_TRUE(received == line) << "received " << received.size() << " of " << line.size();
}

// A datagram-preserving socket shows each write(2) as one record.
TEST(WriteAll, SplitsIntoSystemWritesOfAtMostTheCap) {
  struct Case {
    const char* description;
    size_t bytes;
    size_t cap;
    std::vector<size_t> records;
  };
  const Case cases[] = {
      {"below the cap: one write", 6, 7, {6}},        {"at the cap: one write", 7, 7, {7}},
      {"one past the cap: two writes", 8, 7, {7, 1}}, {"several caps", 20, 7, {7, 7, 6}},
      {"nothing to write: no write", 0, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    std::string bytes;
    for (size_t i = 0; i < c.bytes; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    standard_output::WriteAll(fds[1], bytes, c.cap);
    close(fds[1]);
    std::vector<size_t> records;
    std::string joined;
    char buffer[64];
    for (ssize_t n; (n = recv(fds[0], buffer, sizeof buffer, 0)) > 0;) {
      records.push_back(static_cast<size_t>(n));
      joined.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(joined, bytes);
  }
}

TEST(WriteLineTo, StopsOnOtherErrorsAndReleasesTheLock) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  standard_output::WriteLineTo(full, "no space\n");  // ENOSPC: returns
  close(full);
  standard_output::WriteLineTo(-1, "bad descriptor\n");  // EBADF: returns

  Pipe pipe;
  standard_output::WriteLineTo(pipe.write_end, "after\n");  // the lock is free again
  pipe.CloseWrite();
  EXPECT_EQ(ReadAll(pipe.read_end), "after\n");
}

// Runs `write` in a child whose SIGPIPE was set up by `prepare`, with a pipe
// whose reader has gone; returns the child's wait status.
int BrokenPipeChild(void (*prepare)(), bool through_stdout) {
  Pipe pipe;
  pipe.CloseRead();
  pid_t child = fork();
  if (child == 0) {
    prepare();
    if (through_stdout) {
      dup2(pipe.write_end, STDOUT_FILENO);
      standard_output::WriteLine("lost\n");
    } else {
      standard_output::WriteLineTo(pipe.write_end, "lost\n");
    }
    _exit(0);  // reached only when the write returned
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

void CountingHandler(int) {}

TEST(WriteLine, BrokenPipeEndsTheProcessThroughSigpipe) {
  struct Case {
    const char* description;
    void (*prepare)();
    bool through_stdout;
  };
  const Case cases[] = {
      {"default disposition", [] { signal(SIGPIPE, SIG_DFL); }, false},
      {"ignored", [] { signal(SIGPIPE, SIG_IGN); }, false},
      {"ignored, on standard output", [] { signal(SIGPIPE, SIG_IGN); }, true},
      {"blocked",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGPIPE);
         sigprocmask(SIG_BLOCK, &set, nullptr);
       },
       false},
      {"caught by a handler that returns", [] { signal(SIGPIPE, CountingHandler); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    int status = BrokenPipeChild(c.prepare, c.through_stdout);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  }
}

}  // namespace
