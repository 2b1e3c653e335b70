// Internal interface between the converter's stages: the block parser
// (blocks.cpp) hands paragraph and heading content to the inline parser
// (inlines.cpp); both write text through escape.cpp; link reference
// definitions are parsed and matched by references.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace commonmark::internal {

// ---- Text writing (escape.cpp) ----

// Appends to a string through a buffer of a few kilobytes, so that output
// made of many short pieces (tags, one-byte text, entities) costs one string
// append per buffer; long pieces go straight through. Deep nesting writes
// tens of bytes of tags per input byte, and one string append per tag would
// cost more than the copying. The string receives everything by Flush, and
// by the time the Appender is destroyed.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { Flush(); }

  void Append(const char* data, size_t n) {
    if (n <= kShortPiece && n <= kBytes - size_) {  // tags, entities, short text
      for (size_t i = 0; i < n; ++i) buffer_[size_ + i] = data[i];
      size_ += n;
      return;
    }
    if (n > kBytes - size_) {
      Flush();
      if (n > kBytes / 2) {
        out_.append(data, n);
        return;
      }
    }
    std::memcpy(buffer_ + size_, data, n);
    size_ += n;
  }
  void Append(std::string_view piece) { Append(piece.data(), piece.size()); }
  void Append(char c) {
    if (size_ == kBytes) Flush();
    buffer_[size_++] = c;
  }
  // `text` `n` times over.
  void AppendRepeated(std::string_view text, size_t n) {
    if (n > 0) AppendCopies(text, n);
  }
  // `n` in decimal.
  void AppendNumber(uint32_t n) {
    char digits[10];
    size_t length = 0;
    do {
      digits[length++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (length > 0) Append(digits[--length]);
  }
  // Hands everything appended so far to the string.
  void Flush() {
    out_.append(buffer_, size_);
    size_ = 0;
  }

 private:
  static constexpr size_t kBytes = 4096;  // longer than every tag text
  static constexpr size_t kShortPiece = 16;

  // Copies in doubling pieces; kept out of line, as it is rare.
  [[gnu::noinline]] void AppendCopies(std::string_view text, size_t n) {
    while (n > 0) {
      const size_t fit = (kBytes - size_) / text.size();
      if (fit == 0) {
        Flush();
        continue;
      }
      const size_t count = std::min(n, fit);
      char* start = buffer_ + size_;
      std::memcpy(start, text.data(), text.size());
      for (size_t done = 1; done < count;) {
        const size_t more = std::min(done, count - done);
        std::memcpy(start + done * text.size(), start, more * text.size());
        done += more;
      }
      size_ += count * text.size();
      n -= count;
    }
  }

  std::string& out_;
  size_t size_ = 0;
  char buffer_[kBytes];
};

// HTML escaping: "&", "<", ">" and the double quote become entities.
void EscapeHTML(std::string_view text, Appender& out);
// Raw writing: HTML escaping and nothing else.
inline void WriteRaw(std::string_view source, Appender& out) { EscapeHTML(source, out); }
// Resolved writing: backslash escapes and character references resolved,
// NUL replaced by U+FFFD, then HTML escaping.
void WriteResolved(std::string_view source, Appender& out);
// True for the 32 ASCII punctuation characters, which a backslash escapes
// (a table lookup: it sits in the inner loops of every scanner).
inline constexpr std::array<bool, 256> kAsciiPunctuation = [] {
  std::array<bool, 256> table{};
  for (int c = '!'; c <= '~'; ++c) {
    table[c] = (c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{');
  }
  return table;
}();
inline bool IsAsciiPunctuation(char c) {
  return kAsciiPunctuation[static_cast<unsigned char>(c)];
}

// ---- Destination writing (escape.cpp) ----

// Resolves backslash escapes and character references of `source` into
// `out` with nothing escaped and NUL kept.
void ResolveDestination(std::string_view source, std::string& out);
// True when `destination` begins, ignoring ASCII case, with "javascript:",
// "vbscript:", "file:" or "data:" (except the allowed "data:image/" types).
bool IsDangerousDestination(std::string_view destination);
// Percent-encodes every byte that is not URL-safe (a "%" with two hex digits
// stays) and writes "&" as "&amp;".
void WritePercentEncoded(std::string_view text, Appender& out);
// A link's or image's destination as written in the source: resolved, then
// nothing when dangerous, else percent-encoded and escaped.
void WriteDestination(std::string_view destination, Appender& out);

// ---- Link reference definitions (references.cpp) ----

struct Reference {
  std::string_view destination;           // as written, without <> of the bracketed form
  std::optional<std::string_view> title;  // as written, without its delimiters
};

// Reference links repeat their definition's destination and title at every
// use, so a short article could ask for an unbounded fragment. The bytes that
// destinations and titles of reference links write are bounded per conversion
// by kReferenceOutputFactor times the article's length, and never less than
// kMinReferenceOutputBytes; a reference past the bound is text, as one that
// matches no definition. Real articles stay far below it: an 84 KB article
// with 5,000 references to 100-byte destinations writes 500 KB of them, and
// its bound is 1.3 MB.
inline constexpr size_t kReferenceOutputFactor = 16;
inline constexpr size_t kMinReferenceOutputBytes = size_t{1} << 20;

// The output bound of reference links for an article of `article_bytes`.
inline size_t ReferenceOutputBudget(size_t article_bytes) {
  const size_t scaled = article_bytes > SIZE_MAX / kReferenceOutputFactor
                            ? SIZE_MAX
                            : article_bytes * kReferenceOutputFactor;
  return scaled > kMinReferenceOutputBytes ? scaled : kMinReferenceOutputBytes;
}

// Normalised label -> the first definition of that label, and what is left
// of the conversion's budget for reference output. The views point into the
// text given to ParseReferenceDefinition, which must outlive the map. Use
// normalises the label it is given into a buffer that the map keeps (so
// lookups allocate nothing once it has grown) and answers nullptr at once
// while the map is empty. A map belongs to one conversion, on one thread.
class ReferenceMap {
 public:
  // `output_budget`: the bytes that reference links may write, from
  // ReferenceOutputBudget.
  explicit ReferenceMap(size_t output_budget) : budget_(output_budget) {}

  // Adds a definition under its label as written; the first one of a
  // normalised label wins.
  void Add(std::string_view label, Reference reference);
  // Finds the definition for a link's label as written and charges the bytes
  // that its destination and title write to the budget. Returns nullptr when
  // no definition matches, or when what is left of the budget cannot take
  // them; the pointer stays valid for the map's life.
  const Reference* Use(std::string_view label);
  bool empty() const { return map_.empty(); }

 private:
  static constexpr size_t kNotMeasured = ~size_t{0};
  struct Entry {
    Reference reference;
    size_t written_bytes = kNotMeasured;  // of destination and title, once measured
  };

  std::unordered_map<std::string, Entry> map_;
  std::string key_;  // the normalised label of the last Use
  size_t budget_;
};

// Label normalisation: trim space, tab, LF, VT, FF and CR; Unicode full case
// folding; each run of space, tab, LF and CR becomes one space.
std::string NormalizeLabel(std::string_view label);
// The same, into `out` (its content replaced), reusing its capacity.
void NormalizeLabelInto(std::string_view label, std::string& out);

// Parses one link reference definition at the start of `text` (a
// paragraph's content, lines joined by their line endings, leading white
// space of each line already removed). Returns the number of bytes it takes,
// through the end of its last line and that line's ending, and adds it to
// `references`; returns 0 when `text` does not begin with a definition.
// Takes time linear in what it scans; call it once per definition.
size_t ParseReferenceDefinition(std::string_view text, ReferenceMap& references);

// ---- Inline content (inlines.cpp) ----

// Writes the HTML of one block's inline content: the content lines joined by
// their line endings, each line's leading white space removed, the last line
// without trailing white space and line ending. Appends to `out`; takes time
// linear in the content's length whatever it holds.
void WriteInlines(std::string_view content, ReferenceMap& references, Appender& out);

// ---- Blocks (blocks.cpp) ----

// Parses `source` into blocks and writes the whole HTML fragment to `out`.
void WriteDocument(std::string_view source, std::string& out);

}  // namespace commonmark::internal
