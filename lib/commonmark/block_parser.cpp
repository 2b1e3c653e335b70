// Block parser (tests: tests/commonmark/blocks_test.cpp, the conformance runner):
// the source is read once, line by line; each line is matched against the
// chain of open blocks, new block starts are tried on what remains
// (block_starts.cpp), and the rest goes to the innermost open leaf. Lines
// whose outcome their first bytes decide (prose, empty lines and fenced code
// at the top of the document) skip those tests (block_parser.hpp, Parse).
// Blocks go into the block store in document order; nothing recurses on the
// nesting depth.
#include "commonmark/internal/block_parser.hpp"

#include <array>
#include <string_view>

#include "commonmark/internal/block_store.hpp"
#include "commonmark/internal/stages.hpp"

namespace commonmark::internal {
namespace blocks {
namespace {

constexpr std::array<bool, 256> kMayStartBlock = [] {
  std::array<bool, 256> table{};
  for (char c : kBlockStartBytes) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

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
      AddTextLine();  // lazy continuation
    } else {
      CloseUnmatched();
      Block& container = Top();
      switch (container.kind) {
        case Kind::kIndentedCode:
        case Kind::kFencedCode:
          AddCodeLine();
          break;
        case Kind::kHtml:
          if (!EndsBeforeBlankLine(container.html_kind) &&
              HtmlEnds(container.html_kind, RestOfLine(offset_))) {
            container.ended_on_closing_line = true;
            Pop();
          }
          break;
        case Kind::kParagraph:
          AddTextLine();
          break;
        default:
          if (!blank) {
            AddChild(Kind::kParagraph);
            AddTextLine();
          }
          break;
      }
    }
  }
  previous_blank_ = blank;
  blank_receiver_ = -1;
  if (blank) {
    int32_t r = open_.back().block;
    const Block& b = *open_.back().ptr;
    bool hidden = b.kind == Kind::kBlockQuote || b.kind == Kind::kFencedCode ||
                  b.kind == Kind::kHtml || (r == item_started_ && !b.has_children);
    if (!hidden) {
      blank_receiver_ = r;
      RecordBlankChain();
    }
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
    Block& b = *open_[i].ptr;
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
          ok = b.has_children;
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
        if (indent_ >= fence_indent_) {
          AdvanceColumns(fence_indent_);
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
        ok = !(EndsBeforeBlankLine(b.html_kind) && blank_);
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
  if (i - first_nonspace_ < fence_length_) return false;
  return RestIsBlank(i);
}

// Tries new block starts on what the open blocks left of the line. Returns
// true when a leaf took the whole line.
bool BlockParser::TryBlockStarts() {
  bool maybe_lazy = Top().kind == Kind::kParagraph;
  for (;;) {
    Kind ck = open_[matched_ - 1].ptr->kind;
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
    // Most lines begin with a byte that can start no block: one table look.
    if (!kMayStartBlock[static_cast<unsigned char>(c)]) return false;
    if (c == '>') {
      AdvanceToNonspace();
      AdvanceBytes(1);
      if (IsSpaceOrTab(At(offset_))) AdvanceColumns(1);
      AddChild(Kind::kBlockQuote);
      // Markers right after one another each open a block quote inside the
      // last; the general tests above would take the same path for each.
      while (offset_ < line_end_ && src_[offset_] == '>') {
        AdvanceBytes(1);
        if (IsSpaceOrTab(At(offset_))) AdvanceColumns(1);
        AddFirstChild(Kind::kBlockQuote);
      }
      maybe_lazy = false;
      continue;
    }
    if (c == '#' && TryAtxHeading()) return true;
    if ((c == '`' || c == '~') && TryFence()) return true;
    if (c == '<' && TryHtmlBlock(in_paragraph)) return true;
    if (ck == Kind::kParagraph && (c == '=' || c == '-') && IsSetextUnderline()) {
      Block& p = Top();
      TakeDefinitions(p);
      if (open_leaf_->content.empty()) {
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
      AddNestedBullets();
      maybe_lazy = false;
      continue;
    }
    return false;
  }
}

}  // namespace blocks

void ParseBlocks(BlockStore& store) {
  blocks::BlockParser parser(store);
  parser.Parse();
}

}  // namespace commonmark::internal
