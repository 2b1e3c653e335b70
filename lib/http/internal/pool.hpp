// Internal: the elastic pool of threads that serve parked connections.
//
//   Pool pool(handler);
//   pool.Add(std::move(socket), "1.2.3.4:5678");   // from the accept loop
//
// Connections wait in epoll sets (one set per CPU, so that few threads share
// a set's lock), each connection registered once, edge-triggered, and an
// ownership mark per connection lets exactly one thread serve it at a time:
// the thread that finds it parked serves it itself (no hand-off to another
// thread) and parks it again; readiness reported while it is served makes
// that thread look at the socket once more before it parks it. The threads
// of a set take turns waiting on it:
// - When the last waiting thread of a set takes a connection, a second one
//   starts at once while the set has fewer than kEagerThreads.
// - A thread that is about to block (a body read that waits for the socket,
//   a reply write to a full socket, standard output, the log: every such
//   place announces itself with blocking::Scope) first makes sure that its
//   set has a waiting thread, starting one when none waits. So a blocked
//   handler holds up no other connection and costs no CPU while it waits.
//   A handler waiting for the standard-output lock announces its wait only
//   while the lock's holder itself waits (blocking::Mutex); behind a holder
//   that merely runs, or was preempted, it waits unannounced, briefly, and
//   no thread starts for it.
// - Work that computes (a long conversion) or waits unannounced holds up the
//   other connections of its set only once all kEagerThreads are at it.
// - A thread that waits kIdleThreadTimeout in vain ends, unless it is the
//   last waiting one of its set or the set is down to kMinThreadsPerShard.
//
// Starting a thread can fail (process or cgroup limits). A set left without
// a waiting thread is then marked orphaned: new connections go to other sets,
// the next thread that comes back from serving while its own set has another
// waiter moves over to it, and every accept tries again to start a thread
// for it. Until then its connections wait; nothing is lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/http.hpp"
#include "http/internal/connection.hpp"

namespace http::internal {

inline constexpr int kMinThreadsPerShard = 1;
inline constexpr int kEagerThreads = 2;
inline constexpr std::chrono::seconds kIdleThreadTimeout{10};

// The stack of each pool thread. Handlers use little stack (no parser
// recurses on its input), so a thousand blocked handlers cost little
// address space; the sanitizer builds need several times more per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kWorkerStackBytes = size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kWorkerStackBytes = size_t{1} << 20;
#else
inline constexpr size_t kWorkerStackBytes = size_t{256} << 10;
#endif
#else
inline constexpr size_t kWorkerStackBytes = size_t{256} << 10;
#endif

class Pool {
 public:
  // `may_start_thread` (tests only; empty in the service) is asked before
  // each thread start; false makes the start fail as when the system
  // refuses one.
  explicit Pool(Handler handler, std::function<bool()> may_start_thread = {});
  // Leaves the threads serving (they share the pool's state); see Stop.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Parks a new connection until its first bytes arrive.
  void Add(UniqueFd socket, std::string remote_addr);
  // Closes every connection (cutting off handlers' socket I/O), waits for
  // them to end, then ends every thread of the pool. For test servers.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http::internal
