// Block starts (tests: tests/commonmark/blocks_test.cpp, the conformance
// runner): ATX headings, fences, HTML blocks, thematic breaks, setext
// underlines and list items, each tried where the open blocks leave a line,
// with short paths for runs of nested bullets.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "commonmark/internal/block_parser.hpp"
#include "commonmark/internal/html_blocks.hpp"

namespace commonmark::internal::blocks {

bool BlockParser::TryAtxHeading() {
  size_t i = first_nonspace_;
  while (i < line_end_ && src_[i] == '#') ++i;
  int level = static_cast<int>(i - first_nonspace_);
  if (level > kMaxAtxLevel || (i < line_end_ && !IsLineSpace(src_[i]))) return false;
  size_t start = i;
  while (start < line_end_ && IsLineSpace(src_[start])) ++start;
  size_t end = line_end_;
  while (end > start && IsLineSpace(src_[end - 1])) --end;
  size_t run = end;
  while (run > start && src_[run - 1] == '#') --run;
  if (run == start) {
    end = start;
  } else if (run < end && IsLineSpace(src_[run - 1])) {
    end = run;
    while (end > start && IsLineSpace(src_[end - 1])) --end;
  }
  Block& h = AddChild(Kind::kHeading);
  h.level = static_cast<uint8_t>(level);
  open_leaf_->content = src_.substr(start, end - start);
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
  while (!info.empty() && IsLineSpace(info.front())) info.remove_prefix(1);
  while (!info.empty() && IsLineSpace(info.back())) info.remove_suffix(1);
  fence_indent_ = indent_;
  fence_length_ = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
  Block& b = AddChild(Kind::kFencedCode);
  b.marker = fence;
  // The fence line from the info string on is the block's first line.
  ++open_leaf_->lines.count;
  code_lines_.emplace_back(i, 0);
  output_estimate_ += info.size();
  return true;
}

bool BlockParser::TryHtmlBlock(bool in_paragraph) {
  std::string_view line = RestOfLine(first_nonspace_);
  const HtmlBlockKind kind = HtmlStartKind(line, !in_paragraph);
  if (kind == HtmlBlockKind::kNone) return false;
  Block& b = AddChild(Kind::kHtml);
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
    while (suffix > line_start_ && (src_[suffix - 1] == c || IsLineSpace(src_[suffix - 1])))
      --suffix;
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
        IsLineSpace(src_[offset_ + 2])) {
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
  bool same_list =
      container.kind == Kind::kList && container.ordered == ordered && container.marker == marker;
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

}  // namespace commonmark::internal::blocks
