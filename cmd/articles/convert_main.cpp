// convert: reads Markdown on standard input and writes ConvertToHTML's
// fragment to standard output, byte for byte. A developer tool for
// conformance tests and benchmarks.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/articles/markdown.hpp"

int main() {
  std::string markdown;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      markdown.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      std::perror("convert: read");
      return 1;
    }
  }
  articles::Conversion result = articles::ConvertToHTML(std::move(markdown));
  if (result.error) {
    std::fprintf(stderr, "%s\n", result.error->c_str());
    return 1;
  }
  const std::string& html = result.html;
  for (size_t done = 0; done < html.size();) {
    ssize_t n = write(STDOUT_FILENO, html.data() + done, html.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("convert: write");
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}
