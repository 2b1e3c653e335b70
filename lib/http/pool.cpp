// The connection pool: one epoll set of parked connections (EPOLLONESHOT)
// and threads that take turns waiting on it. The thread that wakes for a
// connection owns it until it parks or closes it, so a request is served by
// the thread the kernel woke, with no second wake-up. Connections that close
// after a pause wait in a queue of one closer thread instead of holding a
// worker. All threads share the pool's state, so the pool object itself can
// go away while the service keeps serving.
// Tests: tests/http/connection_test.cpp (pool growth, pauses, stopping).
#include "http/pool.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace http::internal {

struct Pool::State {
  explicit State(Handler serve) : handler(std::move(serve)) {}

  Handler handler;
  UniqueFd epoll;
  UniqueFd stop_event;  // readable once the pool stops; wakes every waiting thread

  std::atomic<int> waiting{0};
  std::atomic<uint64_t> returns{0};  // counts threads coming back to wait
  int eager_threads = kMinThreads;   // workers started at once when none waits
  bool stall_watch = false;          // the housekeeper checks for stalled workers
  std::mutex mutex;
  std::condition_variable changed;
  int threads = 0;                    // live threads, the closer included
  Connection* connections = nullptr;  // every live connection
  size_t connection_count = 0;
  bool stopping = false;
  bool stop_signalled = false;

  struct PendingClose {
    std::chrono::steady_clock::time_point deadline;
    UniqueFd socket;
  };
  std::deque<PendingClose> pending_closes;  // deadlines in order (one fixed pause)
  std::condition_variable housekeeping;
};

namespace {

using State = Pool::State;

void Forget(State& state, Connection* connection) {
  std::lock_guard lock(state.mutex);
  if (connection->prev_ != nullptr) connection->prev_->next_ = connection->next_;
  if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
  if (state.connections == connection) state.connections = connection->next_;
  if (--state.connection_count == 0) state.changed.notify_all();
}

void ThreadEnds(State& state) {
  std::lock_guard lock(state.mutex);
  --state.threads;
  state.changed.notify_all();
}

bool Arm(State& state, Connection* connection, int op) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = connection;
  return epoll_ctl(state.epoll.get(), op, connection->fd(), &event) == 0;
}

void StartWorker(const std::shared_ptr<State>& state);

// The last waiting thread has taken a connection. Below the eager count a new
// worker starts at once; beyond it the housekeeper starts one only when no
// thread comes back to wait within kStallInterval (every worker is blocked
// or busy for long), so CPU-bound load does not pile up threads.
void NoneWaits(const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->threads - 1 >= state->eager_threads) {  // - 1: the housekeeper
      if (!state->stall_watch) {
        state->stall_watch = true;
        state->housekeeping.notify_one();
      }
      return;
    }
  }
  StartWorker(state);
}

void Serve(State& state, std::unique_ptr<Connection> connection) {
  switch (connection->Run()) {
    case Connection::Next::kPark: {
      // From the moment it is armed, another thread may own it.
      Connection* parked = connection.release();
      if (!Arm(state, parked, EPOLL_CTL_MOD)) {
        connection.reset(parked);
        Forget(state, parked);
      }
      return;
    }
    case Connection::Next::kClose:
      Forget(state, connection.get());
      return;
    case Connection::Next::kCloseAfterPause: {
      Forget(state, connection.get());
      UniqueFd socket = connection->TakeSocket();
      connection.reset();
      std::lock_guard lock(state.mutex);
      state.pending_closes.push_back(
          {std::chrono::steady_clock::now() + std::chrono::milliseconds(kClosePauseMs),
           std::move(socket)});
      state.housekeeping.notify_one();
      return;
    }
  }
}

void Work(std::shared_ptr<State> state) {
  const int timeout_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kIdleThreadTimeout).count());
  for (;;) {
    epoll_event event{};
    state->returns.fetch_add(1, std::memory_order_relaxed);
    state->waiting.fetch_add(1);
    int n = epoll_wait(state->epoll.get(), &event, 1, timeout_ms);
    int still_waiting = state->waiting.fetch_sub(1) - 1;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      std::lock_guard lock(state->mutex);
      if (state->threads > kMinThreads + 1) {  // + 1: the closer
        --state->threads;
        state->changed.notify_all();
        return;
      }
      continue;
    }
    if (event.data.ptr == nullptr) break;  // the pool stops
    std::unique_ptr<Connection> connection(static_cast<Connection*>(event.data.ptr));
    if (still_waiting == 0) NoneWaits(state);
    Serve(*state, std::move(connection));
  }
  ThreadEnds(*state);
}

void StartWorker(const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stop_signalled) return;
    ++state->threads;
  }
  try {
    std::thread(Work, state).detach();
  } catch (const std::system_error&) {
    ThreadEnds(*state);  // out of threads: the running ones go on serving
  }
}

// The housekeeper: closes sockets whose pause has passed, and while a stall
// watch is on, starts a worker whenever no thread came back to wait for a
// whole kStallInterval.
void Housekeep(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  uint64_t seen_returns = state->returns.load();
  auto next_stall_check = std::chrono::steady_clock::time_point::max();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!state->pending_closes.empty() &&
        (state->stopping || state->pending_closes.front().deadline <= now)) {
      UniqueFd socket = std::move(state->pending_closes.front().socket);
      state->pending_closes.pop_front();
      lock.unlock();
      socket = UniqueFd();
      lock.lock();
      continue;
    }
    if (state->stop_signalled && state->pending_closes.empty()) break;
    if (state->stall_watch) {
      if (next_stall_check == std::chrono::steady_clock::time_point::max()) {
        seen_returns = state->returns.load();
        next_stall_check = now + kStallInterval;
      } else if (now >= next_stall_check) {
        uint64_t returns = state->returns.load();
        if (state->waiting.load() > 0) {
          state->stall_watch = false;
          next_stall_check = std::chrono::steady_clock::time_point::max();
          continue;
        }
        if (returns == seen_returns && !state->stop_signalled) {
          lock.unlock();
          StartWorker(state);
          lock.lock();
        }
        seen_returns = returns;
        next_stall_check = now + kStallInterval;
      }
    }
    auto wake = next_stall_check;
    if (!state->pending_closes.empty()) wake = std::min(wake, state->pending_closes.front().deadline);
    if (wake == std::chrono::steady_clock::time_point::max()) {
      state->housekeeping.wait(lock);
    } else {
      state->housekeeping.wait_until(lock, wake);
    }
  }
  --state->threads;
  state->changed.notify_all();
}

}  // namespace

Pool::Pool(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {
  state_->eager_threads =
      std::max(kMinThreads, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  state_->epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  state_->stop_event = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: every waiter sees it
  event.data.ptr = nullptr;
  epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, state_->stop_event.get(), &event);
  {
    std::lock_guard lock(state_->mutex);
    ++state_->threads;
  }
  try {
    std::thread(Housekeep, state_).detach();
  } catch (const std::system_error&) {
    ThreadEnds(*state_);
  }
  for (int i = 0; i < kMinThreads; ++i) StartWorker(state_);
}

Pool::~Pool() = default;

void Pool::Add(UniqueFd socket, std::string remote_addr) {
  auto connection =
      std::make_unique<Connection>(std::move(socket), std::move(remote_addr), state_->handler);
  {
    std::lock_guard lock(state_->mutex);
    connection->next_ = state_->connections;
    if (state_->connections != nullptr) state_->connections->prev_ = connection.get();
    state_->connections = connection.get();
    ++state_->connection_count;
    if (state_->stopping) ::shutdown(connection->fd(), SHUT_RDWR);
  }
  Connection* parked = connection.release();
  if (!Arm(*state_, parked, EPOLL_CTL_ADD)) {
    connection.reset(parked);
    Forget(*state_, parked);
  }
}

void Pool::Stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (Connection* c = state_->connections; c != nullptr; c = c->next_) {
    ::shutdown(c->fd(), SHUT_RDWR);
  }
  state_->changed.wait(lock, [this] { return state_->connection_count == 0; });
  state_->stop_signalled = true;
  state_->housekeeping.notify_all();
  uint64_t one = 1;
  if (::write(state_->stop_event.get(), &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow, which one write cannot cause.
  }
  state_->changed.wait(lock, [this] { return state_->threads == 0; });
}

}  // namespace http::internal
