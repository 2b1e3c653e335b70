// Block parser and block writer (tests: tests/commonmark/blocks_test.cpp and the
// conformance runner in tests/commonmark/conformance/).
//
// The source is read once, line by line: each line is matched against the chain
// of open blocks, new block starts are tried on what remains, and the rest of the
// line goes to the innermost open leaf. Blocks live in fixed chunks linked by
// indices, leaf lines are offsets into the source, and paragraph content is a view
// of the source (or of a text arena when its lines are not contiguous). Once the
// tree is complete and every link reference definition is known, the tree is
// written in document order by following parent and sibling links, so neither
// phase recurses on the input's nesting depth.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commonmark/internal.hpp"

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

bool IsContainer(Kind k) {
  return k == Kind::kDocument || k == Kind::kBlockQuote || k == Kind::kList || k == Kind::kItem;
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

// 24 bytes: deep nesting makes one block per input byte, so size matters;
// what only leaves need is kept apart in a Leaf.
struct Block {
  Kind kind = Kind::kDocument;
  uint8_t level = 0;                   // heading level; HTML block kind
  bool ended_on_closing_line : 1 = false;  // HTML block
  bool definitions_taken : 1 = false;      // paragraph
  bool tight : 1 = true;                   // list
  bool ordered : 1 = false;                // list
  char marker = 0;        // list: bullet or delimiter; fenced code: fence character
  int32_t parent = -1;
  int32_t first_child = -1;
  int32_t next = -1;
  uint32_t depth = 0;
  union {
    int32_t leaf = -1;  // paragraphs, headings and code blocks: their Leaf
    uint32_t number;    // list: its first number; item: its width in columns
  };
};

static_assert(sizeof(Block) == 24);

struct Leaf {
  size_t first_line = 0;  // lines: lines_[first_line, first_line + line_count)
  size_t line_count = 0;
  std::string_view content;   // paragraph and heading content; fenced code info string
  uint32_t fence_length = 0;  // saturates; no real fence comes near 2^32 characters
  int fence_indent = 0;
};

// Elements in chunks that never move: chunk c holds kFirstChunk << c
// elements, so a short article touches one small chunk and a long one needs
// only a few dozen chunks.
template <typename T>
class ChunkStore {
 public:
  T& operator[](int32_t i) { return At(static_cast<size_t>(i)); }
  const T& operator[](int32_t i) const { return const_cast<ChunkStore*>(this)->At(static_cast<size_t>(i)); }

  size_t size() const { return size_; }

  int32_t Add() {
    if (size_ == capacity_) {
      size_t length = kFirstChunk << chunks_.size();
      chunks_.emplace_back(new T[length]);
      capacity_ += length;
    }
    return static_cast<int32_t>(size_++);
  }

 private:
  static constexpr size_t kFirstChunk = 64;

  // Chunk c starts at element kFirstChunk * (2^c - 1).
  T& At(size_t i) {
    size_t c = static_cast<size_t>(std::bit_width(i / kFirstChunk + 1)) - 1;
    return chunks_[c][i - kFirstChunk * ((size_t{1} << c) - 1)];
  }

  std::vector<std::unique_ptr<T[]>> chunks_;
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

// Kind 7's tag pattern over a whole line (`text` starts at "<" and ends before
// the line ending). Returns the tag name and whether it is a closing tag, or an
// empty name when the line is not exactly one tag followed by white space.
struct LineTag {
  std::string_view name;
  bool closing = false;
};

size_t SkipWhite(std::string_view s, size_t i) {
  while (i < s.size() && IsWhite(s[i])) ++i;
  return i;
}

bool IsAttributeNameStart(char c) { return IsLetter(c) || c == '_' || c == ':'; }
bool IsAttributeNameChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '.' || c == ':' || c == '-';
}
bool IsUnquotedValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '"' && c != '\'' && c != '=' && c != '<' && c != '>' &&
         c != '`';
}

LineTag ScanLineTag(std::string_view s) {
  size_t i = 1;
  bool closing = false;
  if (i < s.size() && s[i] == '/') {
    closing = true;
    ++i;
    while (i < s.size() && s[i] == ' ') ++i;
  }
  if (i >= s.size() || !IsLetter(s[i])) return {};
  size_t name_start = i;
  while (i < s.size() && (IsLetter(s[i]) || IsDigit(s[i]) || s[i] == '-')) ++i;
  std::string_view name = s.substr(name_start, i - name_start);
  if (closing) {
    i = SkipWhite(s, i);
    if (i >= s.size() || s[i] != '>') return {};
    ++i;
  } else {
    for (;;) {
      size_t after_white = SkipWhite(s, i);
      if (after_white == i || after_white >= s.size() || !IsAttributeNameStart(s[after_white])) {
        i = after_white;
        break;
      }
      i = after_white + 1;
      while (i < s.size() && IsAttributeNameChar(s[i])) ++i;
      size_t j = SkipWhite(s, i);
      if (j < s.size() && s[j] == '=') {
        j = SkipWhite(s, j + 1);
        if (j >= s.size()) return {};
        if (s[j] == '"' || s[j] == '\'') {
          size_t close = s.find(s[j], j + 1);
          if (close == std::string_view::npos) return {};
          i = close + 1;
        } else {
          size_t v = j;
          while (v < s.size() && IsUnquotedValueChar(s[v])) ++v;
          if (v == j) return {};
          i = v;
        }
      }
    }
    if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '>') {
      i += 2;
    } else if (i < s.size() && s[i] == '>') {
      ++i;
    } else {
      return {};
    }
  }
  if (!RestIsWhite(s.substr(i))) return {};
  return {name, closing};
}

// The HTML block kind that `text` (from "<" to the end of the line, without
// its line ending) starts, or 0. Kind 7 is reported only when `may_be_kind7`.
int HtmlStartKind(std::string_view s, bool may_be_kind7) {
  std::string_view after = s.substr(1);
  for (std::string_view word : {"script", "pre", "style", "textarea"}) {
    if (StartsWithNoCase(after, word)) {
      std::string_view rest = after.substr(word.size());
      if (rest.empty() || IsWhite(rest[0]) || rest[0] == '\f' || rest[0] == '>' ||
          rest.starts_with("/>")) {
        return 1;
      }
    }
  }
  if (after.starts_with("!--")) return 2;
  if (after.starts_with("?")) return 3;
  if (after.size() >= 2 && after[0] == '!' && after[1] >= 'A' && after[1] <= 'Z') return 4;
  if (after.starts_with("![CDATA[")) return 5;
  LineTag tag = ScanLineTag(s);
  if (!tag.name.empty()) {
    if (IsBlockTagName(tag.name)) return 6;
    LowerName lower(tag.name);
    if (lower.view() != "script" && lower.view() != "style" && lower.view() != "pre" &&
        may_be_kind7) {
      return 7;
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
  if (i == name_start || !IsBlockTagName(after.substr(name_start, i - name_start))) return 0;
  std::string_view rest = after.substr(i);
  if (rest.empty() || IsWhite(rest[0]) || rest[0] == '>' || rest.starts_with("/>")) return 6;
  return 0;
}

// Whether `line` meets the end condition of an HTML block of kind 1 to 5.
bool HtmlEnds(int kind, std::string_view line) {
  switch (kind) {
    case 1:
      for (size_t i = line.find("</"); i != std::string_view::npos; i = line.find("</", i + 1)) {
        std::string_view rest = line.substr(i + 2);
        for (std::string_view word : {"script>", "pre>", "style>", "textarea>"}) {
          if (StartsWithNoCase(rest, word)) return true;
        }
      }
      return false;
    case 2:
      return line.find("-->") != std::string_view::npos;
    case 3:
      return line.find("?>") != std::string_view::npos;
    case 4:
      return line.find('>') != std::string_view::npos;
    case 5:
      return line.find("]]>") != std::string_view::npos;
    default:
      return false;
  }
}

class BlockParser {
 public:
  explicit BlockParser(std::string_view source) : src_(source) {
    blocks_.Add();
    open_.push_back(OpenBlock{0, -1, 0, 0});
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

  void Render(std::string& out) const;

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

  Block& Top() { return blocks_[open_.back().block]; }
  Leaf& L(const Block& b) { return leaves_[b.leaf]; }
  const Leaf& L(const Block& b) const { return leaves_[b.leaf]; }

  // Lists and items that hold a block let a blank line through without any
  // test; the stack keeps how many such entries lie at its bottom, and their
  // item widths, so a blank line skips them in constant time.
  bool PassesBlank(const Block& b) const {
    return b.kind == Kind::kList || (b.kind == Kind::kItem && b.first_child >= 0);
  }

  void Push(int32_t index) {
    size_t pos = open_.size();
    const Block& b = blocks_[index];
    // An item's width is added to `columns` once its marker is measured.
    open_.push_back(OpenBlock{index, -1, open_.back().columns, 0});
    if (blank_pass_ == pos - 1 && PassesBlank(b)) blank_pass_ = pos;
  }

  void Pop() {
    Finalize(open_.back().block);
    size_t pos = open_.size() - 1;
    if (blank_pass_ >= pos) blank_pass_ = pos - 1;
    open_.pop_back();
  }

  void CloseUnmatched() {
    while (open_.size() > matched_) Pop();
    all_matched_ = true;
  }

  // Adds a block of kind `kind` under the current container, closing open
  // blocks that cannot hold it, and makes it the innermost open block.
  int32_t AddChild(Kind kind) {
    CloseUnmatched();
    while (!CanContain(Top().kind, kind)) Pop();
    OpenBlock& top = open_.back();
    int32_t parent = top.block;
    int32_t index = blocks_.Add();
    Block& child = blocks_[index];
    Block& p = blocks_[parent];
    child.kind = kind;
    child.parent = parent;
    child.depth = p.depth + 1;
    if (kind == Kind::kParagraph || kind == Kind::kHeading || kind == Kind::kIndentedCode ||
        kind == Kind::kFencedCode) {
      child.leaf = leaves_.Add();
    }
    if (top.last_child >= 0) {
      // A block after the first of an item, or an item after the first of a
      // list, that a blank line precedes makes the list loose.
      if ((p.kind == Kind::kItem || p.kind == Kind::kList) && PrecededByBlank(parent)) {
        blocks_[p.kind == Kind::kItem ? p.parent : parent].tight = false;
      }
      blocks_[top.last_child].next = index;
    } else {
      p.first_child = index;
      if (p.kind == Kind::kItem && blank_pass_ == open_.size() - 2) blank_pass_ = open_.size() - 1;
    }
    top.last_child = index;
    Push(index);
    matched_ = open_.size();
    return index;
  }

  // Whether the previous line was blank and that blank line lies between the
  // children of `container`: it was received by the container itself or by a
  // list or item (or their indented code) nested directly in it.
  bool PrecededByBlank(int32_t container) const {
    if (!previous_blank_ || blank_receiver_ < 0) return false;
    int32_t x = blank_receiver_;
    if (blocks_[x].kind == Kind::kIndentedCode) x = blocks_[x].parent;
    uint32_t depth = blocks_[container].depth;
    while (blocks_[x].depth > depth) {
      Kind k = blocks_[x].kind;
      if (k != Kind::kItem && k != Kind::kList) return false;
      x = blocks_[x].parent;
    }
    return x == container;
  }

  // ---- Closing blocks ----

  void Finalize(int32_t index) {
    Block& b = blocks_[index];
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
  bool IsClosingFence(const Block& fence) const;

  struct OpenBlock {
    int32_t block;
    int32_t last_child;
    int columns;  // item widths summed from the bottom of the stack to here
    int unused = 0;  // keeps entries 16 bytes, so stack sizes need no division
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

  size_t matched_ = 1;       // open blocks that the current line continues
  bool all_matched_ = true;
  bool previous_blank_ = false;
  bool previous_whole_blank_ = false;  // the previous line was blank from its start
  int32_t blank_receiver_ = -1;  // the block that received the previous blank line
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
          if (container.level <= 5 && HtmlEnds(container.level, RestOfLine(offset_))) {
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
    const Block& b = blocks_[r];
    bool hidden = b.kind == Kind::kBlockQuote || b.kind == Kind::kFencedCode ||
                  b.kind == Kind::kHtml || (r == item_started_ && b.first_child < 0);
    if (!hidden) blank_receiver_ = r;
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
    Block& b = blocks_[open_[i].block];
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
          ok = b.first_child >= 0;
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
        ok = !(b.level >= 6 && blank_);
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
    Kind ck = blocks_[open_[matched_ - 1].block].kind;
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
  return true;
}

bool BlockParser::TryHtmlBlock(bool in_paragraph) {
  std::string_view line = RestOfLine(first_nonspace_);
  int kind = HtmlStartKind(line, !in_paragraph);
  if (kind == 0) return false;
  Block& b = blocks_[AddChild(Kind::kHtml)];
  b.level = kind;
  if (kind <= 5 && HtmlEnds(kind, line)) Pop();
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
  const Block& container = blocks_[open_[matched_ - 1].block];
  bool same_list = container.kind == Kind::kList && container.ordered == ordered &&
                   container.marker == marker;
  if (!same_list) {
    Block& list = blocks_[AddChild(Kind::kList)];
    list.ordered = ordered;
    list.marker = marker;
    list.number = number;
  }
  int32_t item = AddChild(Kind::kItem);
  blocks_[item].number = static_cast<uint32_t>(marker_offset + padding);
  // The stack entry was pushed before the width was known.
  open_.back().columns = open_[open_.size() - 2].columns + marker_offset + padding;
  item_started_ = item;
  return true;
}

// ---- Writing ----

void AppendNumber(uint32_t n, std::string& out) {
  char buf[10];
  size_t len = 0;
  do {
    buf[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len > 0) out.push_back(buf[--len]);
}

void BlockParser::Render(std::string& out) const {
  auto is_tight_paragraph = [&](const Block& b) {
    if (b.kind != Kind::kParagraph) return false;
    const Block& parent = blocks_[b.parent];
    return parent.kind == Kind::kItem && blocks_[parent.parent].tight;
  };
  auto write_code = [&](const Block& b) {
    for (size_t i = 0; i < L(b).line_count; ++i) {
      const Line& l = lines_[L(b).first_line + i];
      out.append(static_cast<size_t>(l.pad), ' ');
      WriteRaw(src_.substr(l.start, l.next - l.start), out);
    }
  };
  // Writes a block's entry text and, for a leaf, its content.
  auto enter = [&](const Block& b) {
    switch (b.kind) {
      case Kind::kDocument:
        break;
      case Kind::kBlockQuote:
        out += "<blockquote>\n";
        break;
      case Kind::kList:
        if (!b.ordered) {
          out += "<ul>\n";
        } else if (b.number == 1) {
          out += "<ol>\n";
        } else {
          out += "<ol start=\"";
          AppendNumber(b.number, out);
          out += "\">\n";
        }
        break;
      case Kind::kItem: {
        out += "<li>";
        if (b.first_child >= 0) {
          const Block& first = blocks_[b.first_child];
          bool no_break = first.kind == Kind::kParagraph &&
                          (L(first).content.empty() || is_tight_paragraph(first));
          if (!no_break) out += '\n';
        }
        break;
      }
      case Kind::kParagraph:
        if (L(b).content.empty()) break;  // definition placeholder
        if (is_tight_paragraph(b)) {
          WriteInlines(L(b).content, references_, out);
        } else {
          out += "<p>";
          WriteInlines(L(b).content, references_, out);
          out += "</p>\n";
        }
        break;
      case Kind::kHeading:
        out += "<h";
        out += static_cast<char>('0' + b.level);
        out += '>';
        WriteInlines(L(b).content, references_, out);
        out += "</h";
        out += static_cast<char>('0' + b.level);
        out += ">\n";
        break;
      case Kind::kThematicBreak:
        out += "<hr>\n";
        break;
      case Kind::kIndentedCode:
        out += "<pre><code>";
        write_code(b);
        out += "</code></pre>\n";
        break;
      case Kind::kFencedCode: {
        if (L(b).content.empty()) {
          out += "<pre><code>";
        } else {
          out += "<pre><code class=\"language-";
          WriteResolved(L(b).content.substr(0, L(b).content.find(' ')), out);
          out += "\">";
        }
        write_code(b);
        out += "</code></pre>\n";
        break;
      }
      case Kind::kHtml:
        out += kOmitted;
        break;
    }
  };
  auto leave = [&](const Block& b) {
    switch (b.kind) {
      case Kind::kBlockQuote:
        out += "</blockquote>\n";
        break;
      case Kind::kList:
        out += b.ordered ? "</ol>\n" : "</ul>\n";
        break;
      case Kind::kItem:
        out += "</li>\n";
        break;
      case Kind::kParagraph:
        if (!L(b).content.empty() && b.next >= 0 && is_tight_paragraph(b)) out += '\n';
        break;
      case Kind::kHtml:
        if (b.ended_on_closing_line) out += kOmitted;
        break;
      default:
        break;
    }
  };
  // Entry and exit texts of containers are at most this long together; with
  // the source's size it bounds most fragments, so the buffer rarely regrows.
  constexpr size_t kBlockTextBytes = 32;
  out.reserve(out.size() + src_.size() + src_.size() / 8 + blocks_.size() * kBlockTextBytes);
  int32_t node = blocks_[0].first_child;
  while (node >= 0) {
    enter(blocks_[node]);
    if (blocks_[node].first_child >= 0) {
      node = blocks_[node].first_child;
      continue;
    }
    for (;;) {
      leave(blocks_[node]);
      if (blocks_[node].next >= 0) {
        node = blocks_[node].next;
        break;
      }
      node = blocks_[node].parent;
      if (node <= 0) return;
    }
  }
}

}  // namespace

void WriteDocument(std::string_view source, std::string& out) {
  BlockParser parser(source);
  parser.Parse();
  parser.Render(out);
}

}  // namespace commonmark::internal
