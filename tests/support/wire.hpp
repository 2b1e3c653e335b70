// Wire-test support: raw-socket clients, a response parser for assertions,
// capture of this process's standard error, and the test build of the
// service as a child process.
//
//   // In-process server (lib/http/testing.hpp) and a raw client:
//   http::testing::BackgroundServer server(handler);
//   wire::Client client(server.port());
//   client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::optional<wire::Response> reply = client.ReadResponse();
//   EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
//   EXPECT_FALSE(client.WaitClosed(std::chrono::milliseconds(50)));
//
//   // The whole service (build/tests/support/editor_for_tests):
//   wire::EditorProcess editor;                  // source root as working directory
//   auto reply = wire::RoundTrip(editor.port(), "GET / HTTP/1.0\r\n\r\n");
//   editor.WaitForStdout(5, wire::kTimeout);     // "hier\n"
//
//   // Another program, run to its end:
//   wire::EditorProcess real({.program = path, .address = ":8080",
//                             .wait_until_listening = false});
//   std::optional<wire::EditorProcess::Exit> exit = real.WaitForExit();
//   real.WaitForOutputEnd();                     // then real.Stderr() is complete
//
// CMake: link `wire_support`; a test that starts EditorProcess also needs
// add_dependencies(<test> editor_for_tests).
//
// Every wait has a time-out (kTimeout unless given), so a test never hangs.
// Nothing here uses gtest; failures show as std::nullopt / false results.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wire {

using std::chrono::milliseconds;

// The default time-out of every wait: long enough for a loaded CI machine
// under sanitizers, and only ever reached when a test fails.
inline constexpr milliseconds kTimeout{10000};

// Returns a TCP port on 127.0.0.1 that was free a moment ago (bound to port
// 0, read, released).
int FreePort();

// Returns the local port of the socket `fd` (IPv4 or IPv6), or 0 when it has
// none: for a client, the port that the server names in its log entries.
int LocalPort(int fd);

// A listening socket on 127.0.0.1 and a free port, held for its lifetime:
// the port is in use (for tests of the listen error).
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One response as received.
struct Response {
  std::string raw;          // every byte of this response, head and body as on the wire
  std::string status_line;  // "HTTP/1.1 200 OK", without CR LF
  int status = 0;           // 200
  std::vector<std::string> header_lines;  // "Name: value" in arrival order, without CR LF
  std::string body;                       // the body, chunked coding removed
  std::string raw_body;                   // the body as on the wire (chunk size lines kept)
  bool chunked = false;                   // "Transfer-Encoding: chunked"
  bool close_delimited = false;  // no length, no chunks: the body ended with the connection

  // The value of the first field named `name` (ASCII case ignored), if any.
  std::optional<std::string> Field(std::string_view name) const;
  // The field names in order ("Date", "Content-Length", ...).
  std::vector<std::string> Names() const;
};

// True when `text` has the form of `shape`: each '9' of the shape stands for
// one ASCII digit, each '*' for any byte, every other byte for itself.
bool HasShape(std::string_view text, std::string_view shape);

// The local date and time that opens every log entry: "2026/12/21 23:19:41 ".
inline constexpr std::string_view kLogDateShape = "9999/99/99 99:99:99 ";

// True for a date in the IMF-fixdate form: "Mon, 21 Dec 2026 23:19:41 GMT".
bool IsImfFixdate(std::string_view text);

// Reply bytes with the value of every "Date" field replaced by "<date>" when
// it is an IMF-fixdate and by "<malformed>" otherwise, so that whole replies
// (several, when pipelined) compare as bytes and a bad date fails the
// comparison; `date` is the first value (std::nullopt when there is none).
struct Masked {
  std::string raw;
  std::optional<std::string> date;
};
Masked MaskDate(std::string_view raw);
inline Masked MaskDate(const Response& reply) { return MaskDate(reply.raw); }

// Parses the response at the front of `bytes`. `head_request`: the response
// answers HEAD, so it has no body. `at_end`: the connection has ended, so a
// body without length ends with `bytes`. Returns std::nullopt while the
// response is incomplete (or malformed); else the response and, in
// `consumed`, the number of bytes it took.
struct Parsed {
  Response response;
  size_t consumed = 0;
};
std::optional<Parsed> ParseResponse(std::string_view bytes, bool head_request, bool at_end);

// A client connection to 127.0.0.1:port over a raw TCP socket.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes` (MSG_NOSIGNAL). False when the socket refused them.
  bool Send(std::string_view bytes);
  // Shuts down the sending side (the server sees the end of the connection).
  void ShutdownWrite();
  // Closes the socket at once.
  void Close();

  // Reads one complete response; bytes after it stay for the next call.
  // `head_request`: the response answers HEAD. std::nullopt on time-out or
  // when the connection ends before the response is complete.
  std::optional<Response> ReadResponse(bool head_request = false, milliseconds timeout = kTimeout);
  // Reads until the server closes the connection (or the time-out) and
  // returns every byte not consumed by ReadResponse.
  std::string ReadUntilClose(milliseconds timeout = kTimeout);
  // Waits until at least `n` unconsumed bytes have arrived.
  bool WaitForBytes(size_t n, milliseconds timeout = kTimeout);
  // True when the server closes the connection within `timeout` (end of
  // stream or reset). Bytes that arrive meanwhile are kept (buffered()).
  bool WaitClosed(milliseconds timeout);
  // True when the end of the connection has been seen (no waiting).
  bool closed() const { return ended_; }
  // True when the end came as a reset (ECONNRESET) rather than an orderly close.
  bool reset() const { return reset_; }
  // The received bytes that no ReadResponse has consumed.
  const std::string& buffered() const { return buffer_; }
  // When the end of the connection was seen (valid once closed()).
  std::chrono::steady_clock::time_point ended_at() const { return ended_at_; }

 private:
  // Receives what arrives within `deadline`; false on time-out or end.
  bool Receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
  bool reset_ = false;
  std::chrono::steady_clock::time_point ended_at_;
};

// Connects, sends `request`, reads one response, closes.
std::optional<Response> RoundTrip(int port, std::string_view request, bool head_request = false);

// Redirects this process's standard error (fd 2) into a pipe for its
// lifetime, so tests can read the server's log entries. Not nestable.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written to fd 2 so far.
  std::string Text();
  // Waits until the captured text contains `needle`.
  bool WaitFor(std::string_view needle, milliseconds timeout = kTimeout);

 private:
  int saved_fd_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string text_;
};

struct EditorOptions {
  // The program to run, without arguments; empty: editor_for_tests. Any other
  // program (the real service binary) gets the same pipes, working directory
  // and environment; it may ignore EDITOR_TEST_ADDRESS and listen where it
  // always does, so give `address` to match and no wait_until_listening.
  std::string program;
  // Working directory of the service; empty: the source root, so that it
  // finds website/templates.
  std::string working_directory;
  // Listen address; empty: "127.0.0.1:" and a free port (retried when the
  // port was taken meanwhile).
  std::string address;
  // Start the service with SIGPIPE ignored.
  bool ignore_sigpipe = false;
  // Give the service a standard output pipe whose reading end is already
  // closed (every write to it fails with a broken pipe).
  bool close_stdout_reader = false;
  // Wait until the port accepts connections before the constructor returns.
  bool wait_until_listening = true;
};

// The test build of the service (editor_for_tests, or options.program) as a
// child process, with standard output and standard error captured through
// pipes.
class EditorProcess {
 public:
  explicit EditorProcess(EditorOptions options = {});
  // Kills the process (SIGKILL) when it still runs and reaps it.
  ~EditorProcess();
  EditorProcess(const EditorProcess&) = delete;
  EditorProcess& operator=(const EditorProcess&) = delete;

  // True when the process started (and, with wait_until_listening, listens).
  bool started() const { return started_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Everything the process wrote so far.
  std::string Stdout();
  std::string Stderr();
  // Waits until standard output holds at least `n` bytes.
  bool WaitForStdout(size_t n, milliseconds timeout = kTimeout);
  // Waits until standard error contains `needle`.
  bool WaitForStderr(std::string_view needle, milliseconds timeout = kTimeout);
  // Waits until the process has closed both standard output and standard
  // error and all of it has been read (after WaitForExit: its whole output).
  bool WaitForOutputEnd(milliseconds timeout = kTimeout);

  struct Exit {
    bool exited = false;  // ended by exit(); `code` holds the status
    int code = 0;
    int signal = 0;  // the signal that ended it, when not exited
  };
  // Waits for the process to end and returns how; std::nullopt on time-out.
  std::optional<Exit> WaitForExit(milliseconds timeout = kTimeout);
  // Sends `signal` to the process.
  void Signal(int signal);

 private:
  bool Start(const EditorOptions& options);
  void ReadOutput();

  pid_t pid_ = -1;
  int port_ = 0;
  std::string address_;
  bool started_ = false;
  std::optional<Exit> exit_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string stdout_;
  std::string stderr_;
};

}  // namespace wire
