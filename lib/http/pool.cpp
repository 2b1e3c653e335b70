// The connection pool: parked connections wait in epoll sets (EPOLLONESHOT),
// and threads take turns waiting on them; the thread that wakes for a
// connection owns it until it parks or closes it, so a request is served by
// the thread the kernel woke, with no second wake-up. All threads share the
// pool's state, so the Pool object itself can go away while serving goes on.
// Tests: tests/http/connection_test.cpp (long handlers, pauses, stopping).
#include "http/pool.hpp"

#include <fcntl.h>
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
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Connections are spread over a few sets (shards) so that the threads of one
// set rarely contend for its lock. Connections that close after a pause wait
// in the queue of the housekeeper thread instead of holding a worker; the
// housekeeper also starts a worker for a shard whose threads have all been
// away for kStallInterval while one of its connections is ready (past
// kBusyThreads, only when those threads are blocked rather than computing).
namespace http::internal {
namespace {

using Clock = std::chrono::steady_clock;

// One epoll set and the threads that take turns waiting on it.
struct Shard {
  UniqueFd epoll;
  std::atomic<int> waiting{0};        // threads inside epoll_wait
  std::atomic<uint64_t> returns{0};   // counts threads coming back to wait
  // Guarded by State::mutex:
  int threads = 0;
  bool stall_watch = false;  // the housekeeper checks whether its threads come back
  uint64_t seen_returns = 0;
  // Its threads, to tell blocked ones from busy ones.
  struct Member {
    pid_t id;
    clockid_t cpu_clock;
    int64_t seen_cpu_ns;
  };
  std::vector<Member> members;
  int blocked_checks = 0;  // checks in a row that found all of them blocked
};

}  // namespace

struct Pool::State {
  explicit State(Handler serve) : handler(std::move(serve)) {}

  Handler handler;
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<size_t> next_shard{0};
  UniqueFd stop_event;  // readable once the pool stops; wakes every waiting thread

  std::mutex mutex;
  std::condition_variable changed;
  int threads = 0;                    // live threads, the housekeeper included
  Connection* connections = nullptr;  // every live connection
  size_t connection_count = 0;
  bool stopping = false;
  bool stop_signalled = false;

  struct PendingClose {
    Clock::time_point deadline;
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

bool Arm(Shard& shard, Connection* connection, int op) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.ptr = connection;
  return epoll_ctl(shard.epoll.get(), op, connection->fd(), &event) == 0;
}

void StartWorker(const std::shared_ptr<State>& state, Shard& shard,
                 std::unique_ptr<Connection> first = nullptr);

int64_t CpuNs(clockid_t clock) {
  timespec used{};
  if (clock_gettime(clock, &used) != 0) return 0;
  return used.tv_sec * 1000000000LL + used.tv_nsec;
}

// True when the thread is running or ready to run, by its state in
// /proc/self/task/ID/stat.
bool Runnable(pid_t id) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(id));
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  char text[512];
  ssize_t n = ::read(file.get(), text, sizeof text - 1);
  if (n <= 0) return false;
  std::string_view stat(text, static_cast<size_t>(n));
  size_t name_end = stat.rfind(") ");
  return name_end != std::string_view::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'R';
}

// True when every thread of the shard is blocked: it has used almost no CPU
// since the last check and is not waiting for a CPU either. Threads that
// compute, or sleep only briefly on a lock, are busy.
bool AllBlocked(Shard& shard) {
  bool blocked = true;
  for (Shard::Member& member : shard.members) {
    int64_t cpu_ns = CpuNs(member.cpu_clock);
    int64_t used = cpu_ns - member.seen_cpu_ns;
    member.seen_cpu_ns = cpu_ns;
    if (used > kStallInterval.count() * 1000000 / 10 || Runnable(member.id)) blocked = false;
  }
  return blocked;
}

// The last waiting thread of `shard` has taken a connection. Below
// kEagerThreads a new worker starts at once; otherwise the housekeeper
// watches the shard, and starts a worker only when a connection of the shard
// is ready while none of its threads has come back to wait for
// kStallInterval (all of them blocked or busy for long). So CPU-bound load
// does not pile up threads, and a blocked handler holds up its shard's other
// connections for about kStallInterval at most.
void NoneWaits(const std::shared_ptr<State>& state, Shard& shard) {
  {
    std::lock_guard lock(state->mutex);
    if (shard.threads >= kEagerThreads) {
      if (!shard.stall_watch) {
        shard.stall_watch = true;
        shard.seen_returns = shard.returns.load();
        AllBlocked(shard);  // the CPU times to compare with at the first check
        shard.blocked_checks = 0;
        state->housekeeping.notify_one();
      }
      return;
    }
  }
  StartWorker(state, shard);
}

void Serve(State& state, Shard& shard, std::unique_ptr<Connection> connection) {
  switch (connection->Run()) {
    case Connection::Next::kPark: {
      // From the moment it is armed, another thread may own it.
      Connection* parked = connection.release();
      if (!Arm(shard, parked, EPOLL_CTL_MOD)) {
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
          {Clock::now() + std::chrono::milliseconds(kClosePauseMs), std::move(socket)});
      state.housekeeping.notify_one();
      return;
    }
  }
}

void Work(std::shared_ptr<State> state, Shard* shard, std::unique_ptr<Connection> first) {
  const int timeout_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kIdleThreadTimeout).count());
  const pid_t thread_id = gettid();
  clockid_t cpu_clock = CLOCK_THREAD_CPUTIME_ID;
  pthread_getcpuclockid(pthread_self(), &cpu_clock);
  {
    std::lock_guard lock(state->mutex);
    shard->members.push_back({thread_id, cpu_clock, CpuNs(cpu_clock)});
  }
  if (first != nullptr) Serve(*state, *shard, std::move(first));
  for (;;) {
    epoll_event event{};
    shard->returns.fetch_add(1, std::memory_order_relaxed);
    shard->waiting.fetch_add(1);
    int n = epoll_wait(shard->epoll.get(), &event, 1, timeout_ms);
    int still_waiting = shard->waiting.fetch_sub(1) - 1;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      std::lock_guard lock(state->mutex);
      if (shard->threads > kMinThreadsPerShard) break;
      continue;
    }
    if (n < 0 || event.data.ptr == nullptr) break;  // the pool stops
    std::unique_ptr<Connection> connection(static_cast<Connection*>(event.data.ptr));
    if (still_waiting == 0) NoneWaits(state, *shard);
    Serve(*state, *shard, std::move(connection));
  }
  std::lock_guard lock(state->mutex);
  auto& members = shard->members;
  members.erase(std::find_if(members.begin(), members.end(),
                             [&](const Shard::Member& m) { return m.id == thread_id; }));
  --shard->threads;
  --state->threads;
  state->changed.notify_all();
}

void StartWorker(const std::shared_ptr<State>& state, Shard& shard,
                 std::unique_ptr<Connection> first) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stop_signalled && first == nullptr) return;
    ++shard.threads;
    ++state->threads;
  }
  try {
    std::thread(Work, state, &shard, std::move(first)).detach();
  } catch (const std::system_error&) {
    // Out of threads: the running ones go on serving (a connection that was
    // taken for the new thread is served here instead).
    if (first != nullptr) Serve(*state, shard, std::move(first));
    std::lock_guard lock(state->mutex);
    --shard.threads;
    --state->threads;
    state->changed.notify_all();
  }
}

// The housekeeper: closes sockets whose pause has passed and, for shards
// under stall watch whose threads have all been away for a whole
// kStallInterval, takes a ready connection off the shard (if one is ready)
// and starts a worker with it.
// The CPUs this process may run on (its affinity mask), which a process held
// to fewer CPUs than the machine has (taskset, a container's cpuset) sees.
int UsableCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void Housekeep(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  auto next_stall_check = Clock::time_point::max();
  for (;;) {
    auto now = Clock::now();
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
    bool watching = false;
    if (now >= next_stall_check || next_stall_check == Clock::time_point::max()) {
      std::vector<Shard*> stalled;
      for (auto& shard : state->shards) {
        if (!shard->stall_watch) continue;
        uint64_t returns = shard->returns.load();
        if (shard->waiting.load() > 0) {
          shard->stall_watch = false;
          continue;
        }
        watching = true;
        // Past kBusyThreads, threads that are busy rather than blocked get no
        // help: more of them would only share the same CPUs.
        shard->blocked_checks = AllBlocked(*shard) ? shard->blocked_checks + 1 : 0;
        if (now >= next_stall_check && returns == shard->seen_returns &&
            (shard->threads < kBusyThreads || shard->blocked_checks >= kBlockedChecks)) {
          stalled.push_back(shard.get());
        }
        shard->seen_returns = returns;
      }
      next_stall_check = watching ? now + kStallInterval : Clock::time_point::max();
      if (!stalled.empty() && !state->stop_signalled) {
        lock.unlock();
        for (Shard* shard : stalled) {
          epoll_event event{};
          if (epoll_wait(shard->epoll.get(), &event, 1, 0) == 1 && event.data.ptr != nullptr) {
            StartWorker(state, *shard,
                        std::unique_ptr<Connection>(static_cast<Connection*>(event.data.ptr)));
          }
        }
        lock.lock();
      }
    }
    auto wake = next_stall_check;
    if (!state->pending_closes.empty()) wake = std::min(wake, state->pending_closes.front().deadline);
    bool watch_requested = std::any_of(state->shards.begin(), state->shards.end(),
                                       [](const auto& shard) { return shard->stall_watch; });
    if (watch_requested && wake == Clock::time_point::max()) wake = now + kStallInterval;
    if (wake == Clock::time_point::max()) {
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
  state_->stop_event = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int shard_count = UsableCpus();
  for (int i = 0; i < shard_count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered: every waiter sees it
    event.data.ptr = nullptr;
    epoll_ctl(shard->epoll.get(), EPOLL_CTL_ADD, state_->stop_event.get(), &event);
    state_->shards.push_back(std::move(shard));
  }
  {
    std::lock_guard lock(state_->mutex);
    ++state_->threads;
  }
  try {
    std::thread(Housekeep, state_).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mutex);
    --state_->threads;
  }
  for (auto& shard : state_->shards) {
    for (int i = 0; i < kMinThreadsPerShard; ++i) StartWorker(state_, *shard);
  }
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
  Shard& shard = *state_->shards[state_->next_shard.fetch_add(1) % state_->shards.size()];
  Connection* parked = connection.release();
  if (!Arm(shard, parked, EPOLL_CTL_ADD)) {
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
