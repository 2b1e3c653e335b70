// The per-thread hook behind blocking::Scope, and the I/O helpers that try
// an operation without waiting before they announce a wait: MSG_DONTWAIT for
// sockets, RWF_NOWAIT (pwritev2) for writes to pipes and sockets, poll(2)
// with no time-out where a descriptor supports neither, try_lock for locks.
// A Mutex spins briefly where its holder can run meanwhile, then sleeps on a
// condition variable; its holder's Scopes tell the sleepers when to announce
// their wait.
// Tests: tests/blocking/blocking_test.cpp (the hook and each helper).
#include "blocking/blocking.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "posix/posix.hpp"

namespace blocking {
namespace {

thread_local Hook tl_hook;
thread_local int tl_depth = 0;
thread_local Mutex* tl_held = nullptr;  // the Mutex this thread took last and holds

// How often a thread that finds a Mutex held looks at it again before it
// sleeps, a pause instruction apart: about four microseconds, the time that
// a few holders one after another take for their lines. With several CPUs
// the holders run meanwhile and let go within that time, which spares both
// threads the sleep and the wake-up (a finished-edit POST on all CPUs went
// about 5% faster than with a fourth of this, and twice as fast as with no
// spin); on one CPU the holder cannot run while another thread spins, so
// nobody spins there.
constexpr int kSpinsBeforeSleep = 256;

int SpinsBeforeSleep() {
  static const int spins = posix::UsableCpus() > 1 ? kSpinsBeforeSleep : 0;
  return spins;
}

void PauseForSpin() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// True when the descriptor can take bytes at once, as far as poll(2) knows.
bool Writable(int fd) {
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&entry, 1, 0) == 1;  // ready, or an error that write(2) will report
}

}  // namespace

void SetThreadHook(Hook hook) { tl_hook = hook; }

Scope::Scope() noexcept {
  if (tl_depth++ != 0) return;
  if (tl_held != nullptr) tl_held->SetHolderWaits(true);
  if (tl_hook.enter != nullptr) tl_hook.enter(tl_hook.context);
}

Scope::~Scope() {
  if (--tl_depth == 0 && tl_held != nullptr) tl_held->SetHolderWaits(false);
}

bool Mutex::Take() noexcept {
  bool expected = false;
  return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

bool Mutex::try_lock() noexcept {
  if (held_.load(std::memory_order_relaxed) || !Take()) return false;
  BecomeHolder();
  return true;
}

void Mutex::BecomeHolder() noexcept {
  previous_ = tl_held;
  tl_held = this;
  if (tl_depth > 0) holder_waits_.store(true);  // taken inside a Scope: the holder waits
}

void Mutex::lock() {
  if (try_lock()) return;
  for (int spin = SpinsBeforeSleep(); spin > 0; --spin) {
    PauseForSpin();
    if (try_lock()) return;
  }
  std::optional<Scope> announced;
  {
    std::unique_lock sleeping(sleep_lock_);
    // Counted before the next try, so that an unlock after that try sees the
    // sleeper (both sides use sequentially consistent order).
    sleepers_.fetch_add(1);
    for (;;) {
      if (Take()) break;
      if (holder_waits_.load() && !announced) {
        sleeping.unlock();  // the hook may take locks of its own and start threads
        announced.emplace();
        sleeping.lock();
        continue;
      }
      woken_.wait(sleeping);
    }
    sleepers_.fetch_sub(1);
  }
  announced.reset();
  BecomeHolder();
}

void Mutex::unlock() noexcept {
  tl_held = previous_;
  previous_ = nullptr;
  holder_waits_.store(false);
  held_.store(false);
  if (sleepers_.load() > 0) {
    std::lock_guard sleeping(sleep_lock_);
    woken_.notify_one();
  }
}

void Mutex::SetHolderWaits(bool waits) noexcept {
  holder_waits_.store(waits);
  if (waits && sleepers_.load() > 0) {
    std::lock_guard sleeping(sleep_lock_);
    woken_.notify_all();
  }
}

ssize_t Receive(int fd, void* buffer, size_t size, int flags) {
  ssize_t n = ::recv(fd, buffer, size, flags | MSG_DONTWAIT);
  if (n >= 0 || !WouldBlock(errno) || (flags & MSG_DONTWAIT) != 0) return n;
  Scope scope;
  return ::recv(fd, buffer, size, flags);
}

ssize_t Send(int fd, const void* bytes, size_t size, int flags) {
  ssize_t n = ::send(fd, bytes, size, flags | MSG_DONTWAIT);
  if (n >= 0 || !WouldBlock(errno) || (flags & MSG_DONTWAIT) != 0) return n;
  Scope scope;
  return ::send(fd, bytes, size, flags);
}

ssize_t SendMessage(int fd, const msghdr* message, int flags) {
  ssize_t n = ::sendmsg(fd, message, flags | MSG_DONTWAIT);
  if (n >= 0 || !WouldBlock(errno) || (flags & MSG_DONTWAIT) != 0) return n;
  Scope scope;
  return ::sendmsg(fd, message, flags);
}

ssize_t Write(int fd, const void* bytes, size_t size) {
  iovec part{const_cast<void*>(bytes), size};
  ssize_t n = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
  if (n >= 0) return n;
  if (errno == EOPNOTSUPP || errno == EINVAL) {
    // Files, terminals and the like cannot say; poll can.
    if (Writable(fd)) return ::write(fd, bytes, size);
  } else if (!WouldBlock(errno)) {
    return n;  // EINTR, EPIPE, ...: as write(2) reports them
  }
  Scope scope;
  return ::write(fd, bytes, size);
}

}  // namespace blocking
