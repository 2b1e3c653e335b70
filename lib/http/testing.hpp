// Test-only entry points of the HTTP server. Nothing of the service calls
// them; they let tests run the real server inside the test process.
//
//   http::testing::BackgroundServer server(handler);   // 127.0.0.1, a free port
//   int fd = wire::Connect(server.port());              // talk to it over a socket
//
// The destructor of BackgroundServer stops accepting, closes every
// connection, waits for the handlers that are still running to return and
// ends every thread of the server, so no test leaks threads or descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/http.hpp"

namespace http {
namespace internal {
class Server;
}

namespace testing {

struct ServerOptions {
  // The listen address; port 0 picks a free port.
  std::string address = "127.0.0.1:0";
  // Replaces accept4(listen_fd, ...) in the accept loop: returns the accepted
  // socket, or -1 with errno set (EMFILE and the like are temporary
  // failures). Called on the accept thread.
  std::function<int(int listen_fd)> accept;
  // Replaces the wait after a temporary accept failure (receives the delay).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called with each accepted socket once its options are set (the socket
  // stays the server's; read it with ReadSocketOptions, do not close it).
  std::function<void(int fd)> accepted;
  // Asked before the server starts each of its threads (on whichever thread
  // starts it); returning false makes that start fail as when the system
  // refuses a new thread (EAGAIN under a process or cgroup limit).
  std::function<bool()> may_start_thread;
};

// Serves `handler` in the background of the test process.
class BackgroundServer {
 public:
  explicit BackgroundServer(Handler handler, ServerOptions options = {});
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // The listening port; 0 when listening failed.
  int port() const { return port_; }
  // The listen error's text ("listen tcp 127.0.0.1:80: bind: ..."), when listening failed.
  const std::optional<std::string>& listen_error() const { return listen_error_; }
  // Waits until serving ends by itself (a permanent accept failure) and
  // returns its error text, or std::nullopt on time-out.
  std::optional<std::string> WaitForEnd(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<internal::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::optional<std::string> listen_error_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<std::string> end_error_;
};

// The options of an accepted socket, as the server set them.
struct SocketOptions {
  bool no_delay = false;
  bool keep_alive = false;
  int keep_idle_seconds = 0;
  int keep_interval_seconds = 0;
};
SocketOptions ReadSocketOptions(int fd);

}  // namespace testing
}  // namespace http
