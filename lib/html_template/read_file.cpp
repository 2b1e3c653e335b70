// Whole-file reads, the way that costs the calling thread least. A thread
// that may run on several CPUs reads through an io_uring of its own: one
// batch of four linked steps opens the file into slot 0 of the ring's file
// table, reads up to kReadBytes, reads one byte more (which must find the
// end: a short read ends only a regular file, and an open by path does not
// say what the file is), and closes the slot. The links are hard, so every
// step runs and reports even after an earlier one failed, and the batch
// always leaves the slot empty; the first failure is the one reported. The
// ring is set up at a thread's first file and closed when the thread ends;
// a kernel without the needed operations, or a child process after fork
// (which shares the ring's memory with its parent), reads plainly instead,
// and so does a file that did not end within one batch.
// A thread held to one CPU reads plainly: open, read to the end, close. When
// the whole process is held to that CPU (taskset), no two of its threads run
// at once, so the descriptor table's lock, which the ring avoids, is never
// contended, and the plain calls cost less than a ring's batch.
// Tests: tests/html_template/parse_test.cpp (through ParseFiles).
#include "html_template/internal/read_file.hpp"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "posix/posix.hpp"

namespace html_template::internal {
namespace {

// The steps of one batch, by their user data.
enum Step : unsigned { kOpen, kRead, kEndProbe, kClose, kSteps };

class Ring {
 public:
  Ring() { usable_ = SetUp(); }
  ~Ring() {
    if (map_ != MAP_FAILED) munmap(map_, map_size_);
    if (sqes_ != MAP_FAILED) munmap(sqes_, sqes_size_);
    if (fd_ >= 0) close(fd_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool usable() const { return usable_; }
  // In a child after fork: the ring's memory is shared with the parent, so
  // the child must not submit through it.
  void Disable() { usable_ = false; }

  std::optional<FileRead> Read(const std::string& path);

 private:
  bool SetUp();
  io_uring_sqe& Prepare(unsigned index, Step step, uint8_t opcode);
  bool SubmitAndWait();
  unsigned Reap();

  int fd_ = -1;
  bool usable_ = false;
  void* map_ = MAP_FAILED;
  size_t map_size_ = 0;
  void* sqes_ = MAP_FAILED;
  size_t sqes_size_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  io_uring_sqe* sqe_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  int32_t results_[kSteps] = {};
  // Written by the kernel while a batch runs, so they live as long as the ring.
  std::unique_ptr<char[]> buffer_;
  char probe_ = 0;
};

bool Ring::SetUp() {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  fd_ = static_cast<int>(syscall(__NR_io_uring_setup, kSteps, &params));
  if (fd_ < 0) {  // a kernel without those set-up flags
    params = {};
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, kSteps, &params));
  }
  if (fd_ < 0 || (params.features & IORING_FEAT_SINGLE_MMAP) == 0) return false;
  map_size_ = std::max<size_t>(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                               params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
              IORING_OFF_SQ_RING);
  sqes_size_ = params.sq_entries * sizeof(io_uring_sqe);
  sqes_ = mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
               IORING_OFF_SQES);
  if (map_ == MAP_FAILED || sqes_ == MAP_FAILED) return false;
  char* ring = static_cast<char*>(map_);
  sq_tail_ = reinterpret_cast<unsigned*>(ring + params.sq_off.tail);
  sq_mask_ = *reinterpret_cast<unsigned*>(ring + params.sq_off.ring_mask);
  sq_array_ = reinterpret_cast<unsigned*>(ring + params.sq_off.array);
  sqe_ = static_cast<io_uring_sqe*>(sqes_);
  cq_head_ = reinterpret_cast<unsigned*>(ring + params.cq_off.head);
  cq_tail_ = reinterpret_cast<unsigned*>(ring + params.cq_off.tail);
  cq_mask_ = *reinterpret_cast<unsigned*>(ring + params.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe*>(ring + params.cq_off.cqes);

  // The file table: one empty slot.
  io_uring_rsrc_register files{};
  files.nr = 1;
  files.flags = IORING_RSRC_REGISTER_SPARSE;
  if (syscall(__NR_io_uring_register, fd_, IORING_REGISTER_FILES2, &files, sizeof files) < 0) {
    return false;
  }
  // The operations of a batch must all be known to the kernel.
  constexpr unsigned kProbeOps = 256;
  auto probe =
      std::make_unique<char[]>(sizeof(io_uring_probe) + kProbeOps * sizeof(io_uring_probe_op));
  auto* ops = reinterpret_cast<io_uring_probe*>(probe.get());
  if (syscall(__NR_io_uring_register, fd_, IORING_REGISTER_PROBE, ops, kProbeOps) < 0) return false;
  for (unsigned op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE}) {
    if (op > ops->last_op || (ops->ops[op].flags & IO_URING_OP_SUPPORTED) == 0) return false;
  }
  buffer_ = std::make_unique_for_overwrite<char[]>(kReadBytes);
  return true;
}

io_uring_sqe& Ring::Prepare(unsigned index, Step step, uint8_t opcode) {
  unsigned slot = (*sq_tail_ + index) & sq_mask_;
  io_uring_sqe& sqe = sqe_[slot];
  std::memset(&sqe, 0, sizeof sqe);
  sqe.opcode = opcode;
  sqe.user_data = step;
  sq_array_[slot] = slot;
  return sqe;
}

unsigned Ring::Reap() {
  unsigned head = *cq_head_;
  unsigned tail = std::atomic_ref<unsigned>(*cq_tail_).load(std::memory_order_acquire);
  unsigned reaped = 0;
  for (; head != tail; ++head, ++reaped) {
    const io_uring_cqe& cqe = cqes_[head & cq_mask_];
    if (cqe.user_data < kSteps) results_[cqe.user_data] = cqe.res;
  }
  std::atomic_ref<unsigned>(*cq_head_).store(head, std::memory_order_release);
  return reaped;
}

// Submits the prepared batch and waits for all of its completions. False
// when the ring fails; the batch may then still be running, so the ring and
// its buffers are kept (and never used again) until the thread ends.
bool Ring::SubmitAndWait() {
  std::atomic_ref<unsigned>(*sq_tail_).store(*sq_tail_ + kSteps, std::memory_order_release);
  unsigned submitted = 0;
  while (submitted < kSteps) {
    long n = syscall(__NR_io_uring_enter, fd_, kSteps - submitted, kSteps, IORING_ENTER_GETEVENTS,
                     nullptr, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    submitted += static_cast<unsigned>(n);
  }
  unsigned reaped = Reap();
  while (reaped < kSteps) {
    long n =
        syscall(__NR_io_uring_enter, fd_, 0, kSteps - reaped, IORING_ENTER_GETEVENTS, nullptr, 0);
    if (n < 0 && errno != EINTR) return false;
    reaped += Reap();
  }
  return true;
}

std::optional<FileRead> Ring::Read(const std::string& path) {
  io_uring_sqe& open = Prepare(0, kOpen, IORING_OP_OPENAT);
  open.fd = AT_FDCWD;
  open.addr = reinterpret_cast<uintptr_t>(path.c_str());
  open.open_flags = O_RDONLY;  // a ring slot is never inherited by exec
  open.file_index = 1;         // slot 0
  open.flags = IOSQE_IO_HARDLINK;
  io_uring_sqe& read = Prepare(1, kRead, IORING_OP_READ);
  read.fd = 0;
  read.flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  read.addr = reinterpret_cast<uintptr_t>(buffer_.get());
  read.len = kReadBytes;
  read.off = UINT64_MAX;  // from the file's position
  io_uring_sqe& probe = Prepare(2, kEndProbe, IORING_OP_READ);
  probe.fd = 0;
  probe.flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  probe.addr = reinterpret_cast<uintptr_t>(&probe_);
  probe.len = 1;
  probe.off = UINT64_MAX;
  io_uring_sqe& close_slot = Prepare(3, kClose, IORING_OP_CLOSE);
  close_slot.file_index = 1;
  if (!SubmitAndWait()) {
    usable_ = false;
    return std::nullopt;
  }
  const int32_t opened = results_[kOpen];
  const int32_t got = results_[kRead];
  const int32_t more = results_[kEndProbe];
  if (opened == -EINVAL) {  // a kernel that cannot open into a slot
    usable_ = false;
    return std::nullopt;
  }
  if (opened < 0) return FileRead{{}, "open", -opened};
  if (got < 0) return FileRead{{}, "read", -got};
  if (more < 0) return FileRead{{}, "read", -more};
  if (more > 0) return std::nullopt;  // longer than one batch reads
  return FileRead{std::string(buffer_.get(), static_cast<size_t>(got)), nullptr, 0};
}

// Reads with plain system calls into `buffer` (kReadBytes long): open, read
// until a read returns nothing, close.
FileRead ReadPlainly(const std::string& path, char* buffer) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileRead{{}, "open", errno};
  FileRead result;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead{{}, "read", errno};
    if (n == 0) return result;
    result.text.append(buffer, static_cast<size_t>(n));
  }
}

// What a thread reads files with, chosen at its first file.
struct ThreadReader {
  ThreadReader() {
    if (posix::UsableCpus() > 1) ring = std::make_unique<Ring>();
  }
  // The buffer of plain reads, made at the first one.
  char* Buffer() {
    if (buffer == nullptr) buffer = std::make_unique_for_overwrite<char[]>(kReadBytes);
    return buffer.get();
  }
  std::unique_ptr<Ring> ring;  // when the thread may run on several CPUs
  std::unique_ptr<char[]> buffer;
};

thread_local std::unique_ptr<ThreadReader> tl_reader;

void DisableRingInChild() {
  if (tl_reader != nullptr && tl_reader->ring != nullptr) tl_reader->ring->Disable();
}

[[maybe_unused]] const int kForkHandler = pthread_atfork(nullptr, nullptr, DisableRingInChild);

}  // namespace

FileRead ReadOnThisThread(const std::string& path) {
  if (tl_reader == nullptr) tl_reader = std::make_unique<ThreadReader>();
  if (Ring* ring = tl_reader->ring.get(); ring != nullptr && ring->usable()) {
    if (std::optional<FileRead> read = ring->Read(path)) return std::move(*read);
  }
  return ReadPlainly(path, tl_reader->Buffer());
}

}  // namespace html_template::internal
