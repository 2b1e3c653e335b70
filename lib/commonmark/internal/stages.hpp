// Entry points of the converter's stages: the block parser fills a block
// store (block_parser.cpp), the block writer walks it (block_writer.cpp) and
// hands the content of paragraphs and headings to the inline parser
// (inline_parser.cpp), whose node list the inline writer writes
// (inline_writer.cpp). Private to the converter; tests: tests/commonmark/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commonmark/commonmark.hpp"
#include "commonmark/internal/appender.hpp"
#include "commonmark/internal/references.hpp"

namespace commonmark::internal {

// The lists that the inline parser fills for a block (nodes, links,
// delimiters, brackets), kept from block to block of one document: a block
// reuses what the blocks before it allocated, so that after the first
// paragraph an ordinary one allocates nothing. They are made when the parser
// first needs them, so a document whose blocks all take the direct path
// allocates none. Opaque outside inline_parser.cpp; one per document, never
// shared between threads.
class InlineLists {
 public:
  InlineLists();
  ~InlineLists();
  InlineLists(const InlineLists&) = delete;
  InlineLists& operator=(const InlineLists&) = delete;

  struct Storage;
  Storage& storage();

 private:
  std::unique_ptr<Storage> storage_;
};

// Writes the HTML of one block's inline content: the content lines joined by
// their line endings, each line's leading white space removed, the last line
// without trailing white space and line ending. Appends to `out`; takes time
// linear in the content's length whatever it holds. `lists` holds nothing
// between calls that a later call reads.
void WriteInlines(std::string_view content, ReferenceMap& references, InlineLists& lists,
                  Appender& out);

struct BlockStore;

// Parses the store's source into its blocks, leaves, lines and link
// reference definitions (block_parser.cpp).
void ParseBlocks(BlockStore& store);

// Writes the HTML of the store's blocks, their inline content included, to
// `out` (block_writer.cpp). Reference links charge the store's budget.
void WriteBlocks(BlockStore& store, Appender& out);

// Parses `source` into blocks and writes the whole HTML fragment to `out`.
void WriteDocument(std::string_view source, std::string& out);

// Parses `source` into blocks and writes the HTML fragment to `output` in
// pieces of about `piece_bytes`, through one buffer. Returns the message of
// the first failed write, or std::nullopt.
std::optional<std::string> StreamDocument(std::string_view source, Output& output,
                                          size_t piece_bytes);

}  // namespace commonmark::internal
