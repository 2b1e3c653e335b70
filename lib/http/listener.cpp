// The listening socket and the accept loop. ":8080" opens one IPv6 socket on
// "::" with IPV6_V6ONLY off, so IPv4 clients reach it too, or an IPv4 socket
// where the host has no IPv6. The loop runs on the thread that called
// ListenAndServe: it sets each accepted socket's options and parks it in the
// pool; temporary failures back off from 5 ms, doubling up to 1 s.
// Tests: tests/http/listener_test.cpp.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "http/internal/connection.hpp"
#include "http/internal/server.hpp"
#include "http/internal/socket.hpp"
#include "log/log.hpp"
#include "posix/posix.hpp"

namespace http {
namespace internal {
namespace {

// The kernel's own limit, cut to 65535: 4096 stays 4096, 100000 becomes 65535. A file that is
// absent, unreadable or not a positive number gives kDefaultBacklog.
int Backlog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (!(file >> value) || value <= 0) return kDefaultBacklog;
  return static_cast<int>(std::min<long>(value, 65535));
}

// Accept errors worth another try after a delay. EINTR and ECONNABORTED are not listed because
// Serve retries those at once, before it asks here.
bool IsTemporary(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

void SetSocketOptions(int fd) {
  int on = 1;
  // One number serves twice: the idle time before the first probe and the gap between probes.
  int seconds = kKeepAliveSeconds;
  // Failures are ignored: the connection is served all the same.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool dual_stack = false;  // the unspecified IPv6 address, IPv4 clients included
};

// The reason a listening socket could not be had ("bind: address already in use").
using Failure = std::string;

// Resolves "host:port"; an empty host is every local address.
std::variant<Endpoint, Failure> Resolve(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failure("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Failure("invalid port");
  }
  Endpoint endpoint;
  if (host.empty()) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    endpoint.length = sizeof(sockaddr_in6);
    endpoint.dual_stack = true;
    return endpoint;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
  if (status != 0 || found == nullptr) {
    Failure reason = "lookup " + host + ": " + gai_strerror(status);
    for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return reason;
  }
  std::memcpy(&endpoint.address, found->ai_addr, found->ai_addrlen);
  endpoint.length = found->ai_addrlen;
  freeaddrinfo(found);
  return endpoint;
}

// Opens, binds and listens; the failure names the failing call.
std::variant<UniqueFd, Failure> OpenListener(Endpoint endpoint) {
  int family = endpoint.address.ss_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (endpoint.dual_stack) {
    int off = 0;
    if (fd.get() < 0 || setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      // No IPv6 with IPv4-mapped addresses here: every IPv4 address instead.
      auto port = reinterpret_cast<sockaddr_in6*>(&endpoint.address)->sin6_port;
      endpoint = Endpoint{};
      auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = port;
      endpoint.length = sizeof(sockaddr_in);
      family = AF_INET;
      fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
  }
  if (fd.get() < 0) return Failure("socket: " + posix::ErrorText(errno));
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) !=
      0) {
    return Failure("bind: " + posix::ErrorText(errno));
  }
  if (::listen(fd.get(), Backlog()) != 0) return Failure("listen: " + posix::ErrorText(errno));
  return fd;
}

}  // namespace

// Whole seconds print as seconds, anything else as milliseconds: 1000 gives "1s", 640 gives
// "640ms", 1500 gives "1500ms".
std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

Server::Server(Handler handler, ServerHooks hooks)
    : hooks_(std::move(hooks)), pool_(std::move(handler), hooks_.may_start_thread) {}

std::optional<std::string> Server::Listen(std::string_view address) {
  auto failed = [&](const Failure& failure) {
    return "listen tcp " + std::string(address) + ": " + failure;
  };
  std::variant<Endpoint, Failure> endpoint = Resolve(address);
  if (Failure* failure = std::get_if<Failure>(&endpoint)) return failed(*failure);
  std::variant<UniqueFd, Failure> opened = OpenListener(std::get<Endpoint>(endpoint));
  if (Failure* failure = std::get_if<Failure>(&opened)) return failed(*failure);
  listener_ = std::move(std::get<UniqueFd>(opened));
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&own), &length);
  own_address_ = FormatAddress(reinterpret_cast<const sockaddr*>(&own));
  port_ = own.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port);
  return std::nullopt;
}

void Server::Sleep(std::chrono::milliseconds delay) {
  if (hooks_.sleep) {
    hooks_.sleep(delay);
    return;
  }
  std::unique_lock lock(sleep_mutex_);
  // The predicate ends the wait early on StopAccepting, also when the stop came before the wait
  // began, and ignores spurious wake-ups.
  sleep_cancelled_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

std::string Server::Serve() {
  std::chrono::milliseconds delay{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = hooks_.accept ? hooks_.accept(listener_.get())
                           : ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer),
                                       &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (stopping_) return "http: Server closed";
      if (error == EINTR || error == ECONNABORTED) continue;
      std::string text = "accept tcp " + own_address_ + ": accept4: " + posix::ErrorText(error);
      if (!IsTemporary(error)) return text;
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      logger::Print("http: Accept error: " + text + "; retrying in " + FormatDelay(delay));
      Sleep(delay);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    UniqueFd socket(fd);
    if (hooks_.accept) {
      peer_length = sizeof peer;
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    }
    SetSocketOptions(fd);
    if (hooks_.accepted) hooks_.accepted(fd);
    pool_.Add(std::move(socket), FormatAddress(reinterpret_cast<const sockaddr*>(&peer)));
  }
}

void Server::StopAccepting() {
  {
    // Setting the flag under Sleep's mutex keeps the notification from falling between Sleep's
    // test of the flag and its wait, where it would be lost. The flag is also set before the
    // shutdown, so that Serve finds it when accept fails.
    std::lock_guard lock(sleep_mutex_);
    stopping_ = true;
  }
  sleep_cancelled_.notify_all();
  ::shutdown(listener_.get(), SHUT_RDWR);
}

std::string ListenAndServeOn(std::string_view address, Handler handler) {
  Server server(std::move(handler), {});
  if (std::optional<std::string> failure = server.Listen(address)) return *failure;
  return server.Serve();
}

}  // namespace internal

}  // namespace http
