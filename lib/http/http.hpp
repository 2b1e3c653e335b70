// HTTP/1.0 and HTTP/1.1 server with a pattern router and a form parser.
//
//   http::ServeMux mux;
//   mux.Handle("/", [](http::ResponseWriter& w, http::Request& r) { w.Write("hi"); });
//   std::string error = http::ListenAndServe(":8080", std::ref(mux));
//
// Every connection is served as a task of its own; requests on one connection
// are served in turn. A handler takes the reply writer `w` and the request `r`
// and either returns (the server then finishes the reply) or abandons the
// request with http::Abandon (the server logs it, sends what was written and
// closes that connection). No call of this library throws across its
// interface except Abandon, which is meant to unwind a handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Returns the canonical form of a header field name: the first letter and
// every letter right after "-" upper case, every other letter lower case.
// A name that holds a space (or another byte that is no token character) is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

namespace internal {
class HeaderAccess;
}

// Header fields: canonical name -> values in arrival order, sorted by name in
// byte order. All lookups canonicalise the name first.
//
// The fields of a parsed request head are kept packed: every name and value
// back to back in one string, and a flat index of 12 bytes per field, so that
// a head of many tiny fields costs a small multiple of its bytes. Get, Has and
// Del work on the packed fields; the first call that needs the map (Set, Add,
// Values or fields()) builds it from them, once. A Header
// belongs to one request or reply and is used by one thread at a time, its
// const calls included.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Returns the first value of the field, or an empty view when it is absent.
  // The view is valid until the field is changed.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Returns all values of the field, or nullptr when it is absent.
  const std::vector<std::string>* Values(std::string_view name) const;

  // Every field, in name order.
  const Map& fields() const;

 private:
  friend class internal::HeaderAccess;
  struct PackedField {
    uint32_t offset;  // of the name in packed_bytes_; the value follows it
    uint32_t name_size;
    uint32_t value_size;
  };
  // Moves the packed fields into the map (nothing once that is done). The
  // packed bytes stay, so that views handed out by Get stay valid.
  void Unpack() const;
  // True when no field is held; lookups then need no canonical name.
  bool Empty() const;

  std::string packed_bytes_;
  mutable std::vector<PackedField> packed_;  // in arrival order
  mutable bool unpacked_ = false;            // fields_ holds every field
  mutable Map fields_;
};

// A request body: yields the body's bytes, then its end.
class Body {
 public:
  enum class Status { kData, kEnd, kError };
  struct ReadResult {
    size_t size = 0;  // bytes stored in the destination; > 0 only with kData
    Status status = Status::kEnd;
  };
  virtual ~Body() = default;
  // Reads up to dst.size() bytes (dst.size() > 0). Blocks until at least one
  // byte, the end, or an error. After kEnd every read returns kEnd; after
  // kError (malformed chunked coding, a failed or closed connection) every
  // read returns kError.
  virtual ReadResult Read(std::span<char> dst) = 0;
};

// The parsed request target.
struct URL {
  std::string scheme;     // absolute-URL targets only
  std::string host;       // absolute-URL targets and CONNECT authority targets
  std::string path;       // percent-decoded
  std::string raw_path;   // the path as sent, when its decoding differs from it; else empty
  std::string raw_query;  // everything after the first "?", as sent
};

// Parsed form values, owned by the request (see FormValue). Opaque here.
class Form;
struct FormDeleter {
  void operator()(Form* form) const;
};

struct Request {
  std::string method;  // exactly as sent
  std::string target;  // the request target exactly as sent
  URL url;
  std::string proto;  // "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  Header header;  // without "Host"
  std::string host;
  int64_t content_length = 0;  // -1: chunked body (or the HTTP/2 preface); 0: no body
  Body* body = nullptr;        // never null while a handler runs
  std::string remote_addr;     // "1.2.3.4:5678" or "[::1]:5678"
  bool close = false;          // the client wants the connection closed after this request

  // The form parser's state: parsed on the first FormValue call and destroyed
  // with the request, which removes any temporary file it made.
  std::unique_ptr<Form, FormDeleter> form;
};

// The reply writer. Header fields may be changed until the status is written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Fixes the status code; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends bytes to the body, writing status 200 first when none was
  // written. Returns false once a write to the connection has failed.
  virtual bool Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// The plain-text error reply: sets "Content-Type" to "text/plain;
// charset=utf-8" and "X-Content-Type-Options" to "nosniff", writes `status`,
// then `text` and one line feed as the body in one write.
void Error(ResponseWriter& w, std::string_view text, int status);

// Thrown by Abandon; caught by the connection that runs the handler.
class AbandonedRequest {
 public:
  AbandonedRequest(std::string cause, std::string trace)
      : cause_(std::move(cause)), trace_(std::move(trace)) {}
  const std::string& cause() const { return cause_; }
  // The calls active on the abandoning thread, at most kMaxTraceBytes.
  const std::string& trace() const { return trace_; }

 private:
  std::string cause_;
  std::string trace_;
};

inline constexpr size_t kMaxTraceBytes = 65536;

// Abandons the current request with `cause`: the handler is unwound to its
// connection, which logs "http: panic serving ADDR: CAUSE\nTRACE", sends
// whatever the handler had written as a finished reply, and closes the
// connection. Must be called on the thread that runs the handler.
[[noreturn]] void Abandon(std::string cause);

// Returns the first value of the form field `name` in the request body
// (URL-encoded or multipart), parsing the body on the first call. Returns the
// empty text when the body holds no such value, is of another type, passes a
// limit or breaks its format. Never reads the query string.
std::string FormValue(Request& r, std::string_view name);

// The request router. Patterns are "[METHOD ]/path": an optional method (a
// token, compared byte for byte), one space, and a clean path; a path that
// ends in "/" takes itself and its whole subtree, any other path only itself.
//
//   mux.Handle("/", editor);                    // everything no other route takes
//   mux.Handle("POST /finished-edit/", finish);  // POST for the subtree only
//
// Per request: the target "*" gets 400 (with "Connection: close" from 1.1
// on). Otherwise the path, in percent-encoded form, is cleaned (not for
// CONNECT) and matched segment by segment, each segment percent-decoded:
// routes naming the method first, then for HEAD those naming GET, then those
// without a method; within a group a literal segment beats an open end. A
// path that some route takes exactly once "/" is appended, or that cleaning
// changed, gets a 301 to that form (query kept) and no handler runs. With no
// route at all the reply is a bare 404.
class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `pattern`. Returns an error text for a malformed pattern or one
  // that conflicts with an earlier one; std::nullopt on success.
  std::optional<std::string> Handle(std::string_view pattern, Handler handler);

  // Routes one request: answers "*", redirects, or calls a handler.
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  struct Routes;
  std::unique_ptr<Routes> routes_;
};

// Opens the listening socket for `address` (":8080": every local address)
// and serves connections with `handler` on the calling thread until serving
// fails. Always returns the error's text, such as
// "listen tcp :8080: bind: address already in use".
std::string ListenAndServe(std::string_view address, Handler handler);

}  // namespace http
