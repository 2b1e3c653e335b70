// Article conversion: one article's Markdown text to its HTML fragment.
//
//   articles::Conversion c = articles::ConvertToHTML(md);
//   if (c.error) ... else use c.html;
//
// All conversions share the one converter instance of the process, built
// before main; each call has its own parse state and output buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commonmark/commonmark.hpp"

namespace articles {

struct Conversion {
  std::string html;                  // the HTML fragment; empty when there is an error
  std::optional<std::string> error;  // the conversion error's text
};

// Converts `markdown` (any bytes, taken unchanged). On failure returns the
// empty text and an error whose text is
// "error: cmd/articles/markdown ConvertToHTML commonmark.Convert(): " and the
// cause's message.
Conversion ConvertToHTML(std::string markdown);

// ConvertToHTML with the output given: the convert tool passes one that
// writes to standard output as the conversion goes (and an empty `buf`),
// tests one that fails. The result's html is `buf`'s content, taken.
Conversion ConvertToHTMLInto(std::string_view markdown, commonmark::StringOutput& buf,
                             commonmark::Output& output);

}  // namespace articles
