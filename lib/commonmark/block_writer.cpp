// Block writer (tests: tests/commonmark/blocks_test.cpp, the conformance runner):
// reads the block store and nothing of the parser. Blocks are stored in
// document order, so writing walks the store once from the front with a
// stack of open ancestors, never recursing on the nesting depth; runs of
// nested quotes and bullet lists share one stack entry.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "commonmark/internal/appender.hpp"
#include "commonmark/internal/block_store.hpp"
#include "commonmark/internal/link_syntax.hpp"
#include "commonmark/internal/stages.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace commonmark::internal {
namespace {

// White space of the block rules: space, tab, carriage return, line feed.

constexpr std::string_view kOmitted = "<!-- raw HTML omitted -->\n";
// The most that WriteDocument reserves beyond the parser's estimate.
constexpr size_t kMaxMarkupAllowance = size_t{1} << 20;

class BlockWriter {
 public:
  explicit BlockWriter(BlockStore& store)
      : src_(store.source),
        blocks_(store.blocks),
        leaf_reader_(store.leaves),
        code_lines_(store.code_lines),
        references_(store.references) {}

  void Write(Appender& w);

 private:
  const Leaf& L(const Block& b) { return leaf_reader_[b.leaf]; }
  // The end of the line that holds source[pos], after its line feed.
  size_t LineEnd(size_t pos) const {
    const void* nl = std::memchr(src_.data() + pos, '\n', src_.size() - pos);
    return nl == nullptr ? src_.size()
                         : static_cast<size_t>(static_cast<const char*>(nl) - src_.data()) + 1;
  }

  const std::string_view src_;
  const ChunkStore<Block>& blocks_;
  ChunkStore<Leaf>::Reader leaf_reader_;  // leaves are written in the order they are stored
  const std::vector<CodeLine>& code_lines_;
  // Reference links charge what they write to the map's budget.
  ReferenceMap& references_;
  InlineLists inline_lists_;
};

void BlockWriter::Write(Appender& w) {
  // A block quote that is the last child of the block quote below it shares
  // that one's entry, and so does a bullet list that is the last child of an
  // item, together with its only item: `nested` counts such quotes or such
  // lists, which all close together. The entry texts of the quotes wait in
  // `pending_quotes` until the next block.
  struct Ancestor {
    const Block* block;
    int32_t index;
    uint32_t nested = 0;
    const Block* list = nullptr;  // for an item, its list
  };
  // The open ancestors, the document first. It grows with the nesting that
  // the writer meets, which runs of nested quotes and lists do not add to;
  // `top` is its last entry.
  GrowingStack<Ancestor> stack;
  stack.push_back(Ancestor{nullptr, 0});
  Ancestor* top = &stack.back();  // the innermost open ancestor
  auto push = [&](Ancestor ancestor) {
    stack.push_back(ancestor);
    top = &stack.back();
  };
  size_t pending_quotes = 0;
  const Block* deferred_list = nullptr;  // a list whose entry waits for its first item
  int32_t deferred_index = 0;
  bool item_opened = false;  // the last block written is an item that has children
  // Whether `b`, whose parent is `top`, is a tight paragraph.
  auto is_tight_paragraph = [&](const Block& b) {
    if (b.kind != Kind::kParagraph) return false;
    return top->block->kind == Kind::kItem && top->list->tight;
  };
  // Code lines `skip` and on of `b`, each with its line ending.
  auto write_code = [&](const Block& b, size_t skip) {
    const Leaf::Lines& lines = L(b).lines;
    for (size_t i = lines.first + skip; i < lines.first + lines.count; ++i) {
      const size_t start = code_lines_[i].start();
      w.AppendRepeated(" ", code_lines_[i].pad());
      EscapeHTMLWithin(src_, start, LineEnd(start), w);
    }
  };
  // Writes a leaf's entry text, content and exit text.
  auto write_leaf = [&](const Block& b) {
    switch (b.kind) {
      case Kind::kParagraph: {
        const std::string_view content = L(b).content;
        if (content.empty()) break;  // definition placeholder
        if (is_tight_paragraph(b)) {
          WriteInlines(content, references_, inline_lists_, w);
          if (b.has_next) w.Append('\n');
        } else {
          w.Append("<p>");
          WriteInlines(content, references_, inline_lists_, w);
          w.Append("</p>\n");
        }
        break;
      }
      case Kind::kHeading: {
        const char level = static_cast<char>('0' + b.level);
        w.Append("<h");
        w.Append(level);
        w.Append('>');
        WriteInlines(L(b).content, references_, inline_lists_, w);
        w.Append("</h");
        w.Append(level);
        w.Append(">\n");
        break;
      }
      case Kind::kThematicBreak:
        w.Append("<hr>\n");
        break;
      case Kind::kIndentedCode:
        w.Append("<pre><code>");
        write_code(b, 0);
        w.Append("</code></pre>\n");
        break;
      case Kind::kFencedCode: {
        // The info string: the fence line's rest, without white space around.
        const size_t start = code_lines_[L(b).lines.first].start();
        std::string_view info = src_.substr(start, LineEnd(start) - start);
        while (!info.empty() && IsLineSpace(info.front())) info.remove_prefix(1);
        while (!info.empty() && IsLineSpace(info.back())) info.remove_suffix(1);
        if (info.empty()) {
          w.Append("<pre><code>");
        } else {
          w.Append("<pre><code class=\"language-");
          WriteResolved(info.substr(0, info.find(' ')), w);
          w.Append("\">");
        }
        write_code(b, 1);
        w.Append("</code></pre>\n");
        break;
      }
      case Kind::kHtml:
        w.Append(kOmitted);
        if (b.ended_on_closing_line) w.Append(kOmitted);
        break;
      default:
        break;
    }
  };
  // The exit text of a container.
  auto leave = [&](const Block& b) {
    switch (b.kind) {
      case Kind::kBlockQuote:
        w.Append("</blockquote>\n");
        break;
      case Kind::kList:
        w.Append(b.ordered ? std::string_view("</ol>\n") : std::string_view("</ul>\n"));
        break;
      case Kind::kItem:
        w.Append("</li>\n");
        break;
      default:
        break;
    }
  };
  // Writes the exit texts of the innermost open ancestor and pops it.
  auto close_top = [&] {
    if (top->block->kind == Kind::kItem) {
      w.AppendRepeated("</li>\n</ul>\n", top->nested);
    } else {
      w.AppendRepeated("</blockquote>\n", top->nested);
    }
    leave(*top->block);
    stack.pop_back();
    top = &stack.back();
  };
  blocks_.ForEach([&](int32_t index, const Block& b) {
    if (index == 0) {
      *top = {&b, 0, 0, nullptr};
      return;
    }
    if (deferred_list != nullptr) {
      // `b` is the deferred list's first item.
      const Block* list = deferred_list;
      deferred_list = nullptr;
      if (!b.has_next && b.has_children) {
        top->block = &b;
        top->index = index;
        top->list = list;
        ++top->nested;
        w.Append("<li>");
        item_opened = true;
        return;
      }
      push({list, deferred_index, 0, nullptr});
    }
    if (b.kind == Kind::kBlockQuote && b.parent == top->index && b.has_children && !b.has_next &&
        top->block->kind == Kind::kBlockQuote) {
      top->block = &b;
      top->index = index;
      ++top->nested;
      ++pending_quotes;
      return;
    }
    w.AppendRepeated("<blockquote>\n", pending_quotes);
    pending_quotes = 0;
    while (top->index != b.parent) close_top();
    if (item_opened) {
      // The line feed after "<li>" when the first block is no tight paragraph.
      bool no_break = b.kind == Kind::kParagraph && (L(b).content.empty() || is_tight_paragraph(b));
      if (!no_break) w.Append('\n');
      item_opened = false;
    }
    switch (b.kind) {
      case Kind::kBlockQuote:
        w.Append("<blockquote>\n");
        break;
      case Kind::kList:
        if (!b.ordered) {
          w.Append("<ul>\n");
          if (!b.has_next && top->block->kind == Kind::kItem) {
            deferred_list = &b;
            deferred_index = index;
            return;
          }
        } else if (b.number == 1) {
          w.Append("<ol>\n");
        } else {
          w.Append("<ol start=\"");
          w.AppendNumber(b.number);
          w.Append("\">\n");
        }
        break;
      case Kind::kItem:
        w.Append("<li>");
        item_opened = b.has_children;
        break;
      default:
        write_leaf(b);
        return;
    }
    if (b.has_children) {
      const Block* list = b.kind == Kind::kItem ? top->block : nullptr;
      push({&b, index, 0, list});
    } else {
      leave(b);
    }
  });
  w.AppendRepeated("<blockquote>\n", pending_quotes);
  if (deferred_list != nullptr) push({deferred_list, deferred_index, 0, nullptr});
  while (stack.size() > 1) close_top();
}

}  // namespace

void WriteBlocks(BlockStore& store, Appender& out) { BlockWriter(store).Write(out); }

void WriteDocument(std::string_view source, std::string& out) {
  BlockStore store(source);
  ParseBlocks(store);
  // The estimate leaves out the tags of inline markup (emphasis, code spans,
  // links), which add about a third to ordinary prose; half as much again
  // spares the string a regrowth and a copy of what it holds. The allowance
  // is bounded, so that a long fragment's reservation stays near its estimate.
  const size_t markup = std::min(store.output_estimate / 2, kMaxMarkupAllowance);
  out.reserve(out.size() + store.output_estimate + markup);
  Appender w(out);
  WriteBlocks(store, w);
}

std::optional<std::string> StreamDocument(std::string_view source, Output& output,
                                          size_t piece_bytes) {
  BlockStore store(source);
  ParseBlocks(store);
  std::string buffer;
  buffer.reserve(piece_bytes + piece_bytes / 2);
  OutputStream stream{output, piece_bytes, std::nullopt};
  {
    Appender w(buffer, &stream);
    WriteBlocks(store, w);
  }
  stream.Send(buffer);  // the rest, and a write even when the fragment is empty
  return std::move(stream.error);
}

}  // namespace commonmark::internal
