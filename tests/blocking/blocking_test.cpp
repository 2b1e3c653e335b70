// blocking::Scope calls the calling thread's hook once per outermost scope,
// and only on that thread; each helper (and each wait of standard output and
// the logger) calls it exactly when the operation has to wait, before it
// waits: the operation is released only once the hook has run, so a hook
// that ran late would leave the test waiting. A blocking::Mutex waiter calls
// its hook only while the holder is inside a Scope.
#include "blocking/blocking.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "standard_output/standard_output.hpp"

namespace {

using std::chrono::milliseconds;

constexpr auto kTimeout = std::chrono::seconds(10);

// Counts the hook calls of the thread that installed it.
struct CountingHook {
  std::atomic<int> calls{0};
  CountingHook() { blocking::SetThreadHook({&CountingHook::Enter, this}); }
  ~CountingHook() { blocking::SetThreadHook({}); }
  static void Enter(void* context) { ++static_cast<CountingHook*>(context)->calls; }
  // Waits until the hook has been called.
  bool WaitCalled() const {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (calls.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
};

TEST(Scope, CallsTheHookOfItsThreadOncePerOutermostScope) {
  CountingHook hook;
  {
    blocking::Scope outer;
    EXPECT_EQ(hook.calls.load(), 1);
    blocking::Scope inner;
    EXPECT_EQ(hook.calls.load(), 1);
  }
  { blocking::Scope again; }
  EXPECT_EQ(hook.calls.load(), 2);
  std::thread([] { blocking::Scope elsewhere; }).join();  // a thread without a hook
  EXPECT_EQ(hook.calls.load(), 2);
}

TEST(Scope, DoesNothingOnceTheHookIsRemoved) {
  auto hook = std::make_unique<CountingHook>();
  hook.reset();
  blocking::Scope scope;  // would touch the freed hook if it were still installed
}

// Two connected stream sockets and a pipe, closed at the end.
struct Descriptors {
  int socket[2] = {-1, -1};
  int pipe[2] = {-1, -1};
  Descriptors() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket), 0);
    EXPECT_EQ(::pipe(pipe), 0);
  }
  ~Descriptors() {
    for (int fd : {socket[0], socket[1], pipe[0], pipe[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  // Fills the sending side of socket[0] (and the receiving side of socket[1]).
  void FillSocket() const {
    char block[4096] = {};
    while (send(socket[0], block, sizeof block, MSG_DONTWAIT) > 0) {
    }
  }
  void FillPipe() const {
    int flags = fcntl(pipe[1], F_GETFL);
    fcntl(pipe[1], F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {};
    while (write(pipe[1], block, sizeof block) > 0) {
    }
    fcntl(pipe[1], F_SETFL, flags);
  }
  // Reads whatever `fd` holds now, without waiting.
  static void DrainNow(int fd) {
    std::vector<char> buffer(65536);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
  }
  // Reads exactly `bytes` from `fd`, waiting for them.
  static void Drain(int fd, size_t bytes) {
    std::vector<char> buffer(65536);
    while (bytes > 0) {
      ssize_t n = read(fd, buffer.data(), std::min(bytes, buffer.size()));
      if (n <= 0) return;
      bytes -= static_cast<size_t>(n);
    }
  }
};

struct WaitCase {
  const char* description;
  std::function<void(Descriptors&)> prepare;       // makes the operation wait, or not
  std::function<ssize_t(Descriptors&)> operation;  // on the thread with the hook
  std::function<void(Descriptors&)> release;       // lets a waiting operation go on
  bool waits;
  ssize_t result;
};

const char kByte = 'x';
const std::string kBlock(8192, 'y');

msghdr OneByteMessage() {
  static iovec part{const_cast<char*>(&kByte), 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  return message;
}

// clang-format off
const std::vector<WaitCase> kWaitCases = {
  {"Receive with a byte waiting: no hook",
   [](Descriptors& d) { send(d.socket[1], &kByte, 1, 0); },
   [](Descriptors& d) { char c; return blocking::Receive(d.socket[0], &c, 1, 0); },
   nullptr, false, 1},
  {"Receive with nothing there: the hook, then the byte",
   nullptr,
   [](Descriptors& d) { char c; return blocking::Receive(d.socket[0], &c, 1, 0); },
   [](Descriptors& d) { send(d.socket[1], &kByte, 1, 0); }, true, 1},
  {"Receive with MSG_DONTWAIT and nothing there: EAGAIN, no hook",
   nullptr,
   [](Descriptors& d) { char c; return blocking::Receive(d.socket[0], &c, 1, MSG_DONTWAIT); },
   nullptr, false, -1},
  {"Receive at the end of the stream: 0, no hook",
   [](Descriptors& d) { shutdown(d.socket[1], SHUT_WR); },
   [](Descriptors& d) { char c; return blocking::Receive(d.socket[0], &c, 1, 0); },
   nullptr, false, 0},
  {"Send with room: no hook",
   nullptr,
   [](Descriptors& d) { return blocking::Send(d.socket[0], &kByte, 1, 0); },
   nullptr, false, 1},
  {"Send to a full socket: the hook, then the byte goes",
   [](Descriptors& d) { d.FillSocket(); },
   [](Descriptors& d) { return blocking::Send(d.socket[0], &kByte, 1, 0); },
   [](Descriptors& d) { Descriptors::DrainNow(d.socket[1]); }, true, 1},
  {"SendMessage with room: no hook",
   nullptr,
   [](Descriptors& d) { msghdr m = OneByteMessage(); return blocking::SendMessage(d.socket[0], &m, 0); },
   nullptr, false, 1},
  {"SendMessage to a full socket: the hook, then the byte goes",
   [](Descriptors& d) { d.FillSocket(); },
   [](Descriptors& d) { msghdr m = OneByteMessage(); return blocking::SendMessage(d.socket[0], &m, 0); },
   [](Descriptors& d) { Descriptors::DrainNow(d.socket[1]); }, true, 1},
  {"Write to a pipe with room: no hook",
   nullptr,
   [](Descriptors& d) { return blocking::Write(d.pipe[1], kBlock.data(), kBlock.size()); },
   nullptr, false, static_cast<ssize_t>(kBlock.size())},
  {"Write to a full pipe: the hook, then the bytes go",
   [](Descriptors& d) { d.FillPipe(); },
   [](Descriptors& d) { return blocking::Write(d.pipe[1], kBlock.data(), kBlock.size()); },
   [](Descriptors& d) { Descriptors::DrainNow(d.pipe[0]); }, true,
   static_cast<ssize_t>(kBlock.size())},
  {"Write to a full socket: the hook, then the bytes go",
   [](Descriptors& d) { d.FillSocket(); },
   [](Descriptors& d) { return blocking::Write(d.socket[0], &kByte, 1); },
   [](Descriptors& d) { Descriptors::DrainNow(d.socket[1]); }, true, 1},
  {"Write to a pipe whose reader has gone: EPIPE, no hook",
   [](Descriptors& d) { close(d.pipe[0]); d.pipe[0] = -1; signal(SIGPIPE, SIG_IGN); },
   [](Descriptors& d) { return blocking::Write(d.pipe[1], &kByte, 1); },
   nullptr, false, -1},
};
// clang-format on

TEST(Helpers, CallTheHookExactlyWhenTheyWait) {
  for (const WaitCase& c : kWaitCases) {
    SCOPED_TRACE(c.description);
    Descriptors descriptors;
    if (c.prepare) c.prepare(descriptors);
    CountingHook* installed = nullptr;
    std::atomic<bool> ready{false};
    ssize_t result = -2;
    std::thread worker([&] {
      CountingHook hook;
      installed = &hook;
      ready = true;
      result = c.operation(descriptors);
      EXPECT_EQ(hook.calls.load(), c.waits ? 1 : 0);
      while (ready.load()) std::this_thread::sleep_for(milliseconds(1));  // until checked
    });
    while (!ready.load()) std::this_thread::sleep_for(milliseconds(1));
    if (c.waits) {
      EXPECT_TRUE(installed->WaitCalled());
      c.release(descriptors);
    }
    ready = false;
    worker.join();
    EXPECT_EQ(result, c.result);
  }
}

TEST(Helpers, WriteToARegularFileCallsNoHook) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  CountingHook hook;
  EXPECT_EQ(blocking::Write(fileno(file), kBlock.data(), kBlock.size()),
            static_cast<ssize_t>(kBlock.size()));
  EXPECT_EQ(hook.calls.load(), 0);
  std::fclose(file);
}

// True once thread `tid` of this process sleeps in futex(2) (where a
// condition variable or a mutex waits), as /proc/self/task/TID/syscall says.
bool WaitSleepsInFutex(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    long number = -1;
    if (file >> number && number == SYS_futex) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// A thread with a hook that takes `mutex`, counting its hook calls.
struct MutexWaiter {
  std::atomic<pid_t> tid{0};
  std::atomic<CountingHook*> hook{nullptr};
  std::atomic<int> calls_when_taken{-1};
  std::atomic<bool> taken{false};
  std::atomic<bool> may_end{false};
  std::thread thread;
  explicit MutexWaiter(blocking::Mutex& mutex)
      : thread([this, &mutex] {
          CountingHook counting;
          hook = &counting;
          tid = static_cast<pid_t>(syscall(SYS_gettid));
          {
            std::lock_guard hold(mutex);
            calls_when_taken = counting.calls.load();
            taken = true;
          }
          while (!may_end.load()) std::this_thread::sleep_for(milliseconds(1));
        }) {}
  ~MutexWaiter() {
    may_end = true;
    thread.join();
  }
  // True once the thread sleeps in its wait for the mutex.
  bool WaitAsleep() {
    while (tid.load() == 0) std::this_thread::sleep_for(milliseconds(1));
    return WaitSleepsInFutex(tid.load());
  }
};

// A waiter whose holder runs sleeps unannounced; it announces its wait (once)
// as soon as the holder enters a Scope, waits on, and takes the mutex when
// the holder lets go.
TEST(Mutex, AWaiterAnnouncesItsWaitOnlyWhileTheHolderWaits) {
  for (bool holder_waits : {false, true}) {
    SCOPED_TRACE(holder_waits ? "the holder enters a Scope" : "the holder runs");
    blocking::Mutex mutex;
    CountingHook holder_hook;
    std::unique_lock held(mutex);
    MutexWaiter waiter(mutex);
    ASSERT_TRUE(waiter.WaitAsleep());
    EXPECT_EQ(waiter.hook.load()->calls.load(), 0);
    if (holder_waits) {
      blocking::Scope scope;
      EXPECT_EQ(holder_hook.calls.load(), 1);
      EXPECT_TRUE(waiter.hook.load()->WaitCalled());
      EXPECT_TRUE(waiter.WaitAsleep());
    }
    EXPECT_FALSE(waiter.taken.load());
    held.unlock();
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!waiter.taken.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(waiter.taken.load());
    EXPECT_EQ(waiter.calls_when_taken.load(), holder_waits ? 1 : 0);
  }
}

// Threads that take the mutex in turn, some entering a Scope while they hold
// it, never hold it together and lose no wake-up.
TEST(Mutex, ExcludesAndWakesEveryWaiter) {
  blocking::Mutex mutex;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  long counter = 0;  // guarded by mutex
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CountingHook hook;
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard hold(mutex);
        if (inside.fetch_add(1) != 0) ++overlaps;
        if ((i + t) % 64 == 0) blocking::Scope scope;  // the holder waits now and then
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

// Standard output: a line for a full pipe waits, announced; so does a
// second writer that waits for the standard-output lock meanwhile.
TEST(AnnouncedWaits, StandardOutputAnnouncesAFullPipeAndTheLock) {
  Descriptors descriptors;
  descriptors.FillPipe();
  CountingHook* first_hook = nullptr;
  std::atomic<bool> first_ready{false};
  std::thread first([&] {
    CountingHook hook;
    first_hook = &hook;
    first_ready = true;
    standard_output::WriteLineTo(descriptors.pipe[1], "first\n");
    EXPECT_EQ(hook.calls.load(), 1);
  });
  while (!first_ready.load()) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(first_hook->WaitCalled());  // blocked in its write, holding the lock

  std::atomic<int> second_calls{-1};
  std::thread second([&] {
    CountingHook hook;
    standard_output::WriteLineTo(descriptors.pipe[1], "second\n");
    second_calls = hook.calls.load();
  });
  // The second writer cannot finish before the pipe is drained; drain only
  // after it had time to reach the lock.
  std::this_thread::sleep_for(milliseconds(50));
  std::thread drain([&] { Descriptors::Drain(descriptors.pipe[0], 65536 + 13); });
  first.join();
  second.join();
  drain.join();
  EXPECT_EQ(second_calls.load(), 1);
}

}  // namespace
