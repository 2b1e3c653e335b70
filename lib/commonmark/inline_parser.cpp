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
// (prose_writer.cpp); the parser takes whatever that path declines.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "commonmark/internal/byte_sets.hpp"
#include "commonmark/internal/inline_nodes.hpp"
#include "commonmark/internal/inline_syntax.hpp"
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
  const auto [can_open, can_close] = FlanksOfRun(text_, pos, end);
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
