// Internal: the reply writer of one request. The connection creates it after
// the head is parsed, hands it to the handler, calls Finish after the handler
// and reads the outcome to decide whether the connection persists.
#pragma once

#include <cstddef>
#include <cstdint>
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

class Reply final : public ResponseWriter {
 public:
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
  // the request's form state.
  void Finish();
  // For an abandoned request: the reply closes the connection, and no unread
  // body byte is drained.
  void FinishAbandoned();
  // The request body passed a limit of the server's own handler: the reply
  // carries "Connection: close" and the connection closes after a pause.
  void MarkRequestTooLarge();

  bool status_written() const { return status_written_; }

  struct Outcome {
    bool close_after_reply = false;
    bool too_large = false;
    bool closed_early = false;
    bool write_failed = false;
  };
  Outcome outcome() const;

 private:
  // A slice leaves the reply buffer: the head goes first, then the slice.
  void Emit(std::string_view slice);
  void ComposeHead(std::string_view slice);
  void DrainBeforeHead(std::string_view& added_connection);
  void CloseBody();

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
  bool close_after_reply_;
  bool too_large_ = false;
  bool closed_early_ = false;
  bool drain_at_finish_ = true;
  int64_t declared_length_ = -1;
  size_t buffered_ = 0;
  char buffer_[kReplyBufferSize];
};

}  // namespace http::internal
