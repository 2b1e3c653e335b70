// Finding the next byte that needs work in a stretch of text: sixteen bytes
// at a time where SSE2 is there, one at a time otherwise. FindAny suits a
// single search; ByteFinder keeps a bit mask of 64 bytes between calls, so a
// text dense with such bytes costs a few instructions per byte found. The
// last partial sixteen bytes of a text are looked at with one load that ends
// at the text's end (and starts before the bytes asked about), so short runs
// and the ends of paragraphs cost no loop over single bytes either.
// Private to the converter; used by the text writers and the inline parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace commonmark::internal {

// True at the bytes of `kBytes`.
template <char... kBytes>
inline constexpr std::array<bool, 256> kByteTable = [] {
  std::array<bool, 256> table{};
  ((table[static_cast<unsigned char>(kBytes)] = true), ...);
  return table;
}();

#if defined(__SSE2__)
// Bit i is set when byte i of `v` is one of `kBytes`.
template <char... kBytes>
inline uint32_t MatchMask(__m128i v) {
  __m128i hits = _mm_setzero_si128();
  ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(kBytes)))), ...);
  return static_cast<uint32_t>(_mm_movemask_epi8(hits));
}

// The sixteen bytes from `data + pos` as `match` marks them (bit i for byte
// pos + i), none at or past `n`, reading nothing outside [data, data + n).
// REQUIRES pos < n. Where fewer than sixteen bytes are left, the load ends
// at `n` when the text is that long, else the bytes are copied first.
template <typename Match>
inline uint32_t MaskFrom(const char* data, size_t pos, size_t n, Match match) {
  const size_t left = n - pos;
  if (left >= 16) return match(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos)));
  if (n >= 16) {
    const uint32_t mask = match(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + n - 16)));
    return mask >> (16 - left);
  }
  char copy[16] = {};
  std::memcpy(copy, data + pos, left);
  return match(_mm_loadu_si128(reinterpret_cast<const __m128i*>(copy))) &
         ((uint32_t{1} << left) - 1);
}
#endif

// The position of the first byte at or after `pos` (and before `n`) that is
// one of `kBytes`, or `n` when there is none. Reads only [data, data + n).
template <char... kBytes>
inline size_t FindAny(const char* data, size_t pos, size_t n) {
#if defined(__SSE2__)
  while (pos < n) {
    const uint32_t mask = MaskFrom(data, pos, n, MatchMask<kBytes...>);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 16;
  }
  return n;
#else
  while (pos < n && !kByteTable<kBytes...>[static_cast<unsigned char>(data[pos])]) ++pos;
  return pos;
#endif
}

// Finds the bytes of `kBytes` in one text, in increasing positions or with
// jumps forward and back: it remembers the mask of the 64-byte block that it
// looked at last.
template <char... kBytes>
class ByteFinder {
 public:
  ByteFinder(const char* data, size_t n) : data_(data), n_(n) {}

  // The position of the first byte of `kBytes` at or after `pos`, or the
  // text's length when there is none.
  size_t Next(size_t pos) {
    while (pos < n_) {
      const size_t block = pos & ~size_t{63};
      if (block != block_) {
        block_ = block;
        mask_ = MaskAt(block);
      }
      const uint64_t rest = mask_ & (~uint64_t{0} << (pos - block));
      if (rest != 0) return block + static_cast<size_t>(__builtin_ctzll(rest));
      pos = block + 64;
    }
    return n_;
  }

  // The number of bytes of `kBytes` in the whole text.
  size_t Count() const {
    size_t count = 0;
    for (size_t block = 0; block < n_; block += 64) count += __builtin_popcountll(MaskAt(block));
    return count;
  }

 private:
  // Bit i is set when data_[block + i] is one of `kBytes`; none past the end.
  uint64_t MaskAt(size_t block) const {
    uint64_t mask = 0;
#if defined(__SSE2__)
    if (block + 64 <= n_) {
      for (size_t part = 0; part < 4; ++part) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + block + 16 * part));
        mask |= uint64_t{MatchMask<kBytes...>(v)} << (16 * part);
      }
      return mask;
    }
    for (size_t part = 0; block + 16 * part < n_; ++part) {
      mask |= uint64_t{MaskFrom(data_, block + 16 * part, n_, MatchMask<kBytes...>)} << (16 * part);
    }
#else
    const size_t end = block + 64 < n_ ? block + 64 : n_;
    for (size_t i = block; i < end; ++i) {
      if (kByteTable<kBytes...>[static_cast<unsigned char>(data_[i])]) {
        mask |= uint64_t{1} << (i - block);
      }
    }
#endif
    return mask;
  }

  const char* data_;
  size_t n_;
  size_t block_ = ~size_t{0};
  uint64_t mask_ = 0;
};

}  // namespace commonmark::internal
