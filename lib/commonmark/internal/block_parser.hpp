// The block parser's class (block_parser.cpp: lines and open blocks;
// block_starts.cpp: the block starts tried on a line), its constants and the
// open-block stack. Private to the converter; tests:
// tests/commonmark/blocks_test.cpp and the conformance runner.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commonmark/internal/block_store.hpp"
#include "commonmark/internal/html_blocks.hpp"
#include "commonmark/internal/link_syntax.hpp"
#include "commonmark/internal/references.hpp"
#include "commonmark/internal/stages.hpp"

namespace commonmark::internal::blocks {

constexpr int kTabStop = 4;
constexpr int kCodeIndent = 4;      // columns that begin an indented code block
constexpr int kMaxBlockIndent = 3;  // columns allowed before a block start
constexpr size_t kMinFenceLength = 3;
constexpr int kMaxAtxLevel = 6;
constexpr int kMaxOrderedDigits = 9;
constexpr int kMaxItemSpaces = 4;  // more white space after a marker starts code

inline bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The longest entry and exit texts of each kind together, in the order of
// Kind; content comes on top.
constexpr std::array<size_t, 10> kFixedTextBytes = {
    0,            // document
    13 + 14,      // "<blockquote>\n", "</blockquote>\n"
    24 + 6,       // "<ol start=\"4294967295\">\n", "</ol>\n"
    5 + 6,        // "<li>\n", "</li>\n"
    3 + 5,        // "<p>", "</p>\n"
    4 + 6,        // "<h1>", "</h1>\n"
    5,            // "<hr>\n"
    11 + 14,      // "<pre><code>", "</code></pre>\n"
    28 + 2 + 14,  // "<pre><code class=\"language-", "\">", "</code></pre>\n"
    26 + 26,      // the comment twice
};

// The bytes that a block start other than indented code may begin with.
constexpr std::string_view kBlockStartBytes = ">#`~<=-*_+0123456789";

// The bytes that a line of prose may begin with: neither white space nor a
// block start, so that such a line, at its first column, starts no block and
// continues no container but a paragraph.
constexpr std::array<bool, 256> kPlainLineStart = [] {
  std::array<bool, 256> table{};
  table.fill(true);
  for (char c : kBlockStartBytes) table[static_cast<unsigned char>(c)] = false;
  for (char c : std::string_view(" \t\r\n")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

inline bool IsContainer(Kind k) {
  return k == Kind::kDocument || k == Kind::kBlockQuote || k == Kind::kList || k == Kind::kItem;
}

// Paragraphs, headings and code blocks keep their lines in a Leaf.
inline bool HasLines(Kind k) {
  return k == Kind::kParagraph || k == Kind::kHeading || k == Kind::kIndentedCode ||
         k == Kind::kFencedCode;
}

inline bool CanContain(Kind parent, Kind child) {
  if (parent == Kind::kList) return child == Kind::kItem;
  return IsContainer(parent) && child != Kind::kItem;
}

class BlockParser {
 public:
  explicit BlockParser(BlockStore& store)
      : src_(store.source),
        blocks_(store.blocks),
        leaves_(store.leaves),
        code_lines_(store.code_lines),
        references_(store.references),
        arena_(store.arena),
        output_estimate_(store.output_estimate) {
    open_.push_back(OpenBlock{blocks_.Add().second, nullptr, 0, 0});
  }

  void Parse() {
    const char* const data = src_.data();
    const size_t size = src_.size();
    size_t pos = 0;
    while (pos < size) {
      line_start_ = pos;
      if (data[pos] == '\n') {
        // An empty line, the usual blank line: no search for its end.
        line_end_ = text_end_ = pos;
        line_next_ = pos + 1;
      } else {
        const void* nl = std::memchr(data + pos, '\n', size - pos);
        if (nl != nullptr) {
          size_t at = static_cast<size_t>(static_cast<const char*>(nl) - data);
          line_next_ = at + 1;
          line_end_ = data[at - 1] == '\r' ? at - 1 : at;
        } else {
          line_end_ = line_next_ = size;
        }
        text_end_ = line_end_;
        while (text_end_ > line_start_ && IsLineSpace(data[text_end_ - 1])) --text_end_;
      }
      pos = line_next_;
      const Kind tip = Top().kind;
      if (text_end_ != line_start_) {
        previous_whole_blank_ = false;
        // Ordinary prose: a line whose first byte is neither white space nor
        // the start of any block continues the open paragraph (matched or
        // lazily), or starts one at the top of the document, with no tests.
        if (kPlainLineStart[static_cast<unsigned char>(data[line_start_])]) {
          if (tip == Kind::kParagraph) {
            AddTextLine(line_start_);
            previous_blank_ = false;
            blank_receiver_ = -1;
            continue;
          }
          if (open_.size() == 1) {
            pos = AddTopParagraph();
            continue;
          }
        }
      } else {
        // A blank line after a blank line changes nothing unless a code or
        // HTML block takes it as content; runs of blank lines are skipped at
        // once.
        if (previous_whole_blank_ && tip != Kind::kFencedCode && tip != Kind::kIndentedCode &&
            tip != Kind::kHtml) {
          continue;
        }
        previous_whole_blank_ = true;
        // A blank line at the top of the document closes its paragraph.
        if (open_.size() == 1 || (open_.size() == 2 && tip == Kind::kParagraph)) {
          if (open_.size() == 2) {
            TakeDefinitions(Top());
            open_.pop_back();
          }
          previous_blank_ = true;
          blank_receiver_ = blank_chain_first_ = blank_chain_last_ = 0;
          continue;
        }
      }
      if (tip == Kind::kFencedCode && open_.size() == 2 && AddTopCodeLine()) continue;
      break_suffix_ = {kUnknown, kUnknown, kUnknown};
      item_started_ = -1;
      ProcessLine();
    }
    while (open_.size() > 1) Pop();
  }

 private:
  // ---- Position within the current line ----

  char At(size_t i) const { return i < line_end_ ? src_[i] : '\n'; }

  // Finds the first character after spaces and tabs from the current position.
  // The result stays valid while only spaces and tabs before it are consumed,
  // so deep containers do not rescan the rest of a line's indentation.
  void FindNextNonspace() {
    if (nonspace_valid_) {
      indent_ = first_nonspace_column_ - column_;
      return;
    }
    nonspace_valid_ = true;
    size_t i = offset_;
    int cols = column_;
    while (i < line_end_) {
      char c = src_[i];
      if (c == ' ') {
        ++cols;
      } else if (c == '\t') {
        cols += kTabStop - cols % kTabStop;
      } else {
        break;
      }
      ++i;
    }
    first_nonspace_ = i;
    first_nonspace_column_ = cols;
    indent_ = cols - column_;
    blank_ = RestIsBlank(i);
  }

  // Consumes `count` columns of spaces and tabs, splitting a tab if need be;
  // never more than FindNextNonspace found.
  void AdvanceColumns(int count) {
    while (count > 0 && offset_ < line_end_) {
      if (src_[offset_] == '\t') {
        int to_stop = kTabStop - column_ % kTabStop;
        if (to_stop > count) {
          column_ += count;
          partial_tab_ = true;
          return;
        }
        column_ += to_stop;
        count -= to_stop;
      } else {
        ++column_;
        --count;
      }
      ++offset_;
      partial_tab_ = false;
    }
  }

  // Consumes `count` bytes that hold no tab.
  void AdvanceBytes(size_t count) {
    nonspace_valid_ = false;
    offset_ += count;
    column_ += static_cast<int>(count);
    partial_tab_ = false;
  }

  void AdvanceToNonspace() {
    offset_ = first_nonspace_;
    column_ = first_nonspace_column_;
    partial_tab_ = false;
  }

  std::string_view RestOfLine(size_t from) const {
    return src_.substr(from, line_end_ - std::min(from, line_end_));
  }

  // Whether the line holds only white space from `from` on, in constant time.
  bool RestIsBlank(size_t from) const { return from >= text_end_; }

  // ---- The open-block stack ----

  Block& Top() { return *open_.back().ptr; }
  Leaf& L(const Block& b) { return leaves_[b.leaf]; }
  const Leaf& L(const Block& b) const { return leaves_[b.leaf]; }

  // Lists and items that hold a block let a blank line through without any
  // test; the stack keeps how many such entries lie at its bottom, and their
  // item widths, so a blank line skips them in constant time.
  bool PassesBlank(const Block& b) const {
    return b.kind == Kind::kList || (b.kind == Kind::kItem && b.has_children);
  }

  void Pop() {
    Finalize(*open_.back().ptr);
    size_t pos = open_.size() - 1;
    if (blank_pass_ >= pos) blank_pass_ = pos - 1;
    open_.pop_back();
  }

  // Pops every open block past the matched ones (as repeated Pop would).
  void CloseUnmatched() {
    size_t keep = matched_;
    for (size_t i = open_.size(); i > keep; --i) Finalize(*open_[i - 1].ptr);
    open_.resize(std::min(open_.size(), keep));
    blank_pass_ = std::min(blank_pass_, keep - 1);
    all_matched_ = true;
  }

  // Adds a block of kind `kind` under the current container, closing open
  // blocks that cannot hold it, and makes it the innermost open block.
  // Returns the block; a leaf block's Leaf is open_leaf_.
  Block& AddChild(Kind kind) {
    if (open_.size() > matched_) CloseUnmatched();
    all_matched_ = true;
    while (!CanContain(Top().kind, kind)) Pop();
    const size_t depth = open_.size();  // the new block's place on the stack
    OpenBlock& top = open_.back();
    Block& p = *top.ptr;
    const int32_t parent = top.block;
    auto [index, child_ptr] = blocks_.Add();
    Block& child = *child_ptr;
    child.kind = kind;
    child.parent = parent;
    output_estimate_ += kFixedTextBytes[static_cast<size_t>(kind)];
    if (HasLines(kind)) {
      auto [leaf_index, leaf] = leaves_.Add();
      child.leaf = leaf_index;
      if (kind == Kind::kIndentedCode || kind == Kind::kFencedCode) {
        leaf->lines = Leaf::Lines{code_lines_.size(), 0};
      }
      open_leaf_ = leaf;
    }
    if (top.last_child != nullptr) {
      // A block after the first of an item, or an item after the first of a
      // list, that a blank line precedes makes the list loose.
      if ((p.kind == Kind::kItem || p.kind == Kind::kList) && PrecededByBlank(parent)) {
        blocks_[p.kind == Kind::kItem ? p.parent : parent].tight = false;
      }
      top.last_child->has_next = true;
    } else {
      p.has_children = true;
      if (p.kind == Kind::kItem && blank_pass_ == depth - 2) blank_pass_ = depth - 1;
    }
    top.last_child = &child;
    // A new list lets blank lines through; a new item does not until it holds a block.
    const bool passes = kind == Kind::kList && blank_pass_ == depth - 1;
    // An item's width is added to `columns` once its marker is measured.
    const int columns = top.columns;
    open_.push_back(OpenBlock{child_ptr, nullptr, index, columns});
    if (passes) blank_pass_ = depth;
    matched_ = depth + 1;
    return child;
  }

  // AddChild for a container that becomes the first child of the innermost
  // open block, which can hold it, when nothing is left to close: the usual
  // case of deep nesting, taken without the general tests.
  [[gnu::always_inline]] Block& AddFirstChild(Kind kind) {
    const size_t depth = open_.size();
    OpenBlock& top = open_.back();
    auto [index, child] = blocks_.Add();
    child->kind = kind;
    child->parent = top.block;
    output_estimate_ += kFixedTextBytes[static_cast<size_t>(kind)];
    top.ptr->has_children = true;
    top.last_child = child;
    all_matched_ = true;
    if (top.ptr->kind == Kind::kItem && blank_pass_ == depth - 2) blank_pass_ = depth - 1;
    const bool passes = kind == Kind::kList && blank_pass_ == depth - 1;
    const int columns = top.columns;
    open_.push_back(OpenBlock{child, nullptr, index, columns});
    if (passes) blank_pass_ = depth;
    matched_ = depth + 1;
    return *child;
  }

  // AddChild for a container, through AddFirstChild where it applies.
  Block& AddContainer(Kind kind) {
    const Block& top = Top();
    if (matched_ == open_.size() && !top.has_children && CanContain(top.kind, kind)) {
      return AddFirstChild(kind);
    }
    return AddChild(kind);
  }

  // Starts a paragraph at the top of the document (the only open block) with
  // the current line, a line of prose, and adds the lines of prose that
  // follow it. Where an empty line or the end of the input comes next, the
  // paragraph is closed at once and the empty line taken; else it stays open
  // for the next line, which the general tests read. Returns where the next
  // line starts.
  size_t AddTopParagraph() {
    const char* const data = src_.data();
    const size_t size = src_.size();
    size_t end = text_end_;
    size_t next = line_next_;
    while (next < size && kPlainLineStart[static_cast<unsigned char>(data[next])]) {
      const void* nl = std::memchr(data + next, '\n', size - next);
      size_t after = size;
      end = size;
      if (nl != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - data);
        after = at + 1;
        end = data[at - 1] == '\r' ? at - 1 : at;
      }
      while (IsLineSpace(data[end - 1])) --end;  // stops at the line's first byte
      next = after;
    }
    OpenBlock& top = open_.back();
    auto [index, child] = blocks_.Add();
    child->kind = Kind::kParagraph;
    child->parent = top.block;
    auto [leaf_index, leaf] = leaves_.Add();
    child->leaf = leaf_index;
    if (top.last_child != nullptr) {
      top.last_child->has_next = true;
    } else {
      top.ptr->has_children = true;
    }
    top.last_child = child;
    output_estimate_ += kFixedTextBytes[static_cast<size_t>(Kind::kParagraph)];
    previous_blank_ = false;
    blank_receiver_ = -1;
    if (next == size || data[next] == '\n') {
      // The paragraph is closed as TakeDefinitions would close it; an empty
      // line after it is taken as a blank line at the top.
      child->definitions_taken = true;
      std::string_view content(data + line_start_, end - line_start_);
      if (content[0] == '[') content = RemoveDefinitions(content);
      leaf->content = content;
      output_estimate_ += content.size();
      if (next == size) return next;
      previous_whole_blank_ = true;
      previous_blank_ = true;
      blank_receiver_ = blank_chain_first_ = blank_chain_last_ = 0;
      return next + 1;
    }
    open_leaf_ = leaf;
    text_runs_.push_back(TextRun{line_start_, next});
    text_last_end_ = end;
    const int columns = top.columns;
    open_.push_back(OpenBlock{child, nullptr, index, columns});
    return next;
  }

  // The current line as a line of the fenced code block at the top of the
  // document, when its indentation holds no tab and it cannot be the closing
  // fence: what the general tests would add, found with one scan of the
  // indentation. Returns false, having done nothing, for any other line.
  bool AddTopCodeLine() {
    const char* const data = src_.data();
    size_t i = line_start_;
    while (i < line_end_ && data[i] == ' ') ++i;
    if (i < line_end_ && data[i] == '\t') return false;
    const int indent = static_cast<int>(i - line_start_);
    Block& fence = Top();
    if (indent <= kMaxBlockIndent && i < line_end_ && data[i] == fence.marker) return false;
    size_t from = line_start_;
    if (indent >= fence_indent_) {
      from += static_cast<size_t>(fence_indent_);
    } else if (i != line_end_) {
      from = i;
    }
    ++open_leaf_->lines.count;
    code_lines_.emplace_back(from, 0);
    output_estimate_ += line_next_ - from + kTabStop;
    previous_blank_ = i >= text_end_;
    blank_receiver_ = -1;
    return true;
  }

  // Whether the previous line was blank and that blank line lies between the
  // children of `container` (an open block): it was received by the container
  // itself or by a list or item (or their indented code) nested directly in
  // it. The blank line recorded that chain of open blocks; an open block
  // whose index lies within the chain's is on it, as blocks are stored in
  // document order and never reopen.
  bool PrecededByBlank(int32_t container) const {
    return previous_blank_ && blank_receiver_ >= 0 && blank_chain_first_ <= container &&
           container <= blank_chain_last_;
  }

  // Records the chain of open blocks that PrecededByBlank accepts for a blank
  // line received by the innermost open block: that block (or, for indented
  // code, its parent) and the lists and items around it, up to and including
  // the first block of another kind.
  void RecordBlankChain() {
    size_t pos = open_.size() - 1;
    if (open_[pos].ptr->kind == Kind::kIndentedCode) --pos;
    blank_chain_last_ = open_[pos].block;
    while (pos > 0 &&
           (open_[pos].ptr->kind == Kind::kItem || open_[pos].ptr->kind == Kind::kList)) {
      --pos;
    }
    blank_chain_first_ = open_[pos].block;
  }

  // ---- Closing blocks ----

  // Small enough to be inlined where containers close by the thousand.
  void Finalize(Block& b) {
    if (b.kind == Kind::kParagraph) {
      CloseParagraph(b);
    } else if (b.kind == Kind::kIndentedCode) {
      DropTrailingBlankCodeLines(b);
    }
  }

  [[gnu::noinline]] void CloseParagraph(Block& b) { TakeDefinitions(b); }

  [[gnu::noinline]] void DropTrailingBlankCodeLines(Block& b) {
    Leaf::Lines& lines = L(b).lines;
    while (lines.count > 0) {
      const size_t start = code_lines_[lines.first + lines.count - 1].start();
      const void* nl = std::memchr(src_.data() + start, '\n', src_.size() - start);
      const size_t end = nl == nullptr
                             ? src_.size()
                             : static_cast<size_t>(static_cast<const char*>(nl) - src_.data());
      if (!RestIsLineSpace(src_.substr(start, end - start))) break;
      --lines.count;
    }
  }

  // Joins a paragraph's lines into its content and removes the link reference
  // definitions at its start; an empty remainder makes it a placeholder.
  // REQUIRES: `b` is the open paragraph.
  [[gnu::always_inline]] void TakeDefinitions(Block& b) {
    if (b.definitions_taken) return;
    b.definitions_taken = true;
    std::string_view rest =
        text_runs_.size() == 1
            ? src_.substr(text_runs_[0].start, text_last_end_ - text_runs_[0].start)
            : JoinRuns();
    text_runs_.clear();  // the paragraph's lines are not needed any more
    if (!rest.empty() && rest[0] == '[') rest = RemoveDefinitions(rest);
    open_leaf_->content = rest;
    output_estimate_ += rest.size();
  }

  // What follows the link reference definitions at the start of `text`,
  // which are added to the references.
  [[gnu::noinline]] std::string_view RemoveDefinitions(std::string_view text) {
    while (!text.empty() && text[0] == '[') {
      size_t taken = ParseReferenceDefinition(text, references_);
      if (taken == 0) break;
      text.remove_prefix(std::min(taken, text.size()));
    }
    return text;
  }

  // The open paragraph's runs of lines (see TextRun), more than one, copied
  // one after another into the arena.
  [[gnu::noinline]] std::string_view JoinRuns() {
    const TextRun* runs = text_runs_.data();
    const size_t n = text_runs_.size();
    size_t total = text_last_end_ - runs[n - 1].start;
    for (size_t i = 0; i + 1 < n; ++i) total += runs[i].next - runs[i].start;
    char* buf = arena_.Allocate(total);
    char* p = buf;
    for (size_t i = 0; i < n; ++i) {
      const size_t end = i + 1 < n ? runs[i].next : text_last_end_;
      std::memcpy(p, src_.data() + runs[i].start, end - runs[i].start);
      p += end - runs[i].start;
    }
    return {buf, total};
  }

  // ---- Adding lines ----

  // A line of the open paragraph (the only one, as a paragraph is always the
  // innermost open block), from `from` on without its leading white space.
  // The line is not blank from `from` on.
  void AddTextLine(size_t from) {
    size_t start = from;
    while (start < text_end_ && IsLineSpace(src_[start])) ++start;
    if (!text_runs_.empty() && text_runs_.back().next == start) {
      text_runs_.back().next = line_next_;
    } else {
      text_runs_.push_back(TextRun{start, line_next_});
    }
    text_last_end_ = text_end_;
  }
  void AddTextLine() { AddTextLine(offset_); }

  void AddCodeLine() {
    output_estimate_ += line_next_ - offset_ + kTabStop;
    ++open_leaf_->lines.count;
    if (partial_tab_) {
      code_lines_.emplace_back(offset_ + 1, kTabStop - column_ % kTabStop);
    } else {
      code_lines_.emplace_back(offset_, 0);
    }
  }

  // ---- One line ----

  void ProcessLine();
  bool MatchOpenBlocks();
  bool TryBlockStarts();
  bool TryAtxHeading();
  bool TryFence();
  bool TryHtmlBlock(bool in_paragraph);
  bool IsThematicBreak();
  bool IsSetextUnderline() const;
  bool TryListItem(bool in_paragraph);
  void AddNestedBullets();
  bool IsClosingFence(const Block& fence) const;

  struct OpenBlock {
    Block* ptr;  // blocks_[block]
    Block* last_child;
    int32_t block;
    int columns;  // item widths summed from the bottom of the stack to here
  };

  static constexpr size_t kUnknown = ~size_t{0};

  // What the parser fills: the parts of the store, under the names the
  // parser uses.
  const std::string_view src_;
  ChunkStore<Block>& blocks_;
  ChunkStore<Leaf>& leaves_;
  std::vector<CodeLine>& code_lines_;
  ReferenceMap& references_;
  TextArena& arena_;
  // The output's size, or a little more: fixed texts of the blocks so far and
  // the length of their content; escaping in content may add to it.
  size_t& output_estimate_;

  // Lines of the open paragraph that follow one another in the source, each
  // line without its leading white space: source[start, next) is the text of
  // the run's lines with their line endings. The last line's text ends,
  // without trailing white space, at text_last_end_.
  struct TextRun {
    size_t start;
    size_t next;
  };
  GrowingStack<TextRun> text_runs_;
  size_t text_last_end_ = 0;
  // The Leaf of the last leaf block added, which is the innermost open block
  // while one is open (a leaf holds no blocks, and another leaf is added only
  // once it has closed).
  Leaf* open_leaf_ = nullptr;
  // The opening fence of the open fenced code block (there is at most one):
  // its length, which saturates (no real fence comes near 2^32 characters),
  // and its indentation in columns.
  uint32_t fence_length_ = 0;
  int fence_indent_ = 0;

  GrowingStack<OpenBlock> open_;  // open blocks, the document first
  size_t blank_pass_ = 0;         // open_[1..blank_pass_] let blank lines through

  size_t line_start_ = 0;
  size_t line_end_ = 0;   // end of the line's text, before its line ending
  size_t line_next_ = 0;  // start of the next line
  size_t text_end_ = 0;   // end of the line's text without trailing white space
  // Per thematic break character ("*", "-", "_"): where the line's longest
  // suffix of that character and white space begins, once computed.
  std::array<size_t, 3> break_suffix_ = {kUnknown, kUnknown, kUnknown};
  int32_t item_started_ = -1;  // the last item that the current line started
  size_t offset_ = 0;
  int column_ = 0;
  bool partial_tab_ = false;
  bool nonspace_valid_ = false;  // first_nonspace_ and blank_ hold for this position
  size_t first_nonspace_ = 0;
  int first_nonspace_column_ = 0;
  int indent_ = 0;
  bool blank_ = false;

  size_t matched_ = 1;  // open blocks that the current line continues
  bool all_matched_ = true;
  bool previous_blank_ = false;
  bool previous_whole_blank_ = false;  // the previous line was blank from its start
  int32_t blank_receiver_ = -1;        // the block that received the previous blank line
  int32_t blank_chain_first_ = -1;     // the chain that RecordBlankChain found for it
  int32_t blank_chain_last_ = -1;
};

}  // namespace commonmark::internal::blocks
