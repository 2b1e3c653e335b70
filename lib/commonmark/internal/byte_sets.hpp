// Finding the bytes of a set in a stretch of text, 64 bytes per step where
// the processor has AVX2 (two nibble-table lookups classify 32 bytes against
// any set of ASCII bytes, so a set costs the same whatever it holds), the
// same lookups 16 bytes at a time with SSSE3, sixteen bytes at a time by
// comparisons with the set's runs on other x86-64 processors (SSE2, which
// every one of them has), a byte at a time by table elsewhere. The check for AVX2 is made at each
// call; it is one load and one test. Ends of texts are looked at with loads that end at the text's
// end, so nothing outside the text is read and short pieces cost no loop over single bytes. Private
// to the converter; used by the inline parser and writer and the text writers; tests:
// tests/commonmark/text_test.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace commonmark::internal {

// The most runs of consecutive members that the comparison path takes; a
// set with more is looked at byte by byte where AVX2 is missing.
inline constexpr size_t kMaxByteRuns = 10;

// A run of consecutive members, in the order of bytes as signed numbers
// (-128 to 127), so that the non-ASCII bytes and the control bytes can make
// one run. Tested by one comparison where it is a single byte or reaches an
// end of that order, by two otherwise.
struct ByteRun {
  enum class Test : uint8_t { kEqual, kBelow, kAbove, kBetween };
  Test test;
  // kEqual: the byte; kBelow: one past the last; kAbove: one before the
  // first; kBetween: one before the first, and `second` one past the last.
  // Each is repeated 16 times, to be loaded as a vector.
  std::array<int8_t, 16> first;
  std::array<int8_t, 16> second;
};

// A set of bytes: every byte from 0x80 is in it or none is.
struct ByteSet {
  std::array<bool, 256> member;
  // Bit h of low[l] is set when the ASCII byte (h << 4 | l) is a member.
  std::array<uint8_t, 16> low;
  // high[h] is bit h for h < 8, and 0 for the non-ASCII high nibbles.
  std::array<uint8_t, 16> high;
  bool non_ascii;  // the bytes from 0x80 are members
  // The members as runs, for the comparison path; run_count is
  // kMaxByteRuns + 1 when they make more runs than `runs` holds.
  size_t run_count;
  std::array<ByteRun, kMaxByteRuns> runs;
};

// The set of the bytes for which `member` is true. REQUIRES member[b] to be
// the same for every b from 0x80 on.
constexpr ByteSet MakeByteSet(const std::array<bool, 256>& member) {
  ByteSet set{member, {}, {}, member[0x80], 0, {}};
  for (int b = 0; b < 0x80; ++b) {
    if (member[b]) set.low[b & 15] = static_cast<uint8_t>(set.low[b & 15] | (1u << (b >> 4)));
  }
  for (int h = 0; h < 8; ++h) set.high[h] = static_cast<uint8_t>(1u << h);
  auto is_member = [&](int value) { return member[static_cast<uint8_t>(value)]; };
  auto repeated = [](int value) {
    std::array<int8_t, 16> bytes{};
    for (int8_t& byte : bytes) byte = static_cast<int8_t>(value);
    return bytes;
  };
  for (int value = -128; value <= 127;) {
    if (!is_member(value)) {
      ++value;
      continue;
    }
    int last = value;
    while (last < 127 && is_member(last + 1)) ++last;
    if (set.run_count == kMaxByteRuns) {
      set.run_count = kMaxByteRuns + 1;
      break;
    }
    ByteRun& run = set.runs[set.run_count++];
    if (value == last) {
      run = {ByteRun::Test::kEqual, repeated(value), {}};
    } else if (value == -128) {
      run = {ByteRun::Test::kBelow, repeated(last + 1), {}};
    } else if (last == 127) {
      run = {ByteRun::Test::kAbove, repeated(value - 1), {}};
    } else {
      run = {ByteRun::Test::kBetween, repeated(value - 1), repeated(last + 1)};
    }
    value = last + 1;
  }
  return set;
}

// The set of the bytes `kBytes`, all ASCII.
template <char... kBytes>
inline constexpr ByteSet kBytesOf = [] {
  std::array<bool, 256> member{};
  ((member[static_cast<unsigned char>(kBytes)] = true), ...);
  return MakeByteSet(member);
}();

// Bit i is set when data[pos + i] is in `set`, for i < 64 and pos + i < n.
// Reads only [data, data + n). REQUIRES pos < n.
uint64_t MaskOf64(const char* data, size_t pos, size_t n, const ByteSet& set);

// The masks of two sets over the same bytes, each as MaskOf64 gives it.
struct MaskPair {
  uint64_t first;
  uint64_t second;
};
MaskPair MaskOf64Pair(const char* data, size_t pos, size_t n, const ByteSet& first,
                      const ByteSet& second);

// The position of the first byte of `set` at or after `pos` and before `n`,
// or `n` when there is none. Reads only [data, data + n).
size_t FindInSet(const char* data, size_t pos, size_t n, const ByteSet& set);

// The masks of two sets over each 64-byte block of a text of at most
// kMaxBytes, found in one pass: first[k] and second[k] as MaskOf64Pair gives
// them at 64 * k, for the blocks that the text reaches.
struct TextMasks {
  static constexpr size_t kMaxBlocks = 16;
  static constexpr size_t kMaxBytes = 64 * kMaxBlocks;
  // With one entry more, which MasksOfText leaves alone, for a mark of the
  // text's end that a reader of the masks may set.
  std::array<uint64_t, kMaxBlocks + 1> first;
  std::array<uint64_t, kMaxBlocks> second;
};
// Fills `masks` for data[0, n). REQUIRES n <= TextMasks::kMaxBytes.
void MasksOfText(const char* data, size_t n, const ByteSet& first, const ByteSet& second,
                 TextMasks& masks);

// The ways of scanning, each with the same results, for the tests that hold
// them to that: kBest is the one that the functions above take, kNarrow the
// best one without AVX2, kCompare the comparisons with the set's runs (each
// falls back to the next where the processor lacks what it needs).
enum class ScanPath : uint8_t { kBest, kNarrow, kCompare, kScalar };
uint64_t MaskOf64On(ScanPath path, const char* data, size_t pos, size_t n, const ByteSet& set);
size_t FindInSetOn(ScanPath path, const char* data, size_t pos, size_t n, const ByteSet& set);

// Finds the bytes of one set in one text, in increasing positions or with
// jumps forward and back: it remembers the mask of the 64-byte block that it
// looked at last, so a text dense with such bytes costs a few instructions
// per byte found. It may also watch a second set on the way: while the
// blocks it looks at follow each other from the text's start, it notes the
// first byte of the second set in them, at a few instructions per block.
class SetFinder {
 public:
  static constexpr size_t kNone = ~size_t{0};

  SetFinder(const char* data, size_t n, const ByteSet& set, const ByteSet* watched = nullptr)
      : data_(data), n_(n), set_(set), watched_(watched) {}

  // The position of the first member at or after `pos`, or the text's length.
  size_t Next(size_t pos) {
    while (pos < n_) {
      const size_t block = pos & ~size_t{63};
      if (block != block_) {
        block_ = block;
        if (watched_ != nullptr && block == watched_to_) {
          Watch(block);
        } else {
          mask_ = MaskOf64(data_, block, n_, set_);
        }
      }
      const uint64_t rest = mask_ & (~uint64_t{0} << (pos - block));
      if (rest != 0) return block + static_cast<size_t>(__builtin_ctzll(rest));
      pos = block + 64;
    }
    return n_;
  }

  // The number of members in the whole text.
  size_t Count() const {
    size_t count = 0;
    for (size_t block = 0; block < n_; block += 64) {
      count += static_cast<size_t>(__builtin_popcountll(MaskOf64(data_, block, n_, set_)));
    }
    return count;
  }

  // The first byte of the watched set in [0, watched_to()), or kNone.
  size_t first_watched() const { return first_watched_; }
  // When none was found: the end of the stretch from the text's start in
  // which the watched set was looked for.
  size_t watched_to() const { return watched_to_; }

 private:
  void Watch(size_t block) {
    const MaskPair masks = MaskOf64Pair(data_, block, n_, set_, *watched_);
    mask_ = masks.first;
    if (masks.second != 0) {
      first_watched_ = block + static_cast<size_t>(__builtin_ctzll(masks.second));
      watched_to_ = kNone;  // nothing more to watch for
      watched_ = nullptr;
      return;
    }
    watched_to_ = n_ - block > 64 ? block + 64 : n_;
  }

  const char* data_;
  size_t n_;
  const ByteSet& set_;
  const ByteSet* watched_;
  size_t block_ = ~size_t{0};
  uint64_t mask_ = 0;
  size_t first_watched_ = kNone;
  size_t watched_to_ = 0;
};

}  // namespace commonmark::internal
