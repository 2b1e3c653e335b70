// The block store: what the block parser (block_parser.cpp) leaves for the
// block writer (block_writer.cpp), and all that the writer reads. Blocks live
// in chunks that never move, in document order, each knowing its parent; leaf
// lines are offsets into the source, and paragraph content is a view of the
// source or of a text arena. It also holds the stack that the parser keeps of
// its open blocks and the writer of its open ancestors (GrowingStack).
// Private to the converter; tests: tests/commonmark/blocks_test.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commonmark/internal/html_blocks.hpp"
#include "commonmark/internal/references.hpp"

namespace commonmark::internal {

// The kinds of block.
enum class Kind : uint8_t {
  kDocument,
  kBlockQuote,
  kList,
  kItem,
  kParagraph,  // also a definition placeholder once its content is empty
  kHeading,
  kThematicBreak,
  kIndentedCode,
  kFencedCode,
  kHtml,
};

// One line of a code block, 8 bytes: the line's text from source[start()] to
// and with its line ending is written, after pad() spaces for the columns of
// a tab that the container prefixes used only in part (at most 4).
class CodeLine {
 public:
  CodeLine(size_t start, int pad)
      : bits_(uint64_t{start} << kPadBits | static_cast<uint64_t>(pad)) {}
  size_t start() const { return static_cast<size_t>(bits_ >> kPadBits); }
  size_t pad() const { return static_cast<size_t>(bits_ & ((1u << kPadBits) - 1)); }

 private:
  static constexpr int kPadBits = 3;
  uint64_t bits_;
};

// 12 bytes: deep nesting makes one block per input byte, so size matters;
// what only leaves need is kept apart in a Leaf. Blocks are stored in document
// order, so a block's first child, when it has one, is the next block.
struct Block {
  Kind kind = Kind::kDocument;
  union {
    uint8_t level = 0;        // heading: 1 to 6
    HtmlBlockKind html_kind;  // HTML block
  };
  bool ended_on_closing_line : 1 = false;  // HTML block
  bool definitions_taken : 1 = false;      // paragraph
  bool tight : 1 = true;                   // list
  bool ordered : 1 = false;                // list
  bool has_children : 1 = false;
  bool has_next : 1 = false;  // a later sibling follows
  char marker = 0;            // list: bullet or delimiter; fenced code: fence character
  int32_t parent = -1;
  union {
    int32_t leaf = -1;  // paragraphs, headings and code blocks: their Leaf
    uint32_t number;    // list: its first number; item: its width in columns
  };
};

static_assert(sizeof(Block) == 12);

// What a leaf block writes, 16 bytes: there is one per paragraph, heading
// and code block.
struct Leaf {
  struct Lines {
    size_t first;  // code_lines[first, first + count)
    size_t count;
  };
  union {
    // Paragraphs and headings: the content, a view of the source or of the
    // arena (set when the block closes).
    std::string_view content{};
    // Code blocks: their lines in the store's code lines. A fenced block's
    // first line is its opening fence line from the info string on, which
    // is not code.
    Lines lines;
  };
};

static_assert(sizeof(Leaf) == 16);

// Elements in chunks that never move: chunk c holds kFirstChunk << c
// elements, so a short article touches one small chunk and a long one needs
// only a few dozen chunks. The first chunk lies within the store itself, so
// a short article allocates nothing for it. Chunks are left uninitialised
// until Add constructs an element, so each element's memory is written once;
// since chunks never move (and neither does the store), a pointer from Add
// stays valid for the store's life.
template <typename T>
class ChunkStore {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  ChunkStore() { chunks_[0] = reinterpret_cast<T*>(first_chunk_); }
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;
  ~ChunkStore() {
    for (size_t c = 1; c < chunk_count_; ++c) ::operator delete(chunks_[c]);
  }

  T& operator[](int32_t i) { return At(static_cast<size_t>(i)); }
  const T& operator[](int32_t i) const {
    return const_cast<ChunkStore*>(this)->At(static_cast<size_t>(i));
  }

  size_t size() const { return size_; }

  // Calls f(index, element) for every element in index order.
  template <typename F>
  void ForEach(F f) const {
    size_t index = 0;
    for (size_t c = 0; c < chunk_count_ && index < size_; ++c) {
      const T* chunk = chunks_[c];
      size_t n = std::min(kFirstChunk << c, size_ - index);
      for (size_t i = 0; i < n; ++i) f(static_cast<int32_t>(index + i), chunk[i]);
      index += n;
    }
  }

  // Reads elements mostly in increasing index order, as a walk of the
  // document reads leaves: a read within the chunk of the last one costs one
  // comparison, and only a read in another chunk looks its chunk up.
  class Reader {
   public:
    explicit Reader(const ChunkStore& store) : store_(store) {}
    const T& operator[](int32_t i) {
      const size_t at = static_cast<size_t>(i) - first_;  // wraps below first_
      if (at < length_) return chunk_[at];
      return Seek(static_cast<size_t>(i));
    }

   private:
    const T& Seek(size_t i) {
      const size_t c = ChunkOf(i);
      first_ = kFirstChunk * ((size_t{1} << c) - 1);
      length_ = kFirstChunk << c;
      chunk_ = store_.chunks_[c];
      return chunk_[i - first_];
    }

    const ChunkStore& store_;
    const T* chunk_ = nullptr;
    size_t first_ = 0;   // the index of chunk_[0]
    size_t length_ = 0;  // chunk_'s elements
  };

  // Constructs a new element; returns its index and its address.
  std::pair<int32_t, T*> Add() {
    if (size_ == capacity_) {
      if (chunk_count_ > 0) {
        chunks_[chunk_count_] =
            static_cast<T*>(::operator new((kFirstChunk << chunk_count_) * sizeof(T)));
      }
      free_ = chunks_[chunk_count_];
      capacity_ += kFirstChunk << chunk_count_;
      ++chunk_count_;
    }
    T* element = new (free_++) T();
    return {static_cast<int32_t>(size_++), element};
  }

 private:
  static constexpr size_t kFirstChunk = 64;
  // Enough chunks for more elements than an int32_t index reaches.
  static constexpr size_t kMaxChunks = 32;

  // Chunk c starts at element kFirstChunk * (2^c - 1).
  static size_t ChunkOf(size_t i) {
    return static_cast<size_t>(std::bit_width(i / kFirstChunk + 1)) - 1;
  }
  T& At(size_t i) {
    const size_t c = ChunkOf(i);
    return chunks_[c][i - kFirstChunk * ((size_t{1} << c) - 1)];
  }

  std::array<T*, kMaxChunks> chunks_{};
  size_t chunk_count_ = 0;  // chunks in use; chunks_[0] is first_chunk_ from the start
  T* free_ = nullptr;       // the next unused element of the last chunk
  size_t size_ = 0;
  size_t capacity_ = 0;
  alignas(T) unsigned char first_chunk_[kFirstChunk * sizeof(T)];
};

// A stack of trivially copyable entries in one block of memory. Its first
// entries lie within the stack itself, so shallow nesting allocates nothing;
// past them it grows by doubling through std::realloc, which moves a large
// block by remapping its pages rather than copying them, so deep nesting
// (one entry per input byte) writes each entry's memory about once. It only
// shrinks by resize and clear.
template <typename T>
class GrowingStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingStack() = default;
  GrowingStack(const GrowingStack&) = delete;
  GrowingStack& operator=(const GrowingStack&) = delete;
  ~GrowingStack() {
    if (data_ != inline_entries()) std::free(data_);
  }

  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(const T& entry) {
    if (size_ == capacity_) Grow();
    data_[size_++] = entry;
  }
  void pop_back() { --size_; }
  // REQUIRES: n <= size().
  void resize(size_t n) { size_ = n; }
  void clear() { size_ = 0; }

 private:
  static constexpr size_t kInlineBytes = 512;
  static constexpr size_t kInlineEntries = std::max<size_t>(1, kInlineBytes / sizeof(T));

  T* inline_entries() { return reinterpret_cast<T*>(inline_); }

  [[gnu::noinline]] void Grow() {
    const size_t capacity = 2 * capacity_;
    void* grown;
    if (data_ == inline_entries()) {
      grown = std::malloc(capacity * sizeof(T));
      if (grown != nullptr) std::memcpy(grown, data_, size_ * sizeof(T));
    } else {
      grown = std::realloc(data_, capacity * sizeof(T));
    }
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = inline_entries();
  size_t size_ = 0;
  size_t capacity_ = kInlineEntries;
  alignas(T) unsigned char inline_[kInlineEntries * sizeof(T)];
};

// Stable storage for paragraph content assembled from non-contiguous lines. The
// reference map keeps views into it, so chunks never move. Chunks grow from
// kFirstArenaChunk to kLastArenaChunk bytes.
class TextArena {
 public:
  char* Allocate(size_t n) {
    if (n > capacity_ - used_) {
      next_chunk_ = std::min(next_chunk_ * 2, kLastArenaChunk);
      size_t size = std::max(n, next_chunk_);
      chunks_.emplace_back(new char[size]);
      current_ = chunks_.back().get();
      capacity_ = size;
      used_ = 0;
    }
    char* p = current_ + used_;
    used_ += n;
    return p;
  }

 private:
  static constexpr size_t kFirstArenaChunk = 2048;
  static constexpr size_t kLastArenaChunk = 64 * 1024;

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* current_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t next_chunk_ = kFirstArenaChunk;
};

// A parsed document: the source, its blocks in document order (the document
// itself first), the leaves' content and code lines, and the link reference
// definitions that its paragraphs held. Views point into `source` and into
// `arena`; the store must not outlive the source.
struct BlockStore {
  explicit BlockStore(std::string_view text)
      : source(text), references(ReferenceOutputBudget(text.size())) {}

  std::string_view source;
  ChunkStore<Block> blocks;
  ChunkStore<Leaf> leaves;
  std::vector<CodeLine> code_lines;
  ReferenceMap references;
  TextArena arena;
  // The output's size, or a little more: fixed texts of the blocks and the
  // length of their content; escaping in content may add to it.
  size_t output_estimate = 0;
};

}  // namespace commonmark::internal
