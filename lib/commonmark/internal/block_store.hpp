// The block store: what the block parser (block_parser.cpp) leaves for the
// block writer (block_writer.cpp), and all that the writer reads. Blocks live
// in chunks that never move, in document order, each knowing its parent; leaf
// lines are offsets into the source, and paragraph content is a view of the
// source or of a text arena. Private to the converter; tests:
// tests/commonmark/blocks_test.cpp.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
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
// only a few dozen chunks. Chunks are left uninitialised until Add constructs
// an element, so each element's memory is written once; since chunks never
// move, a pointer from Add stays valid for the store's life.
template <typename T>
class ChunkStore {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  T& operator[](int32_t i) { return At(static_cast<size_t>(i)); }
  const T& operator[](int32_t i) const {
    return const_cast<ChunkStore*>(this)->At(static_cast<size_t>(i));
  }

  size_t size() const { return size_; }

  // Calls f(index, element) for every element in index order.
  template <typename F>
  void ForEach(F f) const {
    size_t index = 0;
    for (size_t c = 0; c < chunks_.size() && index < size_; ++c) {
      const T* chunk = chunks_[c].get();
      size_t n = std::min(kFirstChunk << c, size_ - index);
      for (size_t i = 0; i < n; ++i) f(static_cast<int32_t>(index + i), chunk[i]);
      index += n;
    }
  }

  // Constructs a new element; returns its index and its address.
  std::pair<int32_t, T*> Add() {
    if (size_ == capacity_) {
      size_t length = kFirstChunk << chunks_.size();
      chunks_.emplace_back(static_cast<T*>(::operator new(length * sizeof(T))));
      free_ = chunks_.back().get();
      capacity_ += length;
    }
    T* element = new (free_++) T();
    return {static_cast<int32_t>(size_++), element};
  }

 private:
  static constexpr size_t kFirstChunk = 64;

  struct Release {
    void operator()(T* chunk) const { ::operator delete(chunk); }
  };

  // Chunk c starts at element kFirstChunk * (2^c - 1).
  T& At(size_t i) {
    size_t c = static_cast<size_t>(std::bit_width(i / kFirstChunk + 1)) - 1;
    return chunks_[c].get()[i - kFirstChunk * ((size_t{1} << c) - 1)];
  }

  std::vector<std::unique_ptr<T, Release>> chunks_;
  T* free_ = nullptr;  // the next unused element of the last chunk
  size_t size_ = 0;
  size_t capacity_ = 0;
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
