// Internal: the elastic pool of threads that serve parked connections.
//
//   Pool pool(handler);
//   pool.Add(std::move(socket), "1.2.3.4:5678");   // from the accept loop
//
// Connections wait in epoll sets (one shard per CPU, so that few threads
// share an epoll set's lock), each connection armed with EPOLLONESHOT, so
// exactly one thread learns that it is readable; that thread serves it
// itself (no hand-off to another thread) and parks it again. The threads of
// a shard take turns waiting on it: when the last waiting one picks up a
// connection, another starts at once while the shard has fewer than
// kEagerThreads; beyond that one starts (with the ready connection) only
// when none of the shard's threads has come back for kStallInterval, so a
// blocked or long-running handler holds up no other connection for long;
// past kBusyThreads only when they are blocked rather than busy, so
// CPU-bound load does not pile up threads. A thread that waits
// kIdleThreadTimeout in vain ends, down to kMinThreadsPerShard.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/internal/connection.hpp"
#include "http/http.hpp"

namespace http::internal {

// Shards: one per CPU.
inline constexpr int kMinThreadsPerShard = 1;
inline constexpr int kEagerThreads = 2;
// Past this many threads a shard gets another only when all of its threads
// are blocked: they used almost no CPU and were not waiting for a CPU
// either, through kBlockedChecks stall intervals in a row.
inline constexpr int kBusyThreads = 4;
inline constexpr int kBlockedChecks = 3;
inline constexpr std::chrono::seconds kIdleThreadTimeout{10};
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
