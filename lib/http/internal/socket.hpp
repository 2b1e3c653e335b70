// Internal: the socket side of a connection: the bytes gathered from the
// socket (InputBuffer), the write buffer in front of it (Output), a plain
// blocking send (SendAllTo) and the text form of a peer's address.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/internal/request_head.hpp"

namespace http::internal {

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

// "1.2.3.4:5678", "[::1]:5678"; an IPv4-mapped IPv6 peer in dotted form.
std::string FormatAddress(const sockaddr* address);

}  // namespace http::internal
