// Abandoning a request: the trace of the calling thread's active calls is
// taken with backtrace(), one frame per line with C++ names demangled, and
// carried to the connection inside the AbandonedRequest exception, which
// unwinds the handler. The trace is cut at kMaxTraceBytes. The connection
// logs the cause with the trace (LogAbandoned) and closes.
// Tests: tests/http/abandon_test.cpp.
#include "http/internal/abandon.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "http/http.hpp"
#include "log/log.hpp"

namespace http {
namespace internal {
namespace {

constexpr int kMaxFrames = 4096;  // enough to pass kMaxTraceBytes

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// "module(mangled+0x1f) [0x...]" with the mangled name demangled when it can be.
std::string DescribeFrame(std::string_view symbol) {
  size_t open = symbol.find('(');
  size_t plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(symbol);
  }
  std::string mangled(symbol.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, FreeDeleter> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  if (status != 0 || name == nullptr) return std::string(symbol);
  std::string line(symbol.substr(0, open + 1));
  line.append(name.get()).append(symbol.substr(plus));
  return line;
}

}  // namespace

void LogAbandoned(std::string_view remote_addr, std::string_view cause, std::string_view trace) {
  std::string entry;
  entry.reserve(32 + remote_addr.size() + cause.size() + trace.size());
  entry.append("http: panic serving ").append(remote_addr).append(": ").append(cause);
  entry.append("\n").append(trace);
  logger::Print(entry);
}

std::string CaptureTrace() {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, count));
  std::string trace;
  for (int i = 0; i < count && trace.size() < kMaxTraceBytes; ++i) {
    trace.append("  ");
    if (symbols != nullptr) {
      trace.append(DescribeFrame(symbols.get()[i]));
    } else {
      trace.append("?");
    }
    trace.push_back('\n');
  }
  if (trace.size() > kMaxTraceBytes) trace.resize(kMaxTraceBytes);
  return trace;
}

}  // namespace internal

void Abandon(std::string cause) {
  throw AbandonedRequest(std::move(cause), internal::CaptureTrace());
}

}  // namespace http
