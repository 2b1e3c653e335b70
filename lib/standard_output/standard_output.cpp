// Whole-line writes to standard output. One mutex serialises every line; the
// write loop below continues partial writes, retries EINTR, waits in poll()
// while a non-blocking descriptor is full, and caps each write(2) so huge
// lines go out in slices. EPIPE means the reader has gone: the process then
// ends by SIGPIPE even when the signal was ignored or blocked at start.
// Waiting for a full descriptor and in poll() is announced with
// blocking::Scope, so a thread pool can let another thread take over; the
// lock is a blocking::Mutex, so a writer waiting for it announces its wait
// only while the holder waits in such a Scope. A holder that is merely
// preempted (one CPU, many threads) keeps the others waiting briefly without
// making the pool start a thread for each of them.
// Tests: tests/standard_output/standard_output_test.cpp.
#include "standard_output/standard_output.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "blocking/blocking.hpp"

namespace standard_output {
namespace {

blocking::Mutex& OutputLock() {
  static blocking::Mutex lock;
  return lock;
}

// Ends the process through SIGPIPE: default disposition, signal unblocked in
// this thread, raised on this thread. Should the signal somehow not end the
// process, exit with the status a shell reports for SIGPIPE.
[[noreturn]] void DieOfBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// Waits until `fd` can take bytes. Returns false when poll itself fails.
bool WaitWritable(int fd) {
  blocking::Scope scope;
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void WriteAll(int fd, std::string_view bytes, size_t max_system_write) {
  while (!bytes.empty()) {
    ssize_t n = blocking::Write(fd, bytes.data(), std::min(bytes.size(), max_system_write));
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(fd)) return;
      continue;
    }
    if (errno == EPIPE) DieOfBrokenPipe();
    return;
  }
}

void WriteLineTo(int fd, std::string_view line) {
  std::lock_guard hold(OutputLock());
  WriteAll(fd, line);
}

void WriteLine(std::string_view line) { WriteLineTo(STDOUT_FILENO, line); }

}  // namespace standard_output
