// One logger for the process, on standard error. An entry is formatted whole
// in memory (local time stamp, text, final line feed) and written by one
// write loop under one mutex, so entries never interleave. Fatal keeps the
// mutex while it ends the process with _exit(1), so nothing is logged after
// its entry and no destructor races the threads still running. The lock is a
// blocking::Mutex: a thread waiting for it announces its wait while the
// holder's write waits (the write announces itself, inside
// standard_output::WriteAll).
// Tests: tests/log/log_test.cpp.
#include "log/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "blocking/blocking.hpp"
#include "standard_output/standard_output.hpp"

namespace logger {
namespace {

blocking::Mutex& LogLock() {
  static blocking::Mutex lock;
  return lock;
}

std::string EntryNow(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  return FormatEntry(text, local_time);
}

}  // namespace

std::string FormatEntry(std::string_view text, const std::tm& local_time) {
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                        local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  std::string entry;
  entry.reserve(static_cast<size_t>(n) + text.size() + 1);
  entry.append(stamp, static_cast<size_t>(n));
  entry.append(text);
  if (!entry.ends_with('\n')) entry.push_back('\n');
  return entry;
}

void Print(std::string_view text) {
  std::string entry = EntryNow(text);
  std::lock_guard hold(LogLock());
  standard_output::WriteAll(STDERR_FILENO, entry);
}

void Fatal(std::string_view text) {
  std::string entry = EntryNow(text);
  LogLock().lock();  // never unlocked: the process ends holding it
  standard_output::WriteAll(STDERR_FILENO, entry);
  _exit(1);
}

}  // namespace logger
