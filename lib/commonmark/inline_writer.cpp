// Inline writer: one walk along the node list that the inline parser left,
// writing each node's HTML; inside an image's description only text is
// written, for the alt attribute. Text nodes that follow each other in the
// source are written as one run. The first byte of the content that text
// writing changes is found once, and every run before it (in plain prose, all
// of them) is copied without a look at its bytes.
// Tests: tests/commonmark/inlines_test.cpp.
#include <array>
#include <cstdint>
#include <string_view>

#include "commonmark/internal/appender.hpp"
#include "commonmark/internal/inline_nodes.hpp"
#include "commonmark/internal/scan.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace commonmark::internal {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kRawHtmlOmitted = "<!-- raw HTML omitted -->";

}  // namespace

namespace {

template <typename Index>
class InlineWriter {
 public:
  using NodeT = Node<Index>;

  InlineWriter(std::string_view text, const NodeT* nodes, const Link* links, size_t first_work)
      : text_(text), nodes_(nodes), links_(links), first_work_(first_work) {}

  void Write(Appender& out) const;

 private:
  void WriteText(const NodeT& node, bool description, Appender& out) const;
  void WriteCode(const NodeT& node, bool description, Appender& out) const;
  void WriteTitle(const Link& link, Appender& out) const;

  // True when text_[begin, end) holds none of the bytes that text writing
  // changes, so that it is copied as it is.
  bool IsPlain(size_t begin, size_t end) const {
    return end <= first_work_ ||
           FindAny<'&', '<', '>', '"', '\\', '\0'>(text_.data(), begin, end) == end;
  }

  std::string_view text_;
  const NodeT* nodes_;
  const Link* links_;
  // The first byte of the content that text writing changes (or the
  // content's length): found by the parser, so that the runs before it, in
  // most blocks all of them, are copied without a look at their bytes.
  const size_t first_work_;
};

template <typename Index>
void InlineWriter<Index>::WriteText(const NodeT& node, bool description, Appender& out) const {
  // Most runs need no work and are copied at once.
  if (IsPlain(node.begin, node.end)) {
    out.AppendFrom(text_.data(), text_.size(), node.begin, node.end);
    return;
  }
  if (description) {
    EscapeHTMLWithin(text_, node.begin, node.end, out);
  } else {
    WriteResolved(text_.substr(node.begin, node.end - node.begin), out);
  }
}

template <typename Index>
void InlineWriter<Index>::WriteCode(const NodeT& node, bool description, Appender& out) const {
  WriteCodeContent(text_, node.begin, node.end, first_work_, description, out);
}

template <typename Index>
void InlineWriter<Index>::WriteTitle(const Link& link, Appender& out) const {
  if (!link.title) return;
  out.Append(" title=\""sv);
  WriteResolved(*link.title, out);
  out.Append('"');
}

template <typename Index>
void InlineWriter<Index>::Write(Appender& out) const {
  size_t image_depth = 0;
  for (size_t i = nodes_[0].next; i != NodeT::kEnd; i = nodes_[i].next) {
    const NodeT& node = nodes_[i];
    const bool description = image_depth > 0;
    switch (node.kind) {
      case NodeKind::kText: {
        // Text nodes that follow each other in the source (brackets and
        // delimiters that made nothing) are written as one run. No backslash
        // escape or character reference spans two of them, so the result is
        // the same as writing them one by one.
        NodeT run = node;
        while (nodes_[i].next != NodeT::kEnd && nodes_[nodes_[i].next].kind == NodeKind::kText &&
               nodes_[nodes_[i].next].begin == run.end) {
          i = nodes_[i].next;
          run.end = nodes_[i].end;
        }
        WriteText(run, description, out);
        break;
      }
      case NodeKind::kSoftBreak:
        out.Append('\n');
        break;
      case NodeKind::kHardBreak:
        out.Append(description ? "\n"sv : "<br>\n"sv);
        break;
      case NodeKind::kCode:
        WriteCode(node, description, out);
        break;
      case NodeKind::kRawHtml:
        if (!description) out.Append(kRawHtmlOmitted);
        break;
      case NodeKind::kUriAutolink:
      case NodeKind::kEmailAutolink: {
        if (description) break;
        const std::string_view address = text_.substr(node.begin, node.end - node.begin);
        out.Append("<a href=\""sv);
        if (node.kind == NodeKind::kEmailAutolink) {
          out.Append("mailto:"sv);
          WritePercentEncoded(address, out);
        } else if (!IsDangerousDestination(address)) {
          WritePercentEncoded(address, out);
        }
        out.Append("\">"sv);
        EscapeHTML(address, out);
        out.Append("</a>"sv);
        break;
      }
      case NodeKind::kEmphasisOpen:
        if (!description) out.Append("<em>"sv);
        break;
      case NodeKind::kEmphasisClose:
        if (!description) out.Append("</em>"sv);
        break;
      case NodeKind::kStrongOpen:
        if (!description) out.Append("<strong>"sv);
        break;
      case NodeKind::kStrongClose:
        if (!description) out.Append("</strong>"sv);
        break;
      case NodeKind::kLinkOpen:
        if (!description) {
          out.Append("<a href=\""sv);
          WriteDestination(links_[node.begin].destination, out);
          out.Append('"');
          WriteTitle(links_[node.begin], out);
          out.Append('>');
        }
        break;
      case NodeKind::kLinkClose:
        if (!description) out.Append("</a>"sv);
        break;
      case NodeKind::kImageOpen:
        if (image_depth++ == 0) {
          out.Append("<img src=\""sv);
          WriteDestination(links_[node.begin].destination, out);
          out.Append("\" alt=\""sv);
        }
        break;
      case NodeKind::kImageClose:
        if (--image_depth == 0) {
          out.Append('"');
          WriteTitle(links_[node.begin], out);
          out.Append('>');
        }
        break;
    }
  }
}

}  // namespace

template <typename Index>
void WriteInlineNodes(std::string_view text, const Node<Index>* nodes, const Link* links,
                      size_t first_work, Appender& out) {
  InlineWriter<Index>(text, nodes, links, first_work).Write(out);
}

template void WriteInlineNodes<uint32_t>(std::string_view, const Node<uint32_t>*, const Link*,
                                         size_t, Appender&);
template void WriteInlineNodes<uint64_t>(std::string_view, const Node<uint64_t>*, const Link*,
                                         size_t, Appender&);

}  // namespace commonmark::internal
