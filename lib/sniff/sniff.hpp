// Content-Type sniffing for replies that come without a type.
//
//   std::string_view type = sniff::DetectContentType(first_bytes);
//
// Only the first kSniffLength bytes are examined: the HTML signatures, the
// XML declaration and the text rule skip leading white space; the fixed
// binary signatures compare from the first byte; a body with no binary data
// byte is "text/plain; charset=utf-8", anything else
// "application/octet-stream".
#pragma once

#include <cstddef>
#include <string_view>

namespace sniff {

inline constexpr size_t kSniffLength = 512;

// Returns the type for a body that begins with `data` (a static text).
std::string_view DetectContentType(std::string_view data);

}  // namespace sniff
