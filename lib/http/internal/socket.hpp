// Internal: the socket side of a connection: the bytes gathered from the
// socket (InputBuffer), the write buffer in front of it (Output), a plain
// blocking send (SendAllTo) and the text form of a peer's address.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/internal/request_head.hpp"

namespace http::internal {

// Bytes taken from the socket and not yet consumed. While a thread serves
// the connection the bytes sit in that thread's own kReadBufferSize bytes
// (thread-local storage), unless more are held; storage of the buffer's own
// is taken only for bytes that wait while the connection is parked (Keep) or
// that pass the thread's room, and is freed whenever the buffer runs empty
// between requests, so an idle connection holds none.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void Consume(size_t n);
  // Returns at least `want` bytes of free space at the end (want > 0).
  std::span<char> Space(size_t want);
  void Commit(size_t n) { end_ += n; }
  // Frees the storage when nothing is buffered.
  void ReleaseIfEmpty();
  // Moves bytes held in the thread's storage into storage of the buffer's
  // own. Called before the connection is parked, as another connection may
  // then use the thread's storage.
  void Keep();

 private:
  char* data_ = nullptr;  // the thread's storage or owned_
  std::unique_ptr<char[]> owned_;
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
  void Append(std::string_view bytes) {
    if (!failed_ && bytes.size() <= kWriteBufferSize - size_) {
      std::memcpy(buffer_ + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
      return;
    }
    AppendBeyondBuffer(bytes);
  }
  // Hands every buffered byte to the socket. Returns false once a write failed.
  bool Flush();
  bool failed() const { return failed_; }

 private:
  void AppendBeyondBuffer(std::string_view bytes);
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
