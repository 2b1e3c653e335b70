// The process-wide logger on standard error.
//
//   logger::Print("http: Accept error: ...");
//   logger::Fatal(error_text);   // logs, then exits with status 1
//
// Each entry is the local date and time "YYYY/MM/DD HH:MM:SS ", the text, and
// a line feed unless the text already ends in one. An entry is written whole
// in one write under the logger's lock, so entries of concurrent threads never
// interleave. Writes follow the rules of standard_output::WriteAll: partial
// writes are continued, and a standard error whose reader has gone ends the
// process through SIGPIPE.
// Tests: tests/log/log_test.cpp.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace logger {

// Writes one entry.
void Print(std::string_view text);

// Writes one entry, then ends the process at once with exit status 1: no
// exit handlers or static destructors run, other threads are cut off, and no
// other log entry is written after it.
[[noreturn]] void Fatal(std::string_view text);

// Returns the entry as Print would write it at the given local time; for tests.
std::string FormatEntry(std::string_view text, const std::tm& local_time);

}  // namespace logger
