// Inline parser (tests: tests/commonmark/inlines_test.cpp, pathological_test.cpp):
// one left-to-right pass reads a block's content into a node list while a
// bracket stack and a delimiter list collect where links and emphasis may
// form; forming one only relabels and inserts nodes. Every search that an
// attempt may repeat is answered from a table or a remembered earlier scan,
// so the pass is linear on any input. The lists live in the document's
// InlineLists and are only emptied between blocks, so an ordinary block
// allocates nothing and prepares nothing but a few cleared vectors. Plain
// prose (emphasis, code spans and inline links, none inside another) first
// tries a direct path that writes it from one scan with no lists at all
// (WriteDirect, below); the parser takes whatever that path declines.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "commonmark/internal/byte_sets.hpp"
#include "commonmark/internal/inline_nodes.hpp"
#include "commonmark/internal/link_syntax.hpp"
#include "commonmark/internal/references.hpp"
#include "commonmark/internal/remembering_finder.hpp"
#include "commonmark/internal/scan.hpp"
#include "commonmark/internal/stages.hpp"
#include "commonmark/internal/tag_syntax.hpp"
#include "commonmark/internal/text_writing.hpp"
#include "commonmark/internal/unicode.hpp"

namespace commonmark::internal {
namespace {

using namespace std::string_view_literals;

constexpr size_t kNpos = std::string_view::npos;
// A link or image label is matched only up to this many bytes as written.
constexpr size_t kMaxLinkLabelBytes = 999;
// The shortest and longest schemes of a URI autolink.
constexpr size_t kMinSchemeBytes = 2;
constexpr size_t kMaxSchemeBytes = 32;
// The longest label of an e-mail autolink's domain.
constexpr size_t kMaxDomainLabelBytes = 63;
// Content longer than this counts its special bytes to size the node list.
constexpr size_t kCountSpecialsFrom = 16 * 1024;
// Content shorter than this is parsed with 32-bit positions and indices.
// Nodes number at most three per byte, so 32-bit indices serve below 1 GiB.
constexpr size_t kMaxNarrowContentBytes = size_t{1} << 30;

// The bytes that end or nest a plain link destination.
constexpr const ByteSet& kDestinationStops = kBytesOf<'\\', ' ', '\t', '\r', '\n', '(', ')'>;
// Finds the bytes where a construct or a line break may begin.
constexpr const ByteSet& kSpecials = kBytesOf<'\\', '`', '[', ']', '!', '<', '*', '_', '\n'>;

constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

// The bytes of an e-mail autolink's local part.
constexpr std::array<bool, 256> kEmailLocal = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = IsAsciiAlnum(static_cast<char>(c));
  for (char c : std::string_view("!#$%&'*+-./=?^_{|}~`")) table[static_cast<uint8_t>(c)] = true;
  return table;
}();

template <typename Index>
struct Delimiter {
  Index node;  // the text node that holds what is left of the run
  Index prev;
  Index next;
  Index original_length;
  Index remaining;
  char character;
  bool can_open;
  bool can_close;
};

template <typename Index>
struct Bracket {
  Index node;
  Index label_begin;      // first byte after the "["
  Index delimiter_floor;  // delimiters from this index on are inside the brackets
  bool image;
};

struct BackquoteRun {
  size_t length;
  size_t position;
};

// The node list's storage: a growable array that, unlike a vector, neither
// zeroes what it reserves nor keeps a count (the parser counts), so that an
// append is one capacity check and one store.
template <typename Index>
struct NodeBuffer {
  std::unique_ptr<Node<Index>[]> data;
  size_t capacity = 0;

  // Makes room for at least `n` nodes, keeping the first `keep` of them.
  void Reserve(size_t n, size_t keep) {
    if (n <= capacity) return;
    const size_t grown = std::max(n, 2 * capacity);
    auto fresh = std::make_unique_for_overwrite<Node<Index>[]>(grown);
    if (keep != 0) std::memcpy(fresh.get(), data.get(), keep * sizeof(Node<Index>));
    data = std::move(fresh);
    capacity = grown;
  }
};

// What one block's parse fills; emptied, not freed, before the next block.
template <typename Index>
struct ParseLists {
  NodeBuffer<Index> nodes;
  std::vector<Link> links;
  std::vector<Delimiter<Index>> delimiters;
  std::vector<Bracket<Index>> brackets;
  std::vector<size_t> run_groups;     // runs of length L: [groups[L], groups[L + 1])
  std::vector<size_t> run_cursors;    // per length, the first run not yet passed
  std::vector<size_t> run_positions;  // run positions, grouped by length

  void Clear() {
    links.clear();
    delimiters.clear();
    brackets.clear();
    run_groups.clear();
    run_cursors.clear();
    run_positions.clear();
  }
};

// Where the text before a line ending at `line_end` (the "\n" or the "\r"
// of "\r\n") stops, for a text run that begins at `begin`, and the kind of
// the break: two spaces, or a backslash not after a backslash, make it hard.
struct LineEnd {
  size_t text_end;
  bool hard;
};

LineEnd BreakBefore(std::string_view text, size_t begin, size_t line_end) {
  size_t spaces = 0;
  while (line_end - spaces > begin && text[line_end - spaces - 1] == ' ') ++spaces;
  size_t e = line_end;
  if (spaces < 2 && e > begin && text[e - 1] == '\\' && (e < 2 || text[e - 2] != '\\')) {
    return {e - 1, true};
  }
  while (e > begin && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  return {e, spaces >= 2};
}

struct CharClass {
  bool white;
  bool punctuation;
};

CharClass Classify(Decoded d) {
  const char32_t cp = d.code_point;
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return {c == ' ' || (c >= '\t' && c <= '\r'), IsAsciiPunctuation(c)};
  }
  if (cp == kNotACharacter) return {false, false};
  return {IsUnicodeWhiteSpace(cp), IsUnicodePunctuation(cp)};
}

// The classes of the ASCII characters, looked up.
constexpr std::array<CharClass, 128> kAsciiClasses = [] {
  std::array<CharClass, 128> classes{};
  for (int c = 0; c < 128; ++c) {
    classes[c] = {c == ' ' || (c >= '\t' && c <= '\r'), kAsciiPunctuation[c]};
  }
  return classes;
}();

[[gnu::noinline]] CharClass ClassifyNonAsciiAt(std::string_view text, size_t i) {
  return Classify(DecodeAt(text, i));
}
[[gnu::noinline]] CharClass ClassifyNonAsciiBefore(std::string_view text, size_t end) {
  return Classify(DecodeBefore(text, end));
}

// The class of the character that begins at, or ends before, a position;
// ASCII is looked up in place.
inline CharClass ClassifyAt(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return kAsciiClasses[b];
  return ClassifyNonAsciiAt(text, i);
}
inline CharClass ClassifyBefore(std::string_view text, size_t end) {
  const auto b = static_cast<unsigned char>(text[end - 1]);
  if (b < 0x80) return kAsciiClasses[b];
  return ClassifyNonAsciiBefore(text, end);
}

template <typename Index>
class InlineParser {
 public:
  static constexpr Index kNone = static_cast<Index>(-1);

  InlineParser(std::string_view content, ReferenceMap& references, ParseLists<Index>& lists)
      : text_(content),
        references_(references),
        specials_(content.data(), content.size(), kSpecials, &kTextWork),
        finder_(content),
        node_buffer_(lists.nodes),
        links_(lists.links),
        delimiters_(lists.delimiters),
        brackets_(lists.brackets),
        run_groups_(lists.run_groups),
        run_cursors_(lists.run_cursors),
        run_positions_(lists.run_positions) {
    lists.Clear();
    // Each byte that may begin a construct makes at most a few nodes. For
    // long content they are counted, which spares the copies and the fresh
    // pages of a growing list; short content guesses.
    size_t estimate = 8 + content.size() / 8;
    if (content.size() > kCountSpecialsFrom) {
      // Every delimiter run begins at one of the counted bytes.
      const size_t specials = specials_.Count();
      estimate = 4 + 3 * specials;
      delimiters_.reserve(specials);
    }
    backquote_budget_ = content.size();
    node_buffer_.Reserve(estimate, 0);
    nodes_ = node_buffer_.data.get();
    node_capacity_ = node_buffer_.capacity;
    nodes_[0] = NodeT{0, 0, NodeT::kEnd, NodeKind::kText};  // list head
    node_count_ = 1;
  }

  void Parse();
  void Write(Appender& out) const {
    WriteInlineNodes<Index>(text_, nodes_, links_.data(), FirstWork(), out);
  }

 private:
  using NodeT = Node<Index>;
  using DelimiterT = Delimiter<Index>;
  using BracketT = Bracket<Index>;

  size_t Append(NodeKind kind, size_t begin, size_t end);
  // The first byte of kTextWork in the content, or its length: as far as
  // the parse looked at the blocks from the start, from what it watched.
  size_t FirstWork() const {
    if (specials_.first_watched() != SetFinder::kNone) return specials_.first_watched();
    const size_t from = specials_.watched_to();
    return from >= text_.size() ? text_.size()
                                : FindInSet(text_.data(), from, text_.size(), kTextWork);
  }
  // Makes room for one more node.
  void ReserveNode() {
    if (node_count_ == node_capacity_) [[unlikely]]
      GrowNodes();
  }
  [[gnu::noinline]] void GrowNodes() {
    node_buffer_.Reserve(node_count_ + 1, node_count_);
    nodes_ = node_buffer_.data.get();
    node_capacity_ = node_buffer_.capacity;
  }
  size_t InsertAfter(size_t at, NodeKind kind, size_t begin = 0, size_t end = 0);
  void AppendText(size_t begin, size_t end) {
    if (begin < end) Append(NodeKind::kText, begin, end);
  }

  size_t ReadCodeSpan(size_t pos);
  size_t ReadDelimiterRun(size_t pos);
  struct AngleMatch {
    size_t end;  // first byte after the ">", or kNone
    NodeKind kind;
  };
  AngleMatch MatchAngle(size_t pos);
  size_t ReadCloseBracket(size_t pos);
  // False when a "[" or "![" at `pos` can certainly form no link or image:
  // every form needs a "]" after it, and with no definitions in the article
  // only the inline form can complete one, which needs "](" and a ")" after
  // that. Exact in that direction, and two backward searches per block, so
  // runs of brackets that close nothing cost no node, no bracket record and
  // no close attempt.
  bool MayOpenLink(size_t pos) {
    if (last_link_closer_ == kNpos) {
      size_t found = kNpos;
      if (!references_.empty()) {
        found = FindLast(']', text_.size());
      } else if (const size_t paren = FindLast(')', text_.size()); paren != kNpos && paren >= 2) {
        // The last "](" that ends before the ")".
        for (found = FindLast(']', paren - 1); found != kNpos && text_[found + 1] != '(';
             found = FindLast(']', found)) {
        }
      }
      last_link_closer_ = found == kNpos ? 0 : found;
    }
    return pos < last_link_closer_;
  }

  // The last `c` before `end`, or kNpos (a library search that looks at many
  // bytes per step).
  size_t FindLast(char c, size_t end) const {
    const void* found = memrchr(text_.data(), c, end);
    return found == nullptr ? kNpos
                            : static_cast<size_t>(static_cast<const char*>(found) - text_.data());
  }

  size_t FindBackquoteRun(size_t length, size_t from);
  size_t EmailAutolinkEnd(size_t pos) const;
  size_t UriAutolinkEnd(size_t pos) const;
  size_t RawHtmlEnd(size_t pos);
  const Reference* Lookup(std::string_view label);
  void FormLink(const BracketT& bracket, Link link);
  void PopBracket();

  void ProcessEmphasis(size_t floor);
  void RemoveDelimiter(size_t d);

  std::string_view text_;
  ReferenceMap& references_;
  SetFinder specials_;
  RememberingFinder<Index> finder_;
  NodeBuffer<Index>& node_buffer_;
  NodeT* nodes_ = nullptr;  // node_buffer_'s array
  size_t node_count_ = 0;
  size_t node_capacity_ = 0;
  size_t tail_ = 0;
  std::vector<Link>& links_;
  std::vector<DelimiterT>& delimiters_;
  Index delimiter_top_ = kNone;
  std::vector<BracketT>& brackets_;
  size_t inactive_brackets_ = 0;  // "[" brackets below this depth may not form links
  size_t last_bracket_char_ = kNpos;
  size_t last_link_closer_ = kNpos;  // see MayOpenLink; kNpos until first needed
  bool runs_ready_ = false;
  size_t backquote_budget_ = 0;      // bytes that direct searches for closing runs may still scan
  std::vector<size_t>& run_groups_;  // see ParseLists
  std::vector<size_t>& run_cursors_;
  std::vector<size_t>& run_positions_;
  RememberedSearch comment_end_;
  RememberedSearch instruction_end_;
  RememberedSearch declaration_end_;
  RememberedSearch cdata_end_;
};

template <typename Index>
inline __attribute__((always_inline)) size_t InlineParser<Index>::Append(NodeKind kind,
                                                                         size_t begin, size_t end) {
  ReserveNode();
  const size_t index = node_count_++;
  nodes_[index] = NodeT{static_cast<Index>(begin), static_cast<Index>(end), NodeT::kEnd, kind};
  nodes_[tail_].next = static_cast<Index>(index);
  tail_ = index;
  return index;
}

template <typename Index>
size_t InlineParser<Index>::InsertAfter(size_t at, NodeKind kind, size_t begin, size_t end) {
  ReserveNode();
  const size_t index = node_count_++;
  const Index next = nodes_[at].next;
  nodes_[index] = NodeT{static_cast<Index>(begin), static_cast<Index>(end), next, kind};
  nodes_[at].next = static_cast<Index>(index);
  if (next == NodeT::kEnd) tail_ = index;
  return index;
}

template <typename Index>
void InlineParser<Index>::Parse() {
  const size_t n = text_.size();
  size_t pos = 0;
  size_t text_start = 0;
  while (true) {
    pos = specials_.Next(pos);
    if (pos >= n) break;
    const char c = text_[pos];
    if (c == '\\') {
      pos += (pos + 1 < n && IsAsciiPunctuation(text_[pos + 1])) ? 2 : 1;
      continue;
    }
    if (c == '!' && (pos + 1 >= n || text_[pos + 1] != '[')) {
      ++pos;
      continue;
    }
    if (c == '\n') {
      // A line break ends the text run; the white space (or backslash) that
      // belongs to the break is not written.
      const size_t line_end = (pos > text_start && text_[pos - 1] == '\r') ? pos - 1 : pos;
      const LineEnd end = BreakBefore(text_, text_start, line_end);
      AppendText(text_start, end.text_end);
      Append(end.hard ? NodeKind::kHardBreak : NodeKind::kSoftBreak, pos, pos);
      text_start = ++pos;
      continue;
    }
    size_t next = kNone;
    switch (c) {
      case '`':
        AppendText(text_start, pos);
        next = ReadCodeSpan(pos);
        break;
      case '<': {
        const AngleMatch match = MatchAngle(pos);
        if (match.end == kNone) {
          ++pos;
          continue;
        }
        AppendText(text_start, pos);
        Append(match.kind, pos + 1, match.end - 1);
        next = match.end;
        break;
      }
      case '*':
      case '_':
        AppendText(text_start, pos);
        next = ReadDelimiterRun(pos);
        break;
      case ']':
        if (brackets_.empty()) {
          // Closes nothing: the "]" stays in the text run, and so do those
          // right after it.
          while (pos + 1 < n && text_[pos + 1] == ']') ++pos;
          last_bracket_char_ = pos++;
          continue;
        }
        AppendText(text_start, pos);
        next = ReadCloseBracket(pos);
        if (next == kNone) {
          Append(NodeKind::kText, pos, pos + 1);
          next = pos + 1;
        }
        break;
      default: {  // "[" or "!["
        const size_t width = c == '!' ? 2 : 1;
        if (!MayOpenLink(pos)) {
          // The bracket stays in the text run, and so does every "[" right
          // after it, as none later in the block can open either; they still
          // end a plain label.
          pos += width;
          while (pos < n && text_[pos] == '[') ++pos;
          last_bracket_char_ = pos - 1;
          continue;
        }
        AppendText(text_start, pos);
        const size_t node = Append(NodeKind::kText, pos, pos + width);
        if (brackets_.empty()) brackets_.reserve(8 + (n - pos) / 8);
        brackets_.push_back(BracketT{static_cast<Index>(node), static_cast<Index>(pos + width),
                                     static_cast<Index>(delimiters_.size()), c == '!'});
        last_bracket_char_ = pos + width - 1;
        next = pos + width;
        break;
      }
    }
    text_start = next;
    pos = next;
  }
  AppendText(text_start, n);
  ProcessEmphasis(0);
}

// ---- Code spans ----

template <typename Index>
size_t InlineParser<Index>::FindBackquoteRun(size_t length, size_t from) {
  if (!runs_ready_ && backquote_budget_ > 0) {
    // Most blocks have a few code spans, whose closing runs a direct search
    // finds at once. Once the direct searches have scanned as many bytes as
    // the content has, the table of runs below answers instead.
    const size_t limit = from + std::min(backquote_budget_, text_.size() - from);
    size_t i = from;
    while (true) {
      i = FindAny<'`'>(text_.data(), i, limit);
      if (i >= limit) break;
      size_t j = i;
      while (j < text_.size() && text_[j] == '`') ++j;
      if (j - i == length) {
        backquote_budget_ -= std::min(backquote_budget_, j - from);
        return i;
      }
      i = j;
    }
    if (limit == text_.size()) {
      backquote_budget_ -= limit - from;
      return kNpos;
    }
    backquote_budget_ = 0;
  }
  if (!runs_ready_) {
    // All maximal backquote runs of the block, grouped by length (a
    // counting sort keeps each group in position order).
    runs_ready_ = true;
    std::vector<BackquoteRun> runs;
    size_t longest = 0;
    for (size_t i = text_.find('`'); i != kNpos; i = text_.find('`', i)) {
      size_t j = i;
      while (j < text_.size() && text_[j] == '`') ++j;
      runs.push_back(BackquoteRun{j - i, i});
      longest = std::max(longest, j - i);
      i = j;
    }
    run_groups_.assign(longest + 2, 0);
    for (const BackquoteRun& run : runs) ++run_groups_[run.length + 1];
    for (size_t k = 1; k < run_groups_.size(); ++k) run_groups_[k] += run_groups_[k - 1];
    run_cursors_.assign(run_groups_.begin(), run_groups_.end() - 1);
    run_positions_.resize(runs.size());
    std::vector<size_t> fill(run_cursors_);
    for (const BackquoteRun& run : runs) run_positions_[fill[run.length]++] = run.position;
  }
  if (length + 1 >= run_groups_.size()) return kNpos;
  // Reading only moves forward, so each group's cursor only moves forward.
  size_t& cursor = run_cursors_[length];
  const size_t group_end = run_groups_[length + 1];
  while (cursor < group_end && run_positions_[cursor] < from) ++cursor;
  return cursor < group_end ? run_positions_[cursor] : kNpos;
}

template <typename Index>
size_t InlineParser<Index>::ReadCodeSpan(size_t pos) {
  size_t end = pos;
  while (end < text_.size() && text_[end] == '`') ++end;
  const size_t length = end - pos;
  const size_t close = FindBackquoteRun(length, end);
  if (close == kNpos) {
    Append(NodeKind::kText, pos, end);
    return end;
  }
  Append(NodeKind::kCode, end, close);
  return close + length;
}

// ---- Emphasis ----

template <typename Index>
size_t InlineParser<Index>::ReadDelimiterRun(size_t pos) {
  const char c = text_[pos];
  size_t end = pos;
  while (end < text_.size() && text_[end] == c) ++end;
  const CharClass before = pos == 0 ? CharClass{true, false} : ClassifyBefore(text_, pos);
  const CharClass after = end >= text_.size() ? CharClass{true, false} : ClassifyAt(text_, end);
  const bool left = !after.white && (!after.punctuation || before.white || before.punctuation);
  const bool right = !before.white && (!before.punctuation || after.white || after.punctuation);
  bool can_open = left;
  bool can_close = right;
  if (c == '_') {
    can_open = left && (!right || before.punctuation);
    can_close = right && (!left || after.punctuation);
  }
  const size_t node = Append(NodeKind::kText, pos, end);
  if (can_open || can_close) {
    if (delimiters_.capacity() == 0) delimiters_.reserve(8 + (text_.size() - pos) / 4);
    const size_t index = delimiters_.size();
    delimiters_.push_back(DelimiterT{static_cast<Index>(node), delimiter_top_, kNone,
                                     static_cast<Index>(end - pos), static_cast<Index>(end - pos),
                                     c, can_open, can_close});
    if (delimiter_top_ != kNone) delimiters_[delimiter_top_].next = static_cast<Index>(index);
    delimiter_top_ = static_cast<Index>(index);
  }
  return end;
}

template <typename Index>
void InlineParser<Index>::RemoveDelimiter(size_t d) {
  DelimiterT& del = delimiters_[d];
  if (del.prev != kNone) delimiters_[del.prev].next = del.next;
  if (del.next != kNone) {
    delimiters_[del.next].prev = del.prev;
  } else {
    delimiter_top_ = del.prev;
  }
}

template <typename Index>
void InlineParser<Index>::ProcessEmphasis(size_t floor) {
  // The first delimiter at or above the floor.
  Index closer = delimiter_top_;
  if (closer == kNone || closer < floor) return;
  while (delimiters_[closer].prev != kNone && delimiters_[closer].prev >= floor) {
    closer = delimiters_[closer].prev;
  }
  // Per closer kind (character, can open, original length mod 3): openers
  // below this index were already found to match nothing of that kind.
  std::array<size_t, 12> openers_floor;
  openers_floor.fill(floor);
  while (closer != kNone) {
    DelimiterT& c = delimiters_[closer];
    if (!c.can_close) {
      closer = c.next;
      continue;
    }
    const size_t kind = (c.character == '*' ? 0 : 6) + (c.can_open ? 3 : 0) + c.original_length % 3;
    Index opener = c.prev;
    while (opener != kNone && opener >= openers_floor[kind]) {
      const DelimiterT& o = delimiters_[opener];
      if (o.can_open && o.character == c.character) {
        const bool odd = (c.can_open || o.can_close) &&
                         (o.original_length + c.original_length) % 3 == 0 &&
                         !(o.original_length % 3 == 0 && c.original_length % 3 == 0);
        if (!odd) break;
      }
      opener = o.prev;
    }
    if (opener == kNone || opener < openers_floor[kind]) {
      openers_floor[kind] = c.prev == kNone ? floor : std::max<size_t>(floor, c.prev + 1);
      const Index next = c.next;
      if (!c.can_open) RemoveDelimiter(closer);
      closer = next;
      continue;
    }
    DelimiterT& o = delimiters_[opener];
    const Index used = (o.remaining >= 2 && c.remaining >= 2) ? 2 : 1;
    o.remaining -= used;
    c.remaining -= used;
    // The open tag goes right after what is left of the opener's run; once
    // nothing is left, the run's node itself becomes the tag.
    const NodeKind open_kind = used == 2 ? NodeKind::kStrongOpen : NodeKind::kEmphasisOpen;
    if (o.remaining == 0) {
      nodes_[o.node].kind = open_kind;
    } else {
      nodes_[o.node].end -= used;
      InsertAfter(o.node, open_kind);
    }
    // The closer's node becomes the close tag; what is left of the run, if
    // anything, moves to a new text node after it.
    NodeT& close = nodes_[c.node];
    const size_t rest_begin = close.begin + used;
    const size_t rest_end = close.end;
    close.kind = used == 2 ? NodeKind::kStrongClose : NodeKind::kEmphasisClose;
    if (c.remaining != 0) {
      c.node = static_cast<Index>(InsertAfter(c.node, NodeKind::kText, rest_begin, rest_end));
    }
    // Delimiters between the two can match nothing any more.
    o.next = closer;
    c.prev = opener;
    if (o.remaining == 0) RemoveDelimiter(opener);
    if (c.remaining == 0) {
      const Index next = c.next;
      RemoveDelimiter(closer);
      closer = next;
    }
  }
  // Everything at or above the floor is done with.
  while (delimiter_top_ != kNone && delimiter_top_ >= floor) {
    delimiter_top_ = delimiters_[delimiter_top_].prev;
  }
  if (delimiter_top_ != kNone) delimiters_[delimiter_top_].next = kNone;
}

// ---- Links and images ----

template <typename Index>
const Reference* InlineParser<Index>::Lookup(std::string_view label) {
  if (label.size() > kMaxLinkLabelBytes) return nullptr;
  return references_.Use(label);
}

template <typename Index>
void InlineParser<Index>::PopBracket() {
  brackets_.pop_back();
  inactive_brackets_ = std::min(inactive_brackets_, brackets_.size());
}

template <typename Index>
void InlineParser<Index>::FormLink(const BracketT& bracket, Link link) {
  ProcessEmphasis(bracket.delimiter_floor);
  const size_t index = links_.size();
  links_.push_back(link);
  NodeT& open = nodes_[bracket.node];
  open.kind = bracket.image ? NodeKind::kImageOpen : NodeKind::kLinkOpen;
  open.begin = static_cast<Index>(index);
  Append(bracket.image ? NodeKind::kImageClose : NodeKind::kLinkClose, index, index);
  PopBracket();
  // A link may not contain another link: older "[" can no longer form one.
  if (!bracket.image) inactive_brackets_ = brackets_.size();
}

template <typename Index>
size_t InlineParser<Index>::ReadCloseBracket(size_t pos) {
  const size_t last_bracket_char = last_bracket_char_;
  last_bracket_char_ = pos;
  const BracketT bracket = brackets_.back();  // the caller has checked that one is open
  if (!bracket.image && brackets_.size() - 1 < inactive_brackets_) {
    PopBracket();
    return kNone;
  }
  const size_t n = text_.size();
  const size_t after = pos + 1;
  // A label that holds an unescaped bracket can match no definition.
  const bool plain_label = last_bracket_char == kNpos || last_bracket_char < bracket.label_begin;
  const std::string_view first_label = text_.substr(bracket.label_begin, pos - bracket.label_begin);

  if (after < n && text_[after] == '(') {
    size_t p = after + 1;
    while (p < n && IsLineSpace(text_[p])) ++p;
    if (p < n && text_[p] == ')') {
      FormLink(bracket, Link{std::string_view(), std::nullopt});
      return p + 1;
    }
    // Most inline links are a plain destination right up to the ")": when
    // the first byte within 64 that may end or nest a plain destination is
    // that ")", the destination ends there, with no title. Otherwise the
    // scanners below decide.
    if (p < n && text_[p] != '<') {
      const uint64_t stops = MaskOf64(text_.data(), p, n, kDestinationStops);
      if (stops != 0) {
        const size_t close = p + static_cast<size_t>(__builtin_ctzll(stops));
        if (text_[close] == ')') {
          FormLink(bracket, Link{text_.substr(p, close - p), std::nullopt});
          return close + 1;
        }
      }
    }
    if (auto destination = ScanDestination(text_, p, finder_)) {
      p = destination->end;
      while (p < n && IsLineSpace(text_[p])) ++p;
      std::optional<std::string_view> title;
      if (auto scanned = ScanTitle(text_, p, finder_)) {
        title = scanned->title;
        p = scanned->end;
        while (p < n && IsLineSpace(text_[p])) ++p;
      }
      if (p < n && text_[p] == ')') {
        FormLink(bracket, Link{destination->destination, title});
        return p + 1;
      }
    }
  } else if (after < n && text_[after] == '[') {
    // Scans stop at the next bracket, so no byte is scanned twice.
    const size_t close = DirectFinder{text_}.FindUnescaped(
        after + 1, [](char ch) { return ch == '[' || ch == ']'; });
    if (close != kNpos && text_[close] == ']') {
      const std::string_view second = text_.substr(after + 1, close - after - 1);
      const bool collapsed =
          std::all_of(second.begin(), second.end(), [](char ch) { return IsLineSpace(ch); });
      const Reference* reference = nullptr;
      if (!collapsed) {
        reference = Lookup(second);
      } else if (plain_label) {
        reference = Lookup(first_label);
      }
      if (reference == nullptr) {
        PopBracket();
        return kNone;
      }
      FormLink(bracket, Link{reference->destination, reference->title});
      return close + 1;
    }
  }
  const Reference* reference = plain_label ? Lookup(first_label) : nullptr;
  if (reference == nullptr) {
    PopBracket();
    return kNone;
  }
  FormLink(bracket, Link{reference->destination, reference->title});
  return after;
}

// ---- Autolinks and raw HTML ----

template <typename Index>
typename InlineParser<Index>::AngleMatch InlineParser<Index>::MatchAngle(size_t pos) {
  // Every form needs a letter, a digit or one of these after the "<".
  if (pos + 1 >= text_.size() || !kEmailLocal[static_cast<uint8_t>(text_[pos + 1])]) {
    return {kNone, NodeKind::kText};
  }
  if (size_t end = EmailAutolinkEnd(pos); end != kNone) return {end, NodeKind::kEmailAutolink};
  if (size_t end = UriAutolinkEnd(pos); end != kNone) return {end, NodeKind::kUriAutolink};
  if (size_t end = RawHtmlEnd(pos); end != kNone) return {end, NodeKind::kRawHtml};
  return {kNone, NodeKind::kText};
}

template <typename Index>
size_t InlineParser<Index>::EmailAutolinkEnd(size_t pos) const {
  const size_t n = text_.size();
  size_t i = pos + 1;
  while (i < n && kEmailLocal[static_cast<uint8_t>(text_[i])]) ++i;
  if (i == pos + 1 || i >= n || text_[i] != '@') return kNone;
  ++i;
  while (true) {
    const size_t label = i;
    while (i < n && i - label <= kMaxDomainLabelBytes &&
           (IsAsciiAlnum(text_[i]) || text_[i] == '-')) {
      ++i;
    }
    const size_t length = i - label;
    if (length == 0 || length > kMaxDomainLabelBytes || text_[label] == '-' ||
        text_[i - 1] == '-') {
      return kNone;
    }
    if (i >= n) return kNone;
    if (text_[i] == '>') return i + 1;
    if (text_[i] != '.') return kNone;
    ++i;
  }
}

template <typename Index>
size_t InlineParser<Index>::UriAutolinkEnd(size_t pos) const {
  const size_t n = text_.size();
  size_t i = pos + 1;
  if (i >= n || !IsAsciiLetter(text_[i])) return kNone;
  ++i;
  while (i < n && i - pos - 1 <= kMaxSchemeBytes &&
         (IsAsciiAlnum(text_[i]) || text_[i] == '+' || text_[i] == '.' || text_[i] == '-')) {
    ++i;
  }
  const size_t scheme = i - pos - 1;
  if (scheme < kMinSchemeBytes || scheme > kMaxSchemeBytes || i >= n || text_[i] != ':') {
    return kNone;
  }
  for (++i; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text_[i]);
    if (b == '>') return i + 1;
    if (b <= ' ' || b == '<') return kNone;
  }
  return kNone;
}

template <typename Index>
size_t InlineParser<Index>::RawHtmlEnd(size_t pos) {
  const std::string_view rest = text_.substr(pos);
  auto ending = [this](RememberedSearch& memo, size_t from, std::string_view end) -> size_t {
    const size_t found = memo.Find(from, [this, end](size_t s) { return text_.find(end, s); });
    return found == kNpos ? kNone : found + end.size();
  };
  if (rest.starts_with("<!--")) {
    if (rest.starts_with("<!-->")) return pos + 5;
    if (rest.starts_with("<!--->")) return pos + 6;
    return ending(comment_end_, pos + 4, "-->");
  }
  if (rest.starts_with("<![CDATA[")) return ending(cdata_end_, pos + 9, "]]>");
  if (rest.starts_with("<?")) return ending(instruction_end_, pos + 2, "?>");
  if (rest.size() >= 3 && rest[1] == '!' && rest[2] >= 'A' && rest[2] <= 'Z') {
    return ending(declaration_end_, pos + 3, ">");
  }
  const std::optional<ScannedTag> tag = ScanTag(text_, pos, finder_, SpacesAfterSlash::kNotAllowed);
  return tag ? tag->end : kNone;
}

// ---- The direct path for plain prose ----

// Most paragraphs are prose with a few emphasized words, code spans and
// inline links, none inside another but code in link text. For those the
// direct path below finds every construct in one pass, records where each
// begins and what it writes in a short list, and writes them, with no node
// list, delimiter list or bracket stack. It declines (and the full parser
// runs) at the first thing outside that shape: a backslash, "<", "![", a
// delimiter run longer than two or that may both open and close, an opener
// while another is open, a closer of the open run's character but another
// length, a code span with no closing run, "[" or emphasis inside link
// text, or a "]" that is not an inline link whose plain destination runs
// right up to the ")". Each byte is looked at once, so a declined block has
// cost at most one pass before the full parser's. On what it takes, its
// result is the full parser's: the emphasis that it forms is what the
// delimiter algorithm forms when every opener is followed by its closer
// before the next opener, and every other run stays text.

// The bytes at which the direct path looks.
constexpr const ByteSet& kDirectSpecials = kBytesOf<'\\', '`', '[', ']', '!', '<', '*', '_', '\n'>;

enum class DirectKind : uint8_t {
  kText,  // [begin, end) written as text (a delimiter run that formed nothing)
  kSoftBreak,
  kHardBreak,
  kCode,  // content [begin, end)
  kEmphasisOpen,
  kEmphasisClose,
  kStrongOpen,
  kStrongClose,
  kLinkOpen,       // destination [begin, end)
  kPlainLinkOpen,  // the same, with nothing for destination writing to change
  kLinkClose,
};

// One construct: the text before it ends at `start`, the text after it
// begins at `resume`.
struct DirectItem {
  uint32_t start;
  uint32_t resume;
  uint32_t begin;
  uint32_t end;
  DirectKind kind;
};

// The longest list of constructs that the direct path keeps; a block with
// more goes to the full parser.
constexpr size_t kMaxDirectItems = 96;

// The direct path's special bytes of a text of at most TextMasks::kMaxBytes,
// and its first byte of kTextWork, from the masks of one pass over it.
class MaskedFinder {
 public:
  explicit MaskedFinder(std::string_view text) : n_(text.size()), blocks_((n_ + 63) / 64) {
    MasksOfText(text.data(), n_, kDirectSpecials, kTextWork, masks_);
  }

  // The special bytes by their masks, with the text's length and block
  // count as values of its own, which a writer's stores leave alone.
  struct View {
    const uint64_t* masks;
    size_t n;
    size_t blocks;

    // The position of the first special byte at or after `pos`, or n.
    size_t Next(size_t pos) const {
      size_t block = pos / 64;
      if (block >= blocks) return n;
      uint64_t rest = masks[block] & (~uint64_t{0} << (pos % 64));
      while (rest == 0) {
        if (++block == blocks) return n;
        rest = masks[block];
      }
      return 64 * block + static_cast<size_t>(__builtin_ctzll(rest));
    }
  };
  View view() const { return {masks_.first.data(), n_, blocks_}; }

  size_t Next(size_t pos) const { return view().Next(pos); }

  // The position of the first byte of kTextWork, or the length.
  size_t FirstWork() const {
    for (size_t block = 0; block < blocks_; ++block) {
      if (masks_.second[block] != 0) {
        return 64 * block + static_cast<size_t>(__builtin_ctzll(masks_.second[block]));
      }
    }
    return n_;
  }

 private:
  size_t n_;
  size_t blocks_;
  TextMasks masks_;
};

// The same for a text of any length, block by block as the parse goes.
class WatchingFinder {
 public:
  explicit WatchingFinder(std::string_view text)
      : text_(text), specials_(text.data(), text.size(), kDirectSpecials, &kTextWork) {}

  size_t Next(size_t pos) { return specials_.Next(pos); }

  size_t FirstWork() const {
    const size_t n = text_.size();
    if (specials_.first_watched() != SetFinder::kNone) return specials_.first_watched();
    return specials_.watched_to() >= n
               ? n
               : FindInSet(text_.data(), specials_.watched_to(), n, kTextWork);
  }

 private:
  std::string_view text_;
  SetFinder specials_;
};

// Writes `text` by the direct path and returns true, or writes nothing and
// returns false when the text is not of its shape; `specials` finds the
// bytes of kDirectSpecials in it. REQUIRES text.size() <
// kMaxNarrowContentBytes.
template <typename Finder>
bool WriteDirectWith(std::string_view text, Finder& specials, Appender& out) {
  const size_t n = text.size();
  std::array<DirectItem, kMaxDirectItems> items;
  size_t count = 0;
  auto add = [&](size_t start, size_t resume, size_t begin, size_t end, DirectKind kind) {
    items[count++] = DirectItem{static_cast<uint32_t>(start), static_cast<uint32_t>(resume),
                                static_cast<uint32_t>(begin), static_cast<uint32_t>(end), kind};
  };
  size_t text_start = 0;
  size_t open_item = kNpos;  // the item of the emphasis opener waiting for its closer
  char open_char = 0;        // and its character and length
  size_t open_length = 0;
  size_t link_item = kNpos;  // the item of the "[" of the link whose text this is
  size_t pos = 0;
  while (true) {
    pos = specials.Next(pos);
    if (pos >= n) break;
    if (count + 2 > kMaxDirectItems) return false;
    const char c = text[pos];
    switch (c) {
      case '!':
        if (pos + 1 < n && text[pos + 1] == '[') return false;
        ++pos;
        continue;
      case '\n': {
        const size_t line_end = (pos > text_start && text[pos - 1] == '\r') ? pos - 1 : pos;
        const LineEnd end = BreakBefore(text, text_start, line_end);
        add(end.text_end, pos + 1, pos, pos,
            end.hard ? DirectKind::kHardBreak : DirectKind::kSoftBreak);
        text_start = ++pos;
        continue;
      }
      case '`': {
        size_t end = pos;
        while (end < n && text[end] == '`') ++end;
        const size_t length = end - pos;
        // The next run of exactly that length closes the span.
        size_t close = end;
        while (true) {
          close = FindAny<'`'>(text.data(), close, n);
          if (close >= n) return false;
          size_t run_end = close;
          while (run_end < n && text[run_end] == '`') ++run_end;
          if (run_end - close == length) break;
          close = run_end;
        }
        add(pos, close + length, end, close, DirectKind::kCode);
        text_start = pos = close + length;
        continue;
      }
      case '*':
      case '_': {
        if (link_item != kNpos) return false;
        size_t end = pos;
        while (end < n && text[end] == c) ++end;
        const size_t length = end - pos;
        if (length > 2) return false;
        const CharClass before = pos == 0 ? CharClass{true, false} : ClassifyBefore(text, pos);
        const CharClass after = end >= n ? CharClass{true, false} : ClassifyAt(text, end);
        const bool left =
            !after.white && (!after.punctuation || before.white || before.punctuation);
        const bool right =
            !before.white && (!before.punctuation || after.white || after.punctuation);
        // An underscore run inside a word opens and closes nothing.
        const bool star = c == '*';
        const bool can_open = left && (star || !right || before.punctuation);
        const bool can_close = right && (star || !left || after.punctuation);
        if (can_open && can_close) return false;
        if (can_open) {
          if (open_item != kNpos) return false;
          open_item = count;
          open_char = c;
          open_length = length;
          add(pos, end, pos, end,
              length == 2 ? DirectKind::kStrongOpen : DirectKind::kEmphasisOpen);
        } else if (can_close && open_item != kNpos && open_char == c) {
          if (open_length != length) return false;
          open_item = kNpos;
          add(pos, end, pos, end,
              length == 2 ? DirectKind::kStrongClose : DirectKind::kEmphasisClose);
        } else {  // a run that closes nothing, or no more than text
          add(pos, end, pos, end, DirectKind::kText);
        }
        text_start = pos = end;
        continue;
      }
      case '[':
        if (link_item != kNpos) return false;
        link_item = count;
        add(pos, pos + 1, 0, 0, DirectKind::kPlainLinkOpen);
        text_start = ++pos;
        continue;
      case ']': {
        if (link_item == kNpos || pos + 1 >= n || text[pos + 1] != '(') return false;
        size_t p = pos + 2;
        while (p < n && IsLineSpace(text[p])) ++p;
        size_t close = p;
        if (p >= n) return false;
        if (text[p] != ')') {
          if (text[p] == '<') return false;
          const MaskPair masks =
              MaskOf64Pair(text.data(), p, n, kDestinationStops, kDestinationWork);
          if (masks.first != 0) {
            const size_t length = static_cast<size_t>(__builtin_ctzll(masks.first));
            close = p + length;
            if ((masks.second & ((uint64_t{1} << length) - 1)) != 0) {
              items[link_item].kind = DirectKind::kLinkOpen;
            }
          } else {  // a long destination: destination writing looks at it
            close = FindInSet(text.data(), p + 64, n, kDestinationStops);
            if (close >= n) return false;
            items[link_item].kind = DirectKind::kLinkOpen;
          }
          if (text[close] != ')') return false;
        }
        items[link_item].begin = static_cast<uint32_t>(p);
        items[link_item].end = static_cast<uint32_t>(close);
        link_item = kNpos;
        add(pos, close + 1, 0, 0, DirectKind::kLinkClose);
        text_start = pos = close + 1;
        continue;
      }
      default:  // a backslash or "<"
        return false;
    }
  }
  if (link_item != kNpos) return false;
  if (open_item != kNpos) items[open_item].kind = DirectKind::kText;

  const size_t first_work = specials.FirstWork();
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    const DirectItem& item = items[i];
    if (written < item.start) WriteTextRun(text, written, item.start, first_work, out);
    switch (item.kind) {
      case DirectKind::kText:
        WriteTextRun(text, item.begin, item.end, first_work, out);
        break;
      case DirectKind::kSoftBreak:
        out.Append('\n');
        break;
      case DirectKind::kHardBreak:
        out.Append("<br>\n"sv);
        break;
      case DirectKind::kCode:
        WriteCodeContent(text, item.begin, item.end, first_work, false, out);
        break;
      case DirectKind::kEmphasisOpen:
        out.Append("<em>"sv);
        break;
      case DirectKind::kEmphasisClose:
        out.Append("</em>"sv);
        break;
      case DirectKind::kStrongOpen:
        out.Append("<strong>"sv);
        break;
      case DirectKind::kStrongClose:
        out.Append("</strong>"sv);
        break;
      case DirectKind::kLinkOpen:
        out.Append("<a href=\""sv);
        WriteDestination(text.substr(item.begin, item.end - item.begin), out);
        out.Append("\">"sv);
        break;
      case DirectKind::kPlainLinkOpen: {
        out.Append("<a href=\""sv);
        const std::string_view destination = text.substr(item.begin, item.end - item.begin);
        if (!IsDangerousDestination(destination)) out.Append(destination);
        out.Append("\">"sv);
        break;
      }
      case DirectKind::kLinkClose:
        out.Append("</a>"sv);
        break;
    }
    written = item.resume;
  }
  if (written < n) WriteTextRun(text, written, n, first_work, out);
  return true;
}

// The longest text that the one-pass writer takes; its HTML is at most
// kOnePassGrowth times as long (a one-byte emphasis closer becomes "</em>"),
// plus the bytes of one 32-byte copy past the end, and fits the Appender's
// buffer.
constexpr size_t kOnePassMaxBytes = 640;
constexpr size_t kOnePassGrowth = 5;
constexpr size_t kOnePassRoom = kOnePassGrowth * kOnePassMaxBytes + 64;
static_assert(kOnePassRoom <= Appender::kBufferBytes);
static_assert(kOnePassMaxBytes <= TextMasks::kMaxBytes);

enum class OnePass : uint8_t {
  kWritten,
  kNotDirect,  // not of the direct path's shape: nothing is written
  kTwoPasses,  // for the two-pass writer: nothing is written
};

// The direct path for a short text that text writing changes nothing in:
// it writes each construct as the parse meets it, into the Appender's buffer
// through a cursor of its own (runs of text as fixed 32-byte copies where
// the text goes on that far), and undoes all of it by resetting the cursor
// when the text turns out not to be of the path's shape. A link's opening
// tag, whose destination comes after the link text, is put before the text
// when the destination is found; an emphasis opener that no closer follows
// becomes its run again at the end. A code span with a special byte inside
// (so a possible line ending) or a space at its ends, and a destination that
// destination writing changes, go to the two-pass writer. REQUIRES
// text.size() <= kOnePassMaxBytes and specials.FirstWork() == text.size().
OnePass WriteDirectOnePass(std::string_view text, const MaskedFinder& finder, Appender& out) {
  const size_t n = text.size();
  const MaskedFinder::View specials = finder.view();
  const char* const s = text.data();
  if (out.Room() < kOnePassRoom) out.Flush();
  char* const start = out.Cursor();
  char* o = start;
  auto copy = [&](size_t begin, size_t end) {
    if (n - begin >= 32 && end - begin <= 32) {
      std::memcpy(o, s + begin, 32);
    } else {
      std::memcpy(o, s + begin, end - begin);
    }
    o += end - begin;
  };
  auto tag = [&](std::string_view t) {
    std::memcpy(o, t.data(), t.size());
    o += t.size();
  };
  size_t written = 0;       // the text before it is written
  char* open_at = nullptr;  // where the open emphasis's tag is written
  char open_char = 0;       // and its character and length
  size_t open_length = 0;
  char* link_at = nullptr;  // where the open link's text begins
  size_t pos = 0;
  while (true) {
    pos = specials.Next(pos);
    if (pos >= n) break;
    const char c = s[pos];
    switch (c) {
      case '!':
        if (pos + 1 < n && s[pos + 1] == '[') return OnePass::kNotDirect;
        ++pos;
        continue;
      case '\n': {
        const size_t line_end = (pos > written && s[pos - 1] == '\r') ? pos - 1 : pos;
        const LineEnd end = BreakBefore(text, written, line_end);
        copy(written, end.text_end);
        if (end.hard) {
          tag("<br>\n"sv);
        } else {
          tag("\n"sv);
        }
        written = ++pos;
        continue;
      }
      case '`': {
        size_t end = pos;
        while (end < n && s[end] == '`') ++end;
        const size_t length = end - pos;
        // The next run of exactly that length closes the span.
        size_t close = end;
        while (true) {
          close = FindAny<'`'>(s, close, n);
          if (close >= n) return OnePass::kNotDirect;
          size_t run_end = close;
          while (run_end < n && s[run_end] == '`') ++run_end;
          if (run_end - close == length) break;
          close = run_end;
        }
        if (specials.Next(end) < close || s[end] == ' ' || s[close - 1] == ' ') {
          return OnePass::kTwoPasses;
        }
        copy(written, pos);
        tag("<code>"sv);
        copy(end, close);
        tag("</code>"sv);
        written = pos = close + length;
        continue;
      }
      case '*':
      case '_': {
        if (link_at != nullptr) return OnePass::kNotDirect;
        size_t end = pos;
        while (end < n && s[end] == c) ++end;
        const size_t length = end - pos;
        if (length > 2) return OnePass::kNotDirect;
        const CharClass before = pos == 0 ? CharClass{true, false} : ClassifyBefore(text, pos);
        const CharClass after = end >= n ? CharClass{true, false} : ClassifyAt(text, end);
        const bool left =
            !after.white && (!after.punctuation || before.white || before.punctuation);
        const bool right =
            !before.white && (!before.punctuation || after.white || after.punctuation);
        // An underscore run inside a word opens and closes nothing.
        const bool star = c == '*';
        const bool can_open = left && (star || !right || before.punctuation);
        const bool can_close = right && (star || !left || after.punctuation);
        if (can_open && can_close) return OnePass::kNotDirect;
        if (can_open) {
          if (open_at != nullptr) return OnePass::kNotDirect;
          copy(written, pos);
          open_at = o;
          open_char = c;
          open_length = length;
          tag(length == 2 ? "<strong>"sv : "<em>"sv);
          written = pos = end;
        } else if (can_close && open_at != nullptr && open_char == c) {
          if (open_length != length) return OnePass::kNotDirect;
          open_at = nullptr;
          copy(written, pos);
          tag(length == 2 ? "</strong>"sv : "</em>"sv);
          written = pos = end;
        } else {  // a run that closes nothing, or no more than text
          pos = end;
        }
        continue;
      }
      case '[':
        if (link_at != nullptr) return OnePass::kNotDirect;
        copy(written, pos);
        link_at = o;
        written = ++pos;
        continue;
      case ']': {
        if (link_at == nullptr || pos + 1 >= n || s[pos + 1] != '(') return OnePass::kNotDirect;
        size_t p = pos + 2;
        while (p < n && IsLineSpace(s[p])) ++p;
        size_t close = p;
        if (p >= n) return OnePass::kNotDirect;
        if (s[p] != ')') {
          if (s[p] == '<') return OnePass::kNotDirect;
          const MaskPair masks = MaskOf64Pair(s, p, n, kDestinationStops, kDestinationWork);
          if (masks.first == 0) return OnePass::kTwoPasses;  // a long destination
          const size_t length = static_cast<size_t>(__builtin_ctzll(masks.first));
          close = p + length;
          if (s[close] != ')') return OnePass::kNotDirect;
          if ((masks.second & ((uint64_t{1} << length) - 1)) != 0) return OnePass::kTwoPasses;
        }
        copy(written, pos);
        // The opening tag goes before the link text.
        const std::string_view destination = text.substr(p, close - p);
        const size_t destination_length =
            IsDangerousDestination(destination) ? 0 : destination.size();
        const size_t opening = "<a href=\""sv.size() + destination_length + "\">"sv.size();
        std::memmove(link_at + opening, link_at, static_cast<size_t>(o - link_at));
        char* const after_text = o + opening;
        o = link_at;
        tag("<a href=\""sv);
        std::memcpy(o, destination.data(), destination_length);
        o += destination_length;
        tag("\">"sv);
        o = after_text;
        tag("</a>"sv);
        link_at = nullptr;
        written = pos = close + 1;
        continue;
      }
      default:  // a backslash or "<"
        return OnePass::kNotDirect;
    }
  }
  if (link_at != nullptr) return OnePass::kNotDirect;
  copy(written, n);
  if (open_at != nullptr) {  // the opener's run again, as text
    const size_t tag_length = open_length == 2 ? "<strong>"sv.size() : "<em>"sv.size();
    std::memmove(open_at + open_length, open_at + tag_length,
                 static_cast<size_t>(o - (open_at + tag_length)));
    std::memset(open_at, open_char, open_length);
    o -= tag_length - open_length;
  }
  out.SetCursor(o);
  return OnePass::kWritten;
}

// The direct path; a text that fits takes its masks in one pass, and a short
// one that text writing changes nothing in is written in one pass too.
bool WriteDirect(std::string_view text, Appender& out) {
  if (text.size() <= TextMasks::kMaxBytes) {
    MaskedFinder specials(text);
    if (text.size() <= kOnePassMaxBytes && specials.FirstWork() == text.size()) {
      const OnePass result = WriteDirectOnePass(text, specials, out);
      if (result != OnePass::kTwoPasses) return result == OnePass::kWritten;
    }
    return WriteDirectWith(text, specials, out);
  }
  WatchingFinder specials(text);
  return WriteDirectWith(text, specials, out);
}

}  // namespace

struct InlineLists::Storage {
  ParseLists<uint32_t> narrow;
};

InlineLists::InlineLists() = default;
InlineLists::~InlineLists() = default;

InlineLists::Storage& InlineLists::storage() {
  if (storage_ == nullptr) storage_ = std::make_unique<Storage>();
  return *storage_;
}

bool WriteInlinesDirectly(std::string_view content, Appender& out) {
  return content.size() < kMaxNarrowContentBytes && WriteDirect(content, out);
}

void WriteInlines(std::string_view content, ReferenceMap& references, InlineLists& lists,
                  Appender& out) {
  if (WriteInlinesDirectly(content, out)) return;
  WriteInlinesByParser(content, references, lists, out);
}

void WriteInlinesByParser(std::string_view content, ReferenceMap& references, InlineLists& lists,
                          Appender& out) {
  if (content.size() < kMaxNarrowContentBytes) {
    InlineParser<uint32_t> parser(content, references, lists.storage().narrow);
    parser.Parse();
    parser.Write(out);
  } else {
    // Content of a gigabyte or more is rare enough to get lists of its own.
    ParseLists<uint64_t> wide;
    InlineParser<uint64_t> parser(content, references, wide);
    parser.Parse();
    parser.Write(out);
  }
}

}  // namespace commonmark::internal
