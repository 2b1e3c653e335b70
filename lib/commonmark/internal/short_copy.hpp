// Internal: copies of short byte ranges as fixed-size copies of their first
// and last bytes, which overlap in the middle, instead of a loop over the
// bytes or a library call; a length known when compiling folds to one copy.
// They read and write only the bytes given.
#pragma once

#include <cstddef>
#include <cstring>

namespace commonmark::internal {

// Copies the first and the last kWidth bytes of `length`, where
// kWidth <= length <= 2 * kWidth.
template <size_t kWidth>
[[gnu::always_inline]] inline void CopyEnds(char* to, const char* from, size_t length) {
  std::memcpy(to, from, kWidth);
  std::memcpy(to + length - kWidth, from + length - kWidth, kWidth);
}

// The same for ranges that may overlap: both loads come before the stores.
template <size_t kWidth>
[[gnu::always_inline]] inline void MoveEnds(char* to, const char* from, size_t length) {
  char head[kWidth];
  char tail[kWidth];
  std::memcpy(head, from, kWidth);
  std::memcpy(tail, from + length - kWidth, kWidth);
  std::memcpy(to, head, kWidth);
  std::memcpy(to + length - kWidth, tail, kWidth);
}

// Copies `length` <= 32 bytes.
[[gnu::always_inline]] inline void CopyUpTo32(char* to, const char* from, size_t length) {
  if (length >= 16) {
    CopyEnds<16>(to, from, length);
  } else if (length >= 8) {
    CopyEnds<8>(to, from, length);
  } else if (length >= 4) {
    CopyEnds<4>(to, from, length);
  } else if (length != 0) {
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
}

// Copies `length` bytes; those up to 64 by at most two fixed-size copies.
inline void CopyShort(char* to, const char* from, size_t length) {
  if (length > 64) {
    std::memcpy(to, from, length);
  } else if (length >= 32) {
    CopyEnds<32>(to, from, length);
  } else {
    CopyUpTo32(to, from, length);
  }
}

// Moves `length` bytes to where they may overlap them; those up to 32 by
// loads of their first and last bytes before any store.
inline void MoveShort(char* to, const char* from, size_t length) {
  if (length > 32) {
    std::memmove(to, from, length);
  } else if (length >= 16) {
    MoveEnds<16>(to, from, length);
  } else if (length >= 8) {
    MoveEnds<8>(to, from, length);
  } else if (length >= 4) {
    MoveEnds<4>(to, from, length);
  } else if (length != 0) {
    const char first = from[0];
    const char middle = from[length / 2];
    const char last = from[length - 1];
    to[0] = first;
    to[length / 2] = middle;
    to[length - 1] = last;
  }
}

}  // namespace commonmark::internal
