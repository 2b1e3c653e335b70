// The request router. A pattern is an optional method and a clean path of
// literal segments; a path that ends in "/" also takes everything below it.
// A request's path is brought to its percent-encoded form, cleaned, split at
// "/" and compared segment by segment (each segment percent-decoded on the
// fly, without copies). Routes are tried in method groups; within a group the
// pattern with the most literal segments wins. Before a handler runs, paths
// that lack only a final "/" or that cleaning changed are answered with a 301.
// Tests: tests/router/router_test.cpp (cases in tests/router/routing_cases.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/http.hpp"
#include "http/internal/request_head.hpp"

namespace http {
namespace {

constexpr std::string_view kConnect = "CONNECT";

// Bytes that a path as sent may hold unencoded beside letters, digits and
// percent-escapes: the unreserved characters and sub-delimiters of RFC 3986,
// ":", "@", "/", "[" and "]".
constexpr internal::ByteClass kSentPathBytes =
    internal::detail::MakeClass("-._~!$&'()*+,;=:@/[]", true);

// Bytes that the router's own encoding of a path leaves as they are; every
// other byte is written "%XX".
constexpr internal::ByteClass kEncodedPathBytes =
    internal::detail::MakeClass("-._~$&+,/:;=@", true);

bool IsEscape(std::string_view s, size_t at) { return internal::EscapedByte(s, at) >= 0; }

// Calls `emit` with each byte of `encoded` percent-decoded; a "%" that starts
// no escape stands for itself.
template <typename Emit>
void ForEachDecodedByte(std::string_view encoded, Emit emit) {
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (int byte = internal::EscapedByte(encoded, i); byte >= 0) {
      emit(static_cast<char>(byte));
      i += 2;
    } else {
      emit(encoded[i]);
    }
  }
}

std::string Decode(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  ForEachDecodedByte(encoded, [&](char c) { decoded.push_back(c); });
  return decoded;
}

// True when `encoded` percent-decodes to exactly `decoded`.
bool DecodesTo(std::string_view encoded, std::string_view decoded) {
  size_t at = 0;
  bool same = true;
  ForEachDecodedByte(encoded, [&](char c) {
    same = same && at < decoded.size() && decoded[at] == c;
    ++at;
  });
  return same && at == decoded.size();
}

// True when every byte is allowed in a path as sent and every "%" starts an
// escape.
bool IsValidSentPath(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (!IsEscape(path, i)) return false;
    } else if (!internal::InClass(kSentPathBytes, path[i])) {
      return false;
    }
  }
  return true;
}

// Appends "%" and the byte's two hex digits, taken from `digits`.
void AppendEscape(std::string& out, char c, const char (&digits)[17]) {
  auto byte = static_cast<unsigned char>(c);
  out += {'%', digits[byte >> 4], digits[byte & 15]};
}

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

std::string EncodePath(std::string_view decoded) {
  std::string encoded;
  encoded.reserve(decoded.size());
  for (char c : decoded) {
    if (internal::InClass(kEncodedPathBytes, c)) {
      encoded.push_back(c);
    } else {
      AppendEscape(encoded, c, kUpperHex);
    }
  }
  return encoded;
}

// The request's path in percent-encoded form: as sent when that holds only
// allowed bytes, else the decoded path encoded anew.
std::string EncodedForm(const URL& url) {
  std::string_view sent = url.raw_path.empty() ? std::string_view(url.path) : url.raw_path;
  if (IsValidSentPath(sent) && DecodesTo(sent, url.path)) return std::string(sent);
  return EncodePath(url.path);
}

// Cleans a path: rooted, runs of "/" folded, "." dropped, ".." dropping the
// segment before it (a ".." at the root is dropped alone), a trailing "/"
// kept. Percent-escapes are plain bytes here, so "%2E" is no dot.
std::string CleanPath(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 1);
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(at, slash - at);
    at = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // `out` ends in "/"; drop the last segment, never the root.
      if (out.size() > 1) out.resize(out.rfind('/', out.size() - 2) + 1);
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }
  if (out.size() > 1 && !path.ends_with('/')) out.pop_back();
  return out;
}

std::string WithQuery(std::string path, std::string_view raw_query) {
  if (!raw_query.empty()) {
    path.push_back('?');
    path.append(raw_query);
  }
  return path;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Answers with a 301 to `target`.
void Redirect(ResponseWriter& w, std::string_view method, std::string_view target) {
  std::string location;
  location.reserve(target.size());
  for (char c : target) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      AppendEscape(location, c, kLowerHex);
    } else {
      location.push_back(c);
    }
  }
  w.header().Set("Location", location);
  if (IsGetOrHead(method)) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (method != "GET") return;

  std::string body = "<a href=\"";
  for (char c : target) {
    switch (c) {
      case '&':
        body += "&amp;";
        break;
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      case '"':
        body += "&#34;";
        break;
      case '\'':
        body += "&#39;";
        break;
      default:
        body.push_back(c);
    }
  }
  body += "\">Moved Permanently</a>.\n\n";
  w.Write(body);
}

struct Pattern {
  std::string text;                   // as registered, for error texts
  std::string method;                 // empty: every method
  std::vector<std::string> segments;  // literal segments, percent-decoded
  bool subtree = false;               // the path ends in "/"
};

// How a pattern takes a path.
enum class Fit { kNone, kBelow, kExact };

Fit FitOf(const Pattern& pattern, std::string_view path) {
  if (!path.starts_with('/')) return Fit::kNone;
  // `rest` holds the segments not yet compared; `more` is false once the
  // last one has been taken ("/a" has one segment, "/a/" two, the last empty).
  std::string_view rest = path.substr(1);
  bool more = true;
  for (const std::string& literal : pattern.segments) {
    if (!more) return Fit::kNone;
    size_t slash = rest.find('/');
    if (!DecodesTo(rest.substr(0, slash), literal)) return Fit::kNone;
    more = slash != std::string_view::npos;
    rest = more ? rest.substr(slash + 1) : std::string_view();
  }
  if (!pattern.subtree) return more ? Fit::kNone : Fit::kExact;
  if (!more) return Fit::kNone;
  return rest.empty() ? Fit::kExact : Fit::kBelow;
}

// Returns the pattern, or the error text for a malformed one.
std::variant<Pattern, std::string> ParsePattern(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return "pattern \"" + std::string(text) + "\": " + std::string(reason);
  };
  Pattern pattern;
  if (text.empty()) return fail("empty pattern");
  std::string_view path = text;
  if (!text.starts_with('/')) {
    size_t space = text.find(' ');
    if (space == std::string_view::npos) return fail("want \"[METHOD ]/path\"");
    std::string_view method = text.substr(0, space);
    if (method.empty() || !internal::AllInClass(internal::kTokenChars, method)) {
      return fail("invalid method");
    }
    pattern.method.assign(method);
    path = text.substr(space + 1);
  }
  if (!path.starts_with('/')) return fail("want \"[METHOD ]/path\"");
  for (size_t i = 0; i < path.size(); ++i) {
    auto byte = static_cast<unsigned char>(path[i]);
    if (byte <= 0x20 || byte == 0x7F) return fail("the path holds a space or a control byte");
    if (byte == '%' && !IsEscape(path, i)) return fail("the path holds an invalid percent-escape");
  }
  if (CleanPath(path) != path) return fail("the path is not clean (\"//\", \".\" or \"..\")");

  pattern.text.assign(text);
  pattern.subtree = path.ends_with('/');
  // The literal segments: the path without its leading and final "/".
  std::string_view rest = path.substr(1, path.size() - 1 - (pattern.subtree ? 1 : 0));
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    pattern.segments.push_back(Decode(rest.substr(0, slash)));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return pattern;
}

}  // namespace

struct ServeMux::Routes {
  struct Route {
    Pattern pattern;
    Handler handler;
  };
  std::vector<Route> routes;

  struct Found {
    const Route* route = nullptr;
    Fit fit = Fit::kNone;
  };

  // The best route among those whose pattern names exactly `method` (empty:
  // the method-less routes): the most literal segments wins.
  Found FindInGroup(std::string_view method, std::string_view path) const {
    Found best;
    for (const Route& route : routes) {
      if (route.pattern.method != method) continue;
      Fit fit = FitOf(route.pattern, path);
      if (fit == Fit::kNone) continue;
      if (best.route == nullptr ||
          route.pattern.segments.size() > best.route->pattern.segments.size()) {
        best = {&route, fit};
      }
    }
    return best;
  }

  Found Find(std::string_view method, std::string_view path) const {
    Found found = FindInGroup(method, path);
    if (found.route == nullptr && method == "HEAD") found = FindInGroup("GET", path);
    if (found.route == nullptr && !method.empty()) found = FindInGroup("", path);
    return found;
  }
};

ServeMux::ServeMux() : routes_(std::make_unique<Routes>()) {}
ServeMux::~ServeMux() = default;

std::optional<std::string> ServeMux::Handle(std::string_view pattern_text, Handler handler) {
  std::variant<Pattern, std::string> parsed = ParsePattern(pattern_text);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  Pattern& pattern = std::get<Pattern>(parsed);
  if (!handler) return "pattern \"" + pattern.text + "\": no handler";
  for (const Routes::Route& route : routes_->routes) {
    const Pattern& other = route.pattern;
    if (other.method == pattern.method && other.segments == pattern.segments &&
        other.subtree == pattern.subtree) {
      return "pattern \"" + pattern.text + "\" conflicts with pattern \"" + other.text +
             "\" registered before it";
    }
  }
  routes_->routes.push_back({std::move(pattern), std::move(handler)});
  return std::nullopt;
}

void ServeMux::operator()(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (internal::AtLeastHttp11(r)) {
      w.header().Set("Connection", "close");
    }
    w.WriteHeader(400);
    return;
  }

  const bool connect = r.method == kConnect;
  const std::string encoded = EncodedForm(r.url);
  const std::string path = connect ? encoded : CleanPath(encoded);
  const Routes::Found found = routes_->Find(r.method, path);

  if (found.fit != Fit::kExact && routes_->Find(r.method, path + "/").fit == Fit::kExact) {
    std::string decoded = connect ? r.url.path : CleanPath(r.url.path);
    decoded.push_back('/');
    Redirect(w, r.method, WithQuery(EncodePath(decoded), r.url.raw_query));
    return;
  }
  if (path != encoded) {
    Redirect(w, r.method, WithQuery(path, r.url.raw_query));
    return;
  }
  if (found.route == nullptr) {
    // Only a router without a "/" route gets here: nothing takes the path.
    w.WriteHeader(404);
    return;
  }
  found.route->handler(w, r);
}

}  // namespace http
