// Fuzz target for the chunked-body decoder: arbitrary bytes are decoded fed
// whole into a large buffer and fed in pseudo-random slices into small
// buffers; the data, the outcome and the bytes consumed must be identical.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/internal/chunked.hpp"

namespace {

using http::internal::ChunkedDecoder;

struct Outcome {
  std::string data;
  ChunkedDecoder::Status status = ChunkedDecoder::Status::kNeedMore;
  size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

// A small deterministic generator, seeded from the input.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed | 1) {}
  size_t Below(size_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<size_t>(state_ % n);
  }

 private:
  uint64_t state_;
};

Outcome Decode(std::string_view input, Random* random) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::vector<char> out(1 << 16);
  size_t start = 0;
  while (start < input.size()) {
    size_t slice = random ? 1 + random->Below(std::min<size_t>(input.size() - start, 300))
                          : input.size() - start;
    std::string_view rest = input.substr(start, slice);
    start += slice;
    while (true) {
      size_t out_size = random ? 1 + random->Below(64) : out.size();
      ChunkedDecoder::Step step = decoder.Decode(rest, std::span<char>(out.data(), out_size));
      if (step.consumed > rest.size() || step.produced > out_size) std::abort();
      if ((step.produced > 0) != (step.status == ChunkedDecoder::Status::kData)) std::abort();
      outcome.data.append(out.data(), step.produced);
      outcome.consumed += step.consumed;
      outcome.status = step.status;
      rest.remove_prefix(step.consumed);
      if (step.status == ChunkedDecoder::Status::kEnd ||
          step.status == ChunkedDecoder::Status::kError) {
        return outcome;
      }
      if (step.status == ChunkedDecoder::Status::kNeedMore) {
        if (!rest.empty()) std::abort();
        break;
      }
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome whole = Decode(input, nullptr);
  if (whole.data.size() > input.size()) std::abort();
  uint64_t seed = 1469598103934665603ull;
  for (uint8_t byte : input) seed = (seed ^ byte) * 1099511628211ull;
  for (uint64_t round = 0; round < 3; ++round) {
    Random random(seed + round);
    if (!(Decode(input, &random) == whole)) std::abort();
  }
  return 0;
}
