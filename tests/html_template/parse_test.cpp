// Parsing: actions and literals, redefinition across and within files, parse
// error texts with file base name and line, and the file errors of ParseFiles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "html_template/html_template.hpp"
#include "html_template/internal/read_file.hpp"
#include "render_support.hpp"

namespace html_template::testing {
namespace {

TEST(ParseOutput, RendersAsExpected) {
  struct Case {
    const char* description;
    const char* text;
    const char* output;
  };
  const Case cases[] = {
      {"plain text is copied", "hello, world\n", "hello, world\n"},
      {"empty text renders nothing", "", ""},
      {"a comment writes nothing", "a{{/* note */}}b", "ab"},
      {"a comment with spaces around it", "a{{ /* x\ny */ }}b", "ab"},
      {"a comment may hold }}", "a{{/* }} */}}b", "ab"},
      {"the data is none and inserts nothing", "[{{.}}]", "[]"},
      {"spaces inside an action", "[{{  \"x\"\n}}]", "[x]"},
      {"string escapes", "{{\"a\\tb\\\\c\\u00e9\\x41\\U0001F600\"}}",
       "a\tb\\c\xC3\xA9"
       "A\xF0\x9F\x98\x80"},
      {"a raw string keeps backslashes and line breaks", "{{`a\\n\nb`}}", "a\\n\nb"},
      {"numbers as written", "{{1}} {{-2.5}} {{1e3}} {{+7}} {{0x1F}} {{0b101}}",
       "1 -2.5 1e3 +7 0x1F 0b101"},
      {"true and false", "{{true}}/{{false}}", "true/false"},
      {"a named definition stays out of the file's template", "a{{define \"x\"}}X{{end}}b", "ab"},
      {"invocation", "{{define \"x\"}}X{{end}}<{{template \"x\"}}>", "&lt;X>"},
      {"invocation before the definition", "{{template \"x\"}}{{define \"x\"}}X{{end}}", "X"},
      {"a value passed to a template becomes its data",
       "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" \"v\"}}{{template \"x\" 3}}", "[v][3]"},
      {"the data passed on with a dot",
       "{{define \"a\"}}{{template \"b\" .}}{{end}}{{define \"b\"}}({{.}}){{end}}"
       "{{template \"a\" true}}",
       "(true)"},
      {"text split by a comment is scanned as one text", "<{{/**/}}b>x</b>", "<b>x</b>"},
      {"text split by a definition is scanned as one text",
       "<!-{{define \"x\"}}{{end}}- gone -->kept", "kept"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Outcome outcome = RenderText(c.text);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output, c.output);
  }
}

// Actions are found a block of bytes at a time: an action at every offset of
// texts of many lengths, among single braces, is found where it stands.
TEST(ParseOutput, FindsAnActionAtEveryOffsetAmongSingleBraces) {
  auto braces = [](std::size_t length, bool end_plain) {
    std::string text;
    for (std::size_t k = 0; k < length; ++k) {
      text += k % 2 == 1 && !(end_plain && k + 1 == length) ? '{' : 'a';
    }
    return text;
  };
  for (std::size_t before = 0; before <= 100; ++before) {
    for (std::size_t after = 0; after <= 40; ++after) {
      SCOPED_TRACE(::testing::Message() << before << " bytes before, " << after << " after");
      const std::string prefix = braces(before, true);
      std::string suffix(1, '{');
      suffix += braces(after, false);
      std::string text = prefix;
      text.append("{{\"v\"}}").append(suffix);
      std::string expected = prefix;
      expected.append("v").append(suffix);
      Outcome outcome = RenderText(text);
      ASSERT_EQ(outcome.error, "");
      ASSERT_EQ(outcome.output, expected);
    }
  }
}

TEST(ParseError, NamesFileAndLine) {
  struct Case {
    const char* description;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"unknown word on line 3", "a\nb\n{{foo}}\n",
       "template: editor.html:3: unknown name \"foo\""},
      {"an action that never closes", "x\n{{\"a\"\n", "template: editor.html:2: unclosed action"},
      {"a quoted string that never closes", "{{\"abc}}",
       "template: editor.html:1: unterminated quoted string"},
      {"a quoted string broken by a line", "{{\"a\nb\"}}",
       "template: editor.html:1: unterminated quoted string"},
      {"a raw string that never closes", "\n{{`abc}}",
       "template: editor.html:2: unterminated raw quoted string"},
      {"a comment that never closes", "\n\n{{/* x", "template: editor.html:3: unclosed comment"},
      {"a comment with more before the delimiter", "{{/* x */ 1}}",
       "template: editor.html:1: comment ends before closing delimiter"},
      {"an empty action", "{{}}", "template: editor.html:1: missing value in action"},
      {"two values", "{{1 2}}", "template: editor.html:1: one value per action"},
      {"an unknown escape", "{{\"\\q\"}}", "template: editor.html:1: bad escape in quoted string"},
      {"a short unicode escape", "{{\"\\u12\"}}",
       "template: editor.html:1: bad escape in quoted string"},
      {"a malformed number", "{{1.2.3}}", "template: editor.html:1: bad number syntax"},
      {"a number run into letters", "{{12ab}}", "template: editor.html:1: bad number syntax"},
      {"a character no action knows", "{{ | }}",
       "template: editor.html:1: unexpected character in action"},
      {"end without define", "a\n{{end}}", "template: editor.html:2: unexpected {{end}}"},
      {"define without end, stopped at the last line", "{{define \"x\"}}\nabc\n",
       "template: editor.html:3: missing {{end}} of \"x\""},
      {"define inside define", "{{define \"a\"}}\n{{define \"b\"}}{{end}}{{end}}",
       "template: editor.html:2: define inside a definition"},
      {"define without a quoted name", "{{define x}}{{end}}",
       "template: editor.html:1: define needs one quoted name"},
      {"template without a name", "{{template}}",
       "template: editor.html:1: template needs a quoted name and at most one value"},
      {"template with two values", "{{template \"a\" 1 2}}",
       "template: editor.html:1: template needs a quoted name and at most one value"},
      {"words after end", "{{define \"a\"}}{{end 1}}",
       "template: editor.html:1: unexpected words after end"},
      {"two non-empty definitions in one file",
       "{{define \"a\"}}1{{end}}\n{{define \"a\"}}2{{end}}",
       "template: editor.html:2: template \"a\" defined twice"},
      {"a definition named like the file, and file text besides",
       "{{define \"editor.html\"}}1{{end}}\ntext",
       "template: editor.html:2: template \"editor.html\" defined twice"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ParseResult set = ParseTexts({{"website/templates/editor.html", c.text}});
    EXPECT_FALSE(set.ok());
    if (set.ok()) continue;
    EXPECT_EQ(set.error(), c.error);
  }
}

TEST(Redefinition, FollowsTheRules) {
  const RenderCase cases[] = {
      {"a later file replaces a definition",
       {{"index.html", "{{define \"x\"}}one{{end}}[{{template \"x\"}}]"},
        {"editor.html", "{{define \"x\"}}two{{end}}"}},
       "index.html",
       "[two]"},
      {"an empty later definition replaces nothing",
       {{"index.html", "{{define \"x\"}}one{{end}}[{{template \"x\"}}]"},
        {"editor.html", "{{define \"x\"}} \n{{/* c */}}\t{{end}}"}},
       "index.html",
       "[one]"},
      {"an empty then a non-empty definition in one file",
       {{"t.html", "{{define \"x\"}}{{end}}{{define \"x\"}}b{{end}}{{template \"x\"}}"}},
       "t.html",
       "b"},
      {"a non-empty then an empty definition in one file",
       {{"t.html", "{{define \"x\"}}b{{end}}{{define \"x\"}} {{end}}{{template \"x\"}}"}},
       "t.html",
       "b"},
      {"the first file invokes a definition of the second",
       {{"index.html", "<p>{{template \"body\"}}</p>"},
        {"editor.html", "{{define \"body\"}}hi{{end}}"}},
       "index.html",
       "<p>hi</p>"},
      {"a second file's text is the template of its base name",
       {{"index.html", "[{{template \"editor.html\"}}]"}, {"dir/editor.html", "ed"}},
       "index.html",
       "[ed]"},
      {"a file of definitions only leaves its line feeds",
       {{"index.html", "{{define \"a\"}}A{{end}}\n{{define \"b\"}}B{{end}}\n"}},
       "index.html",
       "\n\n"},
      {"the empty text of a later file keeps an earlier definition of its name",
       {{"index.html", "{{define \"editor.html\"}}E{{end}}{{template \"editor.html\"}}"},
        {"editor.html", "  "}},
       "index.html",
       "E"}};
  ExpectOutputs(cases);
}

// The two names differ in both directory and base name, so a set named after the last file or by a
// full path would fail.
TEST(ParseTexts, SetTakesTheFirstBaseName) {
  ParseResult set = ParseTexts({{"website/templates/index.html", "a"}, {"x/editor.html", "b"}});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value().name(), "index.html");
}

// With no file there is no name or line to report, so the message has neither.
TEST(ParseTexts, NoFilesIsAnError) {
  ParseResult set = ParseTexts({});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "template: no files named");
}

// Both texts are faulty in different ways, so the message tells which was met first and that
// errors are not collected.
TEST(ParseTexts, FirstBadFileEndsTheWhole) {
  ParseResult set = ParseTexts({{"index.html", "{{bad}}"}, {"editor.html", "{{worse"}});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "template: index.html:1: unknown name \"bad\"");
}

// Files in a fresh directory below the system's temporary directory.
class ParseFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp writes the chosen name over
    // the X characters.
    char pattern[] = "/tmp/html_template_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs after a failed test too. Without root rights, rm can only empty directories it may list,
  // so a test that closes one has to open it again before it ends.
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Returns the full path, ready for ParseFiles. Any directory within the name must exist already.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Has no slash at its end; users add one.
  std::string dir_;
};

TEST_F(ParseFilesTest, ReadsFilesInOrderIntoOneSet) {
  std::string index = Write("index.html", "<p>{{template \"editor\"}}</p>");
  std::string editor = Write("editor.html", "{{define \"editor\"}}<textarea></textarea>{{end}}");
  ParseResult set = ParseFiles({index, editor});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set.value().name(), "index.html");
  std::string out;
  EXPECT_EQ(set.value().Render("index.html",
                               [&](std::string_view p) {
                                 out.append(p);
                                 return true;
                               }),
            std::nullopt);
  EXPECT_EQ(out, "<p><textarea></textarea></p>");
}

// A good first file does not help: one that cannot be opened fails the whole call.
TEST_F(ParseFilesTest, MissingFileNamesOpenAndPath) {
  std::string index = Write("index.html", "x");
  ParseResult set = ParseFiles({index, dir_ + "/editor.html"});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "open " + dir_ + "/editor.html: no such file or directory");
}

TEST_F(ParseFilesTest, MissingFirstFileStopsBeforeTheSecond) {
  // The second path is a directory: had it been read, the error would name it.
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
  ParseResult set = ParseFiles({dir_ + "/index.html", dir_ + "/d"});
  ASSERT_FALSE(set.ok());
  // Reading the directory would have given a "read" error with the other path, so this text proves
  // the order.
  EXPECT_EQ(set.error(), "open " + dir_ + "/index.html: no such file or directory");
}

// Depends on the working directory having no entry of that name. The path must come back as given,
// not made absolute.
TEST_F(ParseFilesTest, RelativePathIsReportedAsGiven) {
  ParseResult set = ParseFiles({"no-such-dir-for-this-test/templates/index.html"});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(),
            "open no-such-dir-for-this-test/templates/index.html: no such file or directory");
}

// Opening a directory for reading succeeds on Linux and only the read fails, hence "read" and not
// "open" in the message.
TEST_F(ParseFilesTest, DirectoryInTheFilesPlaceFailsToRead) {
  ASSERT_EQ(mkdir((dir_ + "/test.html").c_str(), 0755), 0);
  ParseResult set = ParseFiles({dir_ + "/test.html"});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "read " + dir_ + "/test.html: is a directory");
}

// The error text of ParseFiles({path}), taken in a child process that runs
// as an unprivileged user when the tests run as root, who may read any file.
std::string ErrorAsUnprivileged(const std::string& path) {
  // Without root rights the permission bits already apply, so no child is needed.
  if (geteuid() != 0) {
    ParseResult set = ParseFiles({path});
    return set.ok() ? "ok" : set.error();
  }
  // The child has its own copy of memory, so its result can only come back through the pipe.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    constexpr uid_t kNobody = 65534;
    // Sent back if the rights cannot be dropped; it matches no expected message, so the test fails
    // instead of passing as root.
    std::string text = "setuid failed";
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      ParseResult set = ParseFiles({path});
      text = set.ok() ? "ok" : set.error();
    }
    ssize_t written = write(fds[1], text.data(), text.size());
    // Ends the child without exit handlers or flushing of copied stream buffers, which would
    // otherwise run or print a second time.
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // Must come before the loop: while the parent holds a write end, read never reports the end and
  // the loop would hang.
  close(fds[1]);
  std::string text;
  char buffer[512];
  // Appends exactly n bytes, as the buffer has no terminating NUL, and stops at the end of the
  // data or on an error.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // Collects the ended child so that it does not stay as a zombie.
  waitpid(child, &status, 0);
  return text;
}

TEST_F(ParseFilesTest, UnreadableFileIsPermissionDenied) {
  // mkdtemp makes the directory private to its owner. Unless opened, it would cause the same
  // message itself and the file's own mode would go untested.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string path = Write("test.html", "x");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(ErrorAsUnprivileged(path), "open " + path + ": permission denied");
}

// Here the file keeps its normal mode and the directory around it refuses the search. The file is
// written before the directory is closed, and the outer directory is opened so that the refusal
// comes from the inner one.
TEST_F(ParseFilesTest, UnsearchableDirectoryIsPermissionDenied) {
  ASSERT_EQ(mkdir((dir_ + "/closed").c_str(), 0755), 0);
  std::string path = Write("closed/test.html", "x");
  ASSERT_EQ(chmod((dir_ + "/closed").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(ErrorAsUnprivileged(path), "open " + path + ": permission denied");
  ASSERT_EQ(chmod((dir_ + "/closed").c_str(), 0755), 0);  // so that it can be removed
}

// Lines are counted from the start of each file, so two lines before the action give 3. Unlike the
// open errors, the message drops the directory.
TEST_F(ParseFilesTest, ParseErrorNamesBaseNameAndLine) {
  std::string index = Write("index.html", "fine");
  std::string editor = Write("editor.html", "one\ntwo\n{{template}}\n");
  ParseResult set = ParseFiles({index, editor});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(),
            "template: editor.html:3: template needs a quoted name and at most one value");
}

TEST_F(ParseFilesTest, LargeFileIsReadWhole) {
  std::string text(1 << 20, 'a');
  text += "{{\"end\"}}";
  ParseResult set = ParseFiles({Write("big.html", text)});
  ASSERT_TRUE(set.ok());
  std::size_t total = 0;
  EXPECT_EQ(set.value().Render("big.html",
                               [&](std::string_view p) {
                                 total += p.size();
                                 return true;
                               }),
            std::nullopt);
  EXPECT_EQ(total, (1u << 20) + 3);
}

// The rendered text of a file that holds only plain text, read by ParseFiles.
std::string RenderFile(const std::string& path) {
  ParseResult set = ParseFiles({path});
  if (!set.ok()) return "error: " + set.error();
  std::string out;
  set.value().Render(path.substr(path.rfind('/') + 1), [&](std::string_view p) {
    out.append(p);
    return true;
  });
  return out;
}

// One batch of the reader takes files up to kReadBytes; longer ones are
// read on another way, and both must give the whole file.
TEST_F(ParseFilesTest, FilesAroundTheBatchSizeAreReadWhole) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, internal::kReadBytes - 1,
                           internal::kReadBytes, internal::kReadBytes + 1}) {
    std::string text(size, 'x');
    if (size > 0) text.back() = 'y';
    EXPECT_EQ(RenderFile(Write("page.html", text)), text) << size << " bytes";
  }
}

// Nothing is kept between reads: a file rewritten, shorter or longer, or
// removed, is seen as it is at the next read, from this thread and others.
TEST_F(ParseFilesTest, EveryReadSeesTheFileAsItIsNow) {
  std::string path = Write("page.html", "first version");
  EXPECT_EQ(RenderFile(path), "first version");
  Write("page.html", "2nd");
  EXPECT_EQ(RenderFile(path), "2nd");
  std::string from_other_thread;
  std::thread([&] { from_other_thread = RenderFile(path); }).join();
  EXPECT_EQ(from_other_thread, "2nd");
  Write("page.html", "a third, longer version");
  EXPECT_EQ(RenderFile(path), "a third, longer version");
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(RenderFile(path), "error: open " + path + ": no such file or directory");
}

// Runs `work` on a new thread held to one CPU of those this thread may use,
// as every thread of a service started by taskset on one CPU is; such a
// thread reads files with plain system calls instead of a ring.
void OnThreadHeldToOneCpu(const std::function<void()>& work) {
  std::thread([&] {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    work();
  }).join();
}

// A thread held to one CPU gives the same texts and errors as any other.
TEST_F(ParseFilesTest, ThreadHeldToOneCpuReadsTheSame) {
  struct Case {
    const char* what;
    std::function<std::pair<std::string, std::string>()> path_and_expected;
  };
  auto sized = [&](std::size_t size) {
    return [&, size] {
      std::string text(size, 'x');
      if (size > 0) text.back() = 'y';
      return std::pair(Write("page.html", text), text);
    };
  };
  const Case cases[] = {
      {"an empty file", sized(0)},
      {"a one-byte file", sized(1)},
      {"one byte less than the buffer", sized(internal::kReadBytes - 1)},
      {"exactly the buffer", sized(internal::kReadBytes)},
      {"one byte more than the buffer", sized(internal::kReadBytes + 1)},
      {"four buffers and a bit", sized(4 * internal::kReadBytes + 7)},
      {"a missing file",
       [&] {
         std::string path = dir_ + "/missing.html";
         return std::pair(path, "error: open " + path + ": no such file or directory");
       }},
      {"a directory",
       [&] {
         std::string path = dir_ + "/dir.html";
         mkdir(path.c_str(), 0755);
         return std::pair(path, "error: read " + path + ": is a directory");
       }},
  };
  OnThreadHeldToOneCpu([&] {
    for (const Case& c : cases) {
      auto [path, expected] = c.path_and_expected();
      EXPECT_EQ(RenderFile(path), expected) << c.what;
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::string unreadable = Write("closed.html", "x");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    EXPECT_EQ(ErrorAsUnprivileged(unreadable), "open " + unreadable + ": permission denied");
  });
}

// A short read ends only a regular file: a pipe's first read returns what has
// been written so far, and the file is read on until its writer closes it.
TEST_F(ParseFilesTest, ThreadHeldToOneCpuReadsAPipeToItsEnd) {
  std::string path = dir_ + "/pipe.html";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] {
    // A reader that stops early makes the second write fail, not end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = open(path.c_str(), O_WRONLY);  // waits for the reader
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "first, ", 7), 7);
    // Lets the reader's first read return the first piece alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write(fd, "then second", 11), 11);
    close(fd);
  });
  std::string text;
  OnThreadHeldToOneCpu([&] { text = RenderFile(path); });
  writer.join();
  EXPECT_EQ(text, "first, then second");
}

// Many threads reading at once each get their own file's bytes.
TEST_F(ParseFilesTest, ConcurrentReadsGetTheirOwnFiles) {
  constexpr int kThreads = 8;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    paths.push_back(
        Write("page" + std::to_string(i) + ".html", std::string(100 + i * 1000, 'a' + i)));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        int file = (i + round) % kThreads;
        if (RenderFile(paths[file]) != std::string(100 + file * 1000, 'a' + file)) ++mismatches[i];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace html_template::testing
