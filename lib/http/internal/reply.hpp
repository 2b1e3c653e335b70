// Internal: the reply writer of one request. The connection creates it after
// the head is parsed, hands it to the handler, and calls Finish after the
// handler, which says what becomes of the connection (AfterReply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/http.hpp"
#include "http/internal/body.hpp"
#include "http/internal/socket.hpp"

namespace http::internal {

// The bytes of a body that the reply holds back before anything is sent.
inline constexpr size_t kReplyBufferSize = 2048;
// Request body bytes that the server reads and drops for the handler:
// at most kDrainLimit + 1 before the head, kDrainLimit at the finish.
inline constexpr int64_t kDrainLimit = 262144;

// True when `value` holds `token` (ASCII case ignored) bounded on each side
// by the start or end, a space, a comma or a tab.
bool HasToken(std::string_view value, std::string_view token);

// What becomes of the connection once a reply is complete.
enum class AfterReply {
  kKeep,             // it persists: the next request may follow
  kClose,            // close it now
  kCloseAfterPause,  // shut its sending side and close it after kClosePauseMs
  kDrainThenClose,   // shut its sending side, drop the request body bytes
                     // that still arrive (up to kDrainLimit), then close it
};

class Reply final : public ResponseWriter {
 public:
  // `close_after_reply`: the connection closes after this reply whatever
  // the request and the handler's fields say.
  Reply(Request& request, ConnBody& body, Output& output, ContinueOffer& offer,
        bool close_after_reply);
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  Header& header() override { return handler_header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;

  // Completes the reply after the handler: the rest of the body, the last
  // chunk, the flush, the closing drain of unread body bytes (unless the
  // reply closes the connection: the connection drops those), and the end of
  // the request's form state. Returns what becomes of the connection:
  // kClose after a failed write; kDrainThenClose when the reply closes the
  // connection while body bytes are unread or were never asked for, since
  // closing with them unread would turn the close into a reset that can
  // destroy the reply in flight; kCloseAfterPause when the body passed the
  // drain limit (without an offer of the interim reply) or a limit of the
  // server's own handler.
  AfterReply Finish();
  // For an abandoned request whose status was written: completes the reply
  // as it stands, and no unread body byte is drained. The connection closes.
  void FinishAbandoned();
  // The request body passed a limit of the server's own handler: the reply
  // carries "Connection: close" and the connection closes after a pause.
  void MarkRequestTooLarge();

  bool status_written() const { return status_written_; }

 private:
  // A slice leaves the reply buffer: the head goes first, then the slice.
  void Emit(std::string_view slice);
  // The head, in steps that ComposeHead takes in this order.
  struct AddedFields;
  void ComposeHead(std::string_view slice);
  // Sets declared_length_: the length of `slice` when it is the whole body
  // and the handler declared no length or coding (returns its text, written
  // into `text`), else the handler's valid "Content-Length" or -1.
  std::string_view DeclareLength(std::string_view slice, std::span<char> text);
  // Whether the connection may persist, from the request's version and
  // "Connection" field, the handler's "Connection: close" and an unread
  // offered body. Returns "keep-alive" when an HTTP/1.0 connection persists
  // and the handler set no "Connection", else "".
  std::string_view DecidePersistence();
  // Drops an unread body of at most kDrainLimit bytes before the head, so
  // the connection can persist. Returns true when the body is larger: the
  // connection closes after the pause, and the head says "Connection: close"
  // in place of the handler's field.
  bool DrainBeforeHead();
  // The sniffed "Content-Type" of the first body bytes, or "" when the
  // handler set one (or a coding) or there is no body.
  std::string_view SniffedType(std::string_view slice) const;
  // The body's framing: the declared length, chunks (HTTP/1.1; returns
  // "chunked"), or the end of the connection. Removes the handler's
  // "Transfer-Encoding", and its "Content-Length" when chunked.
  std::string_view ChooseFraming();
  // True when the head must add "Connection: close": the connection closes,
  // the handler's field does not say so (it is removed), and the client
  // speaks HTTP/1.1.
  bool AnnounceClose();
  // The status line, the handler's fields with their values cleaned, the
  // added fields and the empty line.
  void WriteHead(const AddedFields& added);
  void WriteStatusLine();
  void WriteField(std::string_view name, std::string_view value);
  // At the finish of a persistent connection: drops the rest of an unread
  // body, up to kDrainLimit bytes; a longer body closes the connection.
  void CloseBody();
  // The connection will not persist: `after` (kClose or kCloseAfterPause)
  // unless an earlier step chose the pause already.
  void CloseAfter(AfterReply after);
  bool closes() const { return after_ != AfterReply::kKeep; }

  Request& request_;
  ConnBody& body_;
  Output& output_;
  ContinueOffer& offer_;
  Header handler_header_;
  Header sent_header_;  // the handler fields as they stood when the status was written
  int status_ = 0;
  bool status_written_ = false;
  bool head_sent_ = false;
  bool handler_done_ = false;
  bool is_head_;
  bool chunked_ = false;
  // kKeep, kClose or kCloseAfterPause; Finish resolves kClose into
  // kDrainThenClose while body bytes are unread.
  AfterReply after_;
  bool drain_at_finish_ = true;
  int64_t declared_length_ = -1;
  size_t buffered_ = 0;
  char buffer_[kReplyBufferSize];
};

}  // namespace http::internal
