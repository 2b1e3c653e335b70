// What a parsed request head holds on the heap: this test binary counts every
// operator new and delete (by the allocator's usable size), so each row can
// bound the bytes that ParseRequestHead leaves in its result, and the peak
// while it runs, by a multiple of the head's own size.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include "http/internal/request_head.hpp"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace http::internal {
namespace {

constexpr size_t kHeadSize = 1048576;

// A head of about kHeadSize bytes: the request line, "Host", then `line` made
// by `make(i)` for i = 0, 1, ... as long as it fits.
template <typename MakeLine>
std::string HeadOf(MakeLine make) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (size_t i = 0;; ++i) {
    std::string line = make(i);
    if (head.size() + line.size() + 2 > kHeadSize) break;
    head += line;
  }
  return head + "\r\n";
}

std::string Hex(size_t i) {
  char text[24];
  snprintf(text, sizeof text, "%zx", i);
  return text;
}

TEST(HeadMemory, AParsedHeadHoldsASmallMultipleOfItsBytes) {
  struct Case {
    const char* description;
    std::string head;
    double held_per_byte;  // at most, for the parsed result
  };
  const Case cases[] = {
      {"distinct tiny names, empty values", HeadOf([](size_t i) { return Hex(i) + ":\r\n"; }), 3},
      {"one name many times", HeadOf([](size_t) { return std::string("a:b\r\n"); }), 4},
      {"the shortest lines, bare LF", HeadOf([](size_t) { return std::string("a:\n"); }), 6},
      {"continuation lines", HeadOf([](size_t i) { return i == 0 ? "X: a\r\n" : " b\r\n"; }), 2},
      {"one long value",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kHeadSize, 'v') + "\r\n\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const size_t before = g_live.load();
    g_peak.store(before);
    auto result = std::make_unique<std::variant<ParsedHead, Refusal>>(ParseRequestHead(c.head));
    ASSERT_TRUE(std::holds_alternative<ParsedHead>(*result));
    const size_t held_bytes = g_live.load() - before;
    const double held = static_cast<double>(held_bytes) / c.head.size();
    const double peak = static_cast<double>(g_peak.load() - before) / c.head.size();
    EXPECT_LE(held, c.held_per_byte);
    EXPECT_LE(peak, c.held_per_byte + 1);
    // Reading the fields builds nothing.
    const Header& header = std::get<ParsedHead>(*result).request.header;
    EXPECT_TRUE(header.Has("A") || header.Has("X") || header.Has("0"));
    EXPECT_EQ(g_live.load() - before, held_bytes);
    std::printf("%s: held %.2f, peak %.2f bytes per head byte\n", c.description, held, peak);
  }
}

}  // namespace
}  // namespace http::internal
