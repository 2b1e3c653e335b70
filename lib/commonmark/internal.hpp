// Internal interface between the converter's stages: the block parser
// (blocks.cpp) hands paragraph and heading content to the inline parser
// (inlines.cpp); both write text through escape.cpp; link reference
// definitions are parsed and matched by references.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace commonmark::internal {

// ---- Text writing (escape.cpp) ----

// HTML escaping: "&", "<", ">" and the double quote become entities.
void EscapeHTML(std::string_view text, std::string& out);
// Raw writing: HTML escaping and nothing else.
inline void WriteRaw(std::string_view source, std::string& out) { EscapeHTML(source, out); }
// Resolved writing: backslash escapes and character references resolved,
// NUL replaced by U+FFFD, then HTML escaping.
void WriteResolved(std::string_view source, std::string& out);
// Prepares the tables used by text writing and destination writing (built
// once, read-only afterwards). Safe to call more than once. The tables are
// compile-time constants (tools/tables/*.inc), so this has nothing to build.
void PrepareTextTables();
// True for the 32 ASCII punctuation characters, which a backslash escapes.
bool IsAsciiPunctuation(char c);

// ---- Destination writing (escape.cpp) ----

// Resolves backslash escapes and character references of `source` into
// `out` with nothing escaped and NUL kept.
void ResolveDestination(std::string_view source, std::string& out);
// True when `destination` begins, ignoring ASCII case, with "javascript:",
// "vbscript:", "file:" or "data:" (except the allowed "data:image/" types).
bool IsDangerousDestination(std::string_view destination);
// Percent-encodes every byte that is not URL-safe (a "%" with two hex digits
// stays) and writes "&" as "&amp;".
void WritePercentEncoded(std::string_view text, std::string& out);
// A link's or image's destination as written in the source: resolved, then
// nothing when dangerous, else percent-encoded and escaped.
void WriteDestination(std::string_view destination, std::string& out);

// ---- Link reference definitions (references.cpp) ----

struct Reference {
  std::string_view destination;           // as written, without <> of the bracketed form
  std::optional<std::string_view> title;  // as written, without its delimiters
};

// Normalised label -> the first definition of that label. The views point
// into the text given to ParseReferenceDefinition, which must outlive the map.
// Find normalises the label it is given (one allocation per lookup) and
// answers nullptr at once while the map is empty.
class ReferenceMap {
 public:
  // Adds a definition under its label as written; the first one of a
  // normalised label wins.
  void Add(std::string_view label, Reference reference);
  // Finds the definition for a link's label as written; nullptr when none.
  const Reference* Find(std::string_view label) const;
  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<std::string, Reference> map_;
};

// Label normalisation: trim space, tab, LF, VT, FF and CR; Unicode full case
// folding; each run of space, tab, LF and CR becomes one space.
std::string NormalizeLabel(std::string_view label);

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
void WriteInlines(std::string_view content, const ReferenceMap& references, std::string& out);

// ---- Blocks (blocks.cpp) ----

// Parses `source` into blocks and writes the whole HTML fragment to `out`.
void WriteDocument(std::string_view source, std::string& out);

}  // namespace commonmark::internal
