// Test doubles for the form parser: a request body that serves given bytes in
// reads of a chosen size, then its end or an error, and counts what was asked
// (reads, bytes served, and whether a read offered more room than the bytes
// served so far justify).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace http::testing {

class FakeBody : public Body {
 public:
  // `copies` copies of `text`, one after another.
  struct Segment {
    std::string text;
    size_t copies = 1;
  };
  enum class Ending { kEnd, kError };

  explicit FakeBody(std::vector<Segment> segments, size_t chunk = SIZE_MAX,
                    Ending ending = Ending::kEnd)
      : segments_(std::move(segments)), chunk_(chunk), ending_(ending) {}
  explicit FakeBody(std::string bytes, size_t chunk = SIZE_MAX, Ending ending = Ending::kEnd)
      : FakeBody(std::vector<Segment>{{std::move(bytes), 1}}, chunk, ending) {}

  ReadResult Read(std::span<char> dst) override {
    ++reads_;
    // A reader whose memory follows the bytes that arrived offers at most
    // twice what it has been given so far, or kSmallRead bytes.
    if (dst.size() > std::max<uint64_t>(kSmallRead, 2 * served_)) ++oversized_reads_;
    while (segment_ < segments_.size() &&
           (segments_[segment_].text.empty() || copy_ == segments_[segment_].copies)) {
      ++segment_;
      copy_ = 0;
    }
    if (segment_ == segments_.size()) {
      return {0, ending_ == Ending::kEnd ? Status::kEnd : Status::kError};
    }
    const std::string& text = segments_[segment_].text;
    size_t n = std::min({dst.size(), chunk_, text.size() - offset_});
    std::memcpy(dst.data(), text.data() + offset_, n);
    offset_ += n;
    served_ += n;
    if (offset_ == text.size()) {
      offset_ = 0;
      ++copy_;
    }
    return {n, Status::kData};
  }

  // `n` bytes `c`, as few segments of at most 64 KiB.
  static void AppendFill(std::vector<Segment>& segments, char c, size_t n) {
    constexpr size_t kBlock = 65536;
    if (n >= kBlock) segments.push_back({std::string(kBlock, c), n / kBlock});
    if (n % kBlock) segments.push_back({std::string(n % kBlock, c), 1});
  }

  static constexpr uint64_t kSmallRead = 4096;

  size_t reads() const { return reads_; }
  // Reads that offered more than max(kSmallRead, 2 * served()) bytes of room.
  size_t oversized_reads() const { return oversized_reads_; }
  uint64_t served() const { return served_; }

 private:
  std::vector<Segment> segments_;
  size_t chunk_;
  Ending ending_;
  size_t segment_ = 0;
  size_t copy_ = 0;
  size_t offset_ = 0;
  size_t reads_ = 0;
  size_t oversized_reads_ = 0;
  uint64_t served_ = 0;
};

// A request with the given "Content-Type" (none when std::nullopt) and body.
inline Request MakeRequest(std::optional<std::string> content_type, Body& body,
                           int64_t content_length = -1) {
  Request r;
  r.method = "POST";
  r.target = "/finished-edit/";
  r.url.path = "/finished-edit/";
  if (content_type) r.header.Add("Content-Type", *content_type);
  r.body = &body;
  r.content_length = content_length;
  return r;
}

// A multipart body: each part is its header block (lines without their line
// breaks) and content; parts are joined by "--boundary" delimiter lines.
struct TestPart {
  std::vector<std::string> headers;
  std::string content;
};

inline std::string Field(std::string name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"";
}

inline std::string MultipartBody(const std::string& boundary, const std::vector<TestPart>& parts) {
  std::string body;
  for (const TestPart& part : parts) {
    body += "--" + boundary + "\r\n";
    for (const std::string& h : part.headers) body += h + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace http::testing
