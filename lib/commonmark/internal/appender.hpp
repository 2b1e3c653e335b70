// The converter's one output buffer: every stage appends its HTML through an
// Appender, which gathers short pieces in a few kilobytes before they reach
// the string. Private to the converter; tests: tests/commonmark/text_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace commonmark::internal {

// Appends to a string through a buffer of a few kilobytes, so that output
// made of many short pieces (tags, one-byte text, entities) costs one string
// append per buffer; long pieces go straight through. Deep nesting writes
// tens of bytes of tags per input byte, and one string append per tag would
// cost more than the copying. The string receives everything by Flush, and
// by the time the Appender is destroyed.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { Flush(); }

  void Append(const char* data, size_t n) {
    if (n <= kShortPiece && n <= kBytes - size_) {  // tags, entities, short text
      for (size_t i = 0; i < n; ++i) buffer_[size_ + i] = data[i];
      size_ += n;
      return;
    }
    if (n > kBytes - size_) {
      Flush();
      if (n > kBytes / 2) {
        out_.append(data, n);
        return;
      }
    }
    std::memcpy(buffer_ + size_, data, n);
    size_ += n;
  }
  void Append(std::string_view piece) { Append(piece.data(), piece.size()); }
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
  // Hands everything appended so far to the string.
  void Flush() {
    out_.append(buffer_, size_);
    size_ = 0;
  }

 private:
  static constexpr size_t kBytes = 4096;  // longer than every tag text
  static constexpr size_t kShortPiece = 16;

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

  std::string& out_;
  size_t size_ = 0;
  char buffer_[kBytes];
};

}  // namespace commonmark::internal
