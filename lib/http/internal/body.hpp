// Internal: the request body as a handler reads it (ConnBody), from the
// connection's buffered bytes and then from the socket, and the offer of
// the interim "100 Continue" reply that the first body read sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "http/http.hpp"
#include "http/internal/chunked.hpp"
#include "http/internal/request_head.hpp"
#include "http/internal/socket.hpp"

namespace http::internal {

// The offer of the interim "100 Continue" reply for one request. The
// connection makes it before the handler runs, for a request that asks for
// it; the first body read sends it while it stands, and the handler's first
// body write withdraws it. A handler may read and write from two threads, so
// sending and withdrawing take the offer's mutex; a request without an offer
// never takes it.
class ContinueOffer {
 public:
  // Makes the offer. Call before the handler runs, at most once.
  void Make() { made_ = stands_ = true; }
  // True once the offer was made, whether or not it still stands.
  bool made() const { return made_; }
  // Sends the interim reply through `output` (flushed) when the offer
  // stands; it stands no more.
  void SendIfStanding(Output& output);
  // The offer stands no more; nothing is sent.
  void Withdraw();

 private:
  static constexpr std::string_view kReply = "HTTP/1.1 100 Continue\r\n\r\n";
  bool made_ = false;  // fixed before the handler runs
  bool stands_ = false;
  std::mutex mutex_;
};

// The request body, read from the connection's buffered bytes and then from
// the socket with blocking reads. Bytes past the body stay buffered for the
// next request.
class ConnBody final : public Body {
 public:
  ConnBody(int fd, InputBuffer& input, Output& output, ContinueOffer& offer, BodyFraming framing,
           int64_t length);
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

}  // namespace http::internal
