// Fuzz target for the request-head parser: arbitrary bytes go through
// FindHeadEnd, fed whole and in slices (which must find the same end), then
// through ParseRequestHead, whose result must not depend on bytes after the
// head and must keep the parser's promises about the fields it fills.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "http/internal/request_head.hpp"

namespace {

using http::internal::BodyFraming;
using http::internal::ParsedHead;
using http::internal::Refusal;

void Check(bool condition) {
  if (!condition) std::abort();
}

size_t FindEndInSlices(std::string_view input, size_t slice) {
  size_t scanned = 0;
  for (size_t have = 0; have < input.size();) {
    have = std::min(input.size(), have + slice);
    size_t end = http::internal::FindHeadEnd(input.substr(0, have), scanned);
    Check(scanned <= have);
    if (end != std::string_view::npos) return end;
  }
  return std::string_view::npos;
}

bool SameResult(const std::variant<ParsedHead, Refusal>& a,
                const std::variant<ParsedHead, Refusal>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* refusal = std::get_if<Refusal>(&a)) return *refusal == std::get<Refusal>(b);
  const ParsedHead& x = std::get<ParsedHead>(a);
  const ParsedHead& y = std::get<ParsedHead>(b);
  const http::Request& r = x.request;
  const http::Request& s = y.request;
  return x.framing == y.framing && x.http2_preface == y.http2_preface && r.method == s.method &&
         r.target == s.target && r.proto == s.proto && r.host == s.host &&
         r.content_length == s.content_length && r.close == s.close && r.url.path == s.url.path &&
         r.url.raw_path == s.url.raw_path && r.url.raw_query == s.url.raw_query &&
         r.url.host == s.url.host && r.url.scheme == s.url.scheme &&
         r.header.fields() == s.header.fields();
}

void CheckParsed(const ParsedHead& head) {
  const http::Request& r = head.request;
  Check(!r.method.empty() && http::internal::AllInClass(http::internal::kTokenChars, r.method));
  Check(r.proto.size() == 8 && r.proto_major >= 0 && r.proto_major <= 9);
  Check(r.proto_major == 1 || head.http2_preface || r.method == "PRI");
  Check(!r.header.Has("Host") && !r.header.Has("Transfer-Encoding"));
  switch (head.framing) {
    case BodyFraming::kNone:
      Check(r.content_length == 0 || head.http2_preface);
      break;
    case BodyFraming::kLength:
      Check(r.content_length > 0);
      break;
    case BodyFraming::kChunked:
      Check(r.content_length == -1 && !r.header.Has("Content-Length"));
  }
  for (const auto& [name, values] : r.header.fields()) {
    Check(!name.empty() && http::internal::AllInClass(http::internal::kTokenChars, name));
    Check(name == http::CanonicalHeaderKey(name));
    for (const std::string& value : values) {
      Check(http::internal::AllInClass(http::internal::kFieldValueBytes, value));
      Check(http::internal::Trim(value) == value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t end = FindEndInSlices(input, input.size() + 1);
  Check(FindEndInSlices(input, 1) == end);
  Check(FindEndInSlices(input, 1 + (size > 0 ? data[0] % 64 : 0)) == end);
  std::string_view head = end == std::string_view::npos ? input : input.substr(0, end);
  auto result = http::internal::ParseRequestHead(head);
  if (const auto* refusal = std::get_if<Refusal>(&result)) {
    Check(http::internal::FixedReplyText(*refusal).starts_with("HTTP/1.1 "));
  } else {
    CheckParsed(std::get<ParsedHead>(result));
  }
  if (end != std::string_view::npos) {
    // What follows the head is the next request's, not this one's.
    Check(SameResult(result, http::internal::ParseRequestHead(input)));
    Check(SameResult(result, http::internal::ParseRequestHead(std::string(head) + "X: y\r\n")));
  }
  return 0;
}
