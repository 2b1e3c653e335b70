// convert: reads Markdown on standard input and writes ConvertToHTML's
// fragment to standard output, byte for byte; a developer tool for the
// conformance tests and the benchmarks (bench/convert_vs_md4c.py). A file is
// mapped whole at the size fstat gives; other input (a pipe) is read into a
// mapping that grows by remapping, never by copying. The HTML goes out in
// pieces as the converter writes its blocks.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/articles/markdown.hpp"

namespace {

constexpr size_t kFirstReadMapping = size_t{1} << 20;

// Standard input's bytes, mapped; the mapping lives until the process ends.
struct Input {
  std::string_view text;
  std::optional<std::string> error;
};

std::string ErrorText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Reads standard input to its end into an anonymous mapping that doubles by
// mremap, which moves pages and copies none.
Input ReadStream() {
  size_t capacity = kFirstReadMapping;
  void* mapping =
      mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return {{}, ErrorText("mmap")};
  char* data = static_cast<char*>(mapping);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      void* grown = mremap(data, capacity, 2 * capacity, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) return {{}, ErrorText("mremap")};
      data = static_cast<char*>(grown);
      capacity *= 2;
    }
    const ssize_t n = read(STDIN_FILENO, data + size, capacity - size);
    if (n > 0) {
      size += static_cast<size_t>(n);
    } else if (n == 0) {
      return {{data, size}, std::nullopt};
    } else if (errno != EINTR) {
      return {{}, ErrorText("read")};
    }
  }
}

Input ReadInput() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return {{}, ErrorText("fstat")};
  // A regular file read from its start is mapped at its size; anything else
  // is read as a stream.
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || lseek(STDIN_FILENO, 0, SEEK_CUR) != 0) {
    return ReadStream();
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, STDIN_FILENO, 0);
  if (mapping == MAP_FAILED) return ReadStream();
  return {{static_cast<const char*>(mapping), size}, std::nullopt};
}

// Writes each piece to standard output whole.
class StandardOutput final : public commonmark::Output {
 public:
  std::optional<std::string> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ErrorText("write");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }
};

}  // namespace

int main() {
  const Input input = ReadInput();
  if (input.error) {
    std::fprintf(stderr, "convert: %s\n", input.error->c_str());
    return 1;
  }
  commonmark::StringOutput unused;
  StandardOutput output;
  const articles::Conversion result = articles::ConvertToHTMLInto(input.text, unused, output);
  if (result.error) {
    std::fprintf(stderr, "%s\n", result.error->c_str());
    return 1;
  }
  return 0;
}
