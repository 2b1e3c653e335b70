// Multipart bodies: framing, fields and files, quoted-printable values, the
// limits at and one past each, and the temporary file for large file contents.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "form_body.hpp"
#include "http/http.hpp"
#include "http/internal/form.hpp"

namespace http {
namespace {

using testing::FakeBody;
using testing::Field;
using testing::MakeRequest;
using testing::MultipartBody;
using testing::TestPart;

constexpr const char* kField = "editor-textarea";
const std::string kType = "multipart/form-data; boundary=XyZ";

std::string File(std::string name, std::string filename) {
  return Field(std::move(name)) + "; filename=\"" + filename + "\"";
}

// Parses `body` read in segments of `chunk` bytes and returns the field's value.
std::string Value(const std::string& body, size_t chunk = SIZE_MAX,
                  const std::string& type = kType) {
  FakeBody fake(body, chunk);
  Request r = MakeRequest(type, fake);
  return FormValue(r, kField);
}

TEST(Multipart, Framing) {
  struct Case {
    const char* description;
    std::string body;
    std::string expected;
  };
  const std::string md = "# Title\r\n\r\nline one\nline two\r\n";
  const Case cases[] = {
      {"plain part, inner line breaks unchanged", MultipartBody("XyZ", {{{Field(kField)}, md}}),
       md},
      {"field among other parts",
       MultipartBody("XyZ", {{{Field("a")}, "1"}, {{Field(kField)}, "x"}, {{Field("b")}, "2"}}),
       "x"},
      {"first value of the name counts",
       MultipartBody("XyZ", {{{Field(kField)}, "one"}, {{Field(kField)}, "two"}}), "one"},
      {"file part never gives the text", MultipartBody("XyZ", {{{File(kField, "a.md")}, "file"}}),
       ""},
      {"file part, then a plain part of that name",
       MultipartBody("XyZ", {{{File(kField, "a.md")}, "file"}, {{Field(kField)}, "plain"}}),
       "plain"},
      {"empty filename is a value", MultipartBody("XyZ", {{{File(kField, "")}, "v"}}), "v"},
      {"filename as an extended value",
       MultipartBody("XyZ", {{{Field(kField) + "; filename*=utf-8''a.md"}, "f"}}), ""},
      {"name as an extended value",
       MultipartBody("XyZ", {{{"Content-Disposition: form-data; name*=''editor-textarea"}, "e"}}),
       "e"},
      {"disposition type in capitals",
       MultipartBody("XyZ", {{{"content-disposition: FORM-DATA; name=editor-textarea"}, "c"}}),
       "c"},
      {"disposition other than form-data",
       MultipartBody("XyZ", {{{"Content-Disposition: attachment; name=editor-textarea"}, "a"}}),
       ""},
      {"disposition with a malformed parameter",
       MultipartBody("XyZ", {{{Field(kField) + "; x"}, "a"}}), ""},
      {"disposition with an empty name",
       MultipartBody("XyZ", {{{"Content-Disposition: form-data; name=\"\""}, "a"}}), ""},
      {"part without disposition is passed over",
       MultipartBody("XyZ", {{{"Content-Type: text/plain"}, "a"}, {{Field(kField)}, "b"}}), "b"},
      {"part without any header", MultipartBody("XyZ", {{{}, "a"}, {{Field(kField)}, "b"}}), "b"},
      {"folded header line",
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"editor-textarea\"\r\n\r\nf\r\n"
       "--XyZ--",
       "f"},
      {"empty content", MultipartBody("XyZ", {{{Field(kField)}, ""}}), ""},
      {"preamble and epilogue",
       "preamble line\r\n--XyZx is not a delimiter\r\n--XyZ\r\n" + Field(kField) +
           "\r\n\r\nv\r\n--XyZ--\r\nepilogue --XyZ\r\n",
       "v"},
      {"LF line breaks", "--XyZ\n" + Field(kField) + "\n\na\nb\n--XyZ--\n", "a\nb"},
      {"delimiter with transport padding",
       "--XyZ \t\r\n" + Field(kField) + "\r\n\r\nv\r\n--XyZ--  \r\n", "v"},
      {"close delimiter at the very end", "--XyZ\r\n" + Field(kField) + "\r\n\r\nv\r\n--XyZ--",
       "v"},
      {"boundary-like line inside the content is content",
       "--XyZ\r\n" + Field(kField) + "\r\n\r\na\r\n--XyZ-x\r\n--XyZa\r\nb\r\n--XyZ--",
       "a\r\n--XyZ-x\r\n--XyZa\r\nb"},
      {"content ending in CR before the delimiter",
       "--XyZ\r\n" + Field(kField) + "\r\n\r\na\r\r\n--XyZ--", "a\r"},
      {"header names and values without case",
       "--XyZ\r\nCONTENT-DISPOSITION:form-data;"
       "NAME=editor-textarea\r\n\r\nv\r\n--XyZ--",
       "v"},
      {"no delimiter at all", "just text", ""},
      {"empty body", "", ""},
      {"only the close delimiter", "--XyZ--\r\n", ""},
      {"missing close delimiter", "--XyZ\r\n" + Field(kField) + "\r\n\r\nv\r\n", ""},
      {"missing close delimiter after a delimiter",
       "--XyZ\r\n" + Field(kField) + "\r\n\r\nv\r\n--XyZ\r\n", ""},
      {"ends inside a header block", "--XyZ\r\n" + Field(kField), ""},
      {"header line without ':'", "--XyZ\r\n" + Field(kField) + "\r\nbroken\r\n\r\nv\r\n--XyZ--",
       ""},
      {"header name with a space",
       "--XyZ\r\nContent-Disposition : form-data; name=editor-textarea\r\n\r\nv\r\n--XyZ--", ""},
      {"folded line first in a block",
       "--XyZ\r\n folded\r\n" + Field(kField) + "\r\n\r\nv\r\n--XyZ--", ""},
      {"close delimiter with trailing junk is content",
       "--XyZ\r\n" + Field(kField) + "\r\n\r\nv\r\n--XyZ--junk", ""},
      {"other boundary", MultipartBody("Other", {{{Field(kField)}, "v"}}), ""},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, SIZE_MAX}) {
      EXPECT_EQ(Value(c.body, chunk), c.expected) << c.description << ", reads of " << chunk;
    }
  }
}

TEST(Multipart, BrowserPost) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"editor-textarea\"\r\n\r\n"
                           "# Hello\r\n\r\nText -- with --dashes\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n\r\n--" +
                           boundary + "--\r\n";
  struct Case {
    const char* description;
    std::string content_type;
  };
  const Case cases[] = {
      {"a bare boundary", "multipart/form-data; boundary=" + boundary},
      {"a quoted boundary, the type in mixed case",
       "Multipart/Form-Data; boundary=\"" + boundary + "\""},
      {"the boundary as an extended parameter",
       "multipart/form-data; boundary*=utf-8''" + boundary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    for (size_t chunk : {size_t{1}, size_t{4096}, SIZE_MAX}) {
      EXPECT_EQ(Value(body, chunk, c.content_type), "# Hello\r\n\r\nText -- with --dashes")
          << c.content_type << ", reads of " << chunk;
    }
  }
}

TEST(Multipart, QuotedPrintableValues) {
  struct Case {
    const char* description;
    std::string encoding;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"escapes", "quoted-printable", "caf=C3=A9 =3D x", "caf\xc3\xa9 = x"},
      {"lower-case escapes", "Quoted-Printable", "=c3=a9", "\xc3\xa9"},
      {"soft line break CR LF", "quoted-printable", "lo=\r\nng", "long"},
      {"soft line break LF, blanks after '='", "quoted-printable", "lo= \t\nng", "long"},
      {"hard line breaks stay", "quoted-printable", "a\r\nb\nc", "a\r\nb\nc"},
      {"trailing blanks are dropped", "quoted-printable", "a  \r\nb\t", "a\r\nb"},
      {"blanks before a soft break stay", "quoted-printable", "a  =\r\nb", "a  b"},
      {"final soft break", "quoted-printable", "ab=", "ab"},
      {"'=' without digits stays", "quoted-printable", "a=zb =4x =", "a=zb =4x "},
      {"'=' and one digit at the end", "quoted-printable", "a=4", "a=4"},
      {"double '='", "quoted-printable", "==41", "=A"},
      {"lone CR", "quoted-printable", "a\rb", "a\rb"},
      {"other encodings stay as sent", "base64", "YQ==", "YQ=="},
      {"8bit stays as sent", "8bit", "a=3D ", "a=3D "},
  };
  for (const Case& c : cases) {
    std::string body = MultipartBody(
        "XyZ", {{{Field(kField), "Content-Transfer-Encoding: " + c.encoding}, c.content}});
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      EXPECT_EQ(Value(body, chunk), c.expected) << c.description << ", reads of " << chunk;
    }
  }
}

TEST(Multipart, FilesAndValuesAreKept) {
  std::string body =
      MultipartBody("XyZ", {{{File("up", "a.txt"), "Content-Type: text/plain"}, "file\r\nbytes"},
                            {{Field("a")}, "1"},
                            {{"Content-Disposition: inline"}, "skipped"}});
  FakeBody fake(body, 7);
  Form form = ParseMultipart(fake, "XyZ");
  ASSERT_EQ(form.value_count(), 1u);
  EXPECT_EQ(form.name(0), "a");
  EXPECT_EQ(form.value(0), "1");
  ASSERT_EQ(form.files().size(), 1u);
  EXPECT_EQ(form.files()[0].name, "up");
  EXPECT_EQ(form.files()[0].filename, "a.txt");
  EXPECT_EQ(form.files()[0].content, "file\r\nbytes");
  EXPECT_FALSE(form.files()[0].in_temp_file);
  EXPECT_FALSE(form.temp_file().is_open());
}

TEST(Multipart, ReadErrorOrEarlyEnd) {
  std::string body = MultipartBody("XyZ", {{{Field(kField)}, "v"}});
  {
    FakeBody fake(body.substr(0, body.size() - 4), 3, FakeBody::Ending::kError);
    Request r = MakeRequest(kType, fake);
    EXPECT_EQ(FormValue(r, kField), "") << "read error";
  }
  {
    FakeBody fake(body.substr(0, body.size() - 4), 3);
    Request r = MakeRequest(kType, fake);
    EXPECT_EQ(FormValue(r, kField), "") << "ends before the close delimiter";
  }
}

TEST(Multipart, PartLimit) {
  for (size_t parts : {kMaxParts, kMaxParts + 1}) {
    std::vector<TestPart> list(parts, TestPart{{Field("x")}, "y"});
    list.back() = {{Field(kField)}, "last"};
    EXPECT_EQ(Value(MultipartBody("XyZ", list)), parts <= kMaxParts ? "last" : "")
        << parts << " parts, field last";
    list.back() = {{Field("x")}, "y"};
    list.front() = {{Field(kField)}, "first"};
    EXPECT_EQ(Value(MultipartBody("XyZ", list)), parts <= kMaxParts ? "first" : "")
        << parts << " parts, field first";
  }
}

TEST(Multipart, PartsWithoutAFieldCount) {
  std::vector<TestPart> list(kMaxParts, TestPart{{"X-Other: 1"}, "y"});
  list.push_back({{Field(kField)}, "v"});
  EXPECT_EQ(Value(MultipartBody("XyZ", list)), "");
}

// The budget: each form field 200 + name; each value its length; each file its
// header block (400 + per field 200 + name + values) + 300 + content in memory.
TEST(Multipart, MemoryBudget) {
  const std::string file_cd = File("f", "a");
  const std::string file_ct = "Content-Type: text/plain";
  const int64_t file_header = kHeaderBlockCharge + kHeaderFieldCharge + 19 +
                              static_cast<int64_t>(file_cd.size() - 21) + kHeaderFieldCharge + 12 +
                              10;
  const int64_t file_content = 1000;
  const int64_t file_cost = kFieldCharge + 1 + file_header + kFileCharge + file_content;
  const int64_t field_cost = kFieldCharge + 15;
  struct Case {
    const char* description;
    bool with_file;
    int64_t value_size;
    bool parsed;
  };
  const Case cases[] = {
      {"one value at the budget", false, kMultipartMemoryBudget - field_cost, true},
      {"one value one byte past", false, kMultipartMemoryBudget - field_cost + 1, false},
      {"file and value at the budget", true, kMultipartMemoryBudget - field_cost - file_cost, true},
      {"file and value one byte past", true, kMultipartMemoryBudget - field_cost - file_cost + 1,
       false},
  };
  for (const Case& c : cases) {
    std::vector<FakeBody::Segment> segments;
    if (c.with_file) {
      segments.push_back({"--XyZ\r\n" + file_cd + "\r\n" + file_ct + "\r\n\r\n", 1});
      FakeBody::AppendFill(segments, 'f', static_cast<size_t>(file_content));
      segments.push_back({"\r\n", 1});
    }
    segments.push_back({"--XyZ\r\n" + Field(kField) + "\r\n\r\n", 1});
    FakeBody::AppendFill(segments, 'v', static_cast<size_t>(c.value_size));
    segments.push_back({"\r\n--XyZ--\r\n", 1});
    FakeBody fake(segments);
    Request r = MakeRequest(kType, fake);
    EXPECT_EQ(FormValue(r, kField).size(), c.parsed ? static_cast<size_t>(c.value_size) : 0u)
        << c.description;
  }
}

// The read buffer starts small and grows with the bytes that arrive, also
// for a long boundary.
TEST(Multipart, ReadBufferFollowsTheBytesThatArrive) {
  struct Case {
    const char* description;
    std::string boundary;
    size_t value_size;
    FakeBody::Ending ending;
  };
  const Case cases[] = {
      {"16 bytes, then the connection fails", "XyZ", 0, FakeBody::Ending::kError},
      {"a 1 MiB value", "XyZ", 1048576, FakeBody::Ending::kEnd},
      {"a boundary of 100,000 bytes, 16 bytes, then the connection fails", std::string(100000, 'b'),
       0, FakeBody::Ending::kError},
      {"a boundary of 100,000 bytes and a 1 MiB value", std::string(100000, 'b'), 1048576,
       FakeBody::Ending::kEnd},
  };
  for (const Case& c : cases) {
    std::vector<FakeBody::Segment> segments;
    if (c.ending == FakeBody::Ending::kError) {
      segments.push_back({"--" + c.boundary.substr(0, 14), 1});
    } else {
      segments.push_back({"--" + c.boundary + "\r\n" + Field(kField) + "\r\n\r\n", 1});
      FakeBody::AppendFill(segments, 'v', c.value_size);
      segments.push_back({"\r\n--" + c.boundary + "--\r\n", 1});
    }
    FakeBody fake(segments, SIZE_MAX, c.ending);
    Request r = MakeRequest("multipart/form-data; boundary=" + c.boundary, fake);
    EXPECT_EQ(FormValue(r, kField).size(), c.value_size) << c.description;
    EXPECT_EQ(fake.oversized_reads(), 0u) << c.description;
  }
}

TEST(Multipart, HeaderLineLimit) {
  auto part = [](size_t lines, std::string disposition) {
    TestPart p{{disposition}, "v"};
    for (size_t i = 1; i < lines; ++i) p.headers.push_back("X-Extra: " + std::to_string(i));
    return p;
  };
  struct Case {
    const char* description;
    size_t file_lines;  // header lines of a file part before the field; 0: none
    size_t field_lines;
    bool parsed;
  };
  const Case cases[] = {
      {"at the limit", 0, kMaxPartHeaderLines, true},
      {"one line past", 0, kMaxPartHeaderLines + 1, false},
      {"less a file part's lines, at the limit", 30, kMaxPartHeaderLines - 30, true},
      {"less a file part's lines, one past", 30, kMaxPartHeaderLines - 29, false},
  };
  for (const Case& c : cases) {
    std::vector<TestPart> list;
    if (c.file_lines > 0) list.push_back(part(c.file_lines, File("f", "a")));
    list.push_back(part(c.field_lines, Field(kField)));
    EXPECT_EQ(Value(MultipartBody("XyZ", list)), c.parsed ? "v" : "") << c.description;
  }
  // Lines of earlier value parts do not count against later parts.
  std::vector<TestPart> values{part(kMaxPartHeaderLines, Field("a")),
                               part(kMaxPartHeaderLines, Field(kField))};
  EXPECT_EQ(Value(MultipartBody("XyZ", values)), "v");
}

TEST(Multipart, HeaderBlockMustFitTheBudget) {
  // A part whose header block alone passes the whole budget.
  std::vector<FakeBody::Segment> segments{{"--XyZ\r\nX-Long: ", 1},
                                          {std::string(65536, 'h'), 700},
                                          {"\r\n" + Field(kField) + "\r\n\r\nv\r\n--XyZ--", 1}};
  FakeBody fake(segments);
  Request r = MakeRequest(kType, fake);
  EXPECT_EQ(FormValue(r, kField), "");
  EXPECT_LT(fake.served(), 700u * 65536u);
}

// Runs each test with TMPDIR set to a fresh directory and lists it.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    std::string base = (old && *old ? std::string(old) : std::string("/tmp")) + "/form-testXXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    dir_ = base;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const std::string& name : Entries()) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(d);
    }
    return names;
  }
  // A body with a file part of `file_size` bytes, then the field (unless
  // `closed` is false: then the body ends before its close delimiter).
  static std::vector<FakeBody::Segment> MakeBody(size_t file_size, bool closed = true) {
    std::vector<FakeBody::Segment> segments{{"--XyZ\r\n" + File("big", "big.bin") + "\r\n\r\n", 1}};
    FakeBody::AppendFill(segments, 'b', file_size);
    segments.push_back({"\r\n--XyZ\r\n" + Field(kField) + "\r\n\r\nv\r\n", 1});
    if (closed) segments.push_back({"--XyZ--\r\n", 1});
    return segments;
  }

  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(TempFileTest, FileAtTheMemoryLimitStaysInMemory) {
  FakeBody fake(MakeBody(kMaxFileMemory));
  Request r = MakeRequest(kType, fake);
  EXPECT_EQ(FormValue(r, kField), "v");
  EXPECT_TRUE(Entries().empty());
  ASSERT_EQ(r.form->files().size(), 1u);
  EXPECT_FALSE(r.form->files()[0].in_temp_file);
  EXPECT_EQ(r.form->files()[0].content.size(), kMaxFileMemory);
}

TEST_F(TempFileTest, LargerFileGoesToATemporaryFileRemovedWithTheForm) {
  FakeBody fake(MakeBody(kMaxFileMemory + 1));
  Request r = MakeRequest(kType, fake);
  EXPECT_EQ(FormValue(r, kField), "v");
  std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with("multipart-")) << entries[0];
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/" + entries[0]).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kMaxFileMemory + 1);
  ASSERT_EQ(r.form->files().size(), 1u);
  EXPECT_TRUE(r.form->files()[0].in_temp_file);
  EXPECT_EQ(r.form->files()[0].size, kMaxFileMemory + 1);
  EXPECT_TRUE(r.form->files()[0].content.empty());
  r.form.reset();  // the request ends
  EXPECT_TRUE(Entries().empty());
}

TEST_F(TempFileTest, FilesPastTheMemoryLimitShareOneTemporaryFile) {
  const size_t half = kMaxFileMemory / 2;
  std::vector<FakeBody::Segment> segments;
  for (int i = 0; i < 4; ++i) {
    segments.push_back({"--XyZ\r\n" + File("f" + std::to_string(i), "x") + "\r\n\r\n", 1});
    FakeBody::AppendFill(segments, static_cast<char>('a' + i), half);
    segments.push_back({"\r\n", 1});
  }
  segments.push_back({"--XyZ--", 1});
  FakeBody fake(segments);
  Form form = ParseMultipart(fake, "XyZ");
  ASSERT_EQ(form.files().size(), 4u);
  EXPECT_FALSE(form.files()[0].in_temp_file);
  EXPECT_FALSE(form.files()[1].in_temp_file);
  EXPECT_TRUE(form.files()[2].in_temp_file);
  EXPECT_TRUE(form.files()[3].in_temp_file);
  EXPECT_EQ(form.files()[3].offset, half);
  EXPECT_EQ(Entries().size(), 1u);
  EXPECT_EQ(form.temp_file().size(), 2 * half);
}

TEST_F(TempFileTest, ContentInTheTemporaryFileLeavesTheBudget) {
  // 32 MiB held before the move to the file, then a 20 MiB value: fits only
  // because the moved content is no longer charged.
  const size_t value_size = 20 << 20;
  std::vector<FakeBody::Segment> segments = MakeBody(kMaxFileMemory + 1);
  segments.back() = {"--XyZ\r\n" + Field("v") + "\r\n\r\n", 1};
  FakeBody::AppendFill(segments, 'v', value_size);
  segments.push_back({"\r\n--XyZ--", 1});
  FakeBody fake(segments);
  Form form = ParseMultipart(fake, "XyZ");
  EXPECT_EQ(form.Get("v").value_or("").size(), value_size);
  EXPECT_EQ(form.Get(kField), "v");
}

TEST_F(TempFileTest, FailedBodyRemovesTheFileAtOnce) {
  FakeBody fake(MakeBody(kMaxFileMemory + 100, false));
  Request r = MakeRequest(kType, fake);
  EXPECT_EQ(FormValue(r, kField), "");
  EXPECT_TRUE(Entries().empty());
  ASSERT_NE(r.form, nullptr);
  EXPECT_FALSE(r.form->temp_file().is_open());
}

TEST_F(TempFileTest, FileThatCannotBeMadeFailsTheBody) {
  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  FakeBody fake(MakeBody(kMaxFileMemory + 1));
  Request r = MakeRequest(kType, fake);
  EXPECT_EQ(FormValue(r, kField), "");
}

}  // namespace
}  // namespace http
