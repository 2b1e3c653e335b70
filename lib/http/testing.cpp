// The test-only entry points: a server whose accept loop runs on a thread of
// the test process, and the accepted sockets' options. The service itself
// never links this file.
// Tests: tests/http/*.cpp use it throughout.
#include "http/testing.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "http/internal/server.hpp"

namespace http::testing {

BackgroundServer::BackgroundServer(Handler handler, ServerOptions options) {
  internal::ServerHooks hooks{std::move(options.accept), std::move(options.sleep),
                              std::move(options.accepted), std::move(options.may_start_thread)};
  server_ = std::make_unique<internal::Server>(std::move(handler), std::move(hooks));
  listen_error_ = server_->Listen(options.address);
  if (listen_error_) return;
  port_ = server_->port();
  thread_ = std::thread([this] {
    std::string error = server_->Serve();
    std::lock_guard lock(mutex_);
    end_error_ = std::move(error);
    ended_.notify_all();
  });
}

BackgroundServer::~BackgroundServer() {
  if (thread_.joinable()) {
    server_->StopAccepting();
    thread_.join();
  }
  server_->StopConnections();
}

std::optional<std::string> BackgroundServer::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, timeout, [this] { return end_error_.has_value(); });
  return end_error_;
}

SocketOptions ReadSocketOptions(int fd) {
  auto get = [fd](int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
  };
  return SocketOptions{get(IPPROTO_TCP, TCP_NODELAY) != 0, get(SOL_SOCKET, SO_KEEPALIVE) != 0,
                       get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL)};
}

}  // namespace http::testing
