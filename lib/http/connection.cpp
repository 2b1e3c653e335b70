// One client connection. Head bytes are gathered with non-blocking reads as
// they arrive (the socket itself stays blocking), so a connection whose head
// is still coming, or that is idle between requests, costs no thread; its
// buffer is freed whenever it runs empty. Once a head is complete, the
// thread that found it serves the request with blocking I/O to the end of
// the reply and goes straight on with a pipelined next request.
// Tests: tests/http/connection_test.cpp, tests/service/closing_test.cpp,
// tests/service/memory_test.cpp (the allocator settings below).
#include "http/internal/connection.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <variant>

#include "blocking/blocking.hpp"
#include "http/internal/reply.hpp"
#include "log/log.hpp"

namespace http::internal {

namespace {

// The C library's allocator, set once before main runs: blocks of
// kAllocatorMapBytes and more get pages of their own, which go back to the
// system when they are freed, and the free top of a heap is given back once
// it passes kAllocatorTrimBytes. By default both thresholds climb after the
// first large block is freed (to 32 MiB and beyond), so after a burst of
// large heads or forms every thread's heap kept what the burst had used:
// 32 heads of 1 MB left about 90 MiB resident for good, 16 forms of 4 MB
// 150 to 200 MiB. With the thresholds fixed the process is back near its
// idle size when the burst ends (bench/README.md, Memory).
constexpr int kAllocatorMapBytes = 128 * 1024;
constexpr int kAllocatorTrimBytes = 128 * 1024;

[[maybe_unused]] const bool kAllocatorSet = [] {
  return mallopt(M_MMAP_THRESHOLD, kAllocatorMapBytes) == 1 &&
         mallopt(M_TRIM_THRESHOLD, kAllocatorTrimBytes) == 1;
}();

}  // namespace

void InputBuffer::Consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> InputBuffer::Space(size_t want) {
  if (capacity_ - end_ < want) {
    size_t used = end_ - begin_;
    if (begin_ > 0 && capacity_ - used >= want) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      size_t capacity = std::max({capacity_ * 2, used + want, kReadBufferSize});
      auto data = std::make_unique_for_overwrite<char[]>(capacity);
      if (used > 0) std::memcpy(data.get(), data_.get() + begin_, used);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = used;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void InputBuffer::ReleaseIfEmpty() {
  if (!empty()) return;
  data_.reset();
  capacity_ = begin_ = end_ = 0;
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

namespace {
thread_local char tl_write_buffer[kWriteBufferSize];
}  // namespace

Output::Output(int fd) : fd_(fd), buffer_(tl_write_buffer) {}

void Output::Append(std::string_view bytes) {
  if (failed_) return;
  if (bytes.size() <= kWriteBufferSize - size_) {
    std::memcpy(buffer_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return;
  }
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

ConnBody::ConnBody(int fd, InputBuffer& input, Output& output, ContinueOffer& offer,
                   BodyFraming framing, int64_t length)
    : fd_(fd),
      input_(input),
      output_(output),
      offer_(offer),
      framing_(framing),
      left_(framing == BodyFraming::kLength ? length : 0) {
  if (framing_ == BodyFraming::kNone || (framing_ == BodyFraming::kLength && left_ <= 0)) {
    ended_ = true;
  }
}

bool ConnBody::Fill() {
  std::span<char> space = input_.Space(kReadBufferSize);
  for (;;) {
    ssize_t n = blocking::Receive(fd_, space.data(), std::min(space.size(), kReadBufferSize), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    input_.Commit(static_cast<size_t>(n));
    return true;
  }
}

Body::ReadResult ConnBody::Read(std::span<char> dst) {
  if (offer_.made && !ended_ && !failed_) {
    std::lock_guard lock(offer_.mutex);
    if (offer_.stands) {
      offer_.stands = false;
      output_.Append(kContinueReply);
      output_.Flush();
    }
  }
  return ReadBody(dst);
}

Body::ReadResult ConnBody::ReadBody(std::span<char> dst) {
  if (failed_) return {0, Status::kError};
  if (ended_ || dst.empty()) return {0, ended_ ? Status::kEnd : Status::kData};
  if (framing_ == BodyFraming::kChunked) return ReadChunked(dst);
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(dst.size())));
  size_t got = 0;
  if (input_.empty() && want >= kReadBufferSize) {
    // A large read goes straight into the caller's buffer; it never takes
    // bytes past the body.
    ssize_t n;
    do {
      n = blocking::Receive(fd_, dst.data(), want, 0);
    } while (n < 0 && errno == EINTR);
    got = n > 0 ? static_cast<size_t>(n) : 0;
  } else if (!input_.empty() || Fill()) {
    got = std::min(want, input_.size());
    std::memcpy(dst.data(), input_.view().data(), got);
    input_.Consume(got);
  }
  if (got == 0) {  // the connection ended or failed inside the body
    failed_ = true;
    return {0, Status::kError};
  }
  left_ -= static_cast<int64_t>(got);
  if (left_ == 0) ended_ = true;
  return {got, Status::kData};
}

Body::ReadResult ConnBody::ReadChunked(std::span<char> dst) {
  size_t produced = 0;
  for (;;) {
    if (input_.empty()) {
      if (produced > 0) return {produced, Status::kData};
      if (!Fill()) {
        failed_ = true;
        return {0, Status::kError};
      }
    }
    ChunkedDecoder::Step step = decoder_.Decode(input_.view(), dst.subspan(produced));
    input_.Consume(step.consumed);
    produced += step.produced;
    switch (step.status) {
      case ChunkedDecoder::Status::kError:
        failed_ = true;
        return {0, Status::kError};
      case ChunkedDecoder::Status::kEnd:
        ended_ = true;
        return {produced, produced > 0 ? Status::kData : Status::kEnd};
      case ChunkedDecoder::Status::kData:
        // Go on while buffered bytes remain, so the end is seen with the last data.
        if (produced == dst.size() || input_.empty()) return {produced, Status::kData};
        break;
      case ChunkedDecoder::Status::kNeedMore:
        break;
    }
  }
}

ConnBody::DrainResult ConnBody::Drain(size_t limit) {
  char scratch[kReadBufferSize];
  DrainResult result;
  while (result.dropped < limit) {
    size_t want = std::min(limit - result.dropped, sizeof scratch);
    ReadResult read = ReadBody({scratch, want});
    if (read.status != Status::kData) {
      result.status = read.status;
      return result;
    }
    result.dropped += read.size;
  }
  result.status = Status::kData;  // `limit` bytes dropped, whether or not the end follows
  return result;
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

void LogAbandoned(std::string_view remote_addr, std::string_view cause, std::string_view trace) {
  std::string entry;
  entry.reserve(32 + remote_addr.size() + cause.size() + trace.size());
  entry.append("http: panic serving ").append(remote_addr).append(": ").append(cause);
  entry.append("\n").append(trace);
  logger::Print(entry);
}

namespace {

bool IsCrOrLf(char c) { return c == '\r' || c == '\n'; }

// The server's own answer to "OPTIONS *": 200 with "Content-Length: 0"; a
// body is read and dropped up to kOptionsBodyLimit bytes. It is read as a
// handler reads it, so a standing offer of the interim reply is honoured
// first and a client that waits for "100 Continue" gets it.
constexpr size_t kOptionsBodyLimit = 4096;

void AnswerOptions(Reply& reply, Body& body, const Request& request) {
  reply.header().Set("Content-Length", "0");
  if (request.content_length == 0) return;
  char scratch[kReadBufferSize];
  size_t dropped = 0;
  while (dropped <= kOptionsBodyLimit) {
    size_t want = std::min(sizeof scratch, kOptionsBodyLimit + 1 - dropped);
    Body::ReadResult read = body.Read({scratch, want});
    if (read.status != Body::Status::kData) return;
    dropped += read.size;
  }
  reply.MarkRequestTooLarge();
}

}  // namespace

Connection::Connection(UniqueFd fd, std::string remote_addr, const Handler& handler)
    : fd_(std::move(fd)), remote_addr_(std::move(remote_addr)), handler_(handler) {}

Connection::Gather Connection::GatherHead(size_t& head_end) {
  for (;;) {
    while (skip_crlf_ > 0 && !input_.empty()) {
      if (!IsCrOrLf(input_.view().front())) {
        skip_crlf_ = 0;
        break;
      }
      input_.Consume(1);
      --skip_crlf_;
    }
    if (!input_.empty()) {
      head_end = FindHeadEnd(input_.view(), scanned_);
      if (head_end != std::string_view::npos) return Gather::kComplete;
      if (input_.size() >= kMaxHeadBytes) return Gather::kTooLarge;
    }
    size_t allowance = kMaxHeadBytes - input_.size();
    std::span<char> space = input_.Space(std::min(allowance, kReadBufferSize));
    ssize_t n = ::recv(fd_.get(), space.data(), std::min(space.size(), allowance), MSG_DONTWAIT);
    if (n > 0) {
      input_.Commit(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Gather::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Gather::kWait;
    return Gather::kFailed;
  }
}

Connection::Next Connection::Run() {
  if (draining_) return DrainBeforeClose();
  for (;;) {
    size_t head_end = 0;
    switch (GatherHead(head_end)) {
      case Gather::kWait:
        input_.ReleaseIfEmpty();
        return Next::kPark;
      case Gather::kFailed:
        return Next::kClose;
      case Gather::kEnd:
        if (!input_.empty()) SendAllTo(fd_.get(), FixedReplyText(Refusal{}));
        return Next::kClose;
      case Gather::kTooLarge:
        SendAllTo(fd_.get(), FixedReplyText(Refusal{FixedReply::kHeaderTooLarge, 431, {}}));
        ::shutdown(fd_.get(), SHUT_WR);
        return Next::kCloseAfterPause;
      case Gather::kComplete:
        if (std::optional<Next> next = ServeRequest(head_end)) return *next;
        // No byte of a next request has come yet: park at once rather than ask
        // the socket, which would almost always answer "nothing"; the wait
        // for readiness sees bytes that arrive meanwhile.
        if (input_.empty()) {
          input_.ReleaseIfEmpty();
          return Next::kPark;
        }
        break;
    }
  }
}

std::optional<Connection::Next> Connection::ServeRequest(size_t head_end) {
  std::variant<ParsedHead, Refusal> parsed = ParseRequestHead(input_.view().substr(0, head_end));
  input_.Consume(head_end);
  scanned_ = 0;
  if (const Refusal* refusal = std::get_if<Refusal>(&parsed)) {
    SendAllTo(fd_.get(), FixedReplyText(*refusal));
    return Next::kClose;
  }
  ParsedHead& head = std::get<ParsedHead>(parsed);
  Request& request = head.request;
  request.remote_addr = remote_addr_;
  skip_crlf_ = request.method == "POST" ? 4 : 0;

  Output output(fd_.get());
  ContinueOffer offer;
  ConnBody body(fd_.get(), input_, output, offer, head.framing, request.content_length);
  request.body = &body;
  Reply reply(request, body, output, offer, head.http2_preface);

  std::string_view expect = request.header.Get("Expect");
  bool expectation_failed = false;
  if (HasToken(expect, "100-continue")) {
    if (AtLeastHttp11(request) && request.content_length != 0) {
      offer.made = offer.stands = true;
    }
  } else if (!expect.empty()) {
    expectation_failed = true;
  }

  if (expectation_failed) {
    reply.header().Set("Connection", "close");
    reply.WriteHeader(417);
    reply.Finish();
    if (output.failed()) return Next::kClose;
    return body.ended() ? Next::kClose : StartDrainBeforeClose();
  }

  std::string cause;
  std::string trace;
  bool abandoned = false;
  try {
    if (request.method == "OPTIONS" && request.target == "*") {
      AnswerOptions(reply, body, request);
    } else {
      handler_(reply, request);
    }
  } catch (const AbandonedRequest& stop) {
    abandoned = true;
    cause = stop.cause();
    trace = stop.trace();
  } catch (const std::exception& error) {
    abandoned = true;
    cause = error.what();
    trace = CaptureTrace();
  } catch (...) {
    abandoned = true;
    cause = "unknown exception";
    trace = CaptureTrace();
  }
  if (abandoned) {
    LogAbandoned(remote_addr_, cause, trace);
    if (reply.status_written()) reply.FinishAbandoned();
    request.form.reset();
    return Next::kClose;
  }

  reply.Finish();
  Reply::Outcome outcome = reply.outcome();
  if (outcome.close_after_reply || outcome.write_failed || outcome.closed_early) {
    if (outcome.write_failed) return Next::kClose;
    if (outcome.too_large || (outcome.closed_early && !offer.made)) {
      ::shutdown(fd_.get(), SHUT_WR);
      return Next::kCloseAfterPause;
    }
    // The reply said the connection closes, and body bytes that the client
    // was never asked for (or that nobody read) may still come: closing now
    // with them unread would turn the close into a reset that can destroy
    // the reply in flight.
    if (!body.ended()) return StartDrainBeforeClose();
    return Next::kClose;
  }
  return std::nullopt;
}

Connection::Next Connection::StartDrainBeforeClose() {
  ::shutdown(fd_.get(), SHUT_WR);
  draining_ = true;
  drained_ = 0;
  return DrainBeforeClose();
}

Connection::Next Connection::DrainBeforeClose() {
  drained_ += input_.size();
  input_.Consume(input_.size());
  input_.ReleaseIfEmpty();
  const size_t limit = static_cast<size_t>(kDrainLimit);
  char scratch[kReadBufferSize];
  while (drained_ < limit) {
    ssize_t n =
        ::recv(fd_.get(), scratch, std::min(sizeof scratch, limit - drained_), MSG_DONTWAIT);
    if (n > 0) {
      drained_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kPark;
    return Next::kClose;  // the client closed, or the connection failed
  }
  return Next::kClose;  // the drain limit
}

}  // namespace http::internal
