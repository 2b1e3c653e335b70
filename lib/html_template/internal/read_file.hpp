// Internal: reading a template file whole in one system call.
//
//   if (std::optional<RingRead> read = ReadThroughRing(path)) ...  // else read it plainly
//
// Each thread that reads templates keeps an io_uring of its own and submits
// open, read, a one-byte read that must find the end, and close as one linked
// batch. The file goes into a slot of the ring's own file table, never into
// the process's descriptor table, so threads that read files at the same time
// do not contend for that table's lock, and the four steps cost one system
// call instead of four. Nothing of the file outlives the call: it is opened,
// read to its end and closed every time.
// Tests: tests/html_template/parse_test.cpp (through ParseFiles).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace html_template::internal {

// The bytes that one batch reads; a longer file is read plainly instead.
inline constexpr std::size_t kRingReadBytes = 256 * 1024;

struct RingRead {
  std::string text;
  // On failure: the call that failed ("open" or "read") and the error number.
  const char* failed_call = nullptr;
  int error_number = 0;
};

// Reads the file at `path` whole through the calling thread's ring. Returns
// std::nullopt when this thread has no usable ring (the kernel offers none,
// or the process forked since it was set up) or when the file did not end
// within kRingReadBytes; the caller then reads it with plain system calls.
std::optional<RingRead> ReadThroughRing(const std::string& path);

}  // namespace html_template::internal
