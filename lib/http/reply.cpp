// The reply writer. Body bytes collect in a 2,048-byte reply buffer; the
// first slice that leaves it (or the finish) composes the head, so a short
// body gets a "Content-Length" and goes out with its head in one socket
// write, and a longer one is chunked (HTTP/1.1) or ends with the connection
// (HTTP/1.0). The fields the server adds are written from fixed texts in a
// fixed order, never entered into the handler's map.
// Tests: tests/http/connection_test.cpp, tests/http/abandon_test.cpp.
#include "http/internal/reply.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <span>
#include <string>

#include "http/http.hpp"
#include "http/internal/request_head.hpp"
#include "http/internal/status.hpp"
#include "sniff/sniff.hpp"

namespace http {
namespace internal {
namespace {

// Separators that may stand next to a token in a comma-separated field value; HasToken relies on
// this to reject partial words.
bool IsTokenBound(char c) { return c == ' ' || c == ',' || c == '\t'; }

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", computed once per second and thread.
std::string_view DateNow() {
  struct Cache {
    time_t second = -1;
    char text[32];
  };
  thread_local Cache cache;
  time_t now = time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm utc;
    gmtime_r(&now, &utc);
    snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
             kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
             utc.tm_min, utc.tm_sec);
    cache.second = now;
  }
  return {cache.text, 29};
}

// A field value as it goes out: CR and LF become spaces, and spaces, tabs,
// CR and LF at both ends are removed. Returns a view of `value` when nothing
// changes, else of `scratch`.
std::string_view CleanValue(std::string_view value, std::string& scratch) {
  value = Trim(value, kSpaceTabCrLf);
  if (value.find_first_of("\r\n") == std::string_view::npos) return value;
  scratch.assign(value);
  std::replace(scratch.begin(), scratch.end(), '\r', ' ');
  std::replace(scratch.begin(), scratch.end(), '\n', ' ');
  return scratch;
}

// The handler's valid "Content-Length", or -1.
int64_t HandlerLength(const Header& header) {
  std::string_view text = header.Get("Content-Length");
  if (text.empty()) return -1;
  int64_t value = -1;
  // from_chars takes no leading space or plus sign but does take a minus, hence the test for
  // negative values. The end test rejects trailing text such as "12abc", and overflow comes back
  // as an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

}  // namespace

// clang-format off
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}
// clang-format on

bool HasToken(std::string_view value, std::string_view token) {
  if (token.empty() || value.size() < token.size()) return false;
  for (size_t start = 0; start + token.size() <= value.size(); ++start) {
    if (!EqualsIgnoreCase(value.substr(start, token.size()), token)) continue;
    size_t end = start + token.size();
    if ((start == 0 || IsTokenBound(value[start - 1])) &&
        (end == value.size() || IsTokenBound(value[end]))) {
      return true;
    }
  }
  return false;
}

Reply::Reply(Request& request, ConnBody& body, Output& output, ContinueOffer& offer,
             bool close_after_reply)
    : request_(request),
      body_(body),
      output_(output),
      offer_(offer),
      is_head_(request.method == "HEAD"),
      after_(close_after_reply ? AfterReply::kClose : AfterReply::kKeep) {}

void Reply::CloseAfter(AfterReply after) {
  if (after_ != AfterReply::kCloseAfterPause) after_ = after;
}

// The first call wins and later ones are ignored. It copies the handler's fields, so changes made
// to them afterwards do not reach the client, and ComposeHead can edit the copy freely. Nothing is
// sent yet.
void Reply::WriteHeader(int status) {
  if (status_written_) return;
  status_written_ = true;
  status_ = status;
  sent_header_ = handler_header_;
}

bool Reply::Write(std::string_view bytes) {
  if (output_.failed()) return false;
  offer_.Withdraw();
  if (!status_written_) WriteHeader(200);
  while (!bytes.empty()) {
    size_t free = kReplyBufferSize - buffered_;
    if (bytes.size() <= free) {
      std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      break;
    }
    if (buffered_ == 0) {  // a rest longer than the whole buffer leaves as one slice
      Emit(bytes);
      break;
    }
    std::memcpy(buffer_ + buffered_, bytes.data(), free);
    buffered_ = kReplyBufferSize;
    bytes.remove_prefix(free);
    Emit({buffer_, buffered_});
    buffered_ = 0;
  }
  return !output_.failed();
}

// The first call sends the head, even for an empty slice, which is how Finish gets a head out for
// a reply without a body.
void Reply::Emit(std::string_view slice) {
  if (!head_sent_) {
    ComposeHead(slice);
    head_sent_ = true;
  }
  // An empty slice must not reach the chunked branch: a chunk of size 0 would tell the client that
  // the body has ended.
  if (is_head_ || slice.empty() || !BodyAllowed(status_)) return;
  if (chunked_) {
    char size_line[24];
    // The size goes out in hexadecimal, so 2,048 bytes give "800". Sixteen digits hold any 64-bit
    // size, and the remaining room takes the CR and LF.
    auto end = std::to_chars(size_line, size_line + 16, slice.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    output_.Append({size_line, static_cast<size_t>(end - size_line)});
    output_.Append(slice);
    output_.Append("\r\n");
  } else {
    output_.Append(slice);
  }
}

// The fields the server adds to the head, each empty or the value to write.
// They go out after the handler's fields, in the order of WriteHead.
struct Reply::AddedFields {
  std::string_view date;
  std::string_view length;
  std::string_view type;
  std::string_view connection;
  std::string_view transfer_encoding;
  char length_text[24];  // what `length` points into
};

// The head goes out with the first slice that leaves the reply buffer (all
// of the body when it fits, "" for an empty one). Each step may end the
// connection's persistence (CloseAfter); the close is announced after all of
// them, since the drain and the framing can still decide it.
void Reply::ComposeHead(std::string_view slice) {
  AddedFields added;
  added.length = DeclareLength(slice, added.length_text);
  added.connection = DecidePersistence();
  if (DrainBeforeHead()) added.connection = "close";
  added.type = SniffedType(slice);
  if (!sent_header_.Has("Date")) added.date = DateNow();
  added.transfer_encoding = ChooseFraming();
  if (AnnounceClose()) added.connection = "close";
  WriteHead(added);
}

std::string_view Reply::DeclareLength(std::string_view slice, std::span<char> text) {
  const Header& fields = sent_header_;
  if (handler_done_ && BodyAllowed(status_) && !fields.Has("Content-Length") &&
      !fields.Has("Transfer-Encoding") && (!is_head_ || !slice.empty())) {
    auto end = std::to_chars(text.data(), text.data() + text.size(), slice.size()).ptr;
    declared_length_ = static_cast<int64_t>(slice.size());
    return {text.data(), static_cast<size_t>(end - text.data())};
  }
  declared_length_ = HandlerLength(fields);
  return {};
}

std::string_view Reply::DecidePersistence() {
  const Header& fields = sent_header_;
  std::string_view request_connection = request_.header.Get("Connection");
  const bool wants_close = request_.close || HasToken(request_connection, "close");
  const bool wants_keep_alive = request_.proto_major == 1 && request_.proto_minor == 0 &&
                                HasToken(request_connection, "keep-alive");
  std::string_view added_connection;
  // An HTTP/1.0 client that asks to keep the connection keeps it when the
  // reply's end can be told without the close.
  if (wants_keep_alive && (is_head_ || declared_length_ != -1 || !BodyAllowed(status_))) {
    if (!fields.Has("Connection")) added_connection = "keep-alive";
  } else if (!AtLeastHttp11(request_) || wants_close) {
    CloseAfter(AfterReply::kClose);
  }
  // The handler asks for the end of the connection.
  if (fields.Get("Connection") == "close") CloseAfter(AfterReply::kClose);
  // The interim reply was offered and the body was not read to its end.
  if (offer_.made() && !body_.ended()) CloseAfter(AfterReply::kClose);
  return added_connection;
}

bool Reply::DrainBeforeHead() {
  if (request_.content_length == 0 || closes() || body_.ended()) return false;
  bool too_large = false;
  if (body_.unread() >= kDrainLimit) {
    too_large = true;
  } else {
    ConnBody::DrainResult drained = body_.Drain(kDrainLimit + 1);
    if (drained.status == Body::Status::kData) too_large = true;
    if (drained.status == Body::Status::kError) CloseAfter(AfterReply::kClose);
  }
  if (!too_large) return false;
  CloseAfter(AfterReply::kCloseAfterPause);
  sent_header_.Del("Connection");
  return true;
}

std::string_view Reply::SniffedType(std::string_view slice) const {
  const Header& fields = sent_header_;
  if (BodyAllowed(status_) && !fields.Has("Content-Type") && !fields.Has("Transfer-Encoding") &&
      fields.Get("Content-Encoding").empty() && !slice.empty()) {
    return sniff::DetectContentType(slice.substr(0, sniff::kSniffLength));
  }
  return {};
}

std::string_view Reply::ChooseFraming() {
  Header& fields = sent_header_;
  std::string_view added_transfer_encoding;
  if (is_head_ || !BodyAllowed(status_) || declared_length_ != -1) {
    // No body, or one of the declared length.
  } else if (!AtLeastHttp11(request_) || fields.Get("Transfer-Encoding") == "identity") {
    CloseAfter(AfterReply::kClose);  // the body ends with the connection
  } else {
    chunked_ = true;
    added_transfer_encoding = "chunked";
    fields.Del("Content-Length");
  }
  fields.Del("Transfer-Encoding");
  return added_transfer_encoding;
}

bool Reply::AnnounceClose() {
  if (!closes() || HasToken(sent_header_.Get("Connection"), "close")) return false;
  sent_header_.Del("Connection");
  return AtLeastHttp11(request_);
}

void Reply::WriteHead(const AddedFields& added) {
  WriteStatusLine();
  std::string scratch;
  for (const auto& [name, values] : sent_header_.fields()) {
    if (name.empty() || !AllInClass(kTokenChars, name)) continue;
    for (const std::string& value : values) WriteField(name, CleanValue(value, scratch));
  }
  auto write_added = [this](std::string_view name, std::string_view value) {
    if (!value.empty()) WriteField(name, value);
  };
  write_added("Date", added.date);
  write_added("Content-Length", added.length);
  write_added("Content-Type", added.type);
  write_added("Connection", added.connection);
  write_added("Transfer-Encoding", added.transfer_encoding);
  output_.Append("\r\n");
}

void Reply::WriteStatusLine() {
  char status_text[16];
  auto status_end = std::to_chars(status_text, status_text + sizeof status_text, status_).ptr;
  std::string_view code(status_text, static_cast<size_t>(status_end - status_text));
  output_.Append(AtLeastHttp11(request_) ? "HTTP/1.1 " : "HTTP/1.0 ");
  output_.Append(code);
  output_.Append(" ");
  std::string_view phrase = ReasonPhrase(status_);
  if (!phrase.empty()) {
    output_.Append(phrase);
  } else {
    output_.Append("status code ");
    output_.Append(code);
  }
  output_.Append("\r\n");
}

void Reply::WriteField(std::string_view name, std::string_view value) {
  output_.Append(name);
  output_.Append(": ");
  output_.Append(value);
  output_.Append("\r\n");
}

void Reply::CloseBody() {
  if (request_.content_length == 0 || body_.ended()) return;
  // A reply that closes the connection leaves the rest of the body to the
  // connection, which drops it without a thread waiting on it.
  if (closes()) return;
  if (request_.close && !body_.chunked()) return;
  // A body that goes on past kDrainLimit closes the connection: after the
  // pause, or, when the interim reply was offered, once what still arrives
  // has been dropped.
  const AfterReply closed_early = offer_.made() ? AfterReply::kClose : AfterReply::kCloseAfterPause;
  if (body_.unread() > kDrainLimit) {
    CloseAfter(closed_early);
    return;
  }
  if (body_.Drain(kDrainLimit).dropped == static_cast<size_t>(kDrainLimit)) {
    CloseAfter(closed_early);
  }
}

AfterReply Reply::Finish() {
  handler_done_ = true;
  if (!status_written_) WriteHeader(200);
  if (!head_sent_ || buffered_ > 0) {
    Emit({buffer_, buffered_});
    buffered_ = 0;
  }
  if (chunked_) output_.Append("0\r\n\r\n");
  output_.Flush();
  if (drain_at_finish_) CloseBody();
  request_.form.reset();
  if (output_.failed()) return AfterReply::kClose;
  if (after_ == AfterReply::kClose && !body_.ended()) return AfterReply::kDrainThenClose;
  return after_;
}

void Reply::FinishAbandoned() {
  CloseAfter(AfterReply::kClose);
  drain_at_finish_ = false;
  Finish();
}

void Reply::MarkRequestTooLarge() {
  CloseAfter(AfterReply::kCloseAfterPause);
  if (!status_written_) handler_header_.Set("Connection", "close");
}

}  // namespace internal

void Error(ResponseWriter& w, std::string_view text, int status) {
  Header& header = w.header();
  // The fields are set before WriteHeader, because a Reply copies them at that call.
  header.Set("Content-Type", "text/plain; charset=utf-8");
  header.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace http
