// Searches that the inline parser may repeat from one attempt to the next,
// answered from a remembered earlier scan (RememberedSearch) or, for plain
// destinations, from a table of matching parentheses; RememberingFinder is
// the finder that link_syntax.hpp and tag_syntax.hpp scan with in the inline
// parser, which keeps its pass linear. Private to the converter; tests:
// tests/commonmark/inlines_test.cpp and pathological_test.cpp.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "commonmark/internal/link_syntax.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace commonmark::internal {

// The answer of an earlier forward search, reused while a later search from
// a position no earlier than the first one cannot find anything else.
struct RememberedSearch {
  bool valid = false;
  size_t from = 0;
  size_t found = std::string_view::npos;

  template <typename Search>
  size_t Find(size_t start, Search search) {
    if (valid && start >= from && (found == std::string_view::npos || start <= found)) return found;
    valid = true;
    from = start;
    found = search(start);
    return found;
  }
};

// The finder that link_syntax.hpp scans with, remembering earlier scans.
template <typename Index>
class RememberingFinder {
 public:
  explicit RememberingFinder(std::string_view text) : direct_{text} {}

  size_t BracketedEnd(size_t from) const {
    return bracketed_.Find(from, [this](size_t s) { return direct_.BracketedEnd(s); });
  }
  size_t TitleEnd(size_t from, char open) const {
    RememberedSearch& memo = open == '"' ? double_quote_ : open == '\'' ? single_quote_ : paren_;
    return memo.Find(from, [this, open](size_t s) { return direct_.TitleEnd(s, open); });
  }
  size_t QuoteEnd(size_t from, char quote) const {
    RememberedSearch& memo = quote == '"' ? tag_double_quote_ : tag_single_quote_;
    return memo.Find(from, [this, quote](size_t s) { return direct_.QuoteEnd(s, quote); });
  }
  // A short destination is scanned directly. Once one scan runs past
  // kDirectScanBytes, the block switches to the table of matching
  // parentheses, and every later walk skips each balanced group in one step.
  size_t PlainEnd(size_t from) const {
    const std::string_view text = direct_.text;
    if (partners_.empty()) {
      const size_t end = direct_.PlainEnd(from, kDirectScanBytes);
      if (end != kUnfinished) return end;
      ComputePartners();
    }
    size_t i = from;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size() && IsAsciiPunctuation(text[i + 1])) {
        i += 2;
      } else if (IsLineSpace(c) || c == ')') {
        return i;
      } else if (c == '(') {
        if (partners_[i] == kNoPartner) return std::string_view::npos;
        i = partners_[i] + 1;
      } else {
        ++i;
      }
    }
    return i;
  }

 private:
  static constexpr size_t kDirectScanBytes = 256;
  static constexpr Index kNoPartner = static_cast<Index>(-1);

  // For every "(", the ")" that balances it within its run of non-white
  // bytes, or kNoPartner.
  void ComputePartners() const {
    const std::string_view text = direct_.text;
    partners_.assign(text.size() + 1, kNoPartner);
    std::vector<size_t> open;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size() && IsAsciiPunctuation(text[i + 1])) {
        ++i;
      } else if (IsLineSpace(c)) {
        open.clear();
      } else if (c == '(') {
        open.push_back(i);
      } else if (c == ')' && !open.empty()) {
        partners_[open.back()] = static_cast<Index>(i);
        open.pop_back();
      }
    }
  }

  DirectFinder direct_;
  mutable RememberedSearch bracketed_;
  mutable RememberedSearch double_quote_;
  mutable RememberedSearch single_quote_;
  mutable RememberedSearch paren_;
  mutable RememberedSearch tag_single_quote_;
  mutable RememberedSearch tag_double_quote_;
  mutable std::vector<Index> partners_;  // empty until the first long scan
};

}  // namespace commonmark::internal
