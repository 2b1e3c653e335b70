// The request-head parser. FindHeadEnd only looks for the empty line, with a
// cursor so that a head arriving in many reads is scanned once. The parser
// then walks the head line by line over string_views into the caller's bytes
// and copies only what the Request keeps (method, target, URL parts, field
// names and values). Refusals come in a fixed order: request line, header
// lines, "Host" count, body framing, then the named checks.
// Tests: tests/http_parse/request_head_test.cpp.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Yields the lines of a head: up to each LF, without the LF and a CR right
// before it; a last line without LF is a line too.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::string_view> Next() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    size_t lf = bytes_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      std::string_view last = bytes_.substr(pos_);
      pos_ = bytes_.size();
      return last;
    }
    std::string_view line = bytes_.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// The lines of `head` that may be field lines: every line but continuation
// lines (an upper bound on the number of fields).
size_t CountFieldLines(std::string_view head) {
  size_t count = 0;
  for (size_t lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1)) {
    if (lf + 1 < head.size() && head[lf + 1] != ' ' && head[lf + 1] != '\t') ++count;
  }
  return count;
}

// True when some value of the field `name`, split at its commas and trimmed,
// is `token` (any case).
bool AnyListElementIs(const Header& header, std::string_view name, std::string_view token) {
  bool found = false;
  HeaderAccess::ForEachValue(header, name, [&](std::string_view value) {
    while (!found) {
      size_t comma = std::min(value.find(','), value.size());
      if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) found = true;
      if (comma == value.size()) break;
      value.remove_prefix(comma + 1);
    }
  });
  return found;
}

// A decimal number of at most 2^63 - 1 without sign, or std::nullopt.
std::optional<int64_t> ParseLength(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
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
// and the host characters of a single "Host".
std::optional<Refusal> CheckVersionAndHost(const Request& r, bool http2_preface) {
  if (r.proto_major != 1 && !IsPrefaceLine(r)) return NamedDefect(505, kUnsupportedVersion);
  size_t hosts = HeaderAccess::Count(r.header, "Host");
  if (AtLeastHttp11(r) && hosts == 0 && !http2_preface && r.method != "CONNECT") {
    return NamedDefect(400, kMissingHost);
  }
  if (hosts == 1 && !AllInClass(kHostChars, r.header.Get("Host"))) {
    return NamedDefect(400, kMalformedHost);
  }
  return std::nullopt;
}

// The parse of one head, stage by stage, into parsed_.
class HeadParser {
 public:
  std::variant<ParsedHead, Refusal> Parse(std::string_view head) {
    LineReader lines(head);
    std::optional<std::string_view> request_line = lines.Next();
    if (!request_line || !RequestLine(*request_line)) return BadRequest();
    if (!FieldLines(lines, head)) return BadRequest();
    Request& r = parsed_.request;
    Header& header = r.header;
    if (HeaderAccess::Count(header, "Host") > 1) return BadRequest();
    if (!r.url.host.empty()) {
      r.host = r.url.host;
    } else {
      r.host = header.Get("Host");
    }
    bool close = AnyListElementIs(header, "Connection", "close");
    r.close =
        AtLeastHttp11(r) ? close : close || !AnyListElementIs(header, "Connection", "keep-alive");
    if (std::optional<Refusal> refusal = BodyFraming()) return *refusal;
    if (IsPrefaceLine(r) && HeaderAccess::Empty(header)) {
      parsed_.http2_preface = true;
      parsed_.framing = BodyFraming::kNone;
      r.content_length = -1;
      r.close = true;
    }
    // The field lines let through only token names, names with a space and
    // values free of control bytes, so of the checks on names and values only
    // the one for a space can fail here.
    if (std::optional<Refusal> refusal = CheckVersionAndHost(r, parsed_.http2_preface)) {
      return *refusal;
    }
    if (name_with_space_) return NamedDefect(400, kInvalidHeaderName);
    header.Del("Host");
    return std::move(parsed_);
  }

 private:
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

  // The header lines up to the empty line; false on any breach, and when the
  // head ends before its empty line. The Header's packed room is reserved for
  // the whole head: its bytes (names and values, with a continuation line's
  // text joined by one space, never take more) and its field lines.
  bool FieldLines(LineReader& lines, std::string_view head) {
    Header& header = parsed_.request.header;
    HeaderAccess::StartPacked(header, head.size(), CountFieldLines(head));
    std::string name;  // the current field's, canonical
    bool in_field = false;
    bool value_empty = true;
    while (true) {
      std::optional<std::string_view> line = lines.Next();
      if (!line) return false;
      if (line->empty()) return true;
      if (line->front() == ' ' || line->front() == '\t') {
        if (!in_field) return false;  // the first field line
        std::string_view more = Trim(*line);
        if (!AllInClass(kFieldValueBytes, more)) return false;
        if (!more.empty()) {
          HeaderAccess::AppendToLast(header, name, value_empty ? "" : " ", more);
          value_empty = false;
        }
        continue;
      }
      std::optional<FieldLine> field = SplitFieldLine(*line);
      if (!field) return false;
      name_with_space_ = name_with_space_ || field->name_has_space;
      name.assign(field->name);
      CanonicalizeHeaderKey(name);
      HeaderAccess::AddPacked(header, name, field->value);
      in_field = true;
      value_empty = field->value.empty();
    }
  }

  std::optional<Refusal> BodyFraming() {
    Request& r = parsed_.request;
    Header& header = r.header;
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

  ParsedHead parsed_;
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
  if (std::optional<Refusal> refusal = CheckVersionAndHost(r, http2_preface)) return refusal;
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
  return HeadParser().Parse(head);
}

}  // namespace http::internal
