// Internal: the request-head parser, shared by the connection
// (connection.cpp) and its tests. It is pure: it works on bytes the caller
// holds and keeps no hidden state beyond its cursor.
//
//   size_t scanned = 0;
//   size_t end = FindHeadEnd(bytes, scanned);         // repeat as bytes arrive
//   auto head = ParseRequestHead(bytes.substr(0, end));
//   if (auto* refused = std::get_if<Refusal>(&head)) send(FixedReplyText(*refused));
//
// Tests: tests/http_parse/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http.hpp"
#include "http/internal/ascii.hpp"

namespace http::internal {

// What the server may take from the socket while it reads one request head.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;
// The connection's read and write buffers.
inline constexpr size_t kReadBufferSize = 4096;
inline constexpr size_t kWriteBufferSize = 4096;

namespace detail {
constexpr ByteClass MakeValueClass() {
  ByteClass table{};
  for (int c = 0x20; c < 0x7F; ++c) table[c] = true;
  for (int c = 0x80; c <= 0xFF; ++c) table[c] = true;
  table['\t'] = true;
  return table;
}
}  // namespace detail

// Byte classes of request heads (ByteClass, InClass and AllInClass: ascii.hpp).
// Token characters (77 bytes): letters, digits and !#$%&'*+-.^_`|~
inline constexpr ByteClass kTokenChars = detail::MakeClass("!#$%&'*+-.^_`|~", true);
// Host characters (81 bytes): letters, digits and !$%&'()*+,-.:;=[]_~
inline constexpr ByteClass kHostChars = detail::MakeClass("!$%&'()*+,-.:;=[]_~", true);
// Bytes a field value may hold: visible ASCII, space, tab and 0x80-0xFF.
inline constexpr ByteClass kFieldValueBytes = detail::MakeValueClass();

// Returns the offset just past the empty line that ends a request head in
// `bytes` (lines end at LF; a CR right before the LF is dropped), or
// std::string_view::npos when the head is not complete yet. `scanned` is
// the caller's cursor: pass 0 for a new head and the same variable on every
// later call, with `bytes` holding everything received for the head so far,
// so that each call scans only the bytes added since the last. Never
// allocates. A head may end at its very first line ("\r\n" alone), which
// then parses as a refused request line.
size_t FindHeadEnd(std::string_view bytes, size_t& scanned);

// The fixed replies that the server sends for a refused head, byte for byte.
enum class FixedReply {
  kBadRequest,      // "HTTP/1.1 400 Bad Request"
  kNotImplemented,  // 501, "Unsupported transfer encoding"
  kHeaderTooLarge,  // 431
  kNamedDefect,     // "HTTP/1.1 %d %s: %s" with the defect text
};

// The defect texts of the named-defect replies.
inline constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";  // 505
inline constexpr std::string_view kMissingHost = "missing required Host header";         // 400
inline constexpr std::string_view kMalformedHost = "malformed Host header";              // 400
inline constexpr std::string_view kInvalidHeaderName = "invalid header name";            // 400
inline constexpr std::string_view kInvalidHeaderValue = "invalid header value";          // 400

struct Refusal {
  FixedReply reply = FixedReply::kBadRequest;
  int code = 400;           // kNamedDefect: 400 or 505
  std::string_view defect;  // kNamedDefect: one of the texts above (static storage)

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Returns the complete bytes of a fixed reply (status line, the two fields,
// the empty line and the body; the body ends where the connection closes).
std::string FixedReplyText(const Refusal& refusal);

// True from HTTP/1.1 on: persistence by default, "Host" required, 100-continue.
inline bool AtLeastHttp11(const Request& r) {
  return r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1);
}

// Turns `key` into its canonical form in place (CanonicalHeaderKey).
void CanonicalizeHeaderKey(std::string& key);

// The head parser's way into a Header's packed fields (see Header in
// http.hpp). Every name passed here must be canonical already. The reading
// calls work on either form of a Header.
class HeaderAccess {
 public:
  // The largest packed string; a head is far smaller (kMaxHeadBytes).
  static constexpr size_t kMaxPackedBytes = 1u << 30;
  // The least room reserved, so that the packed bytes never sit inside the
  // string object itself (where a move of the Header would move them).
  static constexpr size_t kMinPackedCapacity = 64;

  // Reserves room for `bytes` bytes of names and values and `fields` fields
  // in a Header that holds no field yet; later AddPacked calls within that
  // room allocate nothing. Does nothing to a Header that holds fields.
  static void StartPacked(Header& header, size_t bytes, size_t fields);
  // Adds the field packed when it fits the reserved room, else to the map.
  static void AddPacked(Header& header, std::string_view name, std::string_view value);
  // Appends `separator` and `more` to the last value added, which is one of
  // the field `name` (a continuation line).
  static void AppendToLast(Header& header, std::string_view name, std::string_view separator,
                           std::string_view more);
  // Drops every value of the field `name` but the first.
  static void KeepFirst(Header& header, std::string_view name);
  // The number of values of the field `name`.
  static size_t Count(const Header& header, std::string_view name);
  // True when the Header holds no field.
  static bool Empty(const Header& header);

  // Calls visit(value) for each value of the field `name`, in arrival order.
  template <typename Visit>
  static void ForEachValue(const Header& header, std::string_view name, Visit&& visit) {
    if (header.unpacked_) {
      auto it = header.fields_.find(name);
      if (it == header.fields_.end()) return;
      for (const std::string& value : it->second) visit(std::string_view(value));
      return;
    }
    for (const Header::PackedField& field : header.packed_) {
      std::string_view bytes(header.packed_bytes_.data() + field.offset,
                             field.name_size + field.value_size);
      if (bytes.substr(0, field.name_size) == name) visit(bytes.substr(field.name_size));
    }
  }

  // Calls visit(name, value) for every value of every field: in name order
  // once the map is built, in arrival order before.
  template <typename Visit>
  static void ForEachField(const Header& header, Visit&& visit) {
    if (header.unpacked_) {
      for (const auto& [name, values] : header.fields_) {
        for (const std::string& value : values)
          visit(std::string_view(name), std::string_view(value));
      }
      return;
    }
    for (const Header::PackedField& field : header.packed_) {
      std::string_view bytes(header.packed_bytes_.data() + field.offset,
                             field.name_size + field.value_size);
      visit(bytes.substr(0, field.name_size), bytes.substr(field.name_size));
    }
  }
};

enum class BodyFraming { kNone, kLength, kChunked };

struct ParsedHead {
  // Every field but body, remote_addr and form. content_length: the declared
  // length (> 0 with kLength), -1 with kChunked and for the HTTP/2 preface, else 0.
  Request request;
  BodyFraming framing = BodyFraming::kNone;
  bool http2_preface = false;  // "PRI * HTTP/2.0" with no fields: close after the reply
};

// Parses a complete head: `head` holds the request line, the header lines
// and the empty line that ends them; bytes after that empty line are
// ignored. A head that lacks its empty line (the connection ended first) is
// refused with the plain 400. Returns the request, or the refusal whose fixed
// reply the server sends before closing. The request's strings are copies;
// nothing in the result points into `head`.
//
// Refusals, first match wins: the request line (plain 400); the header lines
// (plain 400); more than one "Host" (plain 400); the body framing
// ("Transfer-Encoding": 501, "Content-Length": plain 400); then the checks
// of CheckParsedHead in their order.
std::variant<ParsedHead, Refusal> ParseRequestHead(std::string_view head);

// The checks made once a head has been parsed, in this order: major version 1
// (or the HTTP/2 preface line), "Host" present from 1.1 on (not needed by the
// preface or CONNECT), a single "Host" made of host characters, field names of
// token characters only, field values free of control bytes. `request.header`
// must still hold the "Host" field. Returns the named-defect refusal of the
// first that fails, or std::nullopt.
std::optional<Refusal> CheckParsedHead(const Request& request, bool http2_preface);

// One header (or trailer) line that is no continuation line, split at its
// first ":". `name` is as sent; `value` has spaces and tabs at both ends
// removed. Both point into the line.
struct FieldLine {
  std::string_view name;
  std::string_view value;
  bool name_has_space = false;  // such a name is kept as sent, not canonicalised
};

// Returns the split line, or std::nullopt when the line holds no ":", its
// name is empty or holds a byte other than a token character or a space, or
// its value holds a byte outside kFieldValueBytes.
std::optional<FieldLine> SplitFieldLine(std::string_view line);

}  // namespace http::internal
