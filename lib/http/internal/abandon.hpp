// Internal: what the connection needs of an abandoned request: the trace of
// the calling thread's active calls and the log entry that carries it.
#pragma once

#include <string>
#include <string_view>

namespace http::internal {

// Writes the log entry of an abandoned request.
void LogAbandoned(std::string_view remote_addr, std::string_view cause, std::string_view trace);

// Returns a trace of the calling thread's active calls, at most kMaxTraceBytes.
std::string CaptureTrace();

}  // namespace http::internal
