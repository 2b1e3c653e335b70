// Internal to lib/http: the reason phrase of each status code the server
// writes, for the status lines of replies and of the fixed refusals.
#pragma once

#include <string_view>

namespace http::internal {

// "Not Found" for 404; empty for a code without a phrase of its own.
std::string_view ReasonPhrase(int status);

}  // namespace http::internal
