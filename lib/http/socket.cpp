// The socket side of a connection. The input buffer starts in the serving
// thread's storage, grows by doubling into storage of its own and is freed
// whenever it runs empty, so an idle connection holds none; the output
// buffer is thread-local, so a parked connection holds none either,
// and a write that does not fit goes out with the buffered bytes in one
// sendmsg call.
// Tests: tests/http/connection_test.cpp, tests/service/memory_test.cpp.
#include "http/internal/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "blocking/blocking.hpp"

namespace http::internal {

namespace {
thread_local char tl_read_buffer[kReadBufferSize];
thread_local char tl_write_buffer[kWriteBufferSize];
}  // namespace

void InputBuffer::Consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> InputBuffer::Space(size_t want) {
  if (data_ == nullptr && want <= kReadBufferSize) {
    data_ = tl_read_buffer;
    capacity_ = kReadBufferSize;
  }
  if (capacity_ - end_ < want) {
    size_t used = end_ - begin_;
    if (begin_ > 0 && capacity_ - used >= want) {
      std::memmove(data_, data_ + begin_, used);
    } else {
      size_t capacity = std::max({capacity_ * 2, used + want, kReadBufferSize});
      auto data = std::make_unique_for_overwrite<char[]>(capacity);
      if (used > 0) std::memcpy(data.get(), data_ + begin_, used);
      owned_ = std::move(data);
      data_ = owned_.get();
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = used;
  }
  return {data_ + end_, capacity_ - end_};
}

void InputBuffer::ReleaseIfEmpty() {
  if (!empty()) return;
  owned_.reset();
  data_ = nullptr;
  capacity_ = begin_ = end_ = 0;
}

void InputBuffer::Keep() {
  ReleaseIfEmpty();
  if (data_ == nullptr || owned_ != nullptr) return;
  size_t used = end_ - begin_;
  owned_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  std::memcpy(owned_.get(), data_ + begin_, used);
  data_ = owned_.get();
  capacity_ = kReadBufferSize;
  begin_ = 0;
  end_ = used;
}

bool SendAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = blocking::Send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Output::Output(int fd) : fd_(fd), buffer_(tl_write_buffer) {}

void Output::AppendBeyondBuffer(std::string_view bytes) {
  if (failed_) return;
  // What does not fit goes to the socket together with the buffered bytes,
  // in one call.
  SendAll({buffer_, size_}, bytes);
}

bool Output::Flush() {
  if (!failed_ && size_ > 0) SendAll({buffer_, size_}, {});
  return !failed_;
}

bool Output::SendAll(std::string_view first, std::string_view second) {
  size_ = 0;
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  size_t index = 0;
  while (index < 2) {
    if (parts[index].iov_len == 0) {
      ++index;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts + index;
    message.msg_iovlen = 2 - index;
    ssize_t n = blocking::SendMessage(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
    size_t sent = static_cast<size_t>(n);
    while (index < 2 && sent >= parts[index].iov_len) {
      sent -= parts[index].iov_len;
      parts[index].iov_len = 0;
      ++index;
    }
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + sent;
      parts[index].iov_len -= sent;
    }
  }
  return true;
}

std::string FormatAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  unsigned port = 0;
  bool brackets = false;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      brackets = true;
    }
  } else {
    return {};
  }
  std::string formatted;
  if (brackets) formatted.push_back('[');
  formatted.append(text);
  if (brackets) formatted.push_back(']');
  formatted.push_back(':');
  formatted.append(std::to_string(port));
  return formatted;
}

}  // namespace http::internal
