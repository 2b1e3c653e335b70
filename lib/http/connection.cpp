// One client connection. Head bytes are gathered with non-blocking reads as
// they arrive (the socket itself stays blocking), so a connection whose head
// is still coming, or that is idle between requests, costs no thread; its
// buffer is freed whenever it runs empty. Once a head is complete, the
// thread that found it serves the request with blocking I/O to the end of
// the reply and goes straight on with a pipelined next request.
// Tests: tests/http/connection_test.cpp, tests/service/closing_test.cpp,
// tests/service/memory_test.cpp (the allocator settings below).
#include "http/internal/connection.hpp"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <variant>

#include "http/internal/abandon.hpp"
#include "http/internal/body.hpp"
#include "http/internal/reply.hpp"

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

// Why a handler gave up its request, and the calls it was in.
struct Abandonment {
  std::string cause;
  std::string trace;
};

// Runs `serve`. Returns std::nullopt when it returns, else the cause and
// trace of the AbandonedRequest, or of any other exception it threw.
template <class Serve>
std::optional<Abandonment> RunAbandonable(Serve&& serve) {
  try {
    serve();
  } catch (const AbandonedRequest& stop) {
    return Abandonment{stop.cause(), stop.trace()};
  } catch (const std::exception& error) {
    return Abandonment{error.what(), CaptureTrace()};
  } catch (...) {
    return Abandonment{"unknown exception", CaptureTrace()};
  }
  return std::nullopt;
}

}  // namespace

// The handler is kept by reference and must outlive the connection.
Connection::Connection(UniqueFd fd, std::string remote_addr, const Handler& handler)
    : fd_(std::move(fd)), remote_addr_(std::move(remote_addr)), handler_(handler) {}

Connection::Gathered Connection::GatherHead() {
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
      size_t head_end = FindHeadEnd(input_.view(), scanned_);
      if (head_end != std::string_view::npos) return {Gather::kComplete, head_end};
      if (input_.size() >= kMaxHeadBytes) return {Gather::kTooLarge};
    }
    size_t allowance = kMaxHeadBytes - input_.size();
    std::span<char> space = input_.Space(std::min(allowance, kReadBufferSize));
    const size_t asked = std::min(space.size(), allowance);
    ssize_t n = ::recv(fd_.get(), space.data(), asked, MSG_DONTWAIT);
    if (n > 0) {
      input_.Commit(static_cast<size_t>(n));
      // Fewer bytes than asked: the socket held no more.
      if (static_cast<size_t>(n) < asked && !end_signalled_) socket_emptied_ = true;
      continue;
    }
    if (n == 0) return {Gather::kEnd};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      socket_emptied_ = true;
      return {Gather::kWait};
    }
    return {Gather::kFailed};
  }
}

Connection::Next Connection::Run(bool end_signalled) {
  end_signalled_ = end_signalled;
  socket_emptied_ = false;
  if (draining_) return DrainBeforeClose();
  for (;;) {
    Gathered gathered = GatherHead();
    switch (gathered.status) {
      case Gather::kWait:
        input_.Keep();
        return Next::kPark;
      case Gather::kFailed:
        return Next::kClose;
      case Gather::kEnd:
        if (!input_.empty()) SendAllTo(fd_.get(), FixedReplyText(Refusal{}));
        return Next::kClose;
      case Gather::kTooLarge:
        SendAllTo(fd_.get(), FixedReplyText(Refusal{FixedReply::kHeaderTooLarge, 431, {}}));
        return ShutAndPause();
      case Gather::kComplete:
        if (std::optional<Next> next = ServeRequest(gathered.head_end)) return *next;
        // No byte of a next request has come yet: once a read of this call
        // has found the socket empty, park at once rather than ask it again,
        // which would almost always answer "nothing"; bytes that arrived
        // since that read are reported to the pool anew.
        if (input_.empty() && socket_emptied_) {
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
      offer.Make();
    }
  } else if (!expect.empty()) {
    expectation_failed = true;
  }

  if (expectation_failed) {
    reply.header().Set("Connection", "close");
    reply.WriteHeader(417);
    return FollowReply(reply.Finish());  // "Connection: close": never kKeep
  }

  std::optional<Abandonment> abandoned = RunAbandonable([&] {
    if (request.method == "OPTIONS" && request.target == "*") {
      AnswerOptions(reply, body, request);
    } else {
      handler_(reply, request);
    }
  });
  if (abandoned) {
    LogAbandoned(remote_addr_, abandoned->cause, abandoned->trace);
    if (reply.status_written()) reply.FinishAbandoned();
    request.form.reset();
    return Next::kClose;
  }

  return FollowReply(reply.Finish());
}

std::optional<Connection::Next> Connection::FollowReply(AfterReply after) {
  switch (after) {
    case AfterReply::kKeep:
      return std::nullopt;
    case AfterReply::kClose:
      return Next::kClose;
    case AfterReply::kCloseAfterPause:
      return ShutAndPause();
    case AfterReply::kDrainThenClose:
      return StartDrainBeforeClose();
  }
  return Next::kClose;
}

Connection::Next Connection::ShutAndPause() {
  ::shutdown(fd_.get(), SHUT_WR);
  return Next::kCloseAfterPause;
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
