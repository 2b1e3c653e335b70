// Internal: the chunked-body decoder, used by the request body (body.cpp)
// and its tests. It is pure: it works on bytes the caller holds and keeps no
// state beyond its object.
//
// Tests: tests/http_parse/chunked_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/internal/request_head.hpp"

namespace http::internal {

// Decodes a chunked request body fed in slices of any size.
//
//   ChunkedDecoder decoder;
//   auto step = decoder.Decode(input, out);   // consumes input, fills out
//
// Size lines are at most kMaxChunkLineBytes long (line break included);
// trailer fields with their closing empty line must fit in kReadBufferSize;
// the framing overhead count may not pass kMaxChunkOverhead. Trailer fields
// are checked like header lines and then dropped.
//
// The decoder never sees the end of the connection: a body that ends early
// leaves it wanting more (kNeedMore), and the caller, on meeting the end of
// its input, must fail the body's read itself.
class ChunkedDecoder {
 public:
  static constexpr size_t kMaxChunkLineBytes = 4095;
  static constexpr size_t kMaxTrailerBytes = kReadBufferSize;
  static constexpr int64_t kMaxChunkOverhead = 16384;

  enum class Status {
    kNeedMore,  // all input consumed, nothing produced; feed more bytes
    kData,      // `produced` (> 0) bytes of body data were written into out
    kEnd,       // the body is complete; `consumed` stops right after it
    kError,     // the coding is broken; every later call returns kError
  };
  struct Step {
    size_t consumed = 0;  // bytes taken from input
    size_t produced = 0;  // bytes written into out; > 0 only with kData
    Status status = Status::kNeedMore;
  };

  // REQUIRES: out.size() > 0.
  // Takes bytes from the start of `input` and writes body data into `out`.
  // Returns after one run of data (at most out.size() bytes, from one chunk),
  // at the end of the body, at an error, or when the input is used up. Bytes
  // after the end are not consumed: they belong to the next request.
  // Feeding the same bytes in any split gives the same data and outcome.
  Step Decode(std::string_view input, std::span<char> out);

 private:
  enum class State { kSizeLine, kData, kDataCr, kDataLf, kTrailer, kEnd, kError };

  // Handles one complete size line (`line_` without its LF); false: malformed.
  bool EndSizeLine();
  // Handles one complete trailer line; false: malformed.
  bool EndTrailerLine();

  State state_ = State::kSizeLine;
  std::string line_;         // the size line or trailer line being gathered
  size_t line_bytes_ = 0;    // bytes of the current size line, line break included
  uint64_t chunk_left_ = 0;  // data bytes left in the current chunk
  int64_t overhead_ = 0;
  size_t trailer_bytes_ = 0;  // bytes of the trailer section so far
  bool first_trailer_line_ = true;
};

}  // namespace http::internal
