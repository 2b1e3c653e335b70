// Small owners and texts for system calls that several components share.
//
//   posix::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));   // closed on destruction
//   if (file.get() < 0) return "open " + path + ": " + posix::ErrorText(errno);
//
// ErrorText gives the system's reason for an error number the way every log
// entry and error text of the service shows it: "address already in use",
// "no such file or directory". UsableCpus tells how many threads of the
// process can run at once.
#pragma once

#include <string>

namespace posix {

// A file or socket descriptor, closed on destruction; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  // Gives up ownership: returns the descriptor and holds none.
  int Release();
  // Closes the descriptor now, if one is held.
  void Reset();

 private:
  int fd_ = -1;
};

// The system's reason for `error_number`, its first letter in lower case.
std::string ErrorText(int error_number);

// The CPUs the calling thread may run on (its affinity mask, which taskset
// or a container's cpuset narrows), at least 1. Threads inherit the mask of
// the thread that starts them, so one call early on speaks for the process.
int UsableCpus();

}  // namespace posix
