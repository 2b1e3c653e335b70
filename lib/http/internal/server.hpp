// Internal: the listening socket and the accept loop, shared by
// ListenAndServe and the test-only entry points (testing.cpp).
//
//   internal::Server server(handler, {});             // real accept and sleep
//   if (auto failure = server.Listen(":8080")) return *failure;
//   std::string failure = server.Serve();             // or StopAccepting()
//   server.StopConnections();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/internal/connection.hpp"
#include "http/internal/pool.hpp"

namespace http::internal {

// Substitutes for parts of the accept loop; empty members keep the real ones.
struct ServerHooks {
  // Replaces accept4(listen_fd, ...): returns a socket, or -1 with errno set.
  std::function<int(int listen_fd)> accept;
  // Replaces the wait after a temporary accept failure.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called with each accepted socket after its options are set.
  std::function<void(int fd)> accepted;
  // Asked before the pool starts a thread; false makes the start fail.
  std::function<bool()> may_start_thread;
};

// The first accept back-off and its cap.
inline constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
inline constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};
// TCP_KEEPIDLE and TCP_KEEPINTVL of accepted sockets.
inline constexpr int kKeepAliveSeconds = 15;
// The listen backlog when /proc/sys/net/core/somaxconn cannot be read.
inline constexpr int kDefaultBacklog = 128;

class Server {
 public:
  Server(Handler handler, ServerHooks hooks);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket ("host:port"; an empty host is every local
  // address). Returns the error text, such as
  // "listen tcp :8080: bind: address already in use", or std::nullopt.
  std::optional<std::string> Listen(std::string_view address);
  int port() const { return port_; }
  // Accepts connections until accepting fails for good (returns the error
  // text) or StopAccepting is called.
  std::string Serve();
  // Ends Serve from another thread.
  void StopAccepting();
  // Closes every connection and ends the pool's threads (after Serve ended).
  void StopConnections() { pool_.Stop(); }

 private:
  void Sleep(std::chrono::milliseconds delay);

  ServerHooks hooks_;
  Pool pool_;
  UniqueFd listener_;
  std::string own_address_;  // "[::]:8080", for accept errors
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cancelled_;
};

// What ListenAndServe does: listens on `address`, then serves `handler` on
// the calling thread; returns the error's text. (ListenAndServe itself is
// alone in its object file, so that the test build of the service can link
// its own in its place.)
std::string ListenAndServeOn(std::string_view address, Handler handler);

// "5ms" ... "640ms", "1s": a delay as the accept error entry shows it.
std::string FormatDelay(std::chrono::milliseconds delay);

}  // namespace http::internal
