// The request body as a handler reads it: buffered bytes first, then
// blocking reads from the socket (a large read of a declared length goes
// straight into the caller's buffer); a chunked body goes through the
// ChunkedDecoder. The first read sends a standing offer of "100 Continue".
// Tests: tests/http/connection_test.cpp (bodies by length and in chunks,
// the interim reply), tests/http/pool_test.cpp (blocked body reads).
#include "http/internal/body.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blocking/blocking.hpp"

namespace http::internal {

void ContinueOffer::SendIfStanding(Output& output) {
  if (!made_) return;
  std::lock_guard lock(mutex_);
  if (!stands_) return;
  stands_ = false;
  output.Append(kReply);
  output.Flush();
}

void ContinueOffer::Withdraw() {
  if (!made_) return;
  std::lock_guard lock(mutex_);
  stands_ = false;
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
  if (!ended_ && !failed_) offer_.SendIfStanding(output_);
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

}  // namespace http::internal
