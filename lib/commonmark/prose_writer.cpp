// The direct path for plain prose (tests: tests/commonmark/inlines_test.cpp,
// which holds it to the full parser's output, and the markdown fuzz target).
#include <array>
#include <cstdint>
#include <cstring>

#include "commonmark/internal/byte_sets.hpp"
#include "commonmark/internal/inline_nodes.hpp"
#include "commonmark/internal/inline_syntax.hpp"
#include "commonmark/internal/link_syntax.hpp"
#include "commonmark/internal/scan.hpp"
#include "commonmark/internal/short_copy.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace commonmark::internal {
namespace {

using namespace std::string_view_literals;

constexpr size_t kNpos = std::string_view::npos;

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
    // The text's end is marked as a special byte, so that a search stops
    // there without a count of blocks.
    uint64_t& last = masks_.first[n_ / 64];
    last = (n_ % 64 == 0 ? 0 : last) | uint64_t{1} << (n_ % 64);
  }

  // The special bytes by their masks, with the mark of the text's end.
  struct View {
    const uint64_t* masks;

    // The position of the first special byte at or after `pos`, or the
    // text's length. REQUIRES pos <= the text's length.
    size_t Next(size_t pos) const {
      size_t block = pos / 64;
      uint64_t rest = masks[block] & (~uint64_t{0} << (pos % 64));
      while (rest == 0) rest = masks[++block];
      return 64 * block + static_cast<size_t>(__builtin_ctzll(rest));
    }
  };
  View view() const { return {masks_.first.data()}; }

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
        const auto [can_open, can_close] = FlanksOfRun(text, pos, end);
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
[[gnu::always_inline]] inline OnePass WriteDirectOnePass(std::string_view text,
                                                         const MaskedFinder& finder,
                                                         Appender& out) {
  const size_t n = text.size();
  const MaskedFinder::View specials = finder.view();
  const char* const s = text.data();
  // The room for this text's HTML; a flush makes room for the longest.
  if (out.Room() < kOnePassGrowth * n + 64) out.Flush();
  char* const start = out.Cursor();
  char* o = start;
  auto copy = [&](size_t begin, size_t end) {
    if (n - begin >= 32 && end - begin <= 32) {
      std::memcpy(o, s + begin, 32);
    } else {
      CopyShort(o, s + begin, end - begin);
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
        // The span is taken here when the next special byte begins a run
        // of exactly that length, which closes it; anything else inside or
        // a run of another length goes to the two-pass writer, which finds
        // the closer or declines.
        const size_t close = specials.Next(end);
        if (close >= n) return OnePass::kNotDirect;  // no closing run
        if (s[close] != '`') return OnePass::kTwoPasses;
        size_t run_end = close;
        while (run_end < n && s[run_end] == '`') ++run_end;
        if (run_end - close != length || s[end] == ' ' || s[close - 1] == ' ') {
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
        const auto [can_open, can_close] = FlanksOfRun(text, pos, end);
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
        MoveShort(link_at + opening, link_at, static_cast<size_t>(o - link_at));
        char* const after_text = o + opening;
        o = link_at;
        tag("<a href=\""sv);
        CopyShort(o, destination.data(), destination_length);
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

bool WriteInlinesDirectly(std::string_view content, Appender& out) {
  return content.size() < kMaxNarrowContentBytes && WriteDirect(content, out);
}

}  // namespace commonmark::internal
