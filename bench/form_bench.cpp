// Form parser on a realistic post: a 4 KiB Markdown article as the field
// "editor-textarea", URL-encoded as a browser sends it, and as a multipart part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/internal/form.hpp"

namespace {

// Times http::FormValue on one article sent in two encodings. Each benchmark builds its body once;
// Post then wraps it in a MemoryBody, sets up a request around that reader and asks for the field,
// over and over. MemoryBody only views the bytes and uses them up as it is read, so the string
// must outlive the reader and each iteration needs a new one.
class MemoryBody : public http::Body {
 public:
  explicit MemoryBody(std::string_view bytes) : bytes_(bytes) {}
  ReadResult Read(std::span<char> dst) override {
    // The end is reported by a call of its own, after the one that delivered the last bytes.
    if (bytes_.empty()) return {0, Status::kEnd};
    size_t n = std::min(dst.size(), bytes_.size());
    std::memcpy(dst.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return {n, Status::kData};
  }

 private:
  std::string_view bytes_;
};

std::string Article() {
  const std::string section =
      "## A section heading\n\nSome *emphasised* text, a [link](https://example.com/a?b=c&d=e) "
      "and `code`, then more words to fill the line; 50% of it is plain.\n\n"
      "- first item\n- second item with **strong** text\n\n> a quote, with \"quotes\"\n\n";
  std::string md = "# Article title\n\n";
  while (md.size() < 4096) md += section;
  // The last section is cut wherever byte 4096 falls, so the length stays the same if the
  // section's text changes.
  md.resize(4096);
  return md;
}

std::string UrlEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 from 0x80 up; '#' (0x23)
  // becomes %23 and a line feed %0A.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A space takes the short form '+', so a real plus sign goes to the branch below and becomes
      // %2B.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Asks for the field of one post of `body` as `content_type`, each iteration.
void Post(benchmark::State& state, const std::string& content_type, const std::string& body) {
  for (auto _ : state) {
    MemoryBody reader(body);
    http::Request r;
    r.header.Add("Content-Type", content_type);
    r.body = &reader;
    r.content_length = static_cast<int64_t>(body.size());
    std::string md = http::FormValue(r, "editor-textarea");
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_UrlEncodedArticle(benchmark::State& state) {
  Post(state, "application/x-www-form-urlencoded", "editor-textarea=" + UrlEncode(Article()));
}
BENCHMARK(BM_UrlEncodedArticle);

// The post of bench/load/finished_edit.lua: 46 copies of one paragraph, every
// byte but letters, digits and "-._~" escaped (spaces too, as "%20"), so an
// escape comes about every fifth byte.
void BM_UrlEncodedLoadPost(benchmark::State& state) {
  const std::string paragraph =
      "An article paragraph with *emphasis*, `code` and a [link](https://example.com/page).\n\n";
  std::string article;
  for (int i = 0; i < 46; ++i) article += paragraph;
  std::string encoded = UrlEncode(article);
  std::string escaped_spaces;
  for (char c : encoded) escaped_spaces += c == '+' ? std::string("%20") : std::string(1, c);
  Post(state, "application/x-www-form-urlencoded", "editor-textarea=" + escaped_spaces);
}
BENCHMARK(BM_UrlEncodedLoadPost);

void BM_MultipartArticle(benchmark::State& state) {
  const std::string boundary = "----FormBoundary7MA4YWxkTrZu0gW";
  Post(state, "multipart/form-data; boundary=" + boundary,
       "--" + boundary + "\r\nContent-Disposition: form-data; name=\"editor-textarea\"\r\n\r\n" +
           Article() + "\r\n--" + boundary + "--\r\n");
}
BENCHMARK(BM_MultipartArticle);

}  // namespace

BENCHMARK_MAIN();
