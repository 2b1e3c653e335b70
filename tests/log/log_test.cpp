// Entry format, whole entries under concurrency, and Fatal's end of process.
// Entries are formatted for fixed times; the end-of-process cases run in a
// child process, whose standard error this test reads or closes.
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatEntry, ExactBytes) {
  struct Case {
    const char* description;
    std::string_view text;
    std::tm time;
    std::string_view entry;
  };
  const Case cases[] = {
      {"text gets a line feed", "listen tcp :8080: bind: address already in use",
       LocalTime(2026, 12, 21, 23, 4, 12),
       "2026/12/21 23:04:12 listen tcp :8080: bind: address already in use\n"},
      {"text that ends in a line feed gets none", "error: x\n", LocalTime(2026, 1, 2, 3, 4, 5),
       "2026/01/02 03:04:05 error: x\n"},
      {"empty text", "", LocalTime(2026, 1, 2, 3, 4, 5), "2026/01/02 03:04:05 \n"},
      {"several lines, one entry", "a\n\nb", LocalTime(1999, 10, 31, 0, 0, 59),
       "1999/10/31 00:00:59 a\n\nb\n"},
      {"two line feeds stay two", "a\n\n", LocalTime(2000, 2, 29, 12, 30, 0),
       "2000/02/29 12:30:00 a\n\n"},
      {"four-digit year", "x", LocalTime(5, 1, 1, 0, 0, 0), "0005/01/01 00:00:00 x\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logger::FormatEntry(c.text, c.time), c.entry) << c.description;
  }
}

// Standard error redirected into a pipe, read concurrently, for the lifetime
// of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    if (pipe(fds) != 0) return;
    saved_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = read(read_end_, buffer, sizeof buffer)) > 0;) {
        text_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  // Restores standard error and returns everything written to it.
  std::string Finish() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    reader_.join();
    close(read_end_);
    return text_;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::string text_;
};

bool IsStamp(std::string_view s) {
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != form[i]) return false;
  }
  return true;
}

TEST(Print, ConcurrentEntriesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEntriesPerThread = 50;
  constexpr size_t kStamp = 20;
  // Each entry spans several lines and passes a pipe's capacity, so a write
  // comes back partial and has to be continued.
  auto text_of = [](int t) {
    std::string text = "thread " + std::to_string(t) + "\n";
    text.append(70000, static_cast<char>('a' + t));
    text += "\ntrace line\n";
    return text;
  };
  CapturedStderr captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string text = text_of(t);
      for (int i = 0; i < kEntriesPerThread; ++i) logger::Print(text);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string all = captured.Finish();

  std::vector<int> entries_of(kThreads, 0);
  std::string_view rest = all;
  while (!rest.empty()) {
    ASSERT_TRUE(IsStamp(rest)) << "no time stamp at byte " << all.size() - rest.size();
    rest.remove_prefix(kStamp);
    ASSERT_TRUE(rest.starts_with("thread "));
    int t = rest[7] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    std::string text = text_of(t);
    ASSERT_TRUE(rest.starts_with(text)) << "entry of thread " << t << " is broken";
    rest.remove_prefix(text.size());
    ++entries_of[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(entries_of[t], kEntriesPerThread) << "thread " << t;
}

TEST(Print, StandardErrorWithoutReaderEndsTheProcessThroughSigpipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  pid_t child = fork();
  if (child == 0) {
    signal(SIGPIPE, SIG_IGN);
    dup2(fds[1], STDERR_FILENO);
    logger::Print("nobody reads this");
    _exit(0);  // reached only when Print returned
  }
  close(fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

void FatalWhileOthersLog() {
  std::atexit([] { (void)!write(STDERR_FILENO, "exit handler ran\n", 17); });
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      for (;;) logger::Print("other");
    }).detach();
  }
  logger::Fatal("serving failed");
}

TEST(FatalDeathTest, LogsThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the entry and exit status 1: no exit handler runs.
  EXPECT_EXIT(logger::Fatal("listen tcp :8080: bind: address already in use"),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen tcp :8080: bind: address already in use\n$");
  // Entries of other threads may come before it, none after it.
  EXPECT_EXIT(FatalWhileOthersLog(), testing::ExitedWithCode(1), " serving failed\n$");
}

}  // namespace
