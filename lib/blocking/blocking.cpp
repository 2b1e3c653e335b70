// The per-thread hook behind blocking::Scope, and the I/O helpers that try
// an operation without waiting before they announce a wait: MSG_DONTWAIT for
// sockets, RWF_NOWAIT (pwritev2) for writes to pipes and sockets, poll(2)
// with no time-out where a descriptor supports neither, try_lock for locks.
// Tests: tests/blocking/blocking_test.cpp (the hook and each helper).
#include "blocking/blocking.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace blocking {
namespace {

thread_local Hook tl_hook;
thread_local int tl_depth = 0;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// True when the descriptor can take bytes at once, as far as poll(2) knows.
bool Writable(int fd) {
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&entry, 1, 0) == 1;  // ready, or an error that write(2) will report
}

}  // namespace

void SetThreadHook(Hook hook) { tl_hook = hook; }

Scope::Scope() noexcept {
  if (tl_depth++ == 0 && tl_hook.enter != nullptr) tl_hook.enter(tl_hook.context);
}

Scope::~Scope() { --tl_depth; }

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

std::unique_lock<std::mutex> Lock(std::mutex& mutex) {
  std::unique_lock<std::mutex> hold(mutex, std::try_to_lock);
  if (!hold.owns_lock()) {
    Scope scope;
    hold.lock();
  }
  return hold;
}

}  // namespace blocking
