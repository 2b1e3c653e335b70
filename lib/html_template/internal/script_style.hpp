// Internal: the script, style and URL parts of the context machine
// (script_style.cpp), which the HTML part feeds with the bytes of script and
// style elements and of attribute values.
#pragma once

#include <cstdint>

#include "html_template/internal/context.hpp"

namespace html_template::internal {

// What a byte did to the comments of script or style text. The HTML-like
// comments open on their last byte: "<!--" three bytes and "-->" two bytes
// after the comment's start.
enum class Event : std::uint8_t {
  kNone, kCommentOpened, kHtmlOpenCommentOpened, kHtmlCloseCommentOpened, kCommentClosed,
  kLineCommentClosed,
};

// Each takes one byte of its language at the context's place in it.
Event FeedJs(Context& c, char ch);
Event FeedCss(Context& c, char ch);
void FeedUrl(Context& c, char ch);
void FeedSrcset(Context& c, char ch);  // a srcset list of URLs and descriptors

}  // namespace html_template::internal
