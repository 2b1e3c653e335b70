// The inline parser's result for one block (inline_parser.cpp) and its
// writer (inline_writer.cpp): a linked list of nodes over the block's
// content, in which links and emphasis are open and close nodes, so that
// writing is one walk without recursion. Private to the converter; tests:
// tests/commonmark/inlines_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "commonmark/internal/appender.hpp"
#include "commonmark/internal/byte_sets.hpp"
#include "commonmark/internal/references.hpp"
#include "commonmark/internal/scan.hpp"
#include "commonmark/internal/stages.hpp"
#include "commonmark/internal/text_writing.hpp"

namespace commonmark::internal {

enum class NodeKind : uint8_t {
  kText,  // source bytes by resolved writing, within one line
  kSoftBreak,
  kHardBreak,
  kCode,  // code span content
  kRawHtml,
  kUriAutolink,
  kEmailAutolink,
  kEmphasisOpen,
  kEmphasisClose,
  kStrongOpen,
  kStrongClose,
  kLinkOpen,
  kLinkClose,
  kImageOpen,
  kImageClose,
};

// Positions and indices are of type Index: 32 bits for every content below
// kMaxNarrowContentBytes, which keeps the node list small.
template <typename Index>
struct Node {
  static constexpr Index kEnd = static_cast<Index>(-1);  // "next" of the last node

  Index begin;  // for link and image nodes: the index into links_
  Index end;
  Index next;
  NodeKind kind;
};

struct Link {
  std::string_view destination;
  std::optional<std::string_view> title;
};

// The bytes that text writing changes: escaped for HTML, or where a
// backslash escape or character reference may begin, or NUL.
inline constexpr const ByteSet& kTextWork = kBytesOf<'&', '<', '>', '"', '\\', '\0'>;

// Writes the nodes of `nodes` from the list head `nodes[0]` on, following
// their `next` links: `text` is the block's content that their positions
// point into, `links` the destinations and titles of link and image nodes,
// `first_work` the position of the first byte of kTextWork in `text` (or its
// length when there is none).
template <typename Index>
void WriteInlineNodes(std::string_view text, const Node<Index>* nodes, const Link* links,
                      size_t first_work, Appender& out);

// The two ways that WriteInlines (stages.hpp) writes a block's content,
// apart for the tests that hold them to the same output. The direct one, for
// plain prose, returns false having written nothing when the content is not
// of its shape; the parser takes any content.
bool WriteInlinesDirectly(std::string_view content, Appender& out);
void WriteInlinesByParser(std::string_view content, ReferenceMap& references, InlineLists& lists,
                          Appender& out);

// The bytes that destination writing looks at (escape.cpp): a destination
// with none of them is written as it is, unless it is dangerous.
extern const ByteSet& kDestinationWork;

// Writes the code span whose content is text[begin, end): one space at each
// end dropped when both ends have one and it is not all space, line endings
// as spaces, escaped, inside "<code>" tags; with `description`, only the
// escaped content (for an image's alt text). `first_work` as for
// WriteInlineNodes.
[[gnu::always_inline]] inline void WriteCodeContent(std::string_view text, size_t begin, size_t end,
                                                    size_t first_work, bool description,
                                                    Appender& out) {
  // Most spans begin and end with neither a space nor a line ending, which
  // two looks tell.
  const auto may_strip = [](char c) { return c == ' ' || c == '\n' || c == '\r'; };
  if (begin < end && may_strip(text[begin]) && may_strip(text[end - 1])) {
    const std::string_view content = text.substr(begin, end - begin);
    auto starts_with_space = [&] {
      return content.starts_with(' ') || content.starts_with('\n') || content.starts_with("\r\n");
    };
    const bool strip = starts_with_space() && (content.ends_with(' ') || content.ends_with('\n')) &&
                       content.find_first_not_of(" \t\r\n") != std::string_view::npos;
    if (strip) {
      begin += content.starts_with("\r\n") ? 2 : 1;
      end -= content.ends_with("\r\n") ? 2 : 1;
    }
  }
  if (description) {
    EscapeHTMLWithin(text, begin, end, out);
    return;
  }
  out.Append(std::string_view("<code>"));
  while (begin < end) {
    const size_t nl = FindAny<'\n'>(text.data(), begin, end);
    if (nl == end) break;
    const size_t line_end = (nl > begin && text[nl - 1] == '\r') ? nl - 1 : nl;
    EscapeHTMLWithin(text, begin, line_end, out);
    out.Append(' ');
    begin = nl + 1;
  }
  if (end <= first_work) {
    out.AppendFrom(text.data(), text.size(), begin, end);
  } else {
    EscapeHTMLWithin(text, begin, end, out);
  }
  out.Append(std::string_view("</code>"));
}

// Writes text[begin, end), a run of text: copied when it holds nothing that
// text writing changes, else by resolved writing. `first_work` as for
// WriteInlineNodes.
inline void WriteTextRun(std::string_view text, size_t begin, size_t end, size_t first_work,
                         Appender& out) {
  if (end <= first_work ||
      FindAny<'&', '<', '>', '"', '\\', '\0'>(text.data(), begin, end) == end) {
    out.AppendFrom(text.data(), text.size(), begin, end);
  } else {
    WriteResolved(text.substr(begin, end - begin), out);
  }
}

}  // namespace commonmark::internal
