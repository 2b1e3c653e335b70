// Every row of the routing table (tests/router/routing_cases.hpp) over a raw
// socket to one editor_for_tests process whose small templates tell which
// handler ran; replies compare byte for byte with only the Date value masked.
// A numbered finished-edit post follows each row, on the same connection when
// the row keeps it open (persistence shown by an answered request, not a
// wait); its line on standard output closes the row's share of the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/router/routing_cases.hpp"
#include "tests/support/service_support.hpp"
#include "tests/support/wire.hpp"

namespace {

using routing_cases::Case;
using routing_cases::Route;
using service_test::Reply;
using wire::MaskDate;
using wire::Masked;

// The templates: the editor page uses both of its files, so its body shows
// that both were parsed; the test page's greeting is plain text.
constexpr std::string_view kIndexTemplate =
    "<!DOCTYPE html>\n<title>Editor</title>\n{{template \"editor\"}}\n";
constexpr std::string_view kEditorTemplate = "{{define \"editor\"}}<p>editor page</p>{{end}}";
constexpr std::string_view kEditorPage =
    "<!DOCTYPE html>\n<title>Editor</title>\n<p>editor page</p>\n";
constexpr std::string_view kTestTemplate =
    "{{define \"content\"}}Hello from the test page.\n{{end}}\n";
constexpr std::string_view kTestPage = "Hello from the test page.\n";
constexpr std::string_view kMarkerLine = "hier\n";

bool IsHead(const Case& row) { return row.method == "HEAD"; }

// Rows whose method spells POST carry a form body, so a finished-edit handler
// that ran by mistake would print a line of its own.
bool SendsForm(const Case& row) { return row.method == "POST" || row.method == "post"; }

// The article text "<word> <number>" as a form body, and the line that the
// finished-edit handler prints for it (its HTML and a line feed).
std::string FormBody(std::string_view word, size_t number) {
  return "editor-textarea=" + std::string(word) + "+" + std::to_string(number);
}
std::string PrintedLine(std::string_view word, size_t number) {
  return "<p>" + std::string(word) + " " + std::to_string(number) + "</p>\n\n";
}

std::string RequestFor(const Case& row, size_t number) {
  std::string request = std::string(row.method) + " " + std::string(row.target) + " HTTP/1." +
                        std::to_string(row.proto_minor) + "\r\nHost: editor\r\n";
  std::string body;
  if (SendsForm(row)) {
    body = FormBody("row", number);
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

std::string SyncRequest(size_t number) {
  return service_test::Post("/finished-edit/", "application/x-www-form-urlencoded",
                            FormBody("sync", number));
}

const std::string kEmptyOk = Reply("HTTP/1.1 200 OK", {"Date: <date>", "Content-Length: 0"}, "");

// What a client must see for one row.
struct Expected {
  std::string reply;    // raw, Date masked
  std::string printed;  // the row's bytes on standard output
  bool closes = false;  // the server closes the connection after the reply
};

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    default:
      return "?";
  }
}

// A page reply: a short body gets its length; its type is sniffed from it.
Expected PageReply(const Case& row, std::string_view body, std::string_view type) {
  std::vector<std::string> lines = {"Date: <date>",
                                    "Content-Length: " + std::to_string(body.size())};
  if (!body.empty()) lines.push_back("Content-Type: " + std::string(type));
  return {Reply("HTTP/1.1 200 OK", lines, IsHead(row) ? "" : body), "", false};
}

Expected ExpectedFor(const Case& row, size_t number) {
  switch (row.route) {
    case Route::kEditor:
      return PageReply(row, kEditorPage, "text/html; charset=utf-8");
    case Route::kTest: {
      Expected expected = PageReply(row, kTestPage, "text/plain; charset=utf-8");
      expected.printed = kMarkerLine;
      return expected;
    }
    case Route::kFinishedEdit:
      return {kEmptyOk, PrintedLine("row", number), false};
    case Route::kNone:
      break;
  }
  // The router's own reply: its fields sorted by name, then those the server adds.
  std::vector<std::string> lines;
  if (row.connection_close) lines.push_back("Connection: close");
  if (!row.content_type.empty()) lines.push_back("Content-Type: " + std::string(row.content_type));
  if (!row.location.empty()) lines.push_back("Location: " + std::string(row.location));
  lines.push_back("Date: <date>");
  // A reply to HEAD with nothing written carries no length at all.
  if (!IsHead(row)) lines.push_back("Content-Length: " + std::to_string(row.body.size()));
  // An HTTP/1.0 request without keep-alive ends its connection too, though
  // no field announces it.
  const std::string version = row.proto_minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
  return {Reply(version + std::to_string(row.status) + " " + ReasonPhrase(row.status), lines,
                IsHead(row) ? "" : row.body),
          "", row.connection_close || row.proto_minor == 0};
}

// "OPTIONS *" is answered by the server before any router: status 200, a zero
// length, no body, no type; the connection stays open.
void ExpectServerOptionsReply(const wire::Response& reply) {
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  std::vector<std::string> names = reply.Names();
  EXPECT_EQ(reply.Field("Content-Length"), "0") << reply.raw;
  EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Length"), 1) << reply.raw;
  EXPECT_EQ(reply.Field("Content-Type"), std::nullopt) << reply.raw;
  EXPECT_EQ(reply.Field("Transfer-Encoding"), std::nullopt) << reply.raw;
  EXPECT_EQ(reply.Field("Connection"), std::nullopt) << reply.raw;
  EXPECT_EQ(reply.body, "");
}

// Standard output of `editor` from `from` on, once it holds `needle` there (or
// the wait timed out).
std::string StdoutThrough(wire::EditorProcess& editor, std::string_view needle, size_t from) {
  for (;;) {
    std::string out = editor.Stdout();
    if (out.find(needle, from) != std::string::npos) return out;
    if (!editor.WaitForStdout(out.size() + 1)) return out;
  }
}

class RoutingWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_.Write("index.html", kIndexTemplate);
    workspace_.Write("editor.html", kEditorTemplate);
    workspace_.Write("test.html", kTestTemplate);
    editor_ = std::make_unique<wire::EditorProcess>(workspace_.Options());
    ASSERT_TRUE(editor_->started()) << editor_->Stderr();
  }

  service_test::Workspace workspace_;
  std::unique_ptr<wire::EditorProcess> editor_;
};

TEST_F(RoutingWireTest, EveryRowGetsItsReplyOnTheWire) {
  std::unique_ptr<wire::Client> client;
  size_t printed_so_far = 0;  // the bytes of standard output that earlier rows account for
  size_t number = 0;
  for (const Case& row : routing_cases::kCases) {
    ++number;
    SCOPED_TRACE(testing::Message()
                 << "row " << number << ": " << row.description << " (" << row.method << " "
                 << row.target << " HTTP/1." << row.proto_minor << ")");
    const Expected expected = ExpectedFor(row, number);
    if (!client) client = std::make_unique<wire::Client>(editor_->port());
    ASSERT_TRUE(client->connected());

    ASSERT_TRUE(client->Send(RequestFor(row, number)));
    std::optional<wire::Response> reply = client->ReadResponse(IsHead(row));
    if (!reply) {
      ADD_FAILURE() << "no complete reply; received \"" << client->buffered() << "\"";
      client.reset();
    } else {
      const Masked masked = MaskDate(*reply);
      if (masked.date || !row.answered_by_server) {
        EXPECT_TRUE(masked.date && wire::IsImfFixdate(*masked.date))
            << "Date: " << masked.date.value_or("<none>");
      }
      if (row.answered_by_server) {
        ExpectServerOptionsReply(*reply);
      } else {
        EXPECT_EQ(masked.raw, expected.reply);
      }
      if (expected.closes) {
        EXPECT_TRUE(client->WaitClosed(wire::kTimeout)) << "the connection stays open";
        EXPECT_EQ(client->buffered(), "") << "bytes after the reply";
        client.reset();
      }
    }

    // The numbered post: answered on the same connection when it stays open.
    if (!client) client = std::make_unique<wire::Client>(editor_->port());
    ASSERT_TRUE(client->Send(SyncRequest(number)));
    std::optional<wire::Response> sync = client->ReadResponse();
    if (!sync) {
      ADD_FAILURE() << "the connection did not stay open for the next request; received \""
                    << client->buffered() << "\"";
      client = std::make_unique<wire::Client>(editor_->port());
      ASSERT_TRUE(client->Send(SyncRequest(number)));
      sync = client->ReadResponse();
      ASSERT_TRUE(sync) << "the numbered post got no reply on a new connection";
    }
    EXPECT_EQ(MaskDate(*sync).raw, kEmptyOk) << "the numbered post";
    EXPECT_EQ(client->buffered(), "") << "bytes after the numbered post's reply";

    const std::string sync_line = PrintedLine("sync", number);
    const std::string out = StdoutThrough(*editor_, sync_line, printed_so_far);
    EXPECT_EQ(out.substr(printed_so_far), expected.printed + sync_line) << "standard output";
    const size_t sync_at = out.find(sync_line, printed_so_far);
    ASSERT_NE(sync_at, std::string::npos) << "the numbered post printed nothing";
    printed_so_far = sync_at + sync_line.size();
  }
  // Routing abandons nothing and logs nothing.
  EXPECT_EQ(editor_->Stderr(), "");
}

}  // namespace
