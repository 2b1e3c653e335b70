// Internal: reading a template file whole in few system calls.
//
//   FileRead read = ReadOnThisThread(path);  // read.failed_call names a failed call
//
// A thread that may run on several CPUs keeps an io_uring of its own and
// submits open, read, a one-byte read that must find the end, and close as
// one linked batch. The file goes into a slot of the ring's own file table,
// never into the process's descriptor table, so threads that read files at
// the same time do not contend for that table's lock, and the four steps
// cost one system call instead of four. A thread held to one CPU reads with
// plain system calls, which cost it less than a batch: in a process held to
// one CPU (taskset) no two threads run at once, so nothing contends.
// Nothing of the file outlives the call: it is opened, read to its end and
// closed every time.
// Tests: tests/html_template/parse_test.cpp (through ParseFiles).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace html_template::internal {

// The bytes that one batch reads; a longer file is read plainly instead. Also
// the size of the buffer that plain reads go through.
inline constexpr std::size_t kReadBytes = 256 * 1024;

struct FileRead {
  std::string text;
  // On failure: the call that failed ("open" or "read") and the error number.
  const char* failed_call = nullptr;
  int error_number = 0;
};

// Reads the file at `path` whole in the way chosen for the calling thread at
// its first file: plain system calls when the thread may run on one CPU
// only, its ring otherwise. Plain calls also read it when the ring cannot:
// this thread has no usable ring (the kernel offers none, or the process
// forked since it was set up), or the file did not end within kReadBytes.
FileRead ReadOnThisThread(const std::string& path);

}  // namespace html_template::internal
