// The server inside the whole service (editor_for_tests, which listens on
// EDITOR_TEST_ADDRESS): a port in use ends the process with the listen
// error, and the service's replies are framed by the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "wire.hpp"

namespace {

TEST(ServiceTest, PortInUseLogsTheListenErrorAndExitsWithStatus1) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  wire::EditorOptions options;
  options.address = target;
  options.wait_until_listening = false;
  wire::EditorProcess editor(options);
  std::optional<wire::EditorProcess::Exit> exit = editor.WaitForExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  // One entry: the local date and time, then the error's text.
  std::string log = editor.Stderr();
  std::string text = "listen tcp " + target + ": bind: address already in use\n";
  ASSERT_GE(log.size(), text.size());
  EXPECT_EQ(log.substr(log.size() - text.size()), text);
  EXPECT_EQ(log.size(), std::string("2026/12/21 23:05:09 ").size() + text.size());
  EXPECT_EQ(editor.Stdout(), "");
  ::close(holder);
}

TEST(ServiceTest, FinishedEditAnswersAnEmpty200AndStaysOpen) {
  wire::EditorProcess editor;
  ASSERT_TRUE(editor.started()) << editor.Stderr();
  wire::Client client(editor.port());
  std::string body = "editor-textarea=%23+Hi";
  client.Send("POST /finished-edit/ HTTP/1.1\r\nHost: x\r\n"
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
