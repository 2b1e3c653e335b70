// Request-head parsing: FindHeadEnd and ParseRequestHead over a typical
// browser GET head and a form POST head. The time per iteration is the time
// per head; bytes/s counts head bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <variant>

#include "http/internal/request_head.hpp"

namespace {

// Measures two stages over fixed heads held in memory. ParseHead finds where the head ends and
// parses that prefix; FindEnd does the search alone, so on the same browser head the gap between
// the two is roughly the cost of parsing. Both heads close with the empty line that ends an HTTP
// head, and no body follows.
constexpr std::string_view kBrowserGet =
    "GET /test/?draft=1 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Priority: u=0, i\r\n"
    "\r\n";

// Only the head is here: the 1432 bytes that Content-Length announces are not part of the input.
constexpr std::string_view kFormPost =
    "POST /finished-edit/ HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 1432\r\n"
    "Origin: http://localhost:8080\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://localhost:8080/\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

// The heads of the load benchmark (bench/load): a load generator's GET "/"
// and its form POST.
constexpr std::string_view kLoadGet =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "\r\n";

constexpr std::string_view kLoadPost =
    "POST /finished-edit/ HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Content-Length: 6630\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "\r\n";

void ParseHead(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    // Starts from zero in each iteration, so that no search begins with a position kept from the
    // one before.
    size_t scanned = 0;
    size_t end = http::internal::FindHeadEnd(head, scanned);
    // substr cuts the count to the view's size, so an end beyond it would pass the whole head.
    auto result = http::internal::ParseRequestHead(head.substr(0, end));
    benchmark::DoNotOptimize(result);
    // The time of a refused head would mean nothing; SkipWithError does not leave a range-based
    // loop by itself, hence the break.
    if (!std::holds_alternative<http::internal::ParsedHead>(result)) {
      state.SkipWithError("head refused");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void FindEnd(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    size_t scanned = 0;
    benchmark::DoNotOptimize(http::internal::FindHeadEnd(head, scanned));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

BENCHMARK_CAPTURE(ParseHead, load_get, kLoadGet);
BENCHMARK_CAPTURE(ParseHead, load_post, kLoadPost);
BENCHMARK_CAPTURE(ParseHead, browser_get, kBrowserGet);
BENCHMARK_CAPTURE(ParseHead, form_post, kFormPost);
BENCHMARK_CAPTURE(FindEnd, browser_get, kBrowserGet);

}  // namespace

BENCHMARK_MAIN();
