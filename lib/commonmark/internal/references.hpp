// Link reference definitions (references.cpp): the block parser parses them
// from the start of paragraphs into a ReferenceMap, which the inline parser
// asks for each reference link. Private to the converter; tests:
// tests/commonmark/inlines_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace commonmark::internal {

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

}  // namespace commonmark::internal
