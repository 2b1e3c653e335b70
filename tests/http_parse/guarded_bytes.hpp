// Test helper: a copy of some bytes that ends right before an inaccessible
// page, so that a parser reading one byte past its input crashes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace http::testing {

class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t data_pages = (bytes.size() + page - 1) / page;
    size_ = (data_pages + 1) * page;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      map_ = nullptr;
      return;
    }
    map_ = static_cast<char*>(map);
    mprotect(map_ + data_pages * page, page, PROT_NONE);
    char* start = map_ + data_pages * page - bytes.size();
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    view_ = std::string_view(start, bytes.size());
  }
  ~GuardedBytes() {
    if (map_ != nullptr) munmap(map_, size_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // The copy, or an empty view when the mapping failed (the test then fails
  // on its content).
  std::string_view view() const { return view_; }

 private:
  char* map_ = nullptr;
  size_t size_ = 0;
  std::string_view view_;
};

}  // namespace http::testing
