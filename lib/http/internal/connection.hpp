// Internal: one client connection between and during its requests (the
// socket helpers are in socket.hpp, the request body in body.hpp).
//
// A connection is owned by exactly one thread at a time: the pool's epoll set
// (EPOLLONESHOT) hands it to the thread that learns it is readable, and that
// thread serves every complete request it holds before parking it again.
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
    kPark,             // wait for more bytes (EPOLLONESHOT re-armed)
    kClose,            // close the socket now
    kCloseAfterPause,  // sending side shut; close after kClosePause
  };
  // Serves what the socket holds: gathers head bytes without blocking and
  // serves each complete request, with blocking I/O up to the end of its
  // reply; after a closing reply, drops late body bytes without blocking.
  Next Run();

  int fd() const { return fd_.get(); }
  UniqueFd TakeSocket() { return std::move(fd_); }
  const std::string& remote_addr() const { return remote_addr_; }

  // The pool's list of live connections (for stopping a test server).
  Connection* prev_ = nullptr;
  Connection* next_ = nullptr;

 private:
  enum class Gather { kComplete, kWait, kEnd, kFailed, kTooLarge };
  struct Gathered {
    Gather status;
    size_t head_end = 0;  // kComplete: the head's length in input_
  };
  // Reads head bytes without blocking until a head is complete, the socket
  // has nothing more for now, it ends or fails, or kMaxHeadBytes are held.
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
  size_t scanned_ = 0;     // FindHeadEnd's cursor into the current head
  int skip_crlf_ = 0;      // leading CR/LF bytes that may still be skipped
  bool draining_ = false;  // the last reply closed the connection; see DrainBeforeClose
  size_t drained_ = 0;     // bytes dropped since
};

// How long a connection waits between shutting its sending side and closing.
inline constexpr int kClosePauseMs = 500;

}  // namespace http::internal
