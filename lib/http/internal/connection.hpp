// Internal: one client connection between and during its requests (the
// socket helpers are in socket.hpp, the request body in body.hpp).
//
// A connection is owned by exactly one thread at a time: the pool hands it to
// a thread that learns it is readable (its epoll set reports each arrival
// once, edge-triggered), and that thread serves every complete request it
// holds before parking it again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "http/internal/reply.hpp"
#include "http/internal/socket.hpp"
#include "posix/posix.hpp"

namespace http::internal {

using posix::UniqueFd;

// One accepted connection between its requests.
class Connection {
 public:
  Connection(UniqueFd fd, std::string remote_addr, const Handler& handler);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Next {
    kPark,             // wait for more bytes
    kClose,            // close the socket now
    kCloseAfterPause,  // sending side shut; close after kClosePause
  };
  // Serves what the socket holds: gathers head bytes without blocking and
  // serves each complete request, with blocking I/O up to the end of its
  // reply; after a closing reply, drops late body bytes without blocking.
  // Returns kPark only once a read of this call has found the socket empty
  // (asked for more than it got, or got nothing yet), so that every byte
  // that came before the call has been read and any later one is reported
  // to the pool anew. `end_signalled`: the readiness that started the call
  // said the peer ended or failed; then only a read that gets nothing, or
  // the end, counts, since the end waits behind the bytes.
  Next Run(bool end_signalled);

  int fd() const { return fd_.get(); }
  UniqueFd TakeSocket() { return std::move(fd_); }
  const std::string& remote_addr() const { return remote_addr_; }

 private:
  enum class Gather { kComplete, kWait, kEnd, kFailed, kTooLarge };
  struct Gathered {
    Gather status;
    size_t head_end = 0;  // kComplete: the head's length in input_
  };
  // Reads head bytes without blocking until a head is complete, the socket
  // has nothing more for now, it ends or fails, or kMaxHeadBytes are held.
  // Sets socket_emptied_ when a read found the socket empty (see Run).
  Gathered GatherHead();
  // Returns std::nullopt when the connection persists.
  std::optional<Next> ServeRequest(size_t head_end);
  // Carries out what the reply said becomes of the connection; std::nullopt
  // for kKeep.
  std::optional<Next> FollowReply(AfterReply after);
  // After a reply that closes the connection while request body bytes are
  // unread or never asked for: the sending side is shut, and whatever still
  // arrives is dropped without blocking, up to kDrainLimit bytes in all,
  // until the client closes. kPark while nothing more has arrived.
  Next DrainBeforeClose();
  Next StartDrainBeforeClose();
  // Shuts the sending side; the pool closes the socket after kClosePauseMs.
  Next ShutAndPause();

  UniqueFd fd_;
  std::string remote_addr_;
  const Handler& handler_;
  InputBuffer input_;
  size_t scanned_ = 0;           // FindHeadEnd's cursor into the current head
  int skip_crlf_ = 0;            // leading CR/LF bytes that may still be skipped
  bool end_signalled_ = false;   // Run's argument
  bool socket_emptied_ = false;  // a read of this Run found the socket empty
  bool draining_ = false;        // the last reply closed the connection; see DrainBeforeClose
  size_t drained_ = 0;           // bytes dropped since
};

// How long a connection waits between shutting its sending side and closing.
inline constexpr int kClosePauseMs = 500;

}  // namespace http::internal
