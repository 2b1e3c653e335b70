// Internal to lib/http: the form parser's stages (form.cpp: type selection,
// media-type parameters, URL-encoded bodies; multipart.cpp: multipart bodies
// and their temporary file). Tests and the fuzz target call the parsers on
// in-memory bodies through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "http/internal/ascii.hpp"
#include "posix/posix.hpp"

namespace http {

// Largest URL-encoded body that is parsed; one byte more yields no values.
inline constexpr size_t kMaxFormBytes = 10'485'760;
// Most parts in one multipart body.
inline constexpr size_t kMaxParts = 1'000;
// File contents held in memory per body, in all; beyond it they go to the temporary file.
inline constexpr size_t kMaxFileMemory = 33'554'432;
// What one multipart body may leave in memory (names, values, file headers and contents).
inline constexpr int64_t kMultipartMemoryBudget = 33'554'432 + 10'485'760;
// Header lines of one part, less those of the earlier file parts.
inline constexpr size_t kMaxPartHeaderLines = 10'000;
// What the budget charges, on top of the lengths of names and values.
inline constexpr int64_t kFieldCharge = 200;        // each form field
inline constexpr int64_t kHeaderBlockCharge = 400;  // each file's header block
inline constexpr int64_t kHeaderFieldCharge = 200;  // each field of that block
inline constexpr int64_t kFileCharge = 300;         // each file
// Prefix of the temporary file's name in the system's temporary directory.
inline constexpr std::string_view kTempFilePrefix = "multipart-";

using internal::AsciiLower;

// A media type ("type/subtype; name=value; ...") as found in "Content-Type"
// and "Content-Disposition".
struct MediaType {
  enum class Params {
    kWellFormed,
    kMalformed,  // parsing stopped at a parameter that is not name=value
    kConflict,   // one parameter given twice with different values
  };
  std::string type;  // up to the first ";", white space trimmed, lower case
  Params status = Params::kWellFormed;
  // Lower-case name -> value, continuations and extended values resolved.
  std::vector<std::pair<std::string, std::string>> params;

  // Returns the parameter's value, or std::nullopt when it is absent.
  std::optional<std::string_view> Param(std::string_view name) const;
};

MediaType ParseMediaType(std::string_view value);

// The temporary file of one multipart body: created on first need as
// "$TMPDIR/multipart-XXXXXX" (or under /tmp), removed by the destructor.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file unless it is open already. Returns false when it cannot be made.
  bool Open();
  // Appends `bytes`. Returns false when they cannot all be written.
  bool Append(std::string_view bytes);

  bool is_open() const { return fd_.get() >= 0; }
  const std::string& path() const { return path_; }  // empty while not open
  uint64_t size() const { return size_; }

 private:
  void Remove();

  posix::UniqueFd fd_;
  std::string path_;
  uint64_t size_ = 0;
};

// The parsed values and files of one request body. An empty Form stands for
// every body that yields nothing (another type, a passed limit, a broken format).
class Form {
 public:
  struct Range {
    size_t offset = 0;
    size_t size = 0;
  };
  struct Value {
    Range name;  // into bytes()
    Range value;
  };
  struct File {
    std::string name;
    std::string filename;
    std::string content;  // when held in memory
    bool in_temp_file = false;
    uint64_t offset = 0;  // in the temporary file
    uint64_t size = 0;
  };

  Form() = default;
  Form(std::string bytes, std::vector<Value> values, std::vector<File> files = {},
       TempFile temp_file = {})
      : bytes_(std::move(bytes)),
        values_(std::move(values)),
        files_(std::move(files)),
        temp_file_(std::move(temp_file)) {}

  // Returns the first value named `name`, or std::nullopt. The view lives as long as the Form.
  std::optional<std::string_view> Get(std::string_view name) const;

  size_t value_count() const { return values_.size(); }
  std::string_view name(size_t i) const { return Slice(values_[i].name); }
  std::string_view value(size_t i) const { return Slice(values_[i].value); }
  const std::vector<File>& files() const { return files_; }
  const TempFile& temp_file() const { return temp_file_; }

 private:
  std::string_view Slice(Range r) const {
    return std::string_view(bytes_).substr(r.offset, r.size);
  }

  std::string bytes_;  // every decoded name and value
  std::vector<Value> values_;
  std::vector<File> files_;
  TempFile temp_file_;
};

// Parses the body as the request's "Content-Type" selects; reads nothing for other types.
Form ParseForm(Request& r);
// Reads and parses a URL-encoded body. `size_hint` is the declared length (or <= 0).
Form ParseUrlEncoded(Body& body, int64_t size_hint);
// Reads and parses a multipart body with a non-empty `boundary`.
Form ParseMultipart(Body& body, std::string_view boundary);

}  // namespace http
