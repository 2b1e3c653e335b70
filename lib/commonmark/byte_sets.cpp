// Byte set scans (byte_sets.hpp). The AVX2 path looks up each byte's low
// nibble in a table of which high nibbles complete a member and its high
// nibble in a table of one bit per ASCII high nibble; a byte is a member when
// the two share a bit (bytes from 0x80 look up zero in both and are added by
// their sign bit when the set holds them). The AVX2 functions carry their
// own target, so the rest of the library stays for the baseline processor.
#include "commonmark/internal/byte_sets.hpp"

#include <cstring>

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

// Bit i is set when byte i of `v` is a member.
[[gnu::target("avx2")]] inline uint32_t Match32(__m256i v, const Tables& t, bool non_ascii) {
  const __m256i low_bits = _mm256_shuffle_epi8(t.low, v);  // zero where bit 7 is set
  const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
  const __m256i high_bits = _mm256_shuffle_epi8(t.high, high_nibbles);
  const __m256i none =
      _mm256_cmpeq_epi8(_mm256_and_si256(low_bits, high_bits), _mm256_setzero_si256());
  uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
  if (non_ascii) mask |= static_cast<uint32_t>(_mm256_movemask_epi8(v));
  return mask;
}

[[gnu::target("avx2")]] inline uint32_t Match16(__m128i v, const Tables& t, bool non_ascii) {
  const __m128i low_bits = _mm_shuffle_epi8(_mm256_castsi256_si128(t.low), v);
  const __m128i high_nibbles = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
  const __m128i high_bits = _mm_shuffle_epi8(_mm256_castsi256_si128(t.high), high_nibbles);
  const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(low_bits, high_bits), _mm_setzero_si128());
  uint32_t mask = ~static_cast<uint32_t>(_mm_movemask_epi8(none)) & 0xFFFF;
  if (non_ascii) mask |= static_cast<uint32_t>(_mm_movemask_epi8(v));
  return mask;
}

[[gnu::target("avx2")]] inline uint32_t Load32(const char* p, const Tables& t, bool non_ascii) {
  return Match32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), t, non_ascii);
}
[[gnu::target("avx2")]] inline uint32_t Load16(const char* p, const Tables& t, bool non_ascii) {
  return Match16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), t, non_ascii);
}

// The mask of a whole text of n < 16 bytes, from a copy (kept out of line,
// so that the other paths need no stack buffer).
[[gnu::target("avx2"), gnu::noinline]] uint64_t ShortMask(const char* data, size_t n,
                                                          const ByteSet& set) {
  char copy[16] = {};
  std::memcpy(copy, data, n);
  return Load16(copy, TablesOf(set), set.non_ascii) & ((uint64_t{1} << n) - 1);
}

[[gnu::target("avx2")]] inline uint64_t Avx2Mask(const char* data, size_t pos, size_t n,
                                                 const ByteSet& set, const Tables& t,
                                                 bool non_ascii) {
  const size_t left = n - pos;
  if (left >= 64) {
    return Load32(data + pos, t, non_ascii) | uint64_t{Load32(data + pos + 32, t, non_ascii)} << 32;
  }
  if (n >= 64) {  // the 64 bytes that end at n
    const uint64_t mask =
        Load32(data + n - 64, t, non_ascii) | uint64_t{Load32(data + n - 32, t, non_ascii)} << 32;
    return mask >> (64 - left);
  }
  // The whole text is shorter than 64 bytes: its mask from two overlapping
  // loads, then the part from pos.
  uint64_t whole;
  if (n >= 32) {
    whole = Load32(data, t, non_ascii) | uint64_t{Load32(data + n - 32, t, non_ascii)} << (n - 32);
  } else if (n >= 16) {
    whole = Load16(data, t, non_ascii) | uint64_t{Load16(data + n - 16, t, non_ascii)} << (n - 16);
  } else {
    whole = ShortMask(data, n, set);
  }
  return whole >> pos;
}

[[gnu::target("avx2")]] uint64_t MaskOf64Avx2(const char* data, size_t pos, size_t n,
                                              const ByteSet& set) {
  return Avx2Mask(data, pos, n, set, TablesOf(set), set.non_ascii);
}

[[gnu::target("avx2")]] size_t FindInSetAvx2(const char* data, size_t pos, size_t n,
                                             const ByteSet& set) {
  const Tables t = TablesOf(set);
  while (pos < n) {
    const uint64_t mask = Avx2Mask(data, pos, n, set, t, set.non_ascii);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctzll(mask));
    pos += 64;
  }
  return n;
}
#endif

}  // namespace

uint64_t MaskOf64(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (HaveAvx2()) return MaskOf64Avx2(data, pos, n, set);
#endif
  return ScalarMask(data, pos, n, set);
}

size_t FindInSet(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (HaveAvx2()) return FindInSetAvx2(data, pos, n, set);
#endif
  return ScalarFind(data, pos, n, set);
}

}  // namespace commonmark::internal
