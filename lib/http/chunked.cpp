// The chunked-body decoder: a push-style state machine over size lines, chunk
// data, the CR LF after each chunk and the trailer section. Only the line
// being read (a size line, at most 4,095 bytes, or a trailer line) is kept;
// chunk data is copied straight from the input into the caller's buffer. The
// state carries across calls, so any split of the input decodes the same.
// Tests: tests/http_parse/chunked_test.cpp.
#include "http/internal/chunked.hpp"

#include <algorithm>
#include <cstring>

namespace http::internal {
namespace {

// Drops a CR that stood right before the line's LF.
std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::Decode(std::string_view input, std::span<char> out) {
  size_t i = 0;
  while (true) {
    if (state_ == State::kEnd) return Step{i, 0, Status::kEnd};
    if (state_ == State::kError) return Step{i, 0, Status::kError};
    if (i == input.size()) return Step{i, 0, Status::kNeedMore};
    switch (state_) {
      case State::kSizeLine:
      case State::kTrailer: {
        size_t lf = input.find('\n', i);
        size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
        size_t& count = state_ == State::kSizeLine ? line_bytes_ : trailer_bytes_;
        size_t limit = state_ == State::kSizeLine ? kMaxChunkLineBytes : kMaxTrailerBytes;
        if (count + (end - i) > limit) {  // the line is too long: stop at its first excess byte
          i += limit - count;
          state_ = State::kError;
          break;
        }
        count += end - i;
        line_.append(input.substr(i, end - i - (lf == std::string_view::npos ? 0 : 1)));
        i = end;
        if (lf == std::string_view::npos) break;
        bool ok = state_ == State::kSizeLine ? EndSizeLine() : EndTrailerLine();
        line_.clear();
        if (!ok) state_ = State::kError;
        break;
      }
      case State::kData: {
        size_t n = std::min({chunk_left_, static_cast<uint64_t>(input.size() - i),
                             static_cast<uint64_t>(out.size())});
        std::memcpy(out.data(), input.data() + i, n);
        i += n;
        chunk_left_ -= n;
        if (chunk_left_ == 0) state_ = State::kDataCr;
        return Step{i, n, Status::kData};
      }
      case State::kDataCr:
        state_ = input[i++] == '\r' ? State::kDataLf : State::kError;
        break;
      case State::kDataLf:
        state_ = input[i++] == '\n' ? State::kSizeLine : State::kError;
        break;
      case State::kEnd:
      case State::kError:
        break;
    }
  }
}

bool ChunkedDecoder::EndSizeLine() {
  // The line break goes first, then spaces and tabs at the end, then any
  // extension from ";" on; 1 to 16 hex digits must remain.
  std::string_view line = WithoutCr(line_);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  line = line.substr(0, std::min(line.find(';'), line.size()));
  if (line.empty() || line.size() > 16) return false;
  uint64_t size = 0;
  for (char c : line) {
    int digit = HexDigitValue(c);
    if (digit < 0) return false;
    size = size * 16 + static_cast<uint64_t>(digit);
  }
  // Overhead: + the line and the CR LF after the data, - 16 and twice the
  // data. A chunk of 2^61 bytes or more pays off any count, which also keeps
  // the arithmetic in range.
  overhead_ += static_cast<int64_t>(line_bytes_) + 2;
  constexpr uint64_t kHuge = uint64_t{1} << 61;
  overhead_ =
      size >= kHuge ? 0 : std::max<int64_t>(0, overhead_ - 16 - 2 * static_cast<int64_t>(size));
  if (overhead_ > kMaxChunkOverhead) return false;
  line_bytes_ = 0;
  chunk_left_ = size;
  state_ = size == 0 ? State::kTrailer : State::kData;
  return true;
}

bool ChunkedDecoder::EndTrailerLine() {
  std::string_view line = WithoutCr(line_);
  bool first = first_trailer_line_;
  first_trailer_line_ = false;
  if (line.empty()) {
    state_ = State::kEnd;
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    return !first && AllInClass(kFieldValueBytes, line);  // a continuation line
  }
  return SplitFieldLine(line).has_value();
}

}  // namespace http::internal
