// The connection pool: parked connections wait in epoll sets (registered
// once, edge-triggered; see Slot), and threads take turns waiting on them;
// the thread that claims a connection owns it until it parks or closes it.
// A thread that is about to block calls the hook it installed with
// blocking::SetThreadHook, which starts another thread for its set when none
// waits there. Sockets that close after a pause wait on a timer thread. All
// threads share the pool's state, so the Pool object itself can go away
// while serving goes on.
// Tests: tests/http/pool_test.cpp (blocked handlers, refused thread starts),
// tests/http/connection_test.cpp (long handlers, pauses, stopping).
#include "http/internal/pool.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "blocking/blocking.hpp"
#include "posix/posix.hpp"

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

// A connection's place in the pool. Each connection is registered with its
// epoll set once, edge-triggered, so that serving a request costs no
// re-arming call. Any thread of the set may take an event for it at any
// time, so the slot's state decides who serves it: a thread that finds it
// parked takes it over (Claim); a thread that finds it served marks it woken
// again and leaves it; the serving thread looks at the socket once more when
// it finds that mark as it parks the connection (Release), so no event is
// lost. Slots live as long as the pool's state and are used again; an event
// names its slot's index and the generation of the connection it was
// registered for, so that an event that a thread took for a connection that
// has closed meanwhile finds a later generation and is dropped.
struct Slot {
  // The low half of `state`; the high half is the generation.
  static constexpr uint64_t kFree = 0;
  static constexpr uint64_t kParked = 1;
  static constexpr uint64_t kServed = 2;
  static constexpr uint64_t kWokenAgain = 4;    // with kServed: an event came meanwhile
  static constexpr uint64_t kEndSignalled = 8;  // with kServed: an event said the peer ended
  static constexpr uint64_t kBits = 0xFFFFFFFF;
  std::atomic<uint64_t> state{kFree};
  uint32_t index = 0;  // in State::chunks
  // Written under State::mutex; read by the thread that serves the slot.
  std::unique_ptr<Connection> connection;
  Shard* shard = nullptr;
  Slot* prev = nullptr;  // the live list, or (next only) the free list
  Slot* next = nullptr;
};

// Slots come in chunks, which stay where they are while threads look them up
// by index (State::chunks).
inline constexpr size_t kSlotsPerChunk = 1024;
inline constexpr size_t kMaxSlotChunks = 4096;  // room for 4,194,304 connections at once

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
  int threads = 0;  // live threads, the timer included
  // Every slot there has been, by index: chunk i holds the slots from
  // i * kSlotsPerChunk on. An entry is set once, under the mutex, before any
  // event can name a slot in it.
  std::array<std::atomic<Slot*>, kMaxSlotChunks> chunks{};
  std::vector<std::unique_ptr<Slot[]>> chunk_storage;
  uint32_t slot_count = 0;
  Slot* live = nullptr;        // the slots of live connections
  Slot* free_slots = nullptr;  // slots to use again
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

// The slot that an event names, or nullptr for the pool's stop event.
Slot* SlotOf(const State& state, const epoll_event& event) {
  if (event.data.u64 == 0) return nullptr;
  auto index = static_cast<uint32_t>(event.data.u64 >> 32);
  return state.chunks[index / kSlotsPerChunk].load(std::memory_order_acquire) +
         index % kSlotsPerChunk;
}

uint32_t GenerationOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

// Takes a slot for a new connection and lists it as live, parked, with a
// new generation. Returns nullptr when every slot is taken.
Slot* TakeSlot(State& state, std::unique_ptr<Connection>& connection, Shard& shard) {
  std::lock_guard lock(state.mutex);
  Slot* slot = state.free_slots;
  if (slot != nullptr) {
    state.free_slots = slot->next;
  } else {
    const uint32_t index = state.slot_count;
    const size_t chunk = index / kSlotsPerChunk;
    if (chunk >= kMaxSlotChunks) return nullptr;
    if (index % kSlotsPerChunk == 0) {
      state.chunk_storage.push_back(std::make_unique<Slot[]>(kSlotsPerChunk));
      state.chunks[chunk].store(state.chunk_storage.back().get(), std::memory_order_release);
    }
    slot = state.chunks[chunk].load(std::memory_order_relaxed) + index % kSlotsPerChunk;
    slot->index = index;
    ++state.slot_count;
  }
  slot->connection = std::move(connection);
  slot->shard = &shard;
  slot->prev = nullptr;
  slot->next = state.live;
  if (state.live != nullptr) state.live->prev = slot;
  state.live = slot;
  ++state.connection_count;
  if (state.stopping) ::shutdown(slot->connection->fd(), SHUT_RDWR);
  // Generation 0 never names a connection (the stop event's data is 0).
  uint64_t generation = GenerationOf(slot->state.load(std::memory_order_relaxed)) + 1;
  if (static_cast<uint32_t>(generation) == 0) generation = 1;
  slot->state.store(generation << 32 | Slot::kParked, std::memory_order_release);
  return slot;
}

// Ends the slot's connection's stay in the pool: the slot leaves the live
// list and is free for another connection. Returns the connection, which
// the caller destroys (or takes the socket of).
std::unique_ptr<Connection> Forget(State& state, Slot& slot) {
  std::lock_guard lock(state.mutex);
  if (slot.prev != nullptr) slot.prev->next = slot.next;
  if (slot.next != nullptr) slot.next->prev = slot.prev;
  if (state.live == &slot) state.live = slot.next;
  std::unique_ptr<Connection> connection = std::move(slot.connection);
  const uint64_t seen = slot.state.load(std::memory_order_relaxed);
  slot.state.store(seen & ~Slot::kBits, std::memory_order_release);  // kFree
  slot.prev = nullptr;
  slot.next = state.free_slots;
  state.free_slots = &slot;
  if (--state.connection_count == 0) state.changed.notify_all();
  return connection;
}

// Registers the socket of the slot's connection with its epoll set for good
// (edge-triggered). Returns false when the set refuses it.
bool Register(Slot& slot, int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.u64 =
      uint64_t{slot.index} << 32 | GenerationOf(slot.state.load(std::memory_order_relaxed));
  return epoll_ctl(slot.shard->epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// For a thread that took `event` for `slot` (`end` when it said the peer
// ended or failed): true when the thread now serves the connection; false
// when another thread serves it (which then looks at the socket once more)
// or the event was for an earlier connection of the slot.
bool Claim(Slot& slot, const epoll_event& event, bool end) {
  const auto generation = static_cast<uint32_t>(event.data.u64);
  const uint64_t end_bit = end ? Slot::kEndSignalled : 0;
  uint64_t seen = slot.state.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t bits = seen & Slot::kBits;
    if (GenerationOf(seen) != generation || bits == Slot::kFree) return false;
    const bool served = (bits & Slot::kServed) != 0;
    const uint64_t next = served ? seen | Slot::kWokenAgain | end_bit
                                 : (seen & ~Slot::kBits) | Slot::kServed | end_bit;
    if (slot.state.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return !served;
    }
  }
}

// For the serving thread once its connection waits for more bytes: parks
// it and returns true, unless an event came meanwhile: then the thread goes
// on serving it, `end` tells whether an event said the peer ended, and the
// result is false.
bool Release(Slot& slot, bool& end) {
  uint64_t seen = slot.state.load(std::memory_order_acquire);
  for (;;) {
    const bool woken = (seen & Slot::kWokenAgain) != 0;
    const uint64_t next = (seen & ~Slot::kBits) | (woken ? Slot::kServed : Slot::kParked);
    if (slot.state.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      end = (seen & Slot::kEndSignalled) != 0;
      return !woken;
    }
  }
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

// Serves the claimed slot's connection until it is parked or closed.
void Serve(const std::shared_ptr<State>& state, Slot& slot, bool end) {
  for (;;) {
    switch (slot.connection->Run(end)) {
      case Connection::Next::kPark:
        if (Release(slot, end)) return;
        continue;
      case Connection::Next::kClose:
        Forget(*state, slot).reset();  // closing the socket ends its registration
        return;
      case Connection::Next::kCloseAfterPause: {
        // Events for the socket during the pause name an earlier generation.
        UniqueFd socket = Forget(*state, slot)->TakeSocket();
        CloseAfterPause(state, std::move(socket));
        return;
      }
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
    Slot* slot = n > 0 ? SlotOf(*state, event) : nullptr;
    if (slot == nullptr) {  // the pool stops
      std::lock_guard lock(state->mutex);
      shard->threads.fetch_sub(1);
      --state->threads;
      state->changed.notify_all();
      break;
    }
    const bool end = (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (!Claim(*slot, event, end)) continue;
    if (still_waiting == 0 && shard->threads.load() < kEagerThreads) StartWorker(state, *shard);
    Serve(state, *slot, end);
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

}  // namespace

Pool::Pool(Handler handler, std::function<bool()> may_start_thread)
    : state_(std::make_shared<State>(std::move(handler), std::move(may_start_thread))) {
  state_->stop_event = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int shard_count = posix::UsableCpus();
  for (int i = 0; i < shard_count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epoll = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
    // The stop event carries no slot.
    epoll_event event{};
    event.events = EPOLLIN;  // level-triggered: every waiter sees it
    event.data.u64 = 0;      // SlotOf: no slot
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
  const int fd = socket.get();
  auto connection =
      std::make_unique<Connection>(std::move(socket), std::move(remote_addr), state_->handler);
  Slot* slot = TakeSlot(*state_, connection, PickShard(*state_));
  if (slot == nullptr) return;  // the connection closes
  // From here on another thread may serve the connection, close it and give
  // its slot to another: `slot` is not used again here unless the set refused it.
  if (!Register(*slot, fd)) Forget(*state_, *slot).reset();
}

void Pool::Stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (Slot* slot = state_->live; slot != nullptr; slot = slot->next) {
    ::shutdown(slot->connection->fd(), SHUT_RDWR);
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
