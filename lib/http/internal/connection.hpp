// Internal: one client connection and the objects it is served with: the
// bytes gathered from the socket, the write buffer in front of the socket,
// the request body, and the offer of the interim "100 Continue" reply.
//
// A connection is owned by exactly one thread at a time: the pool's epoll set
// (EPOLLONESHOT) hands it to the thread that learns it is readable, and that
// thread serves every complete request it holds before parking it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "http/http.hpp"
#include "posix/posix.hpp"
#include "http/internal/request_head.hpp"

namespace http::internal {

using posix::UniqueFd;

// Bytes taken from the socket and not yet consumed. Its storage is freed
// whenever it runs empty between requests, so an idle connection holds none.
class InputBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void Consume(size_t n);
  // Returns at least `want` bytes of free space at the end (want > 0).
  std::span<char> Space(size_t want);
  void Commit(size_t n) { end_ += n; }
  // Frees the storage when nothing is buffered.
  void ReleaseIfEmpty();

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The connection's write buffer (kWriteBufferSize bytes of thread-local
// storage, so it costs nothing while the connection is parked). Every socket
// write uses MSG_NOSIGNAL. After a failed write the socket is shut down and
// every later write fails at once.
class Output {
 public:
  explicit Output(int fd);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Buffers `bytes`; what does not fit goes to the socket together with the
  // buffered bytes in one call.
  void Append(std::string_view bytes);
  // Hands every buffered byte to the socket. Returns false once a write failed.
  bool Flush();
  bool failed() const { return failed_; }

 private:
  bool SendAll(std::string_view first, std::string_view second);
  int fd_;
  char* buffer_;
  size_t size_ = 0;
  bool failed_ = false;
};

// Writes all of `bytes` to a blocking socket (MSG_NOSIGNAL). Returns false on failure.
bool SendAllTo(int fd, std::string_view bytes);

// The offer of the interim reply. The first body read sends it while it
// stands; the handler's first body write withdraws it; both under `mutex`.
struct ContinueOffer {
  bool made = false;  // fixed before the handler runs
  bool stands = false;
  std::mutex mutex;
};

inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The request body, read from the connection's buffered bytes and then from
// the socket with blocking reads. Bytes past the body stay buffered for the
// next request.
class ConnBody final : public Body {
 public:
  ConnBody(int fd, InputBuffer& input, Output& output, ContinueOffer& offer,
           BodyFraming framing, int64_t length);
  ReadResult Read(std::span<char> dst) override;

  bool ended() const { return ended_; }
  bool chunked() const { return framing_ == BodyFraming::kChunked; }
  // Declared bytes still unread; -1 for a chunked body.
  int64_t unread() const { return framing_ == BodyFraming::kChunked ? -1 : left_; }

  struct DrainResult {
    size_t dropped = 0;
    Status status = Status::kEnd;  // kData: all `limit` bytes were dropped
  };
  // Reads and drops up to `limit` bytes without sending the interim reply.
  DrainResult Drain(size_t limit);

 private:
  ReadResult ReadBody(std::span<char> dst);
  ReadResult ReadChunked(std::span<char> dst);
  // Receives more bytes into the input buffer; false at the end or on failure.
  bool Fill();

  int fd_;
  InputBuffer& input_;
  Output& output_;
  ContinueOffer& offer_;
  BodyFraming framing_;
  int64_t left_;  // kLength: bytes still to come
  ChunkedDecoder decoder_;
  bool ended_ = false;
  bool failed_ = false;
};

// One accepted connection between its requests.
class Connection {
 public:
  Connection(UniqueFd fd, std::string remote_addr, const Handler& handler);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Next {
    kPark,              // wait for more bytes (EPOLLONESHOT re-armed)
    kClose,             // close the socket now
    kCloseAfterPause,   // sending side shut; close after kClosePause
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
  Gather GatherHead(size_t& head_end);
  // Returns std::nullopt when the connection persists.
  std::optional<Next> ServeRequest(size_t head_end);
  // After a reply that closes the connection while request body bytes are
  // unread or never asked for: the sending side is shut, and whatever still
  // arrives is dropped without blocking, up to kDrainLimit bytes in all,
  // until the client closes. kPark while nothing more has arrived.
  Next DrainBeforeClose();
  Next StartDrainBeforeClose();

  UniqueFd fd_;
  std::string remote_addr_;
  const Handler& handler_;
  InputBuffer input_;
  size_t scanned_ = 0;  // FindHeadEnd's cursor into the current head
  int skip_crlf_ = 0;   // leading CR/LF bytes that may still be skipped
  bool draining_ = false;  // the last reply closed the connection; see DrainBeforeClose
  size_t drained_ = 0;     // bytes dropped since
};

// How long a connection waits between shutting its sending side and closing.
inline constexpr int kClosePauseMs = 500;

// "1.2.3.4:5678", "[::1]:5678"; an IPv4-mapped IPv6 peer in dotted form.
std::string FormatAddress(const sockaddr* address);

// Writes the log entry of an abandoned request.
void LogAbandoned(std::string_view remote_addr, std::string_view cause, std::string_view trace);

// Returns a trace of the calling thread's active calls, at most kMaxTraceBytes.
std::string CaptureTrace();

}  // namespace http::internal
