// Shared by the wire tests of the whole service (tests/service):
// a temporary working directory holding website/templates, request and reply
// texts. Dates are masked by wire::MaskDate. Nothing here uses gtest; a test
// asserts on what these return.
//
//   Workspace workspace;
//   workspace.Write("test.html", "{{define \"content\"}}Hi\n{{end}}");
//   wire::EditorProcess editor(workspace.Options());
//   wire::Masked reply = wire::MaskDate(*wire::RoundTrip(editor.port(), "GET /test/
//   HTTP/1.1\r\n...")); EXPECT_EQ(reply.raw, "HTTP/1.1 200 OK\r\nDate: <date>\r\n...");
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/wire.hpp"

namespace service_test {

// A fresh directory under the system's temporary directory with
// website/templates inside; removed with everything in it on destruction.
class Workspace {
 public:
  Workspace() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "editor-service-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    std::error_code ignored;
    std::filesystem::create_directories(Templates(), ignored);
  }
  ~Workspace() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path Templates() const { return root_ / "website" / "templates"; }

  // Writes the template file `name` with exactly `text`.
  void Write(const std::string& name, std::string_view text) const {
    std::ofstream(Templates() / name, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // Removes the template file or directory `name`, if there is one.
  void Remove(const std::string& name) const {
    std::error_code ignored;
    std::filesystem::remove_all(Templates() / name, ignored);
  }
  // Puts an empty directory where the template file `name` would be.
  void MakeDirectory(const std::string& name) const {
    Remove(name);
    std::error_code ignored;
    std::filesystem::create_directory(Templates() / name, ignored);
  }

  // Options that run the service in this directory.
  wire::EditorOptions Options() const {
    wire::EditorOptions options;
    options.working_directory = root_.string();
    return options;
  }

 private:
  std::filesystem::path root_;
};

// A GET request for `path` over HTTP/1.1 with "Host: editor".
inline std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: editor\r\n\r\n";
}

// A POST request for `path` over HTTP/1.1 with "Host: editor", the given
// "Content-Type", a "Content-Length" and `body`.
inline std::string Post(std::string_view path, std::string_view type, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: editor\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The raw form of a reply: the status line, the header lines in order and the
// body, each line ended by CR LF.
inline std::string Reply(std::string_view status_line, const std::vector<std::string>& lines,
                         std::string_view body) {
  std::string raw = std::string(status_line) + "\r\n";
  for (const std::string& line : lines) raw += line + "\r\n";
  return raw + "\r\n" + std::string(body);
}

}  // namespace service_test
