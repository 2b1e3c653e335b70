// Fuzz target for the form parser. The first input byte picks the body type
// (URL-encoded, multipart with boundary "XyZ" or "b", or the bytes taken as a
// Content-Type value), the second seeds the read sizes; the rest is the body.
// Each body is parsed read whole and read in pseudo-random segments: the values
// and files must be identical. A URL-encoded body must also give the pairs of
// a plain byte-by-byte decoding, written here apart from the parser.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/internal/form.hpp"

namespace {

class SegmentsBody : public http::Body {
 public:
  SegmentsBody(std::string_view bytes, std::minstd_rand* random) : bytes_(bytes), random_(random) {}
  ReadResult Read(std::span<char> dst) override {
    if (bytes_.empty()) return {0, Status::kEnd};
    size_t n = std::min(dst.size(), bytes_.size());
    if (random_) n = 1 + (*random_)() % std::min<size_t>(n, 40);
    std::memcpy(dst.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return {n, Status::kData};
  }

 private:
  std::string_view bytes_;
  std::minstd_rand* random_;
};

std::string Describe(const http::Form& form) {
  std::string out;
  for (size_t i = 0; i < form.value_count(); ++i) {
    out += "v:" + std::to_string(form.name(i).size()) + ":";
    out += form.name(i);
    out += std::to_string(form.value(i).size()) + ":";
    out += form.value(i);
  }
  for (const http::Form::File& f : form.files()) {
    out += "f:" + f.name + "\n" + f.filename + "\n" + f.content + "\n" + std::to_string(f.size);
  }
  return out;
}

std::string Parse(int kind, std::string_view body, std::minstd_rand* random) {
  SegmentsBody reader(body, random);
  switch (kind) {
    case 0:
      return Describe(
          http::ParseUrlEncoded(reader, random ? -1 : static_cast<int64_t>(body.size())));
    case 1:
      return Describe(http::ParseMultipart(reader, "XyZ"));
    default:
      return Describe(http::ParseMultipart(reader, "b"));
  }
}

// "+" -> space, "%XX" -> byte; std::nullopt at a "%" without two hexadecimal digits.
std::optional<std::string> DecodeByBytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int byte = http::internal::EscapedByte(s, i);
      if (byte < 0) return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The pairs of a URL-encoded body, described as Describe does: empty pairs,
// pairs holding ";" and pairs that do not decode are passed over.
std::string DescribeByBytes(std::string_view body) {
  std::string out;
  if (body.size() > http::kMaxFormBytes) return out;
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    body.remove_prefix(std::min(body.size(), pair.size() + 1));
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = std::min(pair.find('='), pair.size());
    std::optional<std::string> name = DecodeByBytes(pair.substr(0, eq));
    std::optional<std::string> value = DecodeByBytes(pair.substr(std::min(pair.size(), eq + 1)));
    if (!name || !value) continue;
    out += "v:" + std::to_string(name->size()) + ":" + *name;
    out += std::to_string(value->size()) + ":" + *value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int kind = data[0] % 4;
  std::minstd_rand random(data[1] + 1u);
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (kind == 3) {
    http::MediaType media = http::ParseMediaType(body);
    if (media.status == http::MediaType::Params::kConflict && !media.params.empty()) {
      std::abort();  // a conflict leaves no parameters
    }
    return 0;
  }
  const std::string whole = Parse(kind, body, nullptr);
  if (whole != Parse(kind, body, &random)) std::abort();
  if (kind == 0 && whole != DescribeByBytes(body)) std::abort();
  return 0;
}
