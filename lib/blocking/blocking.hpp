// Announcing that the calling thread is about to block.
//
//   blocking::Scope scope;                   // before a wait that may last
//   released.wait();
//
//   ssize_t n = blocking::Receive(fd, buffer, size, 0);   // recv(2), announced when it waits
//   std::lock_guard line(shared_output);  // blocking::Mutex: announced while its holder waits
//
// A thread pool whose threads take turns waiting for work (the HTTP server's
// connection pool) installs a hook on each of its threads. A Scope calls the
// calling thread's hook once, when it is entered, before the thread blocks;
// the pool then makes sure that another of its threads waits for work
// meanwhile. On a thread without a hook a Scope does nothing, so code that
// may block announces it wherever it runs, and this component knows nothing
// of who listens. Scopes nest; only the outermost one calls the hook.
//
// The helpers below first try their operation without waiting and enter a
// Scope only when it would wait, so an operation that can complete at once
// costs what the plain system call costs. Each returns what the system call
// it stands for returns (with errno set), and blocks as that call blocks.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace blocking {

// A thread's hook: `enter(context)` runs when the thread enters its
// outermost Scope. It may start threads and take locks of its own; it must
// not enter a Scope itself (such a Scope would do nothing).
struct Hook {
  void (*enter)(void* context) = nullptr;
  void* context = nullptr;
};

// Installs `hook` for the calling thread, replacing any it had; a Hook whose
// `enter` is null removes it. The context must stay valid until the hook is
// replaced or the thread ends.
void SetThreadHook(Hook hook);

// Marks the time the calling thread may block. Not copyable or movable;
// entering calls the thread's hook (outermost Scope only). While a thread
// holding a Mutex is inside a Scope, that Mutex counts as held by a waiting
// thread (see Mutex).
class Scope {
 public:
  Scope() noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// A mutex for short critical sections that may now and then wait (a line
// written to an output that can fill up). A thread that finds it held first
// looks again for a few microseconds where the process has several CPUs,
// then waits without a Scope while the holder runs: the holder will let go
// soon, and announcing every such wait would make a pool start a thread for
// each one whenever a holder is merely preempted. Once the holder itself
// waits in a Scope, every thread waiting for the lock enters a Scope too
// (calls its hook) and goes on waiting. Holding one Mutex at a time per
// thread is supported; a thread that takes a second one while holding the
// first marks only the second as waiting. Not recursive. Meets the standard
// Lockable requirements (std::lock_guard, std::unique_lock).
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  friend class Scope;
  bool Take() noexcept;
  void BecomeHolder() noexcept;
  void SetHolderWaits(bool waits) noexcept;

  std::atomic<bool> held_{false};
  std::atomic<bool> holder_waits_{false};  // the holder is inside a Scope
  std::atomic<int> sleepers_{0};           // threads in lock() past their first try
  std::mutex sleep_lock_;                  // guards the sleepers' condition
  std::condition_variable woken_;          // the lock was let go, or its holder waits
  Mutex* previous_ = nullptr;              // the Mutex the holder held before (holder only)
};

// recv(2): tried with MSG_DONTWAIT added first; when no byte is there and
// `flags` lacks MSG_DONTWAIT, waits in a Scope.
ssize_t Receive(int fd, void* buffer, size_t size, int flags);

// send(2): tried with MSG_DONTWAIT first (it may take part of the bytes);
// when it takes none and would wait, waits in a Scope.
ssize_t Send(int fd, const void* bytes, size_t size, int flags);

// sendmsg(2), tried and waited for as Send.
ssize_t SendMessage(int fd, const msghdr* message, int flags);

// write(2). Tried without waiting first where the descriptor supports it
// (pipes and sockets, with RWF_NOWAIT); otherwise poll(2) with no time-out
// tells whether it can take bytes now. When it cannot, waits in a Scope.
ssize_t Write(int fd, const void* bytes, size_t size);

}  // namespace blocking
