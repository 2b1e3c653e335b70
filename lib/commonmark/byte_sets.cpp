// Byte set scans (byte_sets.hpp). The AVX2 path looks up each byte's low
// nibble in a table of which high nibbles complete a member and its high
// nibble in a table of one bit per ASCII high nibble; a byte is a member when
// the two share a bit (bytes from 0x80 look up zero in both and are added by
// their sign bit when the set holds them). The AVX2 functions carry their
// own target, so the rest of the library stays for the baseline processor.
// Without AVX2, the same lookups take 16 bytes at a time where SSSE3 is
// there; else SSE2 compares sixteen bytes with each run of the set's members
// (one or two signed comparisons a run), four vectors per run.
#include "commonmark/internal/byte_sets.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COMMONMARK_HAVE_AVX2_PATH 1
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#define COMMONMARK_HAVE_SSE2_PATH 1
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

#if defined(COMMONMARK_HAVE_SSE2_PATH)
// Bit i of the result's 16 * k + i is set when byte i of v[k] is a member,
// for k < kVectors.
template <size_t kVectors>
inline uint64_t CompareMask(const __m128i (&v)[kVectors], const ByteSet& set) {
  __m128i hits[kVectors];
  for (size_t k = 0; k < kVectors; ++k) hits[k] = _mm_setzero_si128();
  for (size_t r = 0; r < set.run_count; ++r) {
    const ByteRun& run = set.runs[r];
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.first.data()));
    switch (run.test) {
      case ByteRun::Test::kEqual:
        for (size_t k = 0; k < kVectors; ++k) {
          hits[k] = _mm_or_si128(hits[k], _mm_cmpeq_epi8(v[k], first));
        }
        break;
      case ByteRun::Test::kBelow:
        for (size_t k = 0; k < kVectors; ++k) {
          hits[k] = _mm_or_si128(hits[k], _mm_cmplt_epi8(v[k], first));
        }
        break;
      case ByteRun::Test::kAbove:
        for (size_t k = 0; k < kVectors; ++k) {
          hits[k] = _mm_or_si128(hits[k], _mm_cmpgt_epi8(v[k], first));
        }
        break;
      case ByteRun::Test::kBetween: {
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.second.data()));
        for (size_t k = 0; k < kVectors; ++k) {
          hits[k] = _mm_or_si128(
              hits[k], _mm_and_si128(_mm_cmpgt_epi8(v[k], first), _mm_cmplt_epi8(v[k], second)));
        }
        break;
      }
    }
  }
  uint64_t mask = 0;
  for (size_t k = 0; k < kVectors; ++k) {
    mask |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hits[k]))} << (16 * k);
  }
  return mask;
}

inline __m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The mask of data[pos, pos + 64), none at or past n. REQUIRES pos < n,
// n >= 16 and set.run_count <= kMaxByteRuns.
uint64_t CompareMask64(const char* data, size_t pos, size_t n, const ByteSet& set) {
  const size_t left = n - pos;
  if (left >= 64) {
    const __m128i v[4] = {Load16(data + pos), Load16(data + pos + 16), Load16(data + pos + 32),
                          Load16(data + pos + 48)};
    return CompareMask(v, set);
  }
  if (n >= 64) {  // the 64 bytes that end at n
    const char* start = data + n - 64;
    const __m128i v[4] = {Load16(start), Load16(start + 16), Load16(start + 32),
                          Load16(start + 48)};
    return CompareMask(v, set) >> (64 - left);
  }
  // The whole text is shorter than 64 bytes: the 16-byte pieces from its
  // start that fit, and the last 16 bytes, then the part from pos.
  const __m128i v[4] = {Load16(data), Load16(n >= 32 ? data + 16 : data + n - 16),
                        Load16(n >= 48 ? data + 32 : data + n - 16), Load16(data + n - 16)};
  const uint64_t masks = CompareMask(v, set);
  uint64_t mask = masks & 0xFFFF;
  if (n >= 32) mask |= (masks >> 16 & 0xFFFF) << 16;
  if (n >= 48) mask |= (masks >> 32 & 0xFFFF) << 32;
  mask |= (masks >> 48) << (n - 16);
  return mask >> pos;
}

bool Comparable(size_t n, const ByteSet& set) { return n >= 16 && set.run_count <= kMaxByteRuns; }

size_t CompareFind(const char* data, size_t pos, size_t n, const ByteSet& set) {
  while (pos < n) {
    const uint64_t mask = CompareMask64(data, pos, n, set);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctzll(mask));
    pos += 64;
  }
  return n;
}
#endif

// The comparison path where it takes the set and the text, else the scalar
// one.
uint64_t CompareOrScalarMask(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_SSE2_PATH)
  if (Comparable(n, set)) return CompareMask64(data, pos, n, set);
#endif
  return ScalarMask(data, pos, n, set);
}

size_t CompareOrScalarFind(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_SSE2_PATH)
  if (Comparable(n, set)) return CompareFind(data, pos, n, set);
#endif
  return ScalarFind(data, pos, n, set);
}

#if defined(COMMONMARK_HAVE_AVX2_PATH)
bool HaveSsse3() { return __builtin_cpu_supports("ssse3"); }

// The AVX2 path's nibble lookups on 16 bytes (SSSE3): bit i is set when
// p[i] is a member.
template <bool kHigh>
[[gnu::target("ssse3")]] inline uint64_t NibbleMask16(const char* p, __m128i low, __m128i high) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low_bits = _mm_shuffle_epi8(low, v);  // zero where bit 7 is set
  const __m128i high_nibbles = _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
  const __m128i high_bits = _mm_shuffle_epi8(high, high_nibbles);
  const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(low_bits, high_bits), _mm_setzero_si128());
  uint32_t mask = ~static_cast<uint32_t>(_mm_movemask_epi8(none)) & 0xFFFF;
  if constexpr (kHigh) mask |= static_cast<uint32_t>(_mm_movemask_epi8(v));
  return mask;
}

// The mask of data[pos, pos + 64) by nibble lookups, none at or past n,
// with loads placed as CompareMask64 places them. REQUIRES pos < n and n >= 16.
template <bool kHigh>
[[gnu::target("ssse3")]] uint64_t NibbleMask64(const char* data, size_t pos, size_t n,
                                               const ByteSet& set) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.low.data()));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(set.high.data()));
  const size_t left = n - pos;
  if (n >= 64) {
    const char* start = left >= 64 ? data + pos : data + n - 64;
    const uint64_t mask = NibbleMask16<kHigh>(start, low, high) |
                          NibbleMask16<kHigh>(start + 16, low, high) << 16 |
                          NibbleMask16<kHigh>(start + 32, low, high) << 32 |
                          NibbleMask16<kHigh>(start + 48, low, high) << 48;
    return left >= 64 ? mask : mask >> (64 - left);
  }
  uint64_t mask = NibbleMask16<kHigh>(data, low, high);
  if (n >= 32) mask |= NibbleMask16<kHigh>(data + 16, low, high) << 16;
  if (n >= 48) mask |= NibbleMask16<kHigh>(data + 32, low, high) << 32;
  mask |= NibbleMask16<kHigh>(data + n - 16, low, high) << (n - 16);
  return mask >> pos;
}
#endif

// The best path without AVX2: nibble lookups 16 bytes at a time where the
// processor has SSSE3, else the comparison path, else the scalar one. Kept
// out of line, so that the calls that take AVX2 save no registers.
[[gnu::noinline]] uint64_t NarrowMask(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (n >= 16 && HaveSsse3()) {
    return set.non_ascii ? NibbleMask64<true>(data, pos, n, set)
                         : NibbleMask64<false>(data, pos, n, set);
  }
#endif
  return CompareOrScalarMask(data, pos, n, set);
}

[[gnu::noinline]] MaskPair NarrowPair(const char* data, size_t pos, size_t n, const ByteSet& first,
                                      const ByteSet& second) {
  return {NarrowMask(data, pos, n, first), NarrowMask(data, pos, n, second)};
}

[[gnu::noinline]] void MasksOfTextByPairs(const char* data, size_t n, const ByteSet& first,
                                          const ByteSet& second, TextMasks& masks) {
  for (size_t k = 0, pos = 0; pos < n; ++k, pos += 64) {
    const MaskPair pair = NarrowPair(data, pos, n, first, second);
    masks.first[k] = pair.first;
    masks.second[k] = pair.second;
  }
}

[[gnu::noinline]] size_t NarrowFind(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (n >= 16 && HaveSsse3()) {
    while (pos < n) {
      const uint64_t mask = set.non_ascii ? NibbleMask64<true>(data, pos, n, set)
                                          : NibbleMask64<false>(data, pos, n, set);
      if (mask != 0) return pos + static_cast<size_t>(__builtin_ctzll(mask));
      pos += 64;
    }
    return n;
  }
#endif
  return CompareOrScalarFind(data, pos, n, set);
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
  if (left <= 32 && n >= 32)
    return Sets::Shift(sets.Load32(data + n - 32), 32 - left);  // the 32 bytes that end at n
  if (n >= 64) {                                                // the 64 bytes that end at n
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

template <bool kHighA, bool kHighB>
[[gnu::target("avx2")]] void MasksOfTextAvx2(const char* data, size_t n, const ByteSet& first,
                                             const ByteSet& second, TextMasks& masks) {
  const Tables a = TablesOf(first);
  const Tables b = TablesOf(second);
  const Two<kHighA, kHighB> sets{a, b};
  if (n < 32) {
    const MaskPair pair = Avx2Mask(data, 0, n, sets);
    masks.first[0] = pair.first;
    masks.second[0] = pair.second;
    return;
  }
  // Each byte is looked at once but for the last 32, which end at n: whole
  // blocks by two loads, the last part of a block by a load at its start
  // and one that ends at n, or by the latter alone.
  using Pair = Two<kHighA, kHighB>;
  size_t k = 0;
  for (; 64 * k + 64 <= n; ++k) {
    const MaskPair pair =
        Pair::Join(sets.Load32(data + 64 * k), sets.Load32(data + 64 * k + 32), 32);
    masks.first[k] = pair.first;
    masks.second[k] = pair.second;
  }
  const size_t left = n - 64 * k;
  if (left == 0) return;
  const MaskPair last =
      Pair::Shift(sets.Load32(data + n - 32), 32 - (left > 32 ? left - 32 : left));
  MaskPair pair = last;
  if (left > 32) pair = Pair::Join(sets.Load32(data + 64 * k), last, 32);
  masks.first[k] = pair.first;
  masks.second[k] = pair.second;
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
  return NarrowMask(data, pos, n, set);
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
  return NarrowPair(data, pos, n, first, second);
}

size_t FindInSet(const char* data, size_t pos, size_t n, const ByteSet& set) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (n >= 16 && HaveAvx2()) {
    return set.non_ascii ? FindInSetAvx2<true>(data, pos, n, set)
                         : FindInSetAvx2<false>(data, pos, n, set);
  }
#endif
  return NarrowFind(data, pos, n, set);
}

void MasksOfText(const char* data, size_t n, const ByteSet& first, const ByteSet& second,
                 TextMasks& masks) {
#if defined(COMMONMARK_HAVE_AVX2_PATH)
  if (n >= 16 && HaveAvx2()) {
    if (first.non_ascii) {
      return second.non_ascii ? MasksOfTextAvx2<true, true>(data, n, first, second, masks)
                              : MasksOfTextAvx2<true, false>(data, n, first, second, masks);
    }
    return second.non_ascii ? MasksOfTextAvx2<false, true>(data, n, first, second, masks)
                            : MasksOfTextAvx2<false, false>(data, n, first, second, masks);
  }
#endif
  MasksOfTextByPairs(data, n, first, second, masks);
}

uint64_t MaskOf64On(ScanPath path, const char* data, size_t pos, size_t n, const ByteSet& set) {
  switch (path) {
    case ScanPath::kBest:
      return MaskOf64(data, pos, n, set);
    case ScanPath::kNarrow:
      return NarrowMask(data, pos, n, set);
    case ScanPath::kCompare:
      return CompareOrScalarMask(data, pos, n, set);
    case ScanPath::kScalar:
      break;
  }
  return ScalarMask(data, pos, n, set);
}

size_t FindInSetOn(ScanPath path, const char* data, size_t pos, size_t n, const ByteSet& set) {
  switch (path) {
    case ScanPath::kBest:
      return FindInSet(data, pos, n, set);
    case ScanPath::kNarrow:
      return NarrowFind(data, pos, n, set);
    case ScanPath::kCompare:
      return CompareOrScalarFind(data, pos, n, set);
    case ScanPath::kScalar:
      break;
  }
  return ScalarFind(data, pos, n, set);
}

}  // namespace commonmark::internal
