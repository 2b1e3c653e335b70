// Multipart form bodies, read as a stream through one fixed buffer (never
// whole): MultipartReader finds each delimiter line, reads the part's header
// block, then hands its content to a value (quoted-printable decoded when the
// part says so) or to a file kept in memory or in the temporary file. Any
// fault fails the whole body, which then yields no values.
// Tests: tests/form/.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "http/http.hpp"
#include "http/internal/form.hpp"
#include "http/internal/request_head.hpp"

namespace http {

TempFile::~TempFile() { Remove(); }

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, std::string())),
      size_(std::exchange(other.size_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, std::string());
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void TempFile::Remove() {
  if (fd_.get() < 0) return;
  fd_.Reset();
  ::unlink(path_.c_str());
  path_.clear();
  size_ = 0;
}

bool TempFile::Open() {
  if (fd_.get() >= 0) return true;
  const char* dir = std::getenv("TMPDIR");
  std::string name = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  if (name.back() != '/') name += '/';
  name += kTempFilePrefix;
  name += "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = posix::UniqueFd(fd);
  path_ = std::move(name);
  return true;
}

bool TempFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

namespace {

// The read buffer starts at kFirstBufferBytes and doubles whenever a read
// fills it up or the window fills it, up to kReadBufferBytes plus room for two
// delimiters: its memory follows the bytes that arrived, whatever length the
// request declared and however long the boundary is.
constexpr size_t kFirstBufferBytes = 4'096;
constexpr size_t kReadBufferBytes = 65'536;

using internal::EqualsIgnoreCase;
using internal::HexDigitValue;
using internal::Trim;

// Decodes quoted-printable text fed in segments, appending to `out`. White space
// at the end of a line, and a "=" that may start a soft line break, are
// appended at once and cut off again when the line break comes.
class QuotedPrintableDecoder {
 public:
  explicit QuotedPrintableDecoder(std::string& out) : out_(out) {}

  void Feed(std::string_view in) {
    for (char c : in) Put(c);
  }

  // Ends the text: trailing white space and a final soft line break are dropped.
  void Finish() {
    if (state_ == State::kCarriageReturn) {
      out_ += '\r';
    } else if (state_ != State::kEqualsHex && tail_ != kNone) {
      out_.resize(tail_);
    }
    state_ = State::kText;
    tail_ = kNone;
  }

 private:
  enum class State {
    kText,
    kEquals,          // after "=", perhaps followed by blanks
    kEqualsHex,       // after "=" and one hexadecimal digit
    kCarriageReturn,  // after CR
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void Put(char c) {
    if (state_ == State::kEqualsHex) {
      state_ = State::kText;
      int lo = HexDigitValue(c);
      if (lo >= 0) {
        int hi = HexDigitValue(out_.back());
        out_.resize(tail_);
        out_ += static_cast<char>(hi * 16 + lo);
        ClearTail();
        return;
      }
      ClearTail();  // "=" and one digit stay as sent
    } else if (state_ == State::kCarriageReturn) {
      state_ = State::kText;
      if (c == '\n') {
        LineBreak("\r\n");
        return;
      }
      out_ += '\r';  // a lone CR is a byte of the text
      ClearTail();
    } else if (state_ == State::kEquals) {
      if (c == ' ' || c == '\t') {
        out_ += c;
        return;
      }
      if (c == '\r') {
        state_ = State::kCarriageReturn;
        return;
      }
      if (c == '\n') {
        state_ = State::kText;
        LineBreak("\n");
        return;
      }
      state_ = State::kText;
      if (HexDigitValue(c) >= 0 && out_.size() == tail_ + 1) {
        out_ += c;
        state_ = State::kEqualsHex;
        return;
      }
      ClearTail();  // a "=" that starts nothing stays as sent
    }
    switch (c) {
      case ' ':
      case '\t':
        if (tail_ == kNone) tail_ = out_.size();
        out_ += c;
        return;
      case '=':
        tail_ = out_.size();
        soft_ = true;
        out_ += '=';
        state_ = State::kEquals;
        return;
      case '\r':
        state_ = State::kCarriageReturn;
        return;
      case '\n':
        LineBreak("\n");
        return;
      default:
        out_ += c;
        ClearTail();
    }
  }

  void ClearTail() {
    tail_ = kNone;
    soft_ = false;
  }

  void LineBreak(std::string_view line_break) {
    if (tail_ != kNone) out_.resize(tail_);
    if (!soft_) out_ += line_break;
    ClearTail();
  }

  std::string& out_;
  State state_ = State::kText;
  size_t tail_ = kNone;  // where the trailing blanks or the possible soft line break begin
  bool soft_ = false;    // the tail begins with "="
};

// What the reader meets after a chunk of content.
enum class Delimiter { kNext, kClose, kFail };

// Framing: a delimiter is "--" boundary at the start of a line, then optional
// spaces and tabs, then CR LF or a lone LF; the close delimiter adds "--" after
// the boundary and may end the body without a line break. The line break before
// a delimiter belongs to it, whether CR LF or LF. Lines before the first delimiter
// (the preamble) are skipped, and nothing after the close delimiter is read. A line
// that starts with "--" boundary but goes on otherwise is content. Each part has a
// header block ("Name: value" lines, folded lines joined by one space) ended by
// an empty line. The body fails (yields no values) on a malformed header line,
// a passed limit, a read error, a temporary-file error, or an end before the
// close delimiter; the padding of a delimiter must fit in the read buffer.
// Quoted-printable values drop trailing white space and soft line breaks;
// a "=" without two hexadecimal digits stays as sent.
class MultipartReader {
 public:
  MultipartReader(Body& body, std::string_view boundary)
      : body_(body),
        delimiter_("\n--" + std::string(boundary)),
        max_buffer_(kReadBufferBytes + 2 * delimiter_.size()) {
    buffer_.resize(std::min(max_buffer_, kFirstBufferBytes));
  }

  Form Parse();

 private:
  enum class Fill { kMore, kFull, kEnd, kError };
  enum class Tail { kNext, kClose, kContent, kNeedMore };
  struct TailResult {
    Tail kind;
    size_t end = 0;  // offset in the window just past the delimiter line
  };
  struct PartHeader {
    std::string disposition;
    std::string transfer_encoding;
    bool has_disposition = false;
    bool has_transfer_encoding = false;
    size_t lines = 0;
    int64_t charge = kHeaderBlockCharge;
  };

  std::string_view Window() const {
    return std::string_view(buffer_.data() + begin_, end_ - begin_);
  }
  Fill FillBuffer();
  void Grow() { buffer_.resize(std::min(max_buffer_, buffer_.size() * 2)); }
  TailResult ExamineTail(std::string_view window, size_t at) const;
  template <typename Sink>
  Delimiter ReadContent(Sink&& sink);
  std::optional<std::string_view> ReadLine(size_t limit);
  std::optional<PartHeader> ReadPartHeader(size_t max_lines);
  bool Charge(int64_t bytes) {
    budget_ -= bytes;
    return budget_ >= 0;
  }
  Delimiter ReadValue(std::string_view name, bool quoted_printable);
  Delimiter ReadFile(std::string name, std::string filename);

  Body& body_;
  std::string delimiter_;  // "\n--" boundary
  size_t max_buffer_;      // the most that buffer_ grows to
  std::string buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  std::string line_;
  std::string field_name_;  // the header field being read
  std::unordered_set<std::string> header_names_;

  int64_t budget_ = kMultipartMemoryBudget;
  size_t file_memory_ = 0;
  std::string bytes_;
  std::vector<Form::Value> values_;
  std::vector<Form::File> files_;
  TempFile temp_file_;
};

MultipartReader::Fill MultipartReader::FillBuffer() {
  if (eof_) return Fill::kEnd;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {
    if (buffer_.size() == max_buffer_) return Fill::kFull;
    Grow();
  }
  size_t space = buffer_.size() - end_;
  Body::ReadResult result = body_.Read(std::span<char>(buffer_.data() + end_, space));
  if (result.status == Body::Status::kEnd) {
    eof_ = true;
    return Fill::kEnd;
  }
  if (result.status != Body::Status::kData || result.size == 0) return Fill::kError;
  end_ += result.size;
  // Bytes come faster than they are taken: larger reads next time.
  if (result.size == space && buffer_.size() < max_buffer_) Grow();
  return Fill::kMore;
}

// Looks at what follows "--" boundary, which ends at `at` in `window`.
MultipartReader::TailResult MultipartReader::ExamineTail(std::string_view window, size_t at) const {
  size_t p = at;
  bool close = false;
  if (p < window.size() && window[p] == '-') {
    if (p + 1 == window.size()) return {eof_ ? Tail::kContent : Tail::kNeedMore};
    if (window[p + 1] != '-') return {Tail::kContent};
    close = true;
    p += 2;
  }
  while (p < window.size() && (window[p] == ' ' || window[p] == '\t')) ++p;
  Tail found = close ? Tail::kClose : Tail::kNext;
  if (p == window.size()) {
    if (!eof_) return {Tail::kNeedMore};
    return close ? TailResult{Tail::kClose, p} : TailResult{Tail::kContent};
  }
  if (window[p] == '\n') return {found, p + 1};
  if (window[p] != '\r') return {Tail::kContent};
  if (p + 1 == window.size()) {
    if (!eof_) return {Tail::kNeedMore};
    return close ? TailResult{Tail::kClose, p + 1} : TailResult{Tail::kContent};
  }
  return window[p + 1] == '\n' ? TailResult{found, p + 2} : TailResult{Tail::kContent};
}

// Hands the content up to the next delimiter to `sink` (bool(std::string_view)),
// in segments, and consumes the delimiter line. Content starts at a line start.
template <typename Sink>
Delimiter MultipartReader::ReadContent(Sink&& sink) {
  std::string_view dash_boundary = std::string_view(delimiter_).substr(1);
  bool at_line_start = true;
  for (;;) {
    std::string_view window = Window();
    if (at_line_start) {
      // The delimiter may open the content: its line break is the one before.
      if (window.size() < dash_boundary.size() && !eof_ &&
          window == dash_boundary.substr(0, window.size())) {
        Fill fill = FillBuffer();
        if (fill == Fill::kError || fill == Fill::kFull) return Delimiter::kFail;
        continue;
      }
      if (window.starts_with(dash_boundary)) {
        TailResult tail = ExamineTail(window, dash_boundary.size());
        if (tail.kind == Tail::kNeedMore) {
          Fill fill = FillBuffer();
          if (fill == Fill::kError || fill == Fill::kFull) return Delimiter::kFail;
          continue;
        }
        if (tail.kind != Tail::kContent) {
          begin_ += tail.end;
          return tail.kind == Tail::kClose ? Delimiter::kClose : Delimiter::kNext;
        }
      }
      at_line_start = false;
    }
    size_t found = window.find(delimiter_);
    if (found != std::string_view::npos) {
      size_t content_end = found > 0 && window[found - 1] == '\r' ? found - 1 : found;
      TailResult tail = ExamineTail(window, found + delimiter_.size());
      if (tail.kind == Tail::kContent) {
        if (!sink(window.substr(0, found + 1))) return Delimiter::kFail;
        begin_ += found + 1;
        continue;
      }
      if (!sink(window.substr(0, content_end))) return Delimiter::kFail;
      if (tail.kind == Tail::kNeedMore) {
        begin_ += content_end;
        Fill fill = FillBuffer();
        if (fill == Fill::kError || fill == Fill::kFull) return Delimiter::kFail;
        continue;
      }
      begin_ += tail.end;
      return tail.kind == Tail::kClose ? Delimiter::kClose : Delimiter::kNext;
    }
    if (eof_) return Delimiter::kFail;  // the body ended before the close delimiter
    // Keep what could be the start of "\r\n--boundary".
    size_t keep = std::min(window.size(), delimiter_.size());
    if (!sink(window.substr(0, window.size() - keep))) return Delimiter::kFail;
    begin_ += window.size() - keep;
    Fill fill = FillBuffer();
    if (fill == Fill::kError || fill == Fill::kFull) return Delimiter::kFail;
  }
}

// Reads one line without its line break (LF or CR LF). The view lives until
// the next read. std::nullopt when the line is longer than `limit` or the body
// ends or fails first.
std::optional<std::string_view> MultipartReader::ReadLine(size_t limit) {
  line_.clear();
  for (;;) {
    std::string_view window = Window();
    size_t newline = window.find('\n');
    std::string_view chunk = window.substr(0, newline);
    if (line_.size() + chunk.size() > limit + 1) return std::nullopt;
    if (newline != std::string_view::npos) {
      begin_ += newline + 1;
      std::string_view line;
      if (line_.empty()) {
        line = chunk;
      } else {
        line_.append(chunk);
        line = line_;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > limit) return std::nullopt;
      return line;
    }
    line_.append(chunk);
    begin_ = end_;
    Fill fill = FillBuffer();
    if (fill != Fill::kMore) return std::nullopt;
  }
}

// Reads a part's header block within what is left of the budget and at most
// `max_lines` header fields.
std::optional<MultipartReader::PartHeader> MultipartReader::ReadPartHeader(size_t max_lines) {
  PartHeader header;
  header_names_.clear();
  std::string* current = nullptr;  // the value being read, when it is one we keep
  bool in_field = false;
  for (;;) {
    if (header.charge > budget_) return std::nullopt;
    std::optional<std::string_view> line = ReadLine(static_cast<size_t>(budget_ - header.charge));
    if (!line) return std::nullopt;
    if (line->empty()) break;
    if ((*line)[0] == ' ' || (*line)[0] == '\t') {
      if (!in_field) return std::nullopt;
      std::string_view more = Trim(*line);
      if (more.empty()) continue;
      header.charge += static_cast<int64_t>(more.size()) + 1;
      if (current) {
        *current += ' ';
        *current += more;
      }
      continue;
    }
    size_t colon = line->find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line->substr(0, colon);
    if (!internal::AllInClass(internal::kTokenChars, name)) return std::nullopt;
    if (++header.lines > max_lines) return std::nullopt;
    std::string_view value = Trim(line->substr(colon + 1));
    field_name_.assign(name);
    for (char& c : field_name_) c = AsciiLower(c);
    if (header_names_.insert(field_name_).second) {
      header.charge += kHeaderFieldCharge + static_cast<int64_t>(name.size());
    }
    header.charge += static_cast<int64_t>(value.size());
    in_field = true;
    current = nullptr;
    if (field_name_ == "content-disposition" && !header.has_disposition) {
      header.has_disposition = true;
      current = &header.disposition;
    } else if (field_name_ == "content-transfer-encoding" && !header.has_transfer_encoding) {
      header.has_transfer_encoding = true;
      current = &header.transfer_encoding;
    }
    if (current) current->assign(value);
  }
  if (header.charge > budget_) return std::nullopt;
  // Folded lines may have left blanks at the end of a kept value.
  header.disposition = std::string(Trim(header.disposition));
  header.transfer_encoding = std::string(Trim(header.transfer_encoding));
  return header;
}

// Reads a value's content into bytes_, within the budget.
Delimiter MultipartReader::ReadValue(std::string_view name, bool quoted_printable) {
  size_t name_at = bytes_.size();
  bytes_.append(name);
  size_t value_at = bytes_.size();
  int64_t charged = 0;
  auto charge_growth = [&] {
    int64_t size = static_cast<int64_t>(bytes_.size() - value_at);
    bool ok = Charge(size - charged);
    charged = size;
    return ok;
  };
  Delimiter next;
  if (quoted_printable) {
    QuotedPrintableDecoder decoder(bytes_);
    next = ReadContent([&](std::string_view chunk) {
      decoder.Feed(chunk);
      return charge_growth();
    });
    decoder.Finish();
  } else {
    next = ReadContent([&](std::string_view chunk) {
      bytes_.append(chunk);
      return charge_growth();
    });
  }
  if (next == Delimiter::kFail || !charge_growth()) return Delimiter::kFail;
  values_.push_back({{name_at, name.size()}, {value_at, bytes_.size() - value_at}});
  return next;
}

// Reads a file's content: into memory while all file contents fit kMaxFileMemory,
// else, whole, into the temporary file.
Delimiter MultipartReader::ReadFile(std::string name, std::string filename) {
  Form::File file;
  file.name = std::move(name);
  file.filename = std::move(filename);
  Delimiter next = ReadContent([&](std::string_view chunk) {
    if (!file.in_temp_file && file_memory_ + file.content.size() + chunk.size() > kMaxFileMemory) {
      // This file's content goes to the temporary file, all of it.
      if (!temp_file_.Open()) return false;
      file.in_temp_file = true;
      file.offset = temp_file_.size();
      Charge(-static_cast<int64_t>(file.content.size()));
      bool written = temp_file_.Append(file.content);
      std::string().swap(file.content);
      if (!written) return false;
    }
    if (file.in_temp_file) return temp_file_.Append(chunk);
    file.content.append(chunk);
    return Charge(static_cast<int64_t>(chunk.size()));
  });
  if (next == Delimiter::kFail) return next;
  if (file.in_temp_file) {
    file.size = temp_file_.size() - file.offset;
  } else {
    file.size = file.content.size();
    file_memory_ += file.content.size();
  }
  files_.push_back(std::move(file));
  return next;
}

Form MultipartReader::Parse() {
  // The preamble: everything before the first delimiter.
  Delimiter next = ReadContent([](std::string_view) { return true; });
  size_t parts = 0;
  size_t file_header_lines = 0;
  while (next == Delimiter::kNext) {
    if (++parts > kMaxParts) return {};
    std::optional<PartHeader> header = ReadPartHeader(kMaxPartHeaderLines - file_header_lines);
    if (!header) return {};
    std::optional<std::string> name;
    std::optional<std::string> filename;
    if (header->has_disposition) {
      MediaType disposition = ParseMediaType(header->disposition);
      if (disposition.type == "form-data" && disposition.status == MediaType::Params::kWellFormed) {
        std::optional<std::string_view> n = disposition.Param("name");
        if (n && !n->empty()) name = std::string(*n);
        std::optional<std::string_view> f = disposition.Param("filename");
        if (f && !f->empty()) filename = std::string(*f);
      }
    }
    if (!name) {
      next = ReadContent([](std::string_view) { return true; });
      continue;
    }
    if (!Charge(kFieldCharge + static_cast<int64_t>(name->size()))) return {};
    if (filename) {
      if (!Charge(header->charge + kFileCharge)) return {};
      file_header_lines += header->lines;
      next = ReadFile(std::move(*name), std::move(*filename));
    } else {
      bool quoted_printable = header->has_transfer_encoding &&
                              EqualsIgnoreCase(header->transfer_encoding, "quoted-printable");
      next = ReadValue(*name, quoted_printable);
    }
  }
  if (next != Delimiter::kClose) return {};
  return Form(std::move(bytes_), std::move(values_), std::move(files_), std::move(temp_file_));
}

}  // namespace

Form ParseMultipart(Body& body, std::string_view boundary) {
  if (boundary.empty()) return {};
  return MultipartReader(body, boundary).Parse();
}

}  // namespace http
