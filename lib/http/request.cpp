// The request-head parser. FindHeadEnd only looks for the empty line, with a
// cursor so that a head arriving in many reads is scanned once. The parser
// then walks the head once, line by line, and copies only what the Request
// keeps (method, target, URL parts, field names and values). Each field
// line is split, checked and its name canonicalised in one pass over its
// bytes (the value's end is found 16 bytes at a time where SSE2 is there);
// the few fields that steer the parse ("Host", "Connection",
// "Content-Length", "Transfer-Encoding") are recognised as they are added,
// so that the later stages need not look them up. Refusals come in a fixed
// order: request line, header lines, "Host" count, body framing, then the
// named checks.
// Tests: tests/http_parse/request_head_test.cpp.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/internal/request_head.hpp"
#include "http/internal/status.hpp"

namespace http::internal {
namespace {

constexpr std::string_view kFixedFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

Refusal BadRequest() { return Refusal{}; }
Refusal NotImplemented() { return Refusal{FixedReply::kNotImplemented, 501, {}}; }
Refusal NamedDefect(int code, std::string_view defect) {
  return Refusal{FixedReply::kNamedDefect, code, defect};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when every "%" in `bytes` starts an escape of two hex digits.
bool ValidEscapes(std::string_view bytes) {
  for (size_t i = bytes.find('%'); i != std::string_view::npos; i = bytes.find('%', i + 3)) {
    if (EscapedByte(bytes, i) < 0) return false;
  }
  return true;
}

// True when `bytes` holds a byte below 0x20 or 0x7F; a tab counts only when
// `tab_counts`.
bool HasControlByte(std::string_view bytes, bool tab_counts) {
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && (tab_counts || c != '\t')) || u == 0x7F) return true;
  }
  return false;
}

// Returns the host (with its port) of an authority "[userinfo@]host[:port]",
// or std::nullopt when it is malformed: a byte that is no host character, a
// bad escape, an unclosed "[", or a port that is not all digits.
std::optional<std::string_view> ParseAuthority(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!AllInClass(kHostChars, userinfo) || !ValidEscapes(userinfo)) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  if (!AllInClass(kHostChars, authority) || !ValidEscapes(authority)) return std::nullopt;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (authority.substr(1, close - 1).find('[') != std::string_view::npos) return std::nullopt;
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    port = authority.substr(std::min(authority.find(':'), authority.size()));
  }
  if (!port.empty()) port.remove_prefix(1);  // the ":"
  for (char c : port) {
    if (!IsDigit(c)) return std::nullopt;
  }
  return authority;
}

// Sets url.path (decoded) and url.raw_path (as sent, when that differs).
bool SetPath(URL& url, std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) {
    url.path.assign(raw);
    return true;
  }
  std::optional<std::string> decoded = PercentDecode(raw);
  if (!decoded) return false;
  url.path = std::move(*decoded);
  url.raw_path.assign(raw);
  return true;
}

// Splits "hier-part[?query]": the query (kept as sent, not checked) goes to
// url.raw_query; the rest is returned.
std::string_view SplitQuery(URL& url, std::string_view rest) {
  size_t question = rest.find('?');
  if (question == std::string_view::npos) return rest;
  url.raw_query.assign(rest.substr(question + 1));
  return rest.substr(0, question);
}

// "//authority[/path]" (the two slashes already removed) into host and path.
bool SetAuthorityAndPath(URL& url, std::string_view rest) {
  size_t slash = std::min(rest.find('/'), rest.size());
  std::optional<std::string_view> host = ParseAuthority(rest.substr(0, slash));
  if (!host) return false;
  url.host.assign(*host);
  return SetPath(url, rest.substr(slash));
}

// Returns the scheme's length when `target` starts with "scheme:" (a letter,
// then letters, digits, "+", "-" or "."), else 0.
size_t SchemeLength(std::string_view target) {
  if (target.empty() || !((target[0] | 0x20) >= 'a' && (target[0] | 0x20) <= 'z')) return 0;
  for (size_t i = 1; i < target.size(); ++i) {
    char c = target[i];
    if (c == ':') return i;
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (!letter && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Bytes of a path that decodes to itself and holds no query: visible ASCII
// but "%" and "?", and 0x80-0xFF.
constexpr ByteClass kPlainPathBytes = [] {
  ByteClass table = kFieldValueBytes;
  table[' '] = table['\t'] = table['%'] = table['?'] = false;
  return table;
}();

// Parses a request target: "*", an absolute path, an absolute URL, or (for
// CONNECT) a host and port. The query is kept as sent and not checked; a
// fragment mark "#" is no separator in a request target.
std::optional<URL> ParseTarget(std::string_view target, bool connect) {
  if (target.empty() || HasControlByte(target, true)) return std::nullopt;
  URL url;
  if (connect && target.front() != '/') {
    if (!SetAuthorityAndPath(url, SplitQuery(url, target))) return std::nullopt;
    return url;
  }
  if (target == "*") {
    url.path = "*";
    return url;
  }
  if (target.front() == '/') {
    if (!SetPath(url, SplitQuery(url, target))) return std::nullopt;
    return url;
  }
  size_t scheme = SchemeLength(target);
  if (scheme == 0) return std::nullopt;
  for (char c : target.substr(0, scheme)) url.scheme.push_back(AsciiLower(c));
  std::string_view rest = SplitQuery(url, target.substr(scheme + 1));
  if (rest.starts_with("//")) {
    if (!SetAuthorityAndPath(url, rest.substr(2))) return std::nullopt;
  } else if (rest.starts_with("/")) {
    if (!SetPath(url, rest)) return std::nullopt;
  }
  // Otherwise a rootless absolute URL ("urn:x"): no host and an empty path.
  return url;
}

// The number of LFs in `head` that a byte other than a space or tab follows:
// the lines that may be field lines (an upper bound on the number of fields).
size_t CountFieldLines(std::string_view head) {
  const char* data = head.data();
  size_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Each LF of a block against the byte after it, read as the next block
  // shifted by one.
  for (; head.size() - i > 16; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    __m128i lf = _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'));
    __m128i fold = _mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8(' ')),
                                _mm_cmpeq_epi8(next, _mm_set1_epi8('\t')));
    for (unsigned mask = _mm_movemask_epi8(_mm_andnot_si128(fold, lf)); mask != 0;
         mask &= mask - 1) {
      ++count;
    }
  }
  // The last bytes as one more block that ends at the head's last byte but
  // one, without the bits of the bytes counted already.
  if (head.size() > 16 && i + 1 < head.size()) {
    const size_t last = head.size() - 17;
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + last));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + last + 1));
    __m128i lf = _mm_cmpeq_epi8(block, _mm_set1_epi8('\n'));
    __m128i fold = _mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8(' ')),
                                _mm_cmpeq_epi8(next, _mm_set1_epi8('\t')));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(fold, lf)));
    for (mask >>= i - last; mask != 0; mask &= mask - 1) ++count;
    return count;
  }
#endif
  for (; i + 1 < head.size(); ++i) {
    if (data[i] == '\n' && data[i + 1] != ' ' && data[i + 1] != '\t') ++count;
  }
  return count;
}

// Returns the offset of the first byte at or after `from` that no field value
// may hold (a control byte other than tab, or 0x7F), or bytes.size().
size_t FindNonValueByte(std::string_view bytes, size_t from) {
  const char* data = bytes.data();
  size_t i = from;
#if defined(__SSE2__)
  for (; bytes.size() - i >= 16; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    __m128i tab = _mm_cmpeq_epi8(block, _mm_set1_epi8('\t'));
    __m128i del = _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F));
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(tab, control), del));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < bytes.size(); ++i) {
    if (!InClass(kFieldValueBytes, data[i])) return i;
  }
  return i;
}

// Returns the offset of the first ":" at or after `from`, or bytes.size().
size_t FindColon(std::string_view bytes, size_t from) {
  const char* data = bytes.data();
  size_t i = from;
#if defined(__SSE2__)
  for (; bytes.size() - i >= 16; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(':')));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < bytes.size(); ++i) {
    if (data[i] == ':') return i;
  }
  return i;
}

// How a byte may take part in a field name, as bits: a token byte (and which
// case of letter), or a space.
enum NameByte : uint8_t {
  kNameToken = 1,
  kNameSmall = 2,    // a small letter
  kNameCapital = 4,  // a capital letter
  kNameSpace = 8,
};
constexpr std::array<uint8_t, 256> kNameBytes = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (kTokenChars[c]) table[c] = kNameToken;
  }
  for (int c = 'a'; c <= 'z'; ++c) table[c] |= kNameSmall;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kNameCapital;
  table[' '] = kNameSpace;
  return table;
}();

enum class NameKind { kCanonical, kToCanonicalise, kWithSpace, kBreach };

// The letter bit that canonical form forbids in a name's byte after the byte
// `c`: small letters after "-" (and at the start), capitals elsewhere.
constexpr std::array<uint8_t, 256> kMiscasedAfter = [] {
  std::array<uint8_t, 256> table{};
  for (auto& bit : table) bit = kNameCapital;
  table['-'] = kNameSmall;
  return table;
}();

// What the name of `size` bytes (> 0) at head[start] is: token bytes in
// canonical form or not, token bytes and spaces, or a breach (any other byte).
NameKind KindOfName(std::string_view head, size_t start, size_t size) {
  const char* data = head.data() + start;
#if defined(__SSE2__)
  // A name that fits one block, with the block in the head: every byte's
  // classes at once. Signed compares: bytes from 0x80 on are below all
  // ranges here.
  if (size <= 16 && head.size() - start >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    auto in = [&x](char low, char high) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(low - 1))),
                           _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(high + 1)), x));
    };
    auto is = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    // Token bytes: visible ASCII but the double quote and ( ) , / : ; < = > ? @ [ \ ] { }.
    __m128i separator = _mm_or_si128(_mm_or_si128(in('(', ')'), in(':', '@')), in('[', ']'));
    separator = _mm_or_si128(
        separator, _mm_or_si128(_mm_or_si128(is('"'), is(',')), _mm_or_si128(is('/'), is('{'))));
    separator = _mm_or_si128(separator, is('}'));
    const __m128i token = _mm_andnot_si128(separator, in('!', '~'));
    const unsigned bytes = (1u << size) - 1;
    const auto token_bits = static_cast<unsigned>(_mm_movemask_epi8(token)) & bytes;
    if (token_bits != bytes) {
      const auto space_bits = static_cast<unsigned>(_mm_movemask_epi8(is(' '))) & bytes;
      return (token_bits | space_bits) == bytes ? NameKind::kWithSpace : NameKind::kBreach;
    }
    // Canonical form: no small letter at the start and after "-", no
    // capital elsewhere.
    const __m128i after_dash = _mm_or_si128(
        _mm_slli_si128(is('-'), 1), _mm_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m128i miscased = _mm_or_si128(_mm_and_si128(after_dash, in('a', 'z')),
                                          _mm_andnot_si128(after_dash, in('A', 'Z')));
    return (static_cast<unsigned>(_mm_movemask_epi8(miscased)) & bytes) == 0
               ? NameKind::kCanonical
               : NameKind::kToCanonicalise;
  }
#endif
  // `all` keeps the bits that every byte has, `miscased` the letter bits
  // that canonical form forbids where they came.
  unsigned all = kNameToken;
  unsigned miscased = 0;
  unsigned char before = '-';  // the start counts as after a "-"
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const unsigned kind = kNameBytes[c];
    all &= kind;
    miscased |= kind & kMiscasedAfter[before];
    before = c;
  }
  if (all != 0) return miscased == 0 ? NameKind::kCanonical : NameKind::kToCanonicalise;
  // Some byte is no token byte: a space, or a breach.
  for (size_t i = 0; i < size; ++i) {
    const unsigned kind = kNameBytes[static_cast<unsigned char>(data[i])];
    if (kind != kNameSpace && (kind & kNameToken) == 0) return NameKind::kBreach;
  }
  return NameKind::kWithSpace;
}

// The fields that steer the parse after the field lines.
enum SteeringField { kHost, kConnection, kContentLength, kTransferEncoding, kSteeringFields };

// Which steering field the canonical `name` is, or kSteeringFields for none.
SteeringField SteeringFieldOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      return name == "Host" ? kHost : kSteeringFields;
    case 10:
      return name == "Connection" ? kConnection : kSteeringFields;
    case 14:
      return name == "Content-Length" ? kContentLength : kSteeringFields;
    case 17:
      return name == "Transfer-Encoding" ? kTransferEncoding : kSteeringFields;
    default:
      return kSteeringFields;
  }
}

// What the field lines held of one steering field.
struct SteeringValues {
  size_t count = 0;
  std::string_view first;  // the first value as the line held it
  bool continued = false;  // a continuation line added to some value
};

// True when some element of the list `value`, split at its commas and trimmed
// of spaces and tabs, is `token` (any case).
bool ListHasElement(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = std::min(value.find(','), value.size());
    size_t first = 0;
    size_t last = comma;
    while (first < last && (value[first] == ' ' || value[first] == '\t')) ++first;
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
    if (EqualsIgnoreCase(value.substr(first, last - first), token)) return true;
    if (comma == value.size()) return false;
    value.remove_prefix(comma + 1);
  }
}

// True when some value of the field `name` has `token` among its list
// elements (ListHasElement).
bool AnyListElementIs(const Header& header, std::string_view name, std::string_view token) {
  bool found = false;
  HeaderAccess::ForEachValue(
      header, name, [&](std::string_view value) { found = found || ListHasElement(value, token); });
  return found;
}

// A decimal number of at most 2^63 - 1 without sign, or std::nullopt.
std::optional<int64_t> ParseLength(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  if (digits.size() <= 18) {  // below 10^18: no overflow to watch for
    for (char c : digits) {
      if (!IsDigit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The request line of the HTTP/2 preface, "PRI * HTTP/2.0".
bool IsPrefaceLine(const Request& r) {
  return r.method == "PRI" && r.target == "*" && r.proto == "HTTP/2.0";
}

// The first three named checks: the version, a "Host" field from 1.1 on,
// and the host characters of a single "Host". `hosts` is the number of
// "Host" values and `host` the first.
std::optional<Refusal> CheckVersionAndHost(const Request& r, bool http2_preface, size_t hosts,
                                           std::string_view host) {
  if (r.proto_major != 1 && !IsPrefaceLine(r)) return NamedDefect(505, kUnsupportedVersion);
  if (AtLeastHttp11(r) && hosts == 0 && !http2_preface && r.method != "CONNECT") {
    return NamedDefect(400, kMissingHost);
  }
  if (hosts == 1 && !AllInClass(kHostChars, host)) return NamedDefect(400, kMalformedHost);
  return std::nullopt;
}

// The parse of one head, stage by stage, into parsed_ (the caller's, so that
// the result is built where it is returned).
class HeadParser {
 public:
  explicit HeadParser(ParsedHead& parsed) : parsed_(parsed) {}

  // Returns the refusal, or std::nullopt when parsed_ holds the request.
  std::optional<Refusal> Parse(std::string_view head) {
    size_t fields = PlainRequestLine(head);
    if (fields == 0) {
      // The request line ends at the first LF, or with the head when it has none.
      size_t lf = head.find('\n');
      std::string_view request_line = head.substr(0, lf);
      if (lf != std::string_view::npos && request_line.ends_with('\r')) {
        request_line.remove_suffix(1);
      }
      if (!RequestLine(request_line)) return BadRequest();
      fields = lf == std::string_view::npos ? head.size() : lf + 1;
    }
    // "Host" is kept out of the Header, which the parse returns without it,
    // unless a continuation line adds to its value: then the field lines are
    // read again with "Host" among the fields, to be dropped at the end.
    FieldLinesEnd end = FieldLines(head, fields, false);
    const bool host_in_header = end == FieldLinesEnd::kHostContinued;
    if (host_in_header) end = FieldLines(head, fields, true);
    if (end == FieldLinesEnd::kBreach) return BadRequest();
    Request& r = parsed_.request;
    Header& header = r.header;
    const SteeringValues& host = steering_[kHost];
    if (host.count > 1) return BadRequest();
    std::string_view host_value = host_in_header ? header.Get("Host") : host.first;
    if (!r.url.host.empty()) {
      r.host = r.url.host;
    } else {
      r.host = host_value;
    }
    if (const SteeringValues& connection = steering_[kConnection]; connection.count == 0) {
      r.close = !AtLeastHttp11(r);
    } else if (connection.count == 1 && !connection.continued) {
      bool close = ListHasElement(connection.first, "close");
      r.close = AtLeastHttp11(r) ? close : close || !ListHasElement(connection.first, "keep-alive");
    } else {
      bool close = AnyListElementIs(header, "Connection", "close");
      r.close =
          AtLeastHttp11(r) ? close : close || !AnyListElementIs(header, "Connection", "keep-alive");
    }
    if (std::optional<Refusal> refusal = BodyFraming()) return *refusal;
    if (IsPrefaceLine(r) && HeaderAccess::Empty(header) && host.count == 0) {
      parsed_.http2_preface = true;
      parsed_.framing = BodyFraming::kNone;
      r.content_length = -1;
      r.close = true;
    }
    // The field lines let through only token names, names with a space and
    // values free of control bytes, so of the checks on names and values only
    // the one for a space can fail here.
    if (std::optional<Refusal> refusal =
            CheckVersionAndHost(r, parsed_.http2_preface, host.count, host_value)) {
      return *refusal;
    }
    if (name_with_space_) return NamedDefect(400, kInvalidHeaderName);
    if (host_in_header) header.Del("Host");
    return std::nullopt;
  }

 private:
  // The common request line, read in one pass: a token method, an absolute
  // path of kPlainPathBytes, "HTTP/" digit "." digit, and its line end (CR LF
  // or LF). Returns the offset of the next line, or 0 (leaving the request
  // untouched) for any other line, which RequestLine then reads.
  size_t PlainRequestLine(std::string_view head) {
    const char* data = head.data();
    const size_t size = head.size();
    size_t pos = 0;
    while (pos < size && InClass(kTokenChars, data[pos])) ++pos;
    const size_t method_end = pos;
    if (method_end == 0 || pos == size || data[pos] != ' ') return 0;
    const size_t target_start = ++pos;
    if (pos == size || data[pos] != '/') return 0;
    while (pos < size && InClass(kPlainPathBytes, data[pos])) ++pos;
    const size_t target_end = pos;
    if (size - pos < 10 || data[pos] != ' ') return 0;
    std::string_view version = head.substr(pos + 1, 8);
    if (!version.starts_with("HTTP/") || !IsDigit(version[5]) || version[6] != '.' ||
        !IsDigit(version[7])) {
      return 0;
    }
    pos += 9;
    if (data[pos] == '\r') ++pos;
    if (pos == size || data[pos] != '\n') return 0;
    Request& r = parsed_.request;
    r.method.assign(data, method_end);
    r.target.assign(data + target_start, target_end - target_start);
    r.url.path = r.target;
    r.proto.assign(version);
    r.proto_major = version[5] - '0';
    r.proto_minor = version[7] - '0';
    return pos + 1;
  }

  // "METHOD SP TARGET SP VERSION", split at the first two spaces.
  bool RequestLine(std::string_view line) {
    size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (method.empty() || !AllInClass(kTokenChars, method)) return false;
    // "HTTP/" digit "." digit; this covers "HTTP/1.1" and "HTTP/1.0".
    if (version.size() != 8 || !version.starts_with("HTTP/") || !IsDigit(version[5]) ||
        version[6] != '.' || !IsDigit(version[7])) {
      return false;
    }
    std::optional<URL> url = ParseTarget(target, method == "CONNECT");
    if (!url) return false;
    Request& r = parsed_.request;
    r.method.assign(method);
    r.target.assign(target);
    r.url = std::move(*url);
    r.proto.assign(version);
    r.proto_major = version[5] - '0';
    r.proto_minor = version[7] - '0';
    return true;
  }

  // Scans the rest of the line that starts at `pos` as (part of) a field
  // value: sets `value` to it with spaces and tabs at both ends removed and
  // `pos` to the start of the next line. False when the line holds a byte no
  // value may hold, or the head ends before its LF.
  static bool ValueToLineEnd(std::string_view head, size_t& pos, std::string_view& value) {
    size_t end = FindNonValueByte(head, pos);
    if (end == head.size()) return false;
    size_t next = end + 1;
    if (head[end] == '\r') {
      if (next == head.size() || head[next] != '\n') return false;
      ++next;
    } else if (head[end] != '\n') {
      return false;
    }
    const char* data = head.data();
    size_t first = pos;
    while (first < end && (data[first] == ' ' || data[first] == '\t')) ++first;
    size_t last = end;
    while (last > first && (data[last - 1] == ' ' || data[last - 1] == '\t')) --last;
    value = head.substr(first, last - first);
    pos = next;
    return true;
  }

  // The header lines from `pos` up to the empty line; false on any breach,
  // and when the head ends before its empty line. The Header's packed room is
  // reserved for the whole head: its bytes (names and values, with a
  // continuation line's text joined by one space, never take more) and its
  // field lines.
  enum class FieldLinesEnd { kBreach, kDone, kHostContinued };

  // `host_in_header`: add "Host" to the Header like any field; otherwise a
  // continuation line after "Host" stops the reading with kHostContinued.
  FieldLinesEnd FieldLines(std::string_view head, size_t pos, bool host_in_header) {
    Header& header = parsed_.request.header;
    if (host_in_header) {  // a second reading
      header = Header();
      steering_ = {};
      name_with_space_ = false;
    }
    HeaderAccess::StartPacked(header, head.size(), CountFieldLines(head));
    const char* data = head.data();
    const size_t size = head.size();
    std::string_view name;               // the current field's, canonical
    SteeringValues* steering = nullptr;  // the current field's, when it is one
    bool in_field = false;
    bool value_empty = true;
    std::string_view value;
    while (true) {
      if (pos == size) return FieldLinesEnd::kBreach;
      if (data[pos] == '\n') return FieldLinesEnd::kDone;
      if (data[pos] == '\r' && pos + 1 < size && data[pos + 1] == '\n') return FieldLinesEnd::kDone;
      if (data[pos] == ' ' || data[pos] == '\t') {
        if (!in_field) return FieldLinesEnd::kBreach;  // the first field line
        if (!ValueToLineEnd(head, pos, value)) return FieldLinesEnd::kBreach;
        if (!value.empty()) {
          if (steering == &steering_[kHost] && !host_in_header)
            return FieldLinesEnd::kHostContinued;
          HeaderAccess::AppendToLast(header, name, value_empty ? "" : " ", value);
          value_empty = false;
          if (steering != nullptr) steering->continued = true;
        }
        continue;
      }
      // The name, up to the first ":": token bytes and spaces.
      // The name: up to the first ":" (an LF before it is a breach).
      const size_t start = pos;
      pos = FindColon(head, pos);
      if (pos == size || pos == start) return FieldLinesEnd::kBreach;
      name = head.substr(start, pos - start);
      const NameKind kind = KindOfName(head, start, name.size());
      if (kind == NameKind::kBreach) return FieldLinesEnd::kBreach;
      const bool space = kind == NameKind::kWithSpace;
      const bool canonical = kind == NameKind::kCanonical;
      ++pos;  // the ":"
      if (!ValueToLineEnd(head, pos, value)) return FieldLinesEnd::kBreach;
      // A name with a space is kept as sent (and refused later).
      if (space) {
        name_with_space_ = true;
      } else if (!canonical) {
        name_scratch_.assign(name);
        CanonicalizeHeaderKey(name_scratch_);
        name = name_scratch_;
      }
      SteeringField which = space ? kSteeringFields : SteeringFieldOf(name);
      if (which != kHost || host_in_header) HeaderAccess::AddPacked(header, name, value);
      steering = which == kSteeringFields ? nullptr : &steering_[which];
      if (steering != nullptr && steering->count++ == 0) steering->first = value;
      in_field = true;
      value_empty = value.empty();
    }
  }

  std::optional<Refusal> BodyFraming() {
    Request& r = parsed_.request;
    Header& header = r.header;
    const SteeringValues& coding = steering_[kTransferEncoding];
    const SteeringValues& length = steering_[kContentLength];
    if (coding.count == 0 && length.count == 0) return std::nullopt;
    if (coding.count == 0 && length.count == 1 && !length.continued) {
      // A stored value has no spaces or tabs at its ends and holds no CR or
      // LF: it is the length as it stands.
      std::optional<int64_t> n = ParseLength(length.first);
      if (!n) return BadRequest();
      r.content_length = *n;
      parsed_.framing = *n > 0 ? BodyFraming::kLength : BodyFraming::kNone;
      return std::nullopt;
    }
    if (size_t codings = HeaderAccess::Count(header, "Transfer-Encoding"); codings > 0) {
      bool chunked = codings == 1 && EqualsIgnoreCase(header.Get("Transfer-Encoding"), "chunked");
      header.Del("Transfer-Encoding");
      if (AtLeastHttp11(r)) {  // ignored before 1.1
        if (!chunked) return NotImplemented();
        header.Del("Content-Length");
        parsed_.framing = BodyFraming::kChunked;
        r.content_length = -1;
        return std::nullopt;
      }
    }
    size_t lengths = HeaderAccess::Count(header, "Content-Length");
    if (lengths == 0) return std::nullopt;
    std::string first(Trim(header.Get("Content-Length"), kSpaceTabCrLf));
    bool same = true;
    HeaderAccess::ForEachValue(header, "Content-Length", [&](std::string_view other) {
      same = same && Trim(other, kSpaceTabCrLf) == first;
    });
    if (!same) return BadRequest();
    std::optional<int64_t> n = ParseLength(first);
    if (!n) return BadRequest();
    // Stored values have no spaces or tabs at their ends and hold no CR or
    // LF, so equal values are equal as stored: merging keeps the first.
    if (lengths > 1) HeaderAccess::KeepFirst(header, "Content-Length");
    r.content_length = *n;
    parsed_.framing = *n > 0 ? BodyFraming::kLength : BodyFraming::kNone;
    return std::nullopt;
  }

  ParsedHead& parsed_;
  std::array<SteeringValues, kSteeringFields> steering_{};
  std::string name_scratch_;  // a name that needed canonicalising
  bool name_with_space_ = false;
};

}  // namespace

size_t FindHeadEnd(std::string_view bytes, size_t& scanned) {
  const char* data = bytes.data();
  size_t i = std::min(scanned, bytes.size());
  while (i < bytes.size()) {
    const void* found = std::memchr(data + i, '\n', bytes.size() - i);
    if (found == nullptr) break;
    size_t lf = static_cast<const char*>(found) - data;
    // The line that this LF ends is empty when it starts at the LF itself or
    // at a CR right before it.
    bool empty = lf == 0 || data[lf - 1] == '\n' ||
                 (data[lf - 1] == '\r' && (lf == 1 || data[lf - 2] == '\n'));
    if (empty) {
      scanned = lf + 1;
      return lf + 1;
    }
    i = lf + 1;
  }
  scanned = bytes.size();
  return std::string_view::npos;
}

std::string FixedReplyText(const Refusal& refusal) {
  std::string status = std::to_string(refusal.code);
  status.append(" ").append(ReasonPhrase(refusal.code));
  std::string_view body;
  switch (refusal.reply) {
    case FixedReply::kNotImplemented:
      body = "Unsupported transfer encoding";
      break;
    case FixedReply::kNamedDefect:
      status.append(": ").append(refusal.defect);
      break;
    case FixedReply::kHeaderTooLarge:
    case FixedReply::kBadRequest:
      break;
  }
  if (body.empty()) body = status;  // the body repeats the status line
  std::string text = "HTTP/1.1 ";
  text.append(status).append(kFixedFields).append(body);
  return text;
}

std::optional<FieldLine> SplitFieldLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  bool space = false;
  for (char c : name) {
    if (c == ' ') {
      space = true;
    } else if (!InClass(kTokenChars, c)) {
      return std::nullopt;
    }
  }
  std::string_view value = Trim(line.substr(colon + 1));
  if (!AllInClass(kFieldValueBytes, value)) return std::nullopt;
  return FieldLine{name, value, space};
}

std::optional<Refusal> CheckParsedHead(const Request& r, bool http2_preface) {
  size_t hosts = HeaderAccess::Count(r.header, "Host");
  if (std::optional<Refusal> refusal =
          CheckVersionAndHost(r, http2_preface, hosts, r.header.Get("Host"))) {
    return refusal;
  }
  bool bad_name = false;
  bool bad_value = false;
  HeaderAccess::ForEachField(r.header, [&](std::string_view name, std::string_view value) {
    bad_name = bad_name || name.empty() || !AllInClass(kTokenChars, name);
    bad_value = bad_value || HasControlByte(value, false);
  });
  if (bad_name) return NamedDefect(400, kInvalidHeaderName);
  if (bad_value) return NamedDefect(400, kInvalidHeaderValue);
  return std::nullopt;
}

std::variant<ParsedHead, Refusal> ParseRequestHead(std::string_view head) {
  std::variant<ParsedHead, Refusal> result;
  if (std::optional<Refusal> refusal = HeadParser(std::get<ParsedHead>(result)).Parse(head)) {
    result = *refusal;
  }
  return result;
}

}  // namespace http::internal
