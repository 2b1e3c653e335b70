// Link reference definitions and label matching. A definition is scanned
// once from the start of a paragraph's content; its label is normalised
// (trimmed, fully case-folded, white space collapsed) and kept with views of
// its destination and title as written. Links look labels up the same way.
// Tests: tests/commonmark/inlines_test.cpp.
#include "commonmark/internal/references.hpp"

#include <cstdint>
#include <string>

#include "commonmark/internal/link_syntax.hpp"
#include "commonmark/internal/text_writing.hpp"
#include "commonmark/internal/unicode.hpp"

namespace commonmark::internal {
namespace {

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The position after the line ending at `pos` ("\n" or "\r\n"), or npos.
size_t AfterLineEnding(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '\n') return pos + 1;
  if (pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n') return pos + 2;
  return std::string_view::npos;
}

// When only spaces and tabs stand between `pos` and the end of its line,
// returns the position after the line (after its line ending); else npos.
size_t EndOfBlankRest(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpaceOrTab(text[pos])) ++pos;
  if (pos == text.size()) return pos;
  return AfterLineEnding(text, pos);
}

}  // namespace

std::string NormalizeLabel(std::string_view label) {
  std::string out;
  NormalizeLabelInto(label, out);
  return out;
}

void NormalizeLabelInto(std::string_view label, std::string& out) {
  size_t begin = 0;
  size_t end = label.size();
  while (begin < end && IsTrimmed(label[begin])) ++begin;
  while (end > begin && IsTrimmed(label[end - 1])) --end;
  out.clear();
  out.reserve(end - begin);
  bool in_space = false;
  size_t i = begin;
  while (i < end) {
    const char c = label[i];
    if (IsLineSpace(c)) {
      if (!in_space) out += ' ';
      in_space = true;
      ++i;
      continue;
    }
    in_space = false;
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    const Decoded d = DecodeAt(label.substr(0, end), i);
    if (d.code_point == kNotACharacter) {
      out += c;
    } else {
      AppendCaseFolded(d.code_point, out);
    }
    i += d.length;
  }
}

void ReferenceMap::Add(std::string_view label, Reference reference) {
  map_.try_emplace(NormalizeLabel(label), Entry{reference});
}

const Reference* ReferenceMap::Use(std::string_view label) {
  if (map_.empty()) return nullptr;
  NormalizeLabelInto(label, key_);
  auto it = map_.find(key_);
  if (it == map_.end()) return nullptr;
  Entry& entry = it->second;
  if (entry.written_bytes == kNotMeasured) {
    // Measured once per definition, by writing it as a link would.
    std::string written;
    {
      Appender out(written);
      WriteDestination(entry.reference.destination, out);
      if (entry.reference.title) WriteResolved(*entry.reference.title, out);
    }
    entry.written_bytes = written.size();
  }
  if (entry.written_bytes > budget_) return nullptr;
  budget_ -= entry.written_bytes;
  return &entry.reference;
}

size_t ParseReferenceDefinition(std::string_view text, ReferenceMap& references) {
  const DirectFinder finder{text};
  if (text.empty() || text[0] != '[') return 0;
  const size_t label_end = finder.FindUnescaped(1, [](char c) { return c == '[' || c == ']'; });
  if (label_end == std::string_view::npos || text[label_end] == '[') return 0;
  const std::string_view label = text.substr(1, label_end - 1);
  bool blank_label = true;
  for (char c : label) blank_label = blank_label && IsLineSpace(c);
  if (blank_label) return 0;
  size_t pos = label_end + 1;
  if (pos >= text.size() || text[pos] != ':') return 0;
  ++pos;
  while (pos < text.size() && IsLineSpace(text[pos])) ++pos;
  const std::optional<ScannedDestination> destination = ScanDestination(text, pos, finder);
  if (!destination) return 0;

  // Without a title the destination must end its line.
  const size_t end_without_title = EndOfBlankRest(text, destination->end);
  pos = destination->end;
  while (pos < text.size() && IsSpaceOrTab(text[pos])) ++pos;
  bool title_on_later_line = false;
  if (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r')) {
    const size_t next_line = AfterLineEnding(text, pos);
    if (next_line != std::string_view::npos) {
      title_on_later_line = true;
      pos = next_line;
      while (pos < text.size() && IsSpaceOrTab(text[pos])) ++pos;
    }
  }
  std::optional<ScannedTitle> title;
  if (title_on_later_line || pos > destination->end) title = ScanTitle(text, pos, finder);
  if (title) {
    const size_t end_with_title = EndOfBlankRest(text, title->end);
    if (end_with_title != std::string_view::npos) {
      references.Add(label, Reference{destination->destination, title->title});
      return end_with_title;
    }
    if (!title_on_later_line) return 0;
  }
  if (end_without_title == std::string_view::npos) return 0;
  references.Add(label, Reference{destination->destination, std::nullopt});
  return end_without_title;
}

}  // namespace commonmark::internal
