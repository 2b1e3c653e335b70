// The server inside the whole service (editor_for_tests, which listens on
// EDITOR_TEST_ADDRESS): a port in use ends the process with the listen
// error, and the service's replies are framed by the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "wire.hpp"

namespace {

TEST(ServiceTest, PortInUseLogsTheListenErrorAndExitsWithStatus1) {
  wire::HeldPort held;
  ASSERT_GT(held.port(), 0);
  std::string target = held.address();

  wire::EditorOptions options;
  options.address = target;
  options.wait_until_listening = false;
  wire::EditorProcess editor(options);
  std::optional<wire::EditorProcess::Exit> exit = editor.WaitForExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  ASSERT_TRUE(editor.WaitForOutputEnd());
  // One entry: the local date and time, then the error's text.
  std::string log = editor.Stderr();
  std::string text = "listen tcp " + target + ": bind: address already in use\n";
  ASSERT_GE(log.size(), text.size());
  EXPECT_EQ(log.substr(log.size() - text.size()), text);
  EXPECT_EQ(log.size(), std::string("2026/12/21 23:05:09 ").size() + text.size());
  EXPECT_EQ(editor.Stdout(), "");
}

TEST(ServiceTest, FinishedEditAnswersAnEmpty200AndStaysOpen) {
  wire::EditorProcess editor;
  ASSERT_TRUE(editor.started()) << editor.Stderr();
  wire::Client client(editor.port());
  std::string body = "editor-textarea=%23+Hi";
  client.Send(
      "POST /finished-edit/ HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  std::optional<wire::Response> reply = client.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->Names(), (std::vector<std::string>{"Date", "Content-Length"}));
  EXPECT_EQ(reply->Field("Content-Length"), "0");
  EXPECT_TRUE(editor.WaitForStdout(std::string("<h1>Hi</h1>\n\n").size()));
  EXPECT_EQ(editor.Stdout(), "<h1>Hi</h1>\n\n");
  client.Send("GET /test HTTP/1.1\r\nHost: x\r\n\r\n");
  reply = client.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 301);
}

}  // namespace

namespace {

// The support library's broken-pipe setup: SIGPIPE ignored at start and a
// standard output whose reader is gone. The first line on standard output
// ends the service through SIGPIPE all the same.
TEST(ServiceTest, BrokenStandardOutputEndsTheService) {
  wire::EditorOptions options;
  options.ignore_sigpipe = true;
  options.close_stdout_reader = true;
  wire::EditorProcess editor(options);
  ASSERT_TRUE(editor.started()) << editor.Stderr();
  wire::Client client(editor.port());
  client.Send("GET /test/ HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<wire::EditorProcess::Exit> exit = editor.WaitForExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGPIPE);
}

}  // namespace
