// The converter's one output buffer: every stage appends its HTML through an
// Appender, which gathers short pieces in a few kilobytes before they reach
// the string. Private to the converter; tests: tests/commonmark/text_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "commonmark/commonmark.hpp"
#include "commonmark/internal/short_copy.hpp"

namespace commonmark::internal {

// Where an Appender sends its string as it goes: once the string holds
// `threshold` bytes or more, they are written to `output` and the string is
// emptied for reuse, so the whole fragment is never held. After a failed
// write nothing more is written, and `error` keeps the output's message.
struct OutputStream {
  Output& output;
  size_t threshold;
  std::optional<std::string> error;

  // Writes `text` (unless a write failed before) and empties it.
  void Send(std::string& text) {
    if (!error) error = output.Write(text);
    text.clear();
  }
};

// Appends to a string through a buffer of a few kilobytes, so that output
// made of many short pieces (tags, one-byte text, entities) costs one string
// append per buffer; long pieces go straight through. Short pieces are copied
// with fixed-size copies rather than loops over their bytes. Deep nesting writes
// tens of bytes of tags per input byte, and one string append per tag would
// cost more than the copying. The string receives everything by Flush, and
// by the time the Appender is destroyed; with a stream, the string goes on to
// the stream's output whenever it reaches the stream's threshold.
class Appender {
 public:
  explicit Appender(std::string& out, OutputStream* stream = nullptr)
      : out_(out), stream_(stream) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { Flush(); }

  [[gnu::always_inline]] void Append(const char* data, size_t n) {
    if (n <= kShortPiece && n <= kBytes - size_) {  // tags, entities, short text
      CopyUpTo32(buffer_ + size_, data, n);
      size_ += n;
      return;
    }
    AppendLong(data, n);
  }
  void Append(std::string_view piece) { Append(piece.data(), piece.size()); }
  // Appends text[begin, end) of a text of `size` bytes. A piece of up to
  // kBlockPiece bytes, where the text goes on that far past `begin`, is
  // copied as one fixed-size block, with no branch on its length (the bytes
  // past `end` land in the buffer's unused part). REQUIRES begin <= end <= size.
  [[gnu::always_inline]] void AppendFrom(const char* text, size_t size, size_t begin, size_t end) {
    const size_t n = end - begin;
    if (n <= kBlockPiece && size - begin >= kBlockPiece && kBytes - size_ >= kBlockPiece) {
      std::memcpy(buffer_ + size_, text + begin, kBlockPiece);
      size_ += n;
      return;
    }
    Append(text + begin, n);
  }
  void Append(char c) {
    if (size_ == kBytes) Flush();
    buffer_[size_++] = c;
  }
  // `text` `n` times over.
  void AppendRepeated(std::string_view text, size_t n) {
    if (n > 0) AppendCopies(text, n);
  }
  // `n` in decimal.
  void AppendNumber(uint32_t n) {
    char digits[10];
    size_t length = 0;
    do {
      digits[length++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (length > 0) Append(digits[--length]);
  }
  // Writing straight into the buffer, for a writer of many short pieces that
  // keeps its place in a register: Cursor() is where the next byte goes,
  // Room() how many bytes may be written from there (kBufferBytes after a
  // Flush), and SetCursor(cursor) takes the bytes written up to `cursor`;
  // no other call comes between Cursor and SetCursor.
  static constexpr size_t kBufferBytes = 4096;
  char* Cursor() { return buffer_ + size_; }
  size_t Room() const { return kBytes - size_; }
  void SetCursor(const char* cursor) { size_ = static_cast<size_t>(cursor - buffer_); }
  // Hands everything appended so far to the string (and the string to the
  // stream, once it holds the stream's threshold).
  void Flush() {
    out_.append(buffer_, size_);
    size_ = 0;
    SendIfFull();
  }

 private:
  static constexpr size_t kBytes = kBufferBytes;  // longer than every tag text
  static constexpr size_t kShortPiece = 32;
  static constexpr size_t kBlockPiece = 32;

  // A piece longer than kShortPiece, or one that the buffer cannot take.
  [[gnu::noinline]] void AppendLong(const char* data, size_t n) {
    if (n > kBytes - size_) {
      Flush();
      if (n > kBytes / 2) {
        out_.append(data, n);
        SendIfFull();
        return;
      }
    }
    std::memcpy(buffer_ + size_, data, n);
    size_ += n;
  }

  // Copies in doubling pieces; kept out of line, as it is rare.
  [[gnu::noinline]] void AppendCopies(std::string_view text, size_t n) {
    while (n > 0) {
      const size_t fit = (kBytes - size_) / text.size();
      if (fit == 0) {
        Flush();
        continue;
      }
      const size_t count = std::min(n, fit);
      char* start = buffer_ + size_;
      std::memcpy(start, text.data(), text.size());
      for (size_t done = 1; done < count;) {
        const size_t more = std::min(done, count - done);
        std::memcpy(start + done * text.size(), start, more * text.size());
        done += more;
      }
      size_ += count * text.size();
      n -= count;
    }
  }

  void SendIfFull() {
    if (stream_ != nullptr && out_.size() >= stream_->threshold) stream_->Send(out_);
  }

  std::string& out_;
  OutputStream* const stream_;
  size_t size_ = 0;
  char buffer_[kBytes];
};

}  // namespace commonmark::internal
