// The connection pool: parked connections wait in epoll sets (EPOLLONESHOT),
// and threads take turns waiting on them; the thread that wakes for a
// connection owns it until it parks or closes it. A thread that is about to
// block calls the hook it installed with blocking::SetThreadHook, which
// starts another thread for its set when none waits there. Sockets that
// close after a pause wait on a timer thread. All threads share the pool's
// state, so the Pool object itself can go away while serving goes on.
// Tests: tests/http/pool_test.cpp (blocked handlers, refused thread starts),
// tests/http/connection_test.cpp (long handlers, pauses, stopping).
#include "http/internal/pool.hpp"

#include <pthread.h>
#include <sched.h>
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
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "blocking/blocking.hpp"

namespace http::internal {
namespace {

using Clock = std::chrono::steady_clock;

// One epoll set and the threads that take turns waiting on it.
struct Shard {
  UniqueFd epoll;
  // Threads inside epoll_wait or on their way there (a thread being started
  // counts from the moment its start is asked for).
  std::atomic<int> waiting{0};
  // Written under State::mutex, read without it:
  std::atomic<int> threads{0};
  std::atomic<bool> orphaned{false};  // no thread waits, and none could be started
};

}  // namespace

struct Pool::State {
  State(Handler serve, std::function<bool()> may_start)
      : handler(std::move(serve)), may_start_thread(std::move(may_start)) {}

  Handler handler;
  std::function<bool()> may_start_thread;
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<size_t> next_shard{0};
  std::atomic<int> orphans{0};  // shards marked orphaned
  UniqueFd stop_event;          // readable once the pool stops; wakes every waiting thread

  std::mutex mutex;
  std::condition_variable changed;
  int threads = 0;                    // live threads, the timer included
  Connection* connections = nullptr;  // every live connection
  size_t connection_count = 0;
  bool stopping = false;
  bool stop_signalled = false;

  struct PendingClose {
    Clock::time_point deadline;
    UniqueFd socket;
  };
  std::deque<PendingClose> pending_closes;  // deadlines in order (one fixed pause)
  bool timer_running = false;
  std::condition_variable timer_wake;
};

namespace {

using State = Pool::State;

// What a pool thread's blocking hook needs; lives on the thread's stack.
struct Worker {
  std::shared_ptr<State> state;
  Shard* shard;
};

void* RunThread(void* start) {
  std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(start));
  (*run)();
  return nullptr;
}

// Starts a detached thread with kWorkerStackBytes of stack that runs `body`.
// Returns false when the test hook or the system refuses (or memory runs
// out); `body` is then destroyed here and nothing else has changed.
template <class Body>
bool StartThread(const State& state, Body body) noexcept {
  if (state.may_start_thread && !state.may_start_thread()) return false;
  try {
    auto start = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, RunThread, start.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) return false;
    start.release();  // the new thread owns it
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void MarkOrphaned(State& state, Shard& shard) {
  if (!shard.orphaned.load()) {
    shard.orphaned.store(true);
    state.orphans.fetch_add(1);
  }
}

void ClearOrphaned(State& state, Shard& shard) {
  if (shard.orphaned.load()) {
    shard.orphaned.store(false);
    state.orphans.fetch_sub(1);
  }
}

void Work(std::shared_ptr<State> state, Shard* shard);

// Starts a thread that waits on `shard`. When that fails while no thread
// waits there, the shard is marked orphaned. Returns whether a thread started.
bool StartWorker(const std::shared_ptr<State>& state, Shard& shard) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stop_signalled) return false;
    shard.threads.fetch_add(1);
    ++state->threads;
    shard.waiting.fetch_add(1);
  }
  if (StartThread(*state, [state, &shard] { Work(state, &shard); })) {
    std::lock_guard lock(state->mutex);
    ClearOrphaned(*state, shard);
    return true;
  }
  std::lock_guard lock(state->mutex);
  shard.waiting.fetch_sub(1);
  shard.threads.fetch_sub(1);
  --state->threads;
  if (shard.waiting.load() == 0 && !state->stop_signalled) MarkOrphaned(*state, shard);
  state->changed.notify_all();
  return false;
}

// The hook of every pool thread: the thread is about to block, so its set
// gets a waiting thread unless one is there.
void EnsureWaiter(void* context) {
  Worker& worker = *static_cast<Worker*>(context);
  if (worker.shard->waiting.load() == 0) StartWorker(worker.state, *worker.shard);
}

// A thread about to wait on `own` while some shard is orphaned: it waits
// there instead when `own` has another waiter; a thread of an orphaned
// shard ends its orphaning. Returns the shard to wait on (the thread counts
// as waiting on it).
Shard* Adopt(State& state, Shard* own) {
  std::lock_guard lock(state.mutex);
  if (own->orphaned.load()) {
    ClearOrphaned(state, *own);
    return own;
  }
  if (own->waiting.load() < 2) return own;
  for (auto& shard : state.shards) {
    if (!shard->orphaned.load()) continue;
    ClearOrphaned(state, *shard);
    own->waiting.fetch_sub(1);
    own->threads.fetch_sub(1);
    shard->threads.fetch_add(1);
    shard->waiting.fetch_add(1);
    return shard.get();
  }
  return own;
}

void Forget(State& state, Connection* connection) {
  std::lock_guard lock(state.mutex);
  if (connection->prev_ != nullptr) connection->prev_->next_ = connection->next_;
  if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
  if (state.connections == connection) state.connections = connection->next_;
  if (--state.connection_count == 0) state.changed.notify_all();
}

// A parked connection belongs to its epoll set: Park hands it over as the
// event's pointer (op: EPOLL_CTL_ADD or EPOLL_CTL_MOD), and TakeReady takes
// it back from the event that epoll_wait returned. From the moment it is
// armed, another thread may own it. Returns the connection when the set
// refused it, else nullptr.
std::unique_ptr<Connection> Park(Shard& shard, std::unique_ptr<Connection> connection, int op) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  int fd = connection->fd();
  event.data.ptr = connection.release();
  if (epoll_ctl(shard.epoll.get(), op, fd, &event) == 0) return nullptr;
  return std::unique_ptr<Connection>(static_cast<Connection*>(event.data.ptr));
}

// The connection that `event` hands back; nullptr for the pool's stop event,
// which carries no pointer.
std::unique_ptr<Connection> TakeReady(const epoll_event& event) {
  return std::unique_ptr<Connection>(static_cast<Connection*>(event.data.ptr));
}

// The timer thread: closes each paused socket once its deadline has passed
// (every one at once when the pool stops), and ends once the pool has stopped
// and none is left.
void CloseAfterPauses(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->pending_closes.empty() &&
        (state->stopping || state->pending_closes.front().deadline <= Clock::now())) {
      UniqueFd socket = std::move(state->pending_closes.front().socket);
      state->pending_closes.pop_front();
      lock.unlock();
      socket = UniqueFd();
      lock.lock();
      continue;
    }
    if (state->stop_signalled && state->pending_closes.empty()) break;
    if (state->pending_closes.empty()) {
      state->timer_wake.wait(lock);
    } else {
      state->timer_wake.wait_until(lock, state->pending_closes.front().deadline);
    }
  }
  state->timer_running = false;
  --state->threads;
  state->changed.notify_all();
}

// Queues `socket` (its sending side already shut) to close after
// kClosePauseMs, starting the timer thread when it is not running. Without a
// timer thread the socket closes at once, with any others still queued.
void CloseAfterPause(const std::shared_ptr<State>& state, UniqueFd socket) {
  {
    std::lock_guard lock(state->mutex);
    state->pending_closes.push_back(
        {Clock::now() + std::chrono::milliseconds(kClosePauseMs), std::move(socket)});
    if (state->timer_running) {
      state->timer_wake.notify_one();
      return;
    }
    state->timer_running = true;
    ++state->threads;
  }
  if (StartThread(*state, [state] { CloseAfterPauses(state); })) return;
  std::deque<State::PendingClose> now;
  std::lock_guard lock(state->mutex);
  now.swap(state->pending_closes);
  state->timer_running = false;
  --state->threads;
  state->changed.notify_all();
}

void Serve(const std::shared_ptr<State>& state, Shard& shard,
           std::unique_ptr<Connection> connection) {
  switch (connection->Run()) {
    case Connection::Next::kPark:
      if (auto refused = Park(shard, std::move(connection), EPOLL_CTL_MOD)) {
        Forget(*state, refused.get());
      }
      return;
    case Connection::Next::kClose:
      Forget(*state, connection.get());
      return;
    case Connection::Next::kCloseAfterPause: {
      Forget(*state, connection.get());
      UniqueFd socket = connection->TakeSocket();
      connection.reset();
      CloseAfterPause(state, std::move(socket));
      return;
    }
  }
}

// True when a thread whose epoll_wait timed out on `shard` may end: the
// shard keeps another waiting thread and its minimum, and no shard needs it.
bool MayEnd(State& state, Shard& shard) {
  std::lock_guard lock(state.mutex);
  if (shard.threads.load() > kMinThreadsPerShard && shard.waiting.load() > 0 &&
      state.orphans.load() == 0) {
    shard.threads.fetch_sub(1);
    --state.threads;
    state.changed.notify_all();
    return true;
  }
  return false;
}

void Work(std::shared_ptr<State> state, Shard* shard) {
  const int timeout_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kIdleThreadTimeout).count());
  Worker worker{state, shard};
  blocking::SetThreadHook({EnsureWaiter, &worker});
  bool counted = true;  // StartWorker counted this thread as waiting
  for (;;) {
    if (!counted) shard->waiting.fetch_add(1);
    counted = false;
    if (state->orphans.load(std::memory_order_relaxed) > 0)
      worker.shard = shard = Adopt(*state, shard);
    epoll_event event{};
    int n = epoll_wait(shard->epoll.get(), &event, 1, timeout_ms);
    int still_waiting = shard->waiting.fetch_sub(1) - 1;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (MayEnd(*state, *shard)) break;
      continue;
    }
    std::unique_ptr<Connection> connection = n > 0 ? TakeReady(event) : nullptr;
    if (connection == nullptr) {  // the pool stops
      std::lock_guard lock(state->mutex);
      shard->threads.fetch_sub(1);
      --state->threads;
      state->changed.notify_all();
      break;
    }
    if (still_waiting == 0 && shard->threads.load() < kEagerThreads) StartWorker(state, *shard);
    Serve(state, *shard, std::move(connection));
  }
  blocking::SetThreadHook({});
}

// The shard for a new connection: the next in turn that is not orphaned
// (any, when all are).
Shard& PickShard(State& state) {
  size_t count = state.shards.size();
  size_t first = state.next_shard.fetch_add(1) % count;
  if (state.orphans.load(std::memory_order_relaxed) > 0) {
    for (size_t i = 0; i < count; ++i) {
      Shard& shard = *state.shards[(first + i) % count];
      if (!shard.orphaned.load()) return shard;
    }
  }
  return *state.shards[first];
}

// Tries again to start a thread for each orphaned shard, up to the first
// start that fails.
void RetryOrphans(const std::shared_ptr<State>& state) {
  for (auto& shard : state->shards) {
    if (shard->orphaned.load() && !StartWorker(state, *shard)) return;
  }
}

// The CPUs this process may run on (its affinity mask), which a process held
// to fewer CPUs than the machine has (taskset, a container's cpuset) sees.
int UsableCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

Pool::Pool(Handler handler, std::function<bool()> may_start_thread)
    : state_(std::make_shared<State>(std::move(handler), std::move(may_start_thread))) {
  state_->stop_event = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int shard_count = UsableCpus();
  for (int i = 0; i < shard_count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    // The stop event carries no connection (TakeReady).
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered: every waiter sees it
    event.data.ptr = nullptr;
    epoll_ctl(shard->epoll.get(), EPOLL_CTL_ADD, state_->stop_event.get(), &event);
    state_->shards.push_back(std::move(shard));
  }
  for (auto& shard : state_->shards) {
    for (int i = 0; i < kMinThreadsPerShard; ++i) StartWorker(state_, *shard);
  }
}

Pool::~Pool() = default;

void Pool::Add(UniqueFd socket, std::string remote_addr) {
  if (state_->orphans.load(std::memory_order_relaxed) > 0) RetryOrphans(state_);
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
  if (auto refused = Park(PickShard(*state_), std::move(connection), EPOLL_CTL_ADD)) {
    Forget(*state_, refused.get());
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
  state_->timer_wake.notify_all();
  uint64_t one = 1;
  if (::write(state_->stop_event.get(), &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow, which one write cannot cause.
  }
  state_->changed.wait(lock, [this] { return state_->threads == 0; });
}

}  // namespace http::internal
