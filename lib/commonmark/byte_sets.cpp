// Byte set scans (byte_sets.hpp). The AVX2 path looks up each byte's low
// nibble in a table of which high nibbles complete a member and its high
// nibble in a table of one bit per ASCII high nibble; a byte is a member when
// the two share a bit (bytes from 0x80 look up zero in both and are added by
// their sign bit when the set holds them). The AVX2 functions carry their
// own target, so the rest of the library stays for the baseline processor.
#include "commonmark/internal/byte_sets.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COMMONMARK_HAVE_AVX2_PATH 1
#endif

namespace commonmark::internal {
namespace {

uint64_t ScalarMask(const char* data, size_t pos, size_t n, const ByteSet& set) {
  const size_t end = n - pos > 64 ? pos + 64 : n;
  uint64_t mask = 0;
  for (size_t i = pos; i < end; ++i) {
    if (set.member[static_cast<unsigned char>(data[i])]) mask |= uint64_t{1} << (i - pos);
  }
  return mask;
}

size_t ScalarFind(const char* data, size_t pos, size_t n, const ByteSet& set) {
  while (pos < n && !set.member[static_cast<unsigned char>(data[pos])]) ++pos;
  return pos;
}

#if defined(COMMONMARK_HAVE_AVX2_PATH)
bool HaveAvx2() { return __builtin_cpu_supports("avx2"); }

// The set's tables, in both lanes.
struct Tables {
  __m256i low;
  __m256i high;
};

[[gnu::target("avx2")]] inline Tables TablesOf(const ByteSet& set) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.low.data()));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.high.data()));
  return {_mm256_broadcastsi128_si256(low), _mm256_broadcastsi128_si256(high)};
}

// Bit i is set when byte i of `v` is a member; kHigh: the bytes from 0x80
// are members.
template <bool kHigh>
[[gnu::target("avx2")]] inline uint32_t Match32(__m256i v, const Tables& t) {
  const __m256i low_bits = _mm256_shuffle_epi8(t.low, v);  // zero where bit 7 is set
  const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
  const __m256i high_bits = _mm256_shuffle_epi8(t.high, high_nibbles);
  const __m256i none =
      _mm256_cmpeq_epi8(_mm256_and_si256(low_bits, high_bits), _mm256_setzero_si256());
  uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
  if constexpr (kHigh) mask |= static_cast<uint32_t>(_mm256_movemask_epi8(v));
  return mask;
}

template <bool kHigh>
[[gnu::target("avx2")]] inline uint32_t Match16(__m128i v, const Tables& t) {
  const __m128i low_bits = _mm_shuffle_epi8(_mm256_castsi256_si128(t.low), v);
  const __m128i high_nibbles = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
  const __m128i high_bits = _mm_shuffle_epi8(_mm256_castsi256_si128(t.high), high_nibbles);
  const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(low_bits, high_bits), _mm_setzero_si128());
  uint32_t mask = ~static_cast<uint32_t>(_mm_movemask_epi8(none)) & 0xFFFF;
  if constexpr (kHigh) mask |= static_cast<uint32_t>(_mm_movemask_epi8(v));
  return mask;
}

// The masks of one or two sets over the 32 (or 16) bytes at p, from one load.
template <bool kHigh>
struct One {
  const Tables& t;
  using Mask = uint64_t;
  [[gnu::target("avx2")]] Mask Load32(const char* p) const {
    return Match32<kHigh>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), t);
  }
  [[gnu::target("avx2")]] Mask Load16(const char* p) const {
    return Match16<kHigh>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), t);
  }
  static Mask Join(Mask low, Mask high, size_t shift) { return low | high << shift; }
  static Mask Shift(Mask m, size_t shift) { return m >> shift; }
};

template <bool kHighA, bool kHighB>
struct Two {
  const Tables& a;
  const Tables& b;
  using Mask = MaskPair;
  [[gnu::target("avx2")]] Mask Load32(const char* p) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return {Match32<kHighA>(v, a), Match32<kHighB>(v, b)};
  }
  [[gnu::target("avx2")]] Mask Load16(const char* p) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return {Match16<kHighA>(v, a), Match16<kHighB>(v, b)};
  }
  static Mask Join(Mask low, Mask high, size_t shift) {
    return {low.first | high.first << shift, low.second | high.second << shift};
  }
  static Mask Shift(Mask m, size_t shift) { return {m.first >> shift, m.second >> shift}; }
};

// The mask of data[pos, pos + 64), none at or past n. REQUIRES pos < n and
// n >= 16 (shorter texts are looked at byte by byte).
template <typename Sets>
[[gnu::target("avx2")]] inline typename Sets::Mask Avx2Mask(const char* data, size_t pos, size_t n,
                                                            const Sets& sets) {
  const size_t left = n - pos;
  if (left >= 64) return Sets::Join(sets.Load32(data + pos), sets.Load32(data + pos + 32), 32);
  if (n >= 64) {  // the 64 bytes that end at n
    return Sets::Shift(Sets::Join(sets.Load32(data + n - 64), sets.Load32(data + n - 32), 32),
                       64 - left);
  }
  // The whole text is shorter than 64 bytes: its mask from two overlapping
  // loads, then the part from pos.
  if (n >= 32) {
    return Sets::Shift(Sets::Join(sets.Load32(data), sets.Load32(data + n - 32), n - 32), pos);
  }
  return Sets::Shift(Sets::Join(sets.Load16(data), sets.Load16(data + n - 16), n - 16), pos);
}

template <bool kHigh>
[[gnu::target("avx2")]] uint64_t MaskOf64Avx2(const char* data, size_t pos, size_t n,
                                              const ByteSet& set) {
  const Tables t = TablesOf(set);
  return Avx2Mask(data, pos, n, One<kHigh>{t});
}

template <bool kHighA, bool kHighB>
[[gnu::target("avx2")]] MaskPair MaskOf64PairAvx2(const char* data, size_t pos, size_t n,
                                                  const ByteSet& first, const ByteSet& second) {
  const Tables a = TablesOf(first);
  const Tables b = TablesOf(second);
  return Avx2Mask(data, pos, n, Two<kHighA, kHighB>{a, b});
}

template <bool kHigh>
[[gnu::target("avx2")]] size_t FindInSetAvx2(const char* data, size_t pos, size_t n,
                                             const ByteSet& set) {
  const Tables t = TablesOf(set);
  const One<kHigh> sets{t};
  while (pos < n) {
    const uint64_t mask = Avx2Mask(data, pos, n, sets);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctzll(mask));
    pos += 64;
  }
  return n;
}
#endif

}  // namespace

uint64_t MaskOf64(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (n >= 16 && HaveAvx2()) {
    return set.non_ascii ? MaskOf64Avx2<true>(data, pos, n, set)
                         : MaskOf64Avx2<false>(data, pos, n, set);
  }
#endif
  return ScalarMask(data, pos, n, set);
}

MaskPair MaskOf64Pair(const char* data, size_t pos, size_t n, const ByteSet& first,
                      const ByteSet& second) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (n >= 16 && HaveAvx2()) {
    if (first.non_ascii) {
      return second.non_ascii ? MaskOf64PairAvx2<true, true>(data, pos, n, first, second)
                              : MaskOf64PairAvx2<true, false>(data, pos, n, first, second);
    }
    return second.non_ascii ? MaskOf64PairAvx2<false, true>(data, pos, n, first, second)
                            : MaskOf64PairAvx2<false, false>(data, pos, n, first, second);
  }
#endif
  return {ScalarMask(data, pos, n, first), ScalarMask(data, pos, n, second)};
}

size_t FindInSet(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (n >= 16 && HaveAvx2()) {
    return set.non_ascii ? FindInSetAvx2<true>(data, pos, n, set)
                         : FindInSetAvx2<false>(data, pos, n, set);
  }
#endif
  return ScalarFind(data, pos, n, set);
}

}  // namespace commonmark::internal
