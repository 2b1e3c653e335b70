// Block parser and block writer (tests: tests/commonmark/blocks_test.cpp and the
// conformance runner in tests/commonmark/conformance/).
//
// The source is read once, line by line: each line is matched against the chain
// of open blocks, new block starts are tried on what remains, and the rest of the
// line goes to the innermost open leaf. Blocks live in chunks that never move, in
// document order, each knowing its parent; leaf lines are offsets into the source,
// and paragraph content is a view of the source (or of a text arena when its lines
// are not contiguous). Once the tree is complete and every link reference
// definition is known, the store is written front to back with an explicit stack
// of open ancestors, so neither phase recurses on the input's nesting depth. Deep
// nesting makes one block per input byte: blocks are 12 bytes, and runs of
// markers and of nested quotes or lists take short paths in both phases.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commonmark/internal.hpp"
#include "commonmark/tag_syntax.hpp"

namespace commonmark::internal {
namespace {

constexpr int kTabStop = 4;
constexpr int kCodeIndent = 4;          // columns that begin an indented code block
constexpr int kMaxBlockIndent = 3;      // columns allowed before a block start
constexpr size_t kMinFenceLength = 3;
constexpr int kMaxAtxLevel = 6;
constexpr int kMaxOrderedDigits = 9;
constexpr int kMaxItemSpaces = 4;       // more white space after a marker starts code
constexpr size_t kArenaChunk = 64 * 1024;
constexpr std::string_view kOmitted = "<!-- raw HTML omitted -->\n";

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
// White space of the block rules: space, tab, carriage return, line feed.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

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

// The longest entry and exit texts of each kind together, in the order of
// Kind; content comes on top.
constexpr std::array<size_t, 10> kFixedTextBytes = {
    0,                  // document
    13 + 14,            // "<blockquote>\n", "</blockquote>\n"
    24 + 6,             // "<ol start=\"4294967295\">\n", "</ol>\n"
    5 + 6,              // "<li>\n", "</li>\n"
    3 + 5,              // "<p>", "</p>\n"
    4 + 6,              // "<h1>", "</h1>\n"
    5,                  // "<hr>\n"
    11 + 14,            // "<pre><code>", "</code></pre>\n"
    28 + 2 + 14,        // "<pre><code class=\"language-", "\">", "</code></pre>\n"
    26 + 26,            // the comment twice
};

// The seven kinds of HTML block, by the condition that starts them.
enum class HtmlBlockKind : uint8_t {
  kNone,                   // no HTML block starts
  kRawText,                // 1: script, pre, style, textarea
  kComment,                // 2
  kProcessingInstruction,  // 3
  kDeclaration,            // 4
  kCdata,                  // 5
  kBlockTag,               // 6
  kOtherTag,               // 7
};

// Kinds 1 to 5 end on a line that holds their end text, kinds 6 and 7 before
// a blank line.
bool EndsBeforeBlankLine(HtmlBlockKind kind) { return kind >= HtmlBlockKind::kBlockTag; }

bool IsContainer(Kind k) {
  return k == Kind::kDocument || k == Kind::kBlockQuote || k == Kind::kList || k == Kind::kItem;
}

// Paragraphs, headings and code blocks keep their lines in a Leaf.
bool HasLines(Kind k) {
  return k == Kind::kParagraph || k == Kind::kHeading || k == Kind::kIndentedCode ||
         k == Kind::kFencedCode;
}

bool CanContain(Kind parent, Kind child) {
  if (parent == Kind::kList) return child == Kind::kItem;
  return IsContainer(parent) && child != Kind::kItem;
}

// One line of a leaf block: source[start, end) is its text without the line
// ending, source[end, next) the line ending. `pad` counts columns of a tab that
// the container prefixes used only in part; code writes them as spaces.
struct Line {
  size_t start;
  size_t end;
  size_t next;
  int pad;
};

// 12 bytes: deep nesting makes one block per input byte, so size matters;
// what only leaves need is kept apart in a Leaf. Blocks are stored in document
// order, so a block's first child, when it has one, is the next block.
struct Block {
  Kind kind = Kind::kDocument;
  union {
    uint8_t level = 0;         // heading: 1 to 6
    HtmlBlockKind html_kind;   // HTML block
  };
  bool ended_on_closing_line : 1 = false;  // HTML block
  bool definitions_taken : 1 = false;      // paragraph
  bool tight : 1 = true;                   // list
  bool ordered : 1 = false;                // list
  bool has_children : 1 = false;
  bool has_next : 1 = false;  // a later sibling follows
  char marker = 0;        // list: bullet or delimiter; fenced code: fence character
  int32_t parent = -1;
  union {
    int32_t leaf = -1;  // paragraphs, headings and code blocks: their Leaf
    uint32_t number;    // list: its first number; item: its width in columns
  };
};

static_assert(sizeof(Block) == 12);

struct Leaf {
  size_t first_line = 0;  // lines: lines_[first_line, first_line + line_count)
  size_t line_count = 0;
  std::string_view content;   // paragraph and heading content; fenced code info string
  uint32_t fence_length = 0;  // saturates; no real fence comes near 2^32 characters
  int fence_indent = 0;
};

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
  const T& operator[](int32_t i) const { return const_cast<ChunkStore*>(this)->At(static_cast<size_t>(i)); }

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
// kFirstArenaChunk to kArenaChunk bytes.
class TextArena {
 public:
  char* Allocate(size_t n) {
    if (n > capacity_ - used_) {
      next_chunk_ = std::min(next_chunk_ * 2, kArenaChunk);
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

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* current_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t next_chunk_ = kFirstArenaChunk;
};

// The 63 block tag names of HTML blocks, sorted.
constexpr std::array<std::string_view, 63> kBlockTagNames = {
    "address",  "article",  "aside",    "base",     "basefont", "blockquote", "body",
    "caption",  "center",   "col",      "colgroup", "dd",       "details",    "dialog",
    "dir",      "div",      "dl",       "dt",       "fieldset", "figcaption", "figure",
    "footer",   "form",     "frame",    "frameset", "h1",       "h2",         "h3",
    "h4",       "h5",       "h6",       "head",     "header",   "hr",         "html",
    "iframe",   "legend",   "li",       "link",     "main",     "menu",       "menuitem",
    "meta",     "nav",      "noframes", "ol",       "optgroup", "option",     "p",
    "param",    "search",   "section",  "summary",  "table",    "tbody",      "td",
    "tfoot",    "th",       "thead",    "title",    "tr",       "track",      "ul"};

constexpr size_t kMaxBlockTagName = 10;  // "blockquote", "figcaption"

// A tag name in lower case; empty when it is longer than every block tag name.
class LowerName {
 public:
  explicit LowerName(std::string_view name) {
    if (name.size() > text_.size()) return;
    for (size_t i = 0; i < name.size(); ++i) text_[i] = Lower(name[i]);
    size_ = name.size();
  }
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  std::array<char, kMaxBlockTagName> text_{};
  size_t size_ = 0;
};

bool IsBlockTagName(std::string_view name) {
  LowerName lower(name);
  return !lower.view().empty() &&
         std::binary_search(kBlockTagNames.begin(), kBlockTagNames.end(), lower.view());
}

bool EqualsNoCase(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// Whether `text` begins, ignoring ASCII case, with `lower_word`.
bool StartsWithNoCase(std::string_view text, std::string_view lower_word) {
  return text.size() >= lower_word.size() &&
         EqualsNoCase(text.substr(0, lower_word.size()), lower_word);
}

bool RestIsWhite(std::string_view text) {
  return std::all_of(text.begin(), text.end(), IsWhite);
}

// Kind 7's tag pattern over a whole line (`s` starts at "<" and ends before
// the line ending): the tag's name and whether it is a closing tag, or
// std::nullopt when the line is not exactly one tag followed by white space.
std::optional<ScannedTag> ScanLineTag(std::string_view s) {
  std::optional<ScannedTag> tag = ScanTag(s, 0, DirectFinder{s}, SpacesAfterSlash::kAllowed);
  if (!tag || !RestIsWhite(s.substr(tag->end))) return std::nullopt;
  return tag;
}

// The kind of HTML block that `s` (from "<" to the end of the line, without
// its line ending) starts, or kNone. Kind 7 is reported only when
// `may_be_kind7`.
HtmlBlockKind HtmlStartKind(std::string_view s, bool may_be_kind7) {
  std::string_view after = s.substr(1);
  for (std::string_view word : {"script", "pre", "style", "textarea"}) {
    if (StartsWithNoCase(after, word)) {
      std::string_view rest = after.substr(word.size());
      if (rest.empty() || IsWhite(rest[0]) || rest[0] == '\f' || rest[0] == '>' ||
          rest.starts_with("/>")) {
        return HtmlBlockKind::kRawText;
      }
    }
  }
  if (after.starts_with("!--")) return HtmlBlockKind::kComment;
  if (after.starts_with("?")) return HtmlBlockKind::kProcessingInstruction;
  if (after.size() >= 2 && after[0] == '!' && after[1] >= 'A' && after[1] <= 'Z') {
    return HtmlBlockKind::kDeclaration;
  }
  if (after.starts_with("![CDATA[")) return HtmlBlockKind::kCdata;
  if (const std::optional<ScannedTag> tag = ScanLineTag(s)) {
    if (IsBlockTagName(tag->name)) return HtmlBlockKind::kBlockTag;
    LowerName lower(tag->name);
    if (lower.view() != "script" && lower.view() != "style" && lower.view() != "pre" &&
        may_be_kind7) {
      return HtmlBlockKind::kOtherTag;
    }
  }
  // The short form of kind 6.
  size_t i = 0;
  if (i < after.size() && after[i] == '/') {
    ++i;
    while (i < after.size() && after[i] == ' ') ++i;
  }
  size_t name_start = i;
  while (i < after.size() && (IsLetter(after[i]) || IsDigit(after[i]))) ++i;
  if (i == name_start || !IsBlockTagName(after.substr(name_start, i - name_start))) {
    return HtmlBlockKind::kNone;
  }
  std::string_view rest = after.substr(i);
  if (rest.empty() || IsWhite(rest[0]) || rest[0] == '>' || rest.starts_with("/>")) {
    return HtmlBlockKind::kBlockTag;
  }
  return HtmlBlockKind::kNone;
}

// Whether `line` meets the end condition of an HTML block of kind 1 to 5.
bool HtmlEnds(HtmlBlockKind kind, std::string_view line) {
  switch (kind) {
    case HtmlBlockKind::kRawText:
      for (size_t i = line.find("</"); i != std::string_view::npos; i = line.find("</", i + 1)) {
        std::string_view rest = line.substr(i + 2);
        for (std::string_view word : {"script>", "pre>", "style>", "textarea>"}) {
          if (StartsWithNoCase(rest, word)) return true;
        }
      }
      return false;
    case HtmlBlockKind::kComment:
      return line.find("-->") != std::string_view::npos;
    case HtmlBlockKind::kProcessingInstruction:
      return line.find("?>") != std::string_view::npos;
    case HtmlBlockKind::kDeclaration:
      return line.find('>') != std::string_view::npos;
    case HtmlBlockKind::kCdata:
      return line.find("]]>") != std::string_view::npos;
    default:
      return false;
  }
}

class BlockParser {
 public:
  explicit BlockParser(std::string_view source)
      : src_(source), references_(ReferenceOutputBudget(source.size())) {
    open_.push_back(OpenBlock{blocks_.Add().second, nullptr, 0, 0});
  }

  void Parse() {
    size_t pos = 0;
    while (pos < src_.size()) {
      const void* nl = std::memchr(src_.data() + pos, '\n', src_.size() - pos);
      line_start_ = pos;
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - src_.data());
        line_next_ = at + 1;
        line_end_ = (at > pos && src_[at - 1] == '\r') ? at - 1 : at;
      } else {
        line_end_ = line_next_ = src_.size();
      }
      text_end_ = line_end_;
      while (text_end_ > line_start_ && IsWhite(src_[text_end_ - 1])) --text_end_;
      break_suffix_ = {kUnknown, kUnknown, kUnknown};
      item_started_ = -1;
      // A blank line after a blank line changes nothing unless a code or HTML
      // block takes it as content; runs of blank lines are skipped at once.
      Kind tip = Top().kind;
      bool whole_blank = text_end_ == line_start_;
      bool repeat_blank = whole_blank && previous_whole_blank_ && tip != Kind::kFencedCode &&
                          tip != Kind::kIndentedCode && tip != Kind::kHtml;
      if (!repeat_blank) ProcessLine();
      previous_whole_blank_ = whole_blank;
      pos = line_next_;
    }
    while (open_.size() > 1) Pop();
  }

  void Render(std::string& out);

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
  int32_t AddChild(Kind kind) {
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
    if (HasLines(kind)) child.leaf = leaves_.Add().first;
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
    return index;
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
    return blocks_[AddChild(kind)];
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
    while (pos > 0 && (open_[pos].ptr->kind == Kind::kItem || open_[pos].ptr->kind == Kind::kList)) {
      --pos;
    }
    blank_chain_first_ = open_[pos].block;
  }

  // ---- Closing blocks ----

  void Finalize(Block& b) {
    if (b.kind == Kind::kParagraph) {
      TakeDefinitions(b);
    } else if (b.kind == Kind::kIndentedCode) {
      while (L(b).line_count > 0) {
        const Line& l = lines_[L(b).first_line + L(b).line_count - 1];
        if (!RestIsWhite(src_.substr(l.start, l.end - l.start))) break;
        --L(b).line_count;
      }
    }
  }

  // Joins a paragraph's lines into its content and removes the link reference
  // definitions at its start; an empty remainder makes it a placeholder.
  void TakeDefinitions(Block& b) {
    if (b.definitions_taken) return;
    b.definitions_taken = true;
    std::string_view rest = JoinLines(b);
    lines_.resize(L(b).first_line);  // paragraph lines are not needed any more
    L(b).line_count = 0;
    while (!rest.empty() && rest[0] == '[') {
      size_t taken = ParseReferenceDefinition(rest, references_);
      if (taken == 0) break;
      rest.remove_prefix(std::min(taken, rest.size()));
    }
    L(b).content = rest;
    output_estimate_ += rest.size();
  }

  std::string_view JoinLines(const Block& b) {
    const Line* lines = lines_.data() + L(b).first_line;
    size_t n = L(b).line_count;
    size_t last_end = lines[n - 1].end;
    while (last_end > lines[n - 1].start && IsWhite(src_[last_end - 1])) --last_end;
    bool contiguous = true;
    size_t total = last_end - lines[n - 1].start;
    for (size_t i = 0; i + 1 < n; ++i) {
      contiguous = contiguous && lines[i + 1].start == lines[i].next;
      total += lines[i].next - lines[i].start;
    }
    if (contiguous) return src_.substr(lines[0].start, last_end - lines[0].start);
    char* buf = arena_.Allocate(total);
    char* p = buf;
    for (size_t i = 0; i < n; ++i) {
      size_t end = i + 1 < n ? lines[i].next : last_end;
      std::memcpy(p, src_.data() + lines[i].start, end - lines[i].start);
      p += end - lines[i].start;
    }
    return {buf, total};
  }

  // ---- Adding lines ----

  void AddTextLine(Block& b) {
    size_t start = offset_;
    while (start < line_end_ && IsWhite(src_[start])) ++start;
    AddLine(b, Line{start, line_end_, line_next_, 0});
  }

  void AddCodeLine(Block& b) {
    output_estimate_ += line_next_ - offset_ + kTabStop;
    if (partial_tab_) {
      AddLine(b, Line{offset_ + 1, line_end_, line_next_, kTabStop - column_ % kTabStop});
    } else {
      AddLine(b, Line{offset_, line_end_, line_next_, 0});
    }
  }

  void AddLine(Block& b, Line line) {
    if (L(b).line_count == 0) L(b).first_line = lines_.size();
    lines_.push_back(line);
    ++L(b).line_count;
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
    int64_t unused = 0;  // keeps entries 32 bytes, so the stack's size is a shift
  };

  static constexpr size_t kUnknown = ~size_t{0};

  std::string_view src_;
  ChunkStore<Block> blocks_;
  ChunkStore<Leaf> leaves_;
  std::vector<OpenBlock> open_;  // open blocks, the document first
  size_t blank_pass_ = 0;        // open_[1..blank_pass_] let blank lines through
  std::vector<Line> lines_;
  ReferenceMap references_;
  TextArena arena_;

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

  // The output's size, or a little more: fixed texts of the blocks so far and
  // the length of their content; escaping in content may add to it.
  size_t output_estimate_ = 0;

  size_t matched_ = 1;       // open blocks that the current line continues
  bool all_matched_ = true;
  bool previous_blank_ = false;
  bool previous_whole_blank_ = false;  // the previous line was blank from its start
  int32_t blank_receiver_ = -1;  // the block that received the previous blank line
  int32_t blank_chain_first_ = -1;  // the chain that RecordBlankChain found for it
  int32_t blank_chain_last_ = -1;
};

void BlockParser::ProcessLine() {
  offset_ = line_start_;
  column_ = 0;
  partial_tab_ = false;
  nonspace_valid_ = false;
  // After the matching, blank_ tells whether the rest of the line is blank
  // (the open blocks consume only white space past the point it was found).
  bool line_done = MatchOpenBlocks();
  if (!line_done && !blank_) line_done = TryBlockStarts();
  bool blank = false;
  if (!line_done) {
    if (!blank_) FindNextNonspace();
    blank = blank_;
    Block& tip = Top();
    if (!all_matched_ && !blank && tip.kind == Kind::kParagraph) {
      AddTextLine(tip);  // lazy continuation
    } else {
      CloseUnmatched();
      Block& container = Top();
      switch (container.kind) {
        case Kind::kIndentedCode:
        case Kind::kFencedCode:
          AddCodeLine(container);
          break;
        case Kind::kHtml:
          if (!EndsBeforeBlankLine(container.html_kind) &&
              HtmlEnds(container.html_kind, RestOfLine(offset_))) {
            container.ended_on_closing_line = true;
            Pop();
          }
          break;
        case Kind::kParagraph:
          AddTextLine(container);
          break;
        default:
          if (!blank) AddTextLine(blocks_[AddChild(Kind::kParagraph)]);
          break;
      }
    }
  }
  previous_blank_ = blank;
  blank_receiver_ = -1;
  if (blank) {
    int32_t r = open_.back().block;
    const Block& b = *open_.back().ptr;
    bool hidden = b.kind == Kind::kBlockQuote || b.kind == Kind::kFencedCode ||
                  b.kind == Kind::kHtml || (r == item_started_ && !b.has_children);
    if (!hidden) {
      blank_receiver_ = r;
      RecordBlankChain();
    }
  }
}

// Matches the line against the open blocks; sets matched_. Returns true when
// the line is used up (a closing fence).
bool BlockParser::MatchOpenBlocks() {
  size_t i = 1;
  FindNextNonspace();
  if (blank_ && blank_pass_ > 0) {
    AdvanceColumns(std::min(indent_, open_[blank_pass_].columns));
    i = 1 + blank_pass_;
  }
  for (; i < open_.size(); ++i) {
    Block& b = *open_[i].ptr;
    FindNextNonspace();
    bool ok = true;
    switch (b.kind) {
      case Kind::kBlockQuote:
        ok = indent_ <= kMaxBlockIndent && At(first_nonspace_) == '>';
        if (ok) {
          AdvanceToNonspace();
          AdvanceBytes(1);
          if (IsSpaceOrTab(At(offset_))) AdvanceColumns(1);
        }
        break;
      case Kind::kList:
        break;
      case Kind::kItem:
        if (blank_) {
          ok = b.has_children;
          if (ok) AdvanceColumns(std::min(indent_, static_cast<int>(b.number)));
        } else {
          ok = indent_ >= static_cast<int>(b.number);
          if (ok) AdvanceColumns(static_cast<int>(b.number));
        }
        break;
      case Kind::kFencedCode:
        if (IsClosingFence(b)) {
          matched_ = i + 1;
          all_matched_ = true;
          Pop();
          return true;
        }
        if (indent_ >= L(b).fence_indent) {
          AdvanceColumns(L(b).fence_indent);
        } else if (first_nonspace_ != line_end_) {
          AdvanceToNonspace();
        }
        break;
      case Kind::kIndentedCode:
        if (indent_ >= kCodeIndent) {
          AdvanceColumns(kCodeIndent);
        } else if (blank_) {
          AdvanceToNonspace();
        } else {
          ok = false;
        }
        break;
      case Kind::kHtml:
        ok = !(EndsBeforeBlankLine(b.html_kind) && blank_);
        break;
      case Kind::kParagraph:
        ok = !blank_;
        break;
      default:
        ok = false;
        break;
    }
    if (!ok) break;
  }
  matched_ = i;
  all_matched_ = matched_ == open_.size();
  return false;
}

bool BlockParser::IsClosingFence(const Block& fence) const {
  if (indent_ > kMaxBlockIndent || At(first_nonspace_) != fence.marker) return false;
  size_t i = first_nonspace_;
  while (i < line_end_ && src_[i] == fence.marker) ++i;
  if (i - first_nonspace_ < L(fence).fence_length) return false;
  return RestIsBlank(i);
}

// Tries new block starts on what the open blocks left of the line. Returns
// true when a leaf took the whole line.
bool BlockParser::TryBlockStarts() {
  bool maybe_lazy = Top().kind == Kind::kParagraph;
  for (;;) {
    Kind ck = open_[matched_ - 1].ptr->kind;
    if (ck == Kind::kFencedCode || ck == Kind::kIndentedCode || ck == Kind::kHtml) return false;
    FindNextNonspace();
    if (blank_) return false;
    bool in_paragraph = ck == Kind::kParagraph || (!all_matched_ && maybe_lazy);
    if (indent_ >= kCodeIndent) {
      if (!maybe_lazy) {
        AdvanceColumns(kCodeIndent);
        AddChild(Kind::kIndentedCode);
      }
      return false;
    }
    char c = src_[first_nonspace_];
    if (c == '>') {
      AdvanceToNonspace();
      AdvanceBytes(1);
      if (IsSpaceOrTab(At(offset_))) AdvanceColumns(1);
      AddChild(Kind::kBlockQuote);
      // Markers right after one another each open a block quote inside the
      // last; the general tests above would take the same path for each.
      while (offset_ < line_end_ && src_[offset_] == '>') {
        AdvanceBytes(1);
        if (IsSpaceOrTab(At(offset_))) AdvanceColumns(1);
        AddFirstChild(Kind::kBlockQuote);
      }
      maybe_lazy = false;
      continue;
    }
    if (c == '#' && TryAtxHeading()) return true;
    if ((c == '`' || c == '~') && TryFence()) return true;
    if (c == '<' && TryHtmlBlock(in_paragraph)) return true;
    if (ck == Kind::kParagraph && (c == '=' || c == '-') && IsSetextUnderline()) {
      Block& p = Top();
      TakeDefinitions(p);
      if (L(p).content.empty()) {
        // Only definitions stood above: read the line as if no paragraph had.
        Pop();
        matched_ = open_.size();
        maybe_lazy = false;
        continue;
      }
      p.kind = Kind::kHeading;
      p.level = c == '=' ? 1 : 2;
      Pop();
      return true;
    }
    if ((c == '*' || c == '-' || c == '_') && IsThematicBreak()) {
      AddChild(Kind::kThematicBreak);
      Pop();
      return true;
    }
    if (TryListItem(ck == Kind::kParagraph)) {
      AddNestedBullets();
      maybe_lazy = false;
      continue;
    }
    return false;
  }
}

bool BlockParser::TryAtxHeading() {
  size_t i = first_nonspace_;
  while (i < line_end_ && src_[i] == '#') ++i;
  int level = static_cast<int>(i - first_nonspace_);
  if (level > kMaxAtxLevel || (i < line_end_ && !IsWhite(src_[i]))) return false;
  size_t start = i;
  while (start < line_end_ && IsWhite(src_[start])) ++start;
  size_t end = line_end_;
  while (end > start && IsWhite(src_[end - 1])) --end;
  size_t run = end;
  while (run > start && src_[run - 1] == '#') --run;
  if (run == start) {
    end = start;
  } else if (run < end && IsWhite(src_[run - 1])) {
    end = run;
    while (end > start && IsWhite(src_[end - 1])) --end;
  }
  Block& h = blocks_[AddChild(Kind::kHeading)];
  h.level = static_cast<uint8_t>(level);
  L(h).content = src_.substr(start, end - start);
  output_estimate_ += end - start;
  Pop();
  return true;
}

bool BlockParser::TryFence() {
  char fence = src_[first_nonspace_];
  size_t i = first_nonspace_;
  while (i < line_end_ && src_[i] == fence) ++i;
  size_t length = i - first_nonspace_;
  if (length < kMinFenceLength) return false;
  std::string_view info = RestOfLine(i);
  if (fence == '`' && info.find('`') != std::string_view::npos) return false;
  while (!info.empty() && IsWhite(info.front())) info.remove_prefix(1);
  while (!info.empty() && IsWhite(info.back())) info.remove_suffix(1);
  int indent = indent_;
  Block& b = blocks_[AddChild(Kind::kFencedCode)];
  b.marker = fence;
  L(b).fence_length = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
  L(b).fence_indent = indent;
  L(b).content = info;
  output_estimate_ += info.size();
  return true;
}

bool BlockParser::TryHtmlBlock(bool in_paragraph) {
  std::string_view line = RestOfLine(first_nonspace_);
  const HtmlBlockKind kind = HtmlStartKind(line, !in_paragraph);
  if (kind == HtmlBlockKind::kNone) return false;
  Block& b = blocks_[AddChild(Kind::kHtml)];
  b.html_kind = kind;
  if (!EndsBeforeBlankLine(kind) && HtmlEnds(kind, line)) Pop();
  return true;
}

// Nested list markers try a break at each of them, so the test first checks,
// in constant time after one backward scan per line, that the rest of the line
// holds only the break character and white space.
bool BlockParser::IsThematicBreak() {
  char c = src_[first_nonspace_];
  size_t& suffix = break_suffix_[c == '*' ? 0 : c == '-' ? 1 : 2];
  if (suffix == kUnknown) {
    suffix = text_end_;
    while (suffix > line_start_ && (src_[suffix - 1] == c || IsWhite(src_[suffix - 1]))) --suffix;
  }
  if (first_nonspace_ < suffix) return false;
  int count = 0;
  for (size_t i = first_nonspace_; i < text_end_ && count < 3; ++i) count += src_[i] == c;
  return count >= 3;
}

// Bullets of the form "- x" right after the item that the line has just
// opened each open a list and an item in the last; the general tests of
// TryBlockStarts would take the same steps for each. Stops where anything
// else follows, and leaves a thematic break to the general tests.
void BlockParser::AddNestedBullets() {
  constexpr int kWidth = 2;  // a bullet and one space
  while (offset_ + kWidth < line_end_) {
    char c = src_[offset_];
    if ((c != '-' && c != '+' && c != '*') || src_[offset_ + 1] != ' ' ||
        IsWhite(src_[offset_ + 2])) {
      return;
    }
    first_nonspace_ = offset_;
    first_nonspace_column_ = column_;
    indent_ = 0;
    blank_ = false;
    nonspace_valid_ = true;
    if (c != '+' && IsThematicBreak()) return;
    Block& list = AddFirstChild(Kind::kList);
    list.marker = c;
    list.number = 1;
    Block& item = AddFirstChild(Kind::kItem);
    item.number = kWidth;
    open_.back().columns = open_[open_.size() - 2].columns + kWidth;
    item_started_ = open_.back().block;
    AdvanceBytes(kWidth);
  }
}

bool BlockParser::IsSetextUnderline() const {
  char c = src_[first_nonspace_];
  size_t i = first_nonspace_;
  while (i < line_end_ && src_[i] == c) ++i;
  return RestIsBlank(i);
}

bool BlockParser::TryListItem(bool in_paragraph) {
  size_t i = first_nonspace_;
  char c = src_[i];
  bool ordered = false;
  uint32_t number = 1;
  char marker = c;
  if (c == '-' || c == '+' || c == '*') {
    ++i;
  } else if (IsDigit(c)) {
    number = 0;
    while (i < line_end_ && IsDigit(src_[i]) && i - first_nonspace_ < kMaxOrderedDigits) {
      number = number * 10 + static_cast<uint32_t>(src_[i] - '0');
      ++i;
    }
    if (i >= line_end_ || (src_[i] != '.' && src_[i] != ')')) return false;
    marker = src_[i];
    ordered = true;
    ++i;
  } else {
    return false;
  }
  // The marker must be followed by a space, a tab, a line feed or the end of
  // the input; a carriage return does not count.
  if (i < src_.size() && src_[i] != ' ' && src_[i] != '\t' && src_[i] != '\n') return false;
  int marker_width = static_cast<int>(i - first_nonspace_);
  int marker_column = first_nonspace_column_ + marker_width;
  size_t j = i;
  int cols = marker_column;
  while (j < line_end_ && IsSpaceOrTab(src_[j])) {
    cols += src_[j] == '\t' ? kTabStop - cols % kTabStop : 1;
    ++j;
  }
  bool rest_blank = RestIsBlank(j);
  if (in_paragraph && (rest_blank || (ordered && number != 1))) return false;
  int spaces = cols - marker_column;
  int marker_offset = indent_;
  AdvanceToNonspace();
  AdvanceBytes(static_cast<size_t>(marker_width));
  int padding;
  if (rest_blank || spaces > kMaxItemSpaces) {
    padding = marker_width + 1;
    if (!rest_blank) AdvanceColumns(1);
  } else {
    padding = marker_width + spaces;
    AdvanceColumns(spaces);
  }
  const Block& container = *open_[matched_ - 1].ptr;
  bool same_list = container.kind == Kind::kList && container.ordered == ordered &&
                   container.marker == marker;
  if (!same_list) {
    Block& list = AddContainer(Kind::kList);
    list.ordered = ordered;
    list.marker = marker;
    list.number = number;
  }
  Block& item = AddContainer(Kind::kItem);
  item.number = static_cast<uint32_t>(marker_offset + padding);
  // The stack entry was pushed before the width was known.
  open_.back().columns = open_[open_.size() - 2].columns + marker_offset + padding;
  item_started_ = open_.back().block;
  return true;
}

// ---- Writing ----

// The blocks are stored in document order (a block is always added after its
// parent and after every block of its earlier siblings), so writing walks the
// store once from the front and keeps the chain of open ancestors on a stack.
void BlockParser::Render(std::string& out) {
  out.reserve(out.size() + output_estimate_);
  Appender w(out);
  // A block quote that is the last child of the block quote below it shares
  // that one's entry, and so does a bullet list that is the last child of an
  // item, together with its only item: `nested` counts such quotes or such
  // lists, which all close together. The entry texts of the quotes wait in
  // `pending_quotes` until the next block.
  struct Ancestor {
    const Block* block;
    int32_t index;
    uint32_t nested = 0;
    const Block* list = nullptr;  // for an item, its list
  };
  // The open ancestors, the document first; no block is nested deeper than
  // the open-block stack of the parser ever was.
  std::vector<Ancestor> stack(open_.capacity() + 1);
  Ancestor* top = stack.data();  // the innermost open ancestor
  size_t pending_quotes = 0;
  const Block* deferred_list = nullptr;  // a list whose entry waits for its first item
  int32_t deferred_index = 0;
  bool item_opened = false;  // the last block written is an item that has children
  // Whether `b`, whose parent is `top`, is a tight paragraph.
  auto is_tight_paragraph = [&](const Block& b) {
    if (b.kind != Kind::kParagraph) return false;
    return top->block->kind == Kind::kItem && top->list->tight;
  };
  auto write_code = [&](const Block& b) {
    for (size_t i = 0; i < L(b).line_count; ++i) {
      const Line& l = lines_[L(b).first_line + i];
      w.AppendRepeated(" ", static_cast<size_t>(l.pad));
      WriteRaw(src_.substr(l.start, l.next - l.start), w);
    }
  };
  // Writes a leaf's entry text, content and exit text.
  auto write_leaf = [&](const Block& b) {
    switch (b.kind) {
      case Kind::kParagraph:
        if (L(b).content.empty()) break;  // definition placeholder
        if (is_tight_paragraph(b)) {
          WriteInlines(L(b).content, references_, w);
          if (b.has_next) w.Append('\n');
        } else {
          w.Append("<p>");
          WriteInlines(L(b).content, references_, w);
          w.Append("</p>\n");
        }
        break;
      case Kind::kHeading: {
        const char level = static_cast<char>('0' + b.level);
        w.Append("<h");
        w.Append(level);
        w.Append('>');
        WriteInlines(L(b).content, references_, w);
        w.Append("</h");
        w.Append(level);
        w.Append(">\n");
        break;
      }
      case Kind::kThematicBreak:
        w.Append("<hr>\n");
        break;
      case Kind::kIndentedCode:
        w.Append("<pre><code>");
        write_code(b);
        w.Append("</code></pre>\n");
        break;
      case Kind::kFencedCode: {
        if (L(b).content.empty()) {
          w.Append("<pre><code>");
        } else {
          w.Append("<pre><code class=\"language-");
          WriteResolved(L(b).content.substr(0, L(b).content.find(' ')), w);
          w.Append("\">");
        }
        write_code(b);
        w.Append("</code></pre>\n");
        break;
      }
      case Kind::kHtml:
        w.Append(kOmitted);
        if (b.ended_on_closing_line) w.Append(kOmitted);
        break;
      default:
        break;
    }
  };
  // The exit text of a container.
  auto leave = [&](const Block& b) {
    switch (b.kind) {
      case Kind::kBlockQuote:
        w.Append("</blockquote>\n");
        break;
      case Kind::kList:
        w.Append(b.ordered ? std::string_view("</ol>\n") : std::string_view("</ul>\n"));
        break;
      case Kind::kItem:
        w.Append("</li>\n");
        break;
      default:
        break;
    }
  };
  // Writes the exit texts of the innermost open ancestor and pops it.
  auto close_top = [&] {
    if (top->block->kind == Kind::kItem) {
      w.AppendRepeated("</li>\n</ul>\n", top->nested);
    } else {
      w.AppendRepeated("</blockquote>\n", top->nested);
    }
    leave(*top->block);
    --top;
  };
  blocks_.ForEach([&](int32_t index, const Block& b) {
    if (index == 0) {
      *top = {&b, 0, 0, nullptr};
      return;
    }
    if (deferred_list != nullptr) {
      // `b` is the deferred list's first item.
      const Block* list = deferred_list;
      deferred_list = nullptr;
      if (!b.has_next && b.has_children) {
        top->block = &b;
        top->index = index;
        top->list = list;
        ++top->nested;
        w.Append("<li>");
        item_opened = true;
        return;
      }
      *++top = {list, deferred_index, 0, nullptr};
    }
    if (b.kind == Kind::kBlockQuote && b.parent == top->index && b.has_children && !b.has_next &&
        top->block->kind == Kind::kBlockQuote) {
      top->block = &b;
      top->index = index;
      ++top->nested;
      ++pending_quotes;
      return;
    }
    w.AppendRepeated("<blockquote>\n", pending_quotes);
    pending_quotes = 0;
    while (top->index != b.parent) close_top();
    if (item_opened) {
      // The line feed after "<li>" when the first block is no tight paragraph.
      bool no_break = b.kind == Kind::kParagraph &&
                      (L(b).content.empty() || is_tight_paragraph(b));
      if (!no_break) w.Append('\n');
      item_opened = false;
    }
    switch (b.kind) {
      case Kind::kBlockQuote:
        w.Append("<blockquote>\n");
        break;
      case Kind::kList:
        if (!b.ordered) {
          w.Append("<ul>\n");
          if (!b.has_next && top->block->kind == Kind::kItem) {
            deferred_list = &b;
            deferred_index = index;
            return;
          }
        } else if (b.number == 1) {
          w.Append("<ol>\n");
        } else {
          w.Append("<ol start=\"");
          w.AppendNumber(b.number);
          w.Append("\">\n");
        }
        break;
      case Kind::kItem:
        w.Append("<li>");
        item_opened = b.has_children;
        break;
      default:
        write_leaf(b);
        return;
    }
    if (b.has_children) {
      const Block* list = b.kind == Kind::kItem ? top->block : nullptr;
      *++top = {&b, index, 0, list};
    } else {
      leave(b);
    }
  });
  w.AppendRepeated("<blockquote>\n", pending_quotes);
  if (deferred_list != nullptr) *++top = {deferred_list, deferred_index, 0, nullptr};
  while (top != stack.data()) close_top();
}

}  // namespace

void WriteDocument(std::string_view source, std::string& out) {
  BlockParser parser(source);
  parser.Parse();
  parser.Render(out);
}

}  // namespace commonmark::internal
