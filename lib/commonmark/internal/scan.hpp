// Finding the next byte that needs work in a stretch of text: sixteen bytes
// at a time where SSE2 is there, one at a time otherwise (searches that
// repeat over one text use SetFinder, byte_sets.hpp). The last partial
// sixteen bytes of a text are looked at with one load that ends at the
// text's end (and starts before the bytes asked about), so short runs and
// the ends of paragraphs cost no loop over single bytes either. Private to
// the converter; used by the text writers and the inline parser.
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

}  // namespace commonmark::internal
