// Lines on standard output, written whole under one process-wide lock.
//
//   standard_output::WriteLine(html + "\n");
//
// A line is handed to the system in one write operation (several system
// writes of at most kMaxSystemWrite bytes for a longer one), all under the
// lock, so lines of concurrent threads never interleave. Partial writes are
// continued, interrupted calls retried, and a non-blocking standard output
// is waited for. When the reader of standard output has gone, the process
// ends through SIGPIPE, whatever that signal's disposition was at start.
// Tests: tests/standard_output/standard_output_test.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace standard_output {

inline constexpr size_t kMaxSystemWrite = size_t{1} << 30;  // 1,073,741,824 bytes

// Writes `line` (which the caller ends with its line feed) to descriptor 1
// under the standard-output lock. The outcome is not reported: the write
// ends when all bytes are out, on an error, or when the system takes no
// bytes. A broken pipe ends the process through SIGPIPE; the call does not
// return then.
void WriteLine(std::string_view line);

// Writes to the given descriptor under the same lock and rules; for tests.
void WriteLineTo(int fd, std::string_view line);

// Writes all of `bytes` to `fd` under the rules above but without taking the
// standard-output lock, in system writes of at most `max_system_write` bytes
// (> 0). For a writer that serialises by a lock of its own (the logger on
// standard error); tests pass a small `max_system_write` to see the chunks.
void WriteAll(int fd, std::string_view bytes, size_t max_system_write = kMaxSystemWrite);

}  // namespace standard_output
