// Internal: the elastic pool of threads that serve parked connections.
//
//   Pool pool(handler);
//   pool.Add(std::move(socket), "1.2.3.4:5678");   // from the accept loop
//
// Connections wait in one epoll set, each armed with EPOLLONESHOT, so exactly
// one thread learns that a connection is readable; that thread serves it
// itself (no hand-off to another thread) and parks it again. Threads take
// turns waiting on the set: whenever the last waiting thread picks up a
// connection another one starts (at once up to half the CPUs; beyond that
// when no thread has come back for kStallInterval), so a blocked or
// long-running handler never holds up other connections; a thread that waits
// kIdleThreadTimeout in vain ends, down to kMinThreads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/connection.hpp"
#include "http/http.hpp"

namespace http::internal {

inline constexpr int kMinThreads = 2;
inline constexpr std::chrono::seconds kIdleThreadTimeout{10};
// How long no thread may come back to wait before another one starts, once
// the pool holds its eager count of threads (half the CPUs, at least
// kMinThreads).
inline constexpr std::chrono::milliseconds kStallInterval{2};

class Pool {
 public:
  explicit Pool(Handler handler);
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
