// The peer for bench/convert_vs_md4c.py: Markdown on standard input, md4c's
// HTML (CommonMark dialect, default renderer flags) on standard output,
// through stdio. Built only in the bench tree, when md4c is installed.
#include <md4c-html.h>

#include <cstdio>
#include <cstdlib>

int main() {
  size_t size = 0, capacity = 64 * 1024;
  char* text = static_cast<char*>(std::malloc(capacity));
  for (size_t n; text != nullptr && (n = std::fread(text + size, 1, capacity - size, stdin)) > 0;) {
    size += n;
    if (size == capacity) text = static_cast<char*>(std::realloc(text, capacity *= 2));
  }
  if (text == nullptr) return 1;
  auto write = [](const MD_CHAR* html, MD_SIZE n, void*) { std::fwrite(html, 1, n, stdout); };
  const int failed =
      md_html(text, static_cast<MD_SIZE>(size), write, nullptr, MD_DIALECT_COMMONMARK, 0);
  std::free(text);
  return failed != 0 || std::fflush(stdout) != 0;
}
