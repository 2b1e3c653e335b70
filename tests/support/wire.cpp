// Wire-test support: blocking sockets driven by poll() with deadlines, so
// every read has a time-out; a response parser that follows the framing the
// server announces (length, chunks, or the end of the connection); and child
// processes started with fork/exec, their output gathered by one reader
// thread each so a chatty child never blocks on a full pipe.
#include "wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "process_info.hpp"

#ifndef EDITOR_FOR_TESTS_PATH
#error "EDITOR_FOR_TESTS_PATH must name the editor_for_tests binary"
#endif
#ifndef EDITOR_SOURCE_DIR
#error "EDITOR_SOURCE_DIR must name the source root"
#endif

// Gives tests both sides of an HTTP conversation: a client that buffers and parses replies, and a
// launcher that runs the server as a child process. Client::Receive appends what arrives to one
// buffer, and ReadResponse retries ParseResponse on it until a reply is complete, keeping later
// bytes for the next call. EditorProcess::Start passes the address through the environment, forks,
// and by default waits until a connection succeeds. Reader threads append captured output under a
// mutex and notify a condition variable on which the output waits sleep. On teardown the pipes
// must reach their end before the readers can be joined.
extern char** environ;

namespace wire {
namespace {

using Clock = std::chrono::steady_clock;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char may
    // hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// True when process `pid` holds the socket that listens on 127.0.0.1:`port`
// (or on every IPv4 address at `port`): the listening entry's inode in
// /proc/net/tcp is among the process's descriptors. A test whose child could
// not bind its port must not take another test's service for its own.
bool ListensOn(pid_t pid, int port) {
  std::string wanted;
  for (const TcpSocket& socket : TcpSockets()) {
    if (socket.state == "0A" && socket.local_port == port &&
        (socket.local_address == "0100007F" || socket.local_address == "00000000")) {
      wanted = "socket:[" + socket.inode + "]";
    }
  }
  if (wanted.empty()) return false;
  const std::vector<std::string> targets = DescriptorTargets(pid);
  return std::find(targets.begin(), targets.end(), wanted) != targets.end();
}

// Clamped at 0 because poll() takes a negative time-out as "wait forever"; a passed deadline thus
// becomes a single check without waiting.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds the IPv4 socket `fd` to 127.0.0.1 and a port the system picks,
// listening when `listen`; returns that port, or 0 on failure.
int BindLoopback(int fd, bool listen) {
  if (fd < 0) return 0;
  // The port stays zero from the value initialisation, which asks the system to choose one;
  // getsockname then overwrites the address with the real port. The caller keeps ownership of the
  // descriptor even on failure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 1) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// Parses a chunked body at the front of `bytes`; returns the bytes taken.
std::optional<size_t> ParseChunked(std::string_view bytes, std::string& body) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, so the data starts at 3 and the
  // next chunk at 3 + 5 + 2 = 10. The zero chunk moves to 13, where the empty line ends the body
  // and 15 is returned.
  size_t at = 0;
  for (;;) {
    size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = bytes.substr(at, line_end - at);
    size_t size = 0;
    for (char c : size_text) {
      int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
      // Stops at the first character that is not a hex digit, so a chunk extension is skipped:
      // "1a;x" gives 1 * 16 + 10 = 26.
      if (digit < 0) break;
      size = size * 16 + static_cast<size_t>(digit);
    }
    at = line_end + 2;
    if (size == 0) {
      // Trailer fields until an empty line.
      for (;;) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        bool empty = end == at;
        at = end + 2;
        if (empty) return at;
      }
    }
    // The CR LF after the data must have arrived too. On std::nullopt, `body` may already hold
    // earlier chunks, so a retry has to start from the front with an empty string.
    if (bytes.size() < at + size + 2) return std::nullopt;
    body.append(bytes.substr(at, size));
    at += size + 2;
  }
}

}  // namespace

bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '9'   ? text[i] >= '0' && text[i] <= '9'
              : shape[i] == '*' ? true
                                : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

bool IsImfFixdate(std::string_view text) {
  constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                     "Fri", "Sat", "Sun"};
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!HasShape(text, "***, 99 *** 9999 99:99:99 GMT")) return false;
  auto known = [](const auto& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return known(kDays, text.substr(0, 3)) && known(kMonths, text.substr(8, 3)) && number(5) >= 1 &&
         number(5) <= 31 && number(17) <= 23 && number(20) <= 59 && number(23) <= 60;
}

Masked MaskDate(std::string_view raw) {
  constexpr std::string_view kField = "\r\nDate: ";
  Masked masked;
  size_t copied = 0;
  for (size_t at = raw.find(kField); at != std::string_view::npos; at = raw.find(kField, at + 1)) {
    const size_t value = at + kField.size();
    const size_t end = std::min(raw.find("\r\n", value), raw.size());
    const std::string_view date = raw.substr(value, end - value);
    if (!masked.date) masked.date = std::string(date);
    masked.raw.append(raw.substr(copied, value - copied));
    masked.raw.append(IsImfFixdate(date) ? "<date>" : "<malformed>");
    copied = end;
  }
  masked.raw.append(raw.substr(copied));
  return masked;
}

// The port is free again once the socket closes, so another process can take it before the caller
// does; the EditorProcess constructor retries for that reason.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = BindLoopback(fd, false);
  if (fd >= 0) ::close(fd);
  return port;
}

int LocalPort(int fd) {
  // sockaddr_storage is large enough for either address family; the family that getsockname fills
  // in decides which structure the port is read from.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

// Listens and keeps the socket open for the object's lifetime, so the port stays occupied, unlike
// one returned by FreePort.
HeldPort::HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  port_ = BindLoopback(fd_, true);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The first matching line wins. Only spaces before the value are dropped, and a field that is
// present but empty gives an empty string, while std::nullopt means it is absent.
std::optional<std::string> Response::Field(std::string_view name) const {
  for (const std::string& line : header_lines) {
    size_t colon = line.find(':');
    if (colon != std::string::npos &&
        EqualsIgnoreCase(std::string_view(line).substr(0, colon), name)) {
      size_t start = line.find_first_not_of(' ', colon + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return std::nullopt;
}

std::vector<std::string> Response::Names() const {
  std::vector<std::string> names;
  for (const std::string& line : header_lines) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// Returns std::nullopt while more bytes are needed, and keeps no state between calls: the caller
// passes the whole buffer again once it has grown. `at_end` matters only for a body that neither
// chunks nor a length delimit.
std::optional<Parsed> ParseResponse(std::string_view bytes, bool head_request, bool at_end) {
  size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  Parsed parsed;
  Response& response = parsed.response;
  std::string_view head = bytes.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  response.status_line = std::string(head.substr(0, line_end));
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, hence the minimum length.
  if (response.status_line.size() >= 12) {
    response.status = std::atoi(response.status_line.c_str() + 9);
  }
  // `head` leaves out the final CR LF, so the last line has no terminator: find gives npos, substr
  // takes the remainder and the loop ends.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    response.header_lines.emplace_back(head.substr(start, line_end - start));
  }
  size_t body_start = head_end + 4;
  std::string_view rest = bytes.substr(body_start);
  // These replies end at the blank line whatever their fields say; a reply to HEAD may announce a
  // length with no body following. This test must therefore come before the framing fields are
  // used.
  bool no_body = head_request || (response.status >= 100 && response.status < 200) ||
                 response.status == 204 || response.status == 304;
  std::optional<std::string> encoding = response.Field("Transfer-Encoding");
  std::optional<std::string> length = response.Field("Content-Length");
  size_t body_size = 0;
  if (no_body) {
    body_size = 0;
  } else if (encoding && EqualsIgnoreCase(*encoding, "chunked")) {
    response.chunked = true;
    std::optional<size_t> taken = ParseChunked(rest, response.body);
    if (!taken) return std::nullopt;
    body_size = *taken;
  } else if (length) {
    body_size = static_cast<size_t>(std::stoull(*length));
    if (rest.size() < body_size) return std::nullopt;
    response.body = std::string(rest.substr(0, body_size));
  } else {
    if (!at_end) return std::nullopt;
    response.close_delimited = true;
    body_size = rest.size();
    response.body = std::string(rest);
  }
  // For a chunked reply this keeps the size lines and trailers as sent, while `body` holds only
  // the decoded data.
  response.raw_body = std::string(rest.substr(0, body_size));
  parsed.consumed = body_start + body_size;
  response.raw = std::string(bytes.substr(0, parsed.consumed));
  return parsed;
}

Client::Client(int port) : fd_(ConnectTo(port)) {}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was accepted and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// True means the caller may try again, after new bytes or an interrupted read; false means a
// time-out, a poll failure or the end. Only the end sets `ended_`, so callers loop on that flag
// and the deadline rather than on this result.
bool Client::Receive(Clock::time_point deadline) {
  if (ended_ || fd_ < 0) return false;
  pollfd poll_fd{fd_, POLLIN, 0};
  int ready = ::poll(&poll_fd, 1, RemainingMs(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n > 0) {
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  ended_ = true;
  reset_ = n < 0 && errno == ECONNRESET;
  ended_at_ = Clock::now();
  return false;
}

std::optional<Response> Client::ReadResponse(bool head_request, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Parsing comes before the deadline check, so a reply already buffered is returned even when
    // time is up. After Receive sets `ended_`, one more pass lets a body delimited by the close
    // complete.
    if (std::optional<Parsed> parsed = ParseResponse(buffer_, head_request, ended_)) {
      buffer_.erase(0, parsed->consumed);
      return std::move(parsed->response);
    }
    if (ended_ || Clock::now() >= deadline) return std::nullopt;
    Receive(deadline);
  }
}

std::string Client::ReadUntilClose(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ended_ && Clock::now() < deadline) Receive(deadline);
  std::string bytes;
  // Hands over everything unread and leaves the buffer empty; after a time-out this is whatever
  // had arrived so far.
  bytes.swap(buffer_);
  return bytes;
}

bool Client::WaitForBytes(size_t n, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (buffer_.size() < n && !ended_ && Clock::now() < deadline) Receive(deadline);
  // The bytes stay in the buffer, so a later ReadResponse still sees them.
  return buffer_.size() >= n;
}

bool Client::WaitClosed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ended_ && Clock::now() < deadline) Receive(deadline);
  return ended_;
}

std::optional<Response> RoundTrip(int port, std::string_view request, bool head_request) {
  Client client(port);
  if (!client.connected() || !client.Send(request)) return std::nullopt;
  return client.ReadResponse(head_request);
}

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // Keeps the original standard error so the destructor can put it back; from the dup2 on,
  // whatever this process writes to descriptor 2 goes into the pipe.
  saved_fd_ = ::dup(2);
  ::dup2(write_fd_, 2);
  reader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      text_.append(chunk, static_cast<size_t>(n));
      grew_.notify_all();
    }
  });
}

StderrCapture::~StderrCapture() {
  // Restoring descriptor 2 and closing `write_fd_` drops both write ends held here. Only then can
  // the reader see the end of the pipe, so both must come before the join, and the read end is
  // closed last because the thread still uses it.
  if (saved_fd_ >= 0) {
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
  }
  if (write_fd_ >= 0) ::close(write_fd_);
  if (reader_.joinable()) reader_.join();
  if (read_fd_ >= 0) ::close(read_fd_);
}

std::string StderrCapture::Text() {
  std::lock_guard lock(mutex_);
  return text_;
}

bool StderrCapture::WaitFor(std::string_view needle, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so text captured before the call counts as well.
  return grew_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

EditorProcess::EditorProcess(EditorOptions options) {
  const bool pick_port = options.address.empty();
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(options)) return;
    // Another test may have taken the free port meanwhile: try another one.
    bool port_taken = Stderr().find("address already in use") != std::string::npos;
    // Only a port chosen here is worth another try; with a caller's fixed address, or another kind
    // of failure, the result would stay the same.
    if (!pick_port || !port_taken) return;
    // The old reader must finish before the buffers are cleared, since it appends to them, and
    // before Start assigns a new thread to `reader_`.
    if (reader_.joinable()) reader_.join();
    stdout_.clear();
    stderr_.clear();
    exit_.reset();
  }
}

bool EditorProcess::Start(const EditorOptions& options) {
  port_ = 0;
  address_ = options.address;
  if (address_.empty()) {
    port_ = FreePort();
    address_ = "127.0.0.1:" + std::to_string(port_);
  } else if (size_t colon = address_.rfind(':'); colon != std::string::npos) {
    port_ = std::atoi(address_.c_str() + colon + 1);
  }
  std::string directory = options.working_directory.empty() ? std::string(EDITOR_SOURCE_DIR)
                                                            : options.working_directory;

  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls run.
  std::string override = "EDITOR_TEST_ADDRESS=" + address_;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "EDITOR_TEST_ADDRESS=", 20) != 0) environment.push_back(*entry);
  }
  environment.push_back(override.data());
  environment.push_back(nullptr);
  std::string program =
      options.program.empty() ? std::string(EDITOR_FOR_TESTS_PATH) : options.program;
  char* argv[] = {program.data(), nullptr};

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (options.close_stdout_reader) {
    ::close(out[0]);
    out[0] = -1;
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    struct sigaction action {};
    action.sa_handler = options.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv, environment.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(out[1]);
  ::close(err[1]);
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (pid_ < 0) {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    ::close(stderr_fd_);
    stdout_fd_ = stderr_fd_ = -1;
    return false;
  }
  reader_ = std::thread([this] { ReadOutput(); });

  if (!options.wait_until_listening) {
    started_ = true;
    return true;
  }
  auto deadline = Clock::now() + kTimeout;
  while (Clock::now() < deadline) {
    int fd = ConnectTo(port_);
    if (fd >= 0) {
      ::close(fd);
      if (!options.address.empty() || ListensOn(pid_, port_)) {
        started_ = true;
        return true;
      }
      // Another test's service answers on this port; ours cannot bind it
      // and ends with the listen error, which the caller retries on.
      WaitForExit(kTimeout);
      WaitForOutputEnd();
      return false;
    }
    if (WaitForExit(milliseconds(5))) return false;
  }
  return false;
}

void EditorProcess::ReadOutput() {
  char chunk[65536];
  for (;;) {
    // poll skips negative descriptors, so a stream that has ended drops out while the other is
    // still read.
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up, because the read returning 0 is what marks
      // the end of a stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // After Start, only this thread changes the descriptors, so it reads them unlocked above;
      // changes need the lock because WaitForOutputEnd looks at them from another thread.
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ::close(fds[i].fd);
        (i == 0 ? stdout_fd_ : stderr_fd_) = -1;
      } else {
        (i == 0 ? stdout_ : stderr_).append(chunk, static_cast<size_t>(n));
      }
      grew_.notify_all();
    }
  }
}

EditorProcess::~EditorProcess() {
  // Once `exit_` is set the child has been reaped and its process id may be reused, so no signal
  // is sent. A killed child is waited for, so that it does not remain as a zombie.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    WaitForExit(kTimeout);
  }
  if (reader_.joinable()) reader_.join();
}

std::string EditorProcess::Stdout() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string EditorProcess::Stderr() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool EditorProcess::WaitForStdout(size_t n, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts all bytes since the start, not those that arrive during the call.
  return grew_.wait_for(lock, timeout, [&] { return stdout_.size() >= n; });
}

bool EditorProcess::WaitForStderr(std::string_view needle, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

bool EditorProcess::WaitForOutputEnd(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] { return stdout_fd_ < 0 && stderr_fd_ < 0; });
}

std::optional<EditorProcess::Exit> EditorProcess::WaitForExit(milliseconds timeout) {
  // A child can be reaped only once, so the first result is stored and returned to later callers.
  if (exit_) return exit_;
  // waitpid takes 0 or -1 as a request for other children, so it must not be reached without a
  // real process id.
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns at once, which lets the loop keep to its deadline; a zero time-out still
    // makes one check.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      Exit exit;
      exit.exited = WIFEXITED(status);
      exit.code = exit.exited ? WEXITSTATUS(status) : 0;
      exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      exit_ = exit;
      return exit_;
    }
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

void EditorProcess::Signal(int signal) {
  // Does nothing once the exit has been recorded, but a child that has ended without being waited
  // for still counts as running here.
  if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

}  // namespace wire
