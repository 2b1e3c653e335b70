// The handler that the wire tests of the server run behind a real server on
// a free loopback port, and helpers to compare replies byte for byte.
//
// Paths of the test handler:
//   /page1500          a 1,500-byte HTML page in one write
//   /page5000          a 5,000-byte HTML page in writes of 100 bytes
//   /read              reads the whole body, answers "read N" (or "read error")
//   /read-some?n=K     reads K bytes of the body, answers "read K"
//   /write-then-read   writes "x", then reads the body like /read
//   /fields            sets assorted header fields, then answers "fields"
//   /close             sets "Connection: close", answers "bye"
//   /identity          sets "Transfer-Encoding: identity", writes the 5,000-byte page
//   /encoded           sets "Content-Encoding: gzip", answers "abc"
//   /dated             sets its own "Date" and "X-Y: z", answers "ok"
//   /error-abandon     writes a 500 plain-text error, then abandons with "boom\n"
//   /abandon           abandons before writing anything
//   /throw             throws std::runtime_error("thrown")
//   /status?c=N        writes status N and no body
//   /write-until-fail  writes 64 KB slices until a write fails (records that)
//   /late-short        sleeps kLateMs, then answers "late" (the head is composed at the finish)
//   /late-long         writes 2,049 bytes (the head leaves), sleeps kLateMs, writes "end"
//   anything else      "ok"
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "http/http.hpp"
#include "http/testing.hpp"
#include "wire.hpp"

namespace http_test {

// An HTML page of exactly `size` bytes.
inline std::string Page(size_t size) {
  std::string page = "<!DOCTYPE html>\n<html><body>";
  std::string tail = "</body></html>\n";
  while (page.size() + tail.size() < size)
    page.push_back(static_cast<char>('a' + page.size() % 26));
  page += tail;
  return page;
}

inline constexpr int kLateMs = 1600;  // more than a second: the "Date" must differ

struct Counters {
  std::atomic<int> calls{0};
  std::atomic<int> failed_writes{0};
};

inline int QueryNumber(const http::Request& r, std::string_view name) {
  std::string_view query = r.url.raw_query;
  size_t at = query.find(std::string(name) + "=");
  if (at == std::string_view::npos) return 0;
  return std::atoi(std::string(query.substr(at + name.size() + 1)).c_str());
}

inline http::Handler TestHandler(Counters& counters) {
  return [&counters](http::ResponseWriter& w, http::Request& r) {
    ++counters.calls;
    const std::string& path = r.url.path;
    if (path == "/page1500") {
      w.Write(Page(1500));
    } else if (path == "/page5000") {
      std::string page = Page(5000);
      for (size_t at = 0; at < page.size(); at += 100)
        w.Write(std::string_view(page).substr(at, 100));
    } else if (path == "/read" || path == "/read-some" || path == "/write-then-read") {
      if (path == "/write-then-read") w.Write("x");
      size_t limit = path == "/read-some" ? static_cast<size_t>(QueryNumber(r, "n")) : SIZE_MAX;
      size_t total = 0;
      char buffer[1000];
      bool failed = false;
      while (total < limit) {
        size_t want = std::min(sizeof buffer, limit - total);
        http::Body::ReadResult read = r.body->Read({buffer, want});
        if (read.status == http::Body::Status::kError) failed = true;
        if (read.status != http::Body::Status::kData) break;
        total += read.size;
      }
      w.Write(failed ? std::string("read error") : "read " + std::to_string(total));
    } else if (path == "/fields") {
      w.header().Set("X-B", "two");
      w.header().Add("X-B", "second\r\nline ");
      w.header().Set("x-a", "  one\t");
      w.header().Set("Bad Name", "dropped");
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(201);
      w.header().Set("X-Late", "not sent");
      w.Write("fields");
    } else if (path == "/identity") {
      w.header().Set("Transfer-Encoding", "identity");
      w.Write(Page(5000));
    } else if (path == "/encoded") {
      w.header().Set("Content-Encoding", "gzip");
      w.Write("abc");
    } else if (path == "/dated") {
      w.header().Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
      w.header().Set("X-Y", "z");
      w.Write("ok");
    } else if (path == "/late-short" || path == "/late-long") {
      if (path == "/late-long") w.Write(std::string(2049, 'x'));
      std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));
      w.Write(path == "/late-long" ? "end" : "late");
    } else if (path == "/close") {
      w.header().Set("Connection", "close");
      w.Write("bye");
    } else if (path == "/error-abandon") {
      http::Error(w, "error: boom", 500);
      http::Abandon("boom\n");
    } else if (path == "/abandon") {
      http::Abandon("nothing written");
    } else if (path == "/throw") {
      throw std::runtime_error("thrown");
    } else if (path == "/status") {
      w.WriteHeader(QueryNumber(r, "c"));
    } else if (path == "/write-until-fail") {
      std::string slice(65536, 'x');
      for (int i = 0; i < 100000; ++i) {
        if (!w.Write(slice)) {
          ++counters.failed_writes;
          break;
        }
      }
    } else {
      w.Write("ok");
    }
  };
}

// A running test server with the test handler.
struct TestServer {
  Counters counters;
  http::testing::BackgroundServer server{TestHandler(counters)};
  int port() const { return server.port(); }
};

}  // namespace http_test
