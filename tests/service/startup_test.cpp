// Start-up and failure edges that need the whole process: the real service
// binary (build/editor) started while this test holds port 8080, and
// editor_for_tests in a temporary working directory for an abandoned request
// and for persistent connections across redirects. Every child runs
// through wire::EditorProcess (the real binary with its own program path and
// without waiting for a listener), so every wait is bounded by wire::kTimeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "tests/support/service_support.hpp"
#include "tests/support/wire.hpp"

#ifndef EDITOR_PATH
#error "EDITOR_PATH must name the service binary"
#endif

namespace {

using service_test::Get;
using service_test::Reply;
using service_test::Workspace;
using wire::HasShape;
using wire::kLogDateShape;
using wire::MaskDate;

constexpr std::string_view kIndexTemplate = "<!DOCTYPE html>\n<p>editor {{template \"e\"}}</p>\n";
constexpr std::string_view kEditorTemplate = "{{define \"e\"}}page{{end}}";
constexpr std::string_view kEditorPage = "<!DOCTYPE html>\n<p>editor page</p>\n";
constexpr std::string_view kTestTemplate = "{{define \"content\"}}Hello, tester.\n{{end}}";
constexpr std::string_view kTestPage = "Hello, tester.\n";

void WriteEditorTemplates(const Workspace& workspace) {
  workspace.Write("index.html", kIndexTemplate);
  workspace.Write("editor.html", kEditorTemplate);
}

const std::string kEditorReply =
    Reply("HTTP/1.1 200 OK",
          {"Date: <date>", "Content-Length: " + std::to_string(kEditorPage.size()),
           "Content-Type: text/html; charset=utf-8"},
          kEditorPage);
const std::string kTestReply =
    Reply("HTTP/1.1 200 OK",
          {"Date: <date>", "Content-Length: " + std::to_string(kTestPage.size()),
           "Content-Type: text/plain; charset=utf-8"},
          kTestPage);

// Reads one reply on `client` and returns it with its Date masked, or
// "<no reply>"; a Date that is not an IMF-fixdate fails the test.
std::string NextReply(wire::Client& client, bool head_request = false) {
  std::optional<wire::Response> reply = client.ReadResponse(head_request);
  if (!reply) return "<no reply>";
  wire::Masked masked = MaskDate(*reply);
  EXPECT_TRUE(masked.date && wire::IsImfFixdate(*masked.date))
      << "Date: " << masked.date.value_or("<none>");
  return masked.raw;
}

TEST(StartupTest, PortInUseEndsWithOneLogEntryAndStatusOne) {
  // Hold port 8080 on every IPv4 address, listening, so that the service's
  // socket (dual-stack or IPv4, address reuse on) cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(holder, 1) != 0) {
    ::close(holder);
    GTEST_SKIP() << "port 8080 is taken by another program";
  }
  Workspace workspace;
  WriteEditorTemplates(workspace);
  wire::EditorOptions options = workspace.Options();
  options.program = EDITOR_PATH;
  options.address = ":8080";
  options.wait_until_listening = false;
  wire::EditorProcess editor(options);
  ASSERT_TRUE(editor.started());
  const std::optional<wire::EditorProcess::Exit> exit = editor.WaitForExit();
  ::close(holder);

  ASSERT_TRUE(exit) << "the service still ran at the time-out";
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  ASSERT_TRUE(editor.WaitForOutputEnd());
  EXPECT_EQ(editor.Stdout(), "");
  const std::string_view entry = "listen tcp :8080: bind: address already in use\n";
  const std::string log = editor.Stderr();
  ASSERT_EQ(log.size(), kLogDateShape.size() + entry.size()) << log;
  EXPECT_TRUE(HasShape(std::string_view(log).substr(0, kLogDateShape.size()), kLogDateShape))
      << log;
  EXPECT_EQ(log.substr(kLogDateShape.size()), entry);
}

TEST(StartupTest, AbandonedRequestClosesWithoutReplyAndIsLogged) {
  // No test.html: the test page handler prints its marker line, then
  // abandons the request before writing anything.
  Workspace workspace;
  WriteEditorTemplates(workspace);
  wire::EditorProcess editor(workspace.Options());
  ASSERT_TRUE(editor.started()) << editor.Stderr();

  // A connection opened and used before the abandoned request.
  wire::Client other(editor.port());
  ASSERT_TRUE(other.Send(Get("/")));
  EXPECT_EQ(NextReply(other), kEditorReply);

  // Two requests abandoned on connections of their own, both open at once so
  // that their ports differ: the second entry shows that the first one has
  // reached the log whole.
  wire::Client clients[2] = {wire::Client(editor.port()), wire::Client(editor.port())};
  std::vector<std::string> cause_lines;
  for (wire::Client& client : clients) {
    ASSERT_TRUE(client.connected());
    cause_lines.push_back(
        "http: panic serving 127.0.0.1:" + std::to_string(wire::LocalPort(client.fd())) +
        ": open website/templates/test.html: no such file or directory\n");
    ASSERT_TRUE(client.Send(Get("/test/")));
    EXPECT_TRUE(client.WaitClosed(wire::kTimeout)) << "the connection stays open";
    EXPECT_EQ(client.buffered(), "") << "a reply arrived";
  }
  ASSERT_TRUE(editor.WaitForStderr(cause_lines[1])) << editor.Stderr();

  // The first entry: a date, the cause's line, then the trace right away,
  // ended by one line feed.
  const std::string log = editor.Stderr();
  const size_t second = log.find(cause_lines[1]);
  ASSERT_GE(second, kLogDateShape.size());
  const std::string entry = log.substr(0, second - kLogDateShape.size());
  ASSERT_GT(entry.size(), kLogDateShape.size() + cause_lines[0].size()) << "no trace: " << log;
  EXPECT_TRUE(HasShape(std::string_view(entry).substr(0, kLogDateShape.size()), kLogDateShape))
      << log;
  EXPECT_EQ(entry.substr(kLogDateShape.size(), cause_lines[0].size()), cause_lines[0]);
  const std::string trace = entry.substr(kLogDateShape.size() + cause_lines[0].size());
  EXPECT_NE(trace.front(), '\n') << "an empty line before the trace";
  EXPECT_EQ(trace.back(), '\n');
  EXPECT_LE(trace.size(), http::kMaxTraceBytes + 1);
  EXPECT_EQ(trace.find("http: panic serving"), std::string::npos) << "entries mixed: " << log;
  EXPECT_TRUE(
      HasShape(std::string_view(log).substr(second - kLogDateShape.size(), kLogDateShape.size()),
               kLogDateShape))
      << log;
  EXPECT_TRUE(editor.WaitForStdout(10));

  // Every other connection, old and new, goes on being served.
  ASSERT_TRUE(other.Send(Get("/")));
  EXPECT_EQ(NextReply(other), kEditorReply);
  wire::Client next(editor.port());
  ASSERT_TRUE(next.Send(Get("/")));
  EXPECT_EQ(NextReply(next), kEditorReply);
  EXPECT_EQ(editor.Stdout(), "hier\nhier\n");
}

// One request and the reply that must follow it on the same connection.
struct Step {
  const char* description;
  std::string request;
  std::string reply;  // raw, Date masked
  bool head = false;
};

const std::string kRedirectToTest =
    Reply("HTTP/1.1 301 Moved Permanently",
          {"Content-Type: text/html; charset=utf-8", "Location: /test/", "Date: <date>",
           "Content-Length: 41"},
          "<a href=\"/test/\">Moved Permanently</a>.\n\n");

TEST(StartupTest, PersistentConnectionIsServedAfterRedirects) {
  Workspace workspace;
  WriteEditorTemplates(workspace);
  workspace.Write("test.html", kTestTemplate);
  wire::EditorProcess editor(workspace.Options());
  ASSERT_TRUE(editor.started()) << editor.Stderr();

  const std::string form = "editor-textarea=x";
  const std::vector<Step> steps = {
      {"GET /test: add-slash redirect", Get("/test"), kRedirectToTest},
      {"the test page after it", Get("/test/"), kTestReply},
      {"POST /test with a form body: redirect, body drained",
       service_test::Post("/test?a=1", "application/x-www-form-urlencoded", form),
       Reply("HTTP/1.1 301 Moved Permanently",
             {"Location: /test/?a=1", "Date: <date>", "Content-Length: 0"}, "")},
      {"the editor page after it", Get("/"), kEditorReply},
      {"HEAD /a//b: clean-path redirect without a body",
       "HEAD /a//b HTTP/1.1\r\nHost: editor\r\n\r\n",
       Reply("HTTP/1.1 301 Moved Permanently",
             {"Content-Type: text/html; charset=utf-8", "Location: /a/b", "Date: <date>"}, ""),
       true},
      {"HTTP/1.0 with keep-alive: the redirect keeps the connection",
       "GET /test HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Reply("HTTP/1.0 301 Moved Permanently",
             {"Content-Type: text/html; charset=utf-8", "Location: /test/", "Date: <date>",
              "Content-Length: 41", "Connection: keep-alive"},
             "<a href=\"/test/\">Moved Permanently</a>.\n\n")},
      {"the test page after it", Get("/test/"), kTestReply},
  };
  wire::Client client(editor.port());
  ASSERT_TRUE(client.connected());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.description);
    ASSERT_TRUE(client.Send(step.request));
    EXPECT_EQ(NextReply(client, step.head), step.reply);
  }

  // A redirect and the request behind it sent in one write: both answered, in order.
  wire::Client pipelined(editor.port());
  ASSERT_TRUE(pipelined.Send(Get("/test") + Get("/test/")));
  EXPECT_EQ(NextReply(pipelined), kRedirectToTest);
  EXPECT_EQ(NextReply(pipelined), kTestReply);

  EXPECT_TRUE(editor.WaitForStdout(15));
  EXPECT_EQ(editor.Stdout(), "hier\nhier\nhier\n");
  EXPECT_EQ(editor.Stderr(), "");
}

}  // namespace
