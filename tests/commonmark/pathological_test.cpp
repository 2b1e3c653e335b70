// The pathological inputs (pathological_inputs.hpp) under a time limit: each
// converts, at 512 KiB, within a limit that linear work meets with a wide
// margin in every build (the sanitizer build included) and that quadratic
// work on inputs of this size misses by minutes, so a regression fails the
// test run rather than only a benchmark. The output of each is bounded
// linearly too (deep nesting writes about 27 bytes per input byte).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "cmd/articles/markdown.hpp"
#include "tests/commonmark/pathological_inputs.hpp"

namespace commonmark_test {
namespace {

constexpr size_t kInputBytes = 512 * 1024;
constexpr auto kTimeLimit = std::chrono::seconds(30);
constexpr size_t kMaxOutputPerInputByte = 32;

TEST(Pathological, EachInputConvertsInLinearTime) {
  for (const PathologicalInput& input : PathologicalInputs(kInputBytes)) {
    SCOPED_TRACE(input.name);
    ASSERT_EQ(input.markdown.size(), kInputBytes);
    std::future<articles::Conversion> conversion = std::async(
        std::launch::async, [&input] { return articles::ConvertToHTML(input.markdown); });
    if (conversion.wait_for(kTimeLimit) != std::future_status::ready) {
      // The conversion cannot be stopped; end the run rather than wait for it.
      std::fprintf(stderr, "%s: no result within %lld s\n", input.name,
                   static_cast<long long>(kTimeLimit.count()));
      std::_Exit(1);
    }
    const articles::Conversion result = conversion.get();
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.html.empty());
    EXPECT_LE(result.html.size(), kMaxOutputPerInputByte * kInputBytes);
  }
}

}  // namespace
}  // namespace commonmark_test
