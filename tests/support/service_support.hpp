// Shared by the wire tests of the whole service (tests/editor, tests/service):
// a temporary working directory holding website/templates, request and reply
// texts, the date forms of replies and log entries, and the raw reply with its
// Date value masked so that whole replies compare as bytes. Nothing here uses
// gtest; a test asserts on what these return.
//
//   Workspace workspace;
//   workspace.Write("test.html", "{{define \"content\"}}Hi\n{{end}}");
//   wire::EditorProcess editor(workspace.Options());
//   Masked reply = MaskDate(*wire::RoundTrip(editor.port(), "GET /test/ HTTP/1.1\r\n..."));
//   EXPECT_EQ(reply.raw, "HTTP/1.1 200 OK\r\nDate: <date>\r\n...");
#pragma once

#include <stdlib.h>

#include <array>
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

// True when `text` has the form of `shape`: each '9' of the shape stands for
// one ASCII digit, each '*' for any byte, every other byte for itself.
inline bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '9'   ? text[i] >= '0' && text[i] <= '9'
              : shape[i] == '*' ? true
                                : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The local date and time that opens every log entry: "2026/12/21 23:19:41 ".
inline constexpr std::string_view kLogDateShape = "9999/99/99 99:99:99 ";

// True for a date in the IMF-fixdate form: "Mon, 21 Dec 2026 23:19:41 GMT".
inline bool IsImfFixdate(std::string_view text) {
  constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                     "Fri", "Sat", "Sun"};
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!HasShape(text, "***, 99 *** 9999 99:99:99 GMT")) return false;
  auto known = [](const auto& names, std::string_view name) {
    for (std::string_view n : names) {
      if (n == name) return true;
    }
    return false;
  };
  auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
  return known(kDays, text.substr(0, 3)) && known(kMonths, text.substr(8, 3)) && number(5) >= 1 &&
         number(5) <= 31 && number(17) <= 23 && number(20) <= 59 && number(23) <= 60;
}

// A reply's raw bytes with the value of its first "Date" field replaced by
// "<date>", and that value (std::nullopt when the head has no "Date").
struct Masked {
  std::string raw;
  std::optional<std::string> date;
};

inline Masked MaskDate(const wire::Response& reply) {
  Masked masked{reply.raw, std::nullopt};
  const size_t head_end = masked.raw.find("\r\n\r\n");
  const size_t at = masked.raw.find("\r\nDate: ");
  if (at == std::string::npos || at > head_end) return masked;
  const size_t value = at + 8;
  const size_t end = masked.raw.find("\r\n", value);
  masked.date = masked.raw.substr(value, end - value);
  masked.raw.replace(value, end - value, "<date>");
  return masked;
}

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
