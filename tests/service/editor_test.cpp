// The whole service on the wire: the editor page, the test page and the finished edit,
// each request sent over a raw socket to editor_for_tests, which runs in a temporary
// working directory of its own so a test can write, change and remove its templates.
// Replies are compared byte for byte with the Date value masked (its form is checked
// on its own); standard output and the log are those of the child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_info.hpp"
#include "tests/support/service_support.hpp"
#include "tests/support/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kNoType = "";

using service_test::Get;
using service_test::Post;
using service_test::Workspace;

// Waits until `condition` holds; false after the time-out.
bool Until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + wire::kTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The raw reply with its Date masked; a malformed Date shows in the bytes.
std::string MaskedRaw(const wire::Response& reply) { return wire::MaskDate(reply).raw; }

// The reply that the server frames for a page body of at most 2,048 bytes.
std::string PageReply(std::string_view type, std::string_view body) {
  std::vector<std::string> lines = {"Date: <date>",
                                    "Content-Length: " + std::to_string(body.size())};
  if (!type.empty()) lines.push_back("Content-Type: " + std::string(type));
  return service_test::Reply("HTTP/1.1 200 OK", lines, body);
}

const std::string kEmptyReply = PageReply(kNoType, "");

std::string PostForm(std::string_view body) {
  return Post("/finished-edit/", "application/x-www-form-urlencoded", body);
}

// Sends `request` and returns the masked reply, or "<no reply>".
std::string Exchange(const wire::EditorProcess& editor, std::string_view request,
                     bool head_request = false) {
  std::optional<wire::Response> reply = wire::RoundTrip(editor.port(), request, head_request);
  return reply ? MaskedRaw(*reply) : "<no reply>";
}

// Standard output of `editor` equals `expected`, once it holds as many bytes: the child's
// output reaches this process through a pipe whose reader may lag behind the reply.
::testing::AssertionResult StdoutIs(wire::EditorProcess& editor, std::string_view expected) {
  editor.WaitForStdout(expected.size());
  const std::string out = editor.Stdout();
  if (out == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "standard output is \"" << out << "\", not \"" << expected << "\"";
}

// Sends `request` and expects the connection to close without a byte of reply, and the
// log entry of an abandoned request: date and time, the client's address, the cause
// (`cause` is a regular expression), a line feed and the trace.
void ExpectAbandoned(wire::EditorProcess& editor, std::string_view request,
                     const std::string& cause) {
  wire::Client client(editor.port());
  ASSERT_TRUE(client.connected());
  const std::string entry_start =
      "http: panic serving 127.0.0.1:" + std::to_string(wire::LocalPort(client.fd())) + ": ";
  ASSERT_TRUE(client.Send(request));
  EXPECT_TRUE(client.WaitClosed(wire::kTimeout));
  EXPECT_EQ(client.buffered(), "");
  ASSERT_TRUE(editor.WaitForStderr(entry_start));
  const std::regex entry("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                         std::regex_replace(entry_start, std::regex("[.]"), "\\.") + cause +
                         "\n[^\n]+");
  // The entry is one write, but the pipe reader may take it in several reads.
  EXPECT_TRUE(Until([&] { return std::regex_search(editor.Stderr(), entry); })) << editor.Stderr();
}

// One way to break the template files, and the cause that the log entry must name.
struct FileFailure {
  const char* description;
  std::function<void(const Workspace&)> prepare;
  std::string cause;  // a regular expression
};

// For each failure: a service in a workspace with sound files (`sound`) broken by the
// case, `request` abandoned with the case's cause after `marker` on standard output; once
// the files are sound again, the same request gets `sound_reply` on a new connection.
void ExpectFailuresAbandon(const std::vector<FileFailure>& failures,
                           const std::function<void(const Workspace&)>& sound,
                           const std::string& request, const std::string& marker,
                           const std::string& sound_reply) {
  for (const FileFailure& failure : failures) {
    SCOPED_TRACE(failure.description);
    Workspace workspace;
    sound(workspace);
    failure.prepare(workspace);
    wire::EditorProcess editor(workspace.Options());
    ASSERT_TRUE(editor.started());
    ExpectAbandoned(editor, request, failure.cause);
    EXPECT_TRUE(StdoutIs(editor, marker));
    fs::remove_all(workspace.root() / "website");
    fs::create_directories(workspace.Templates());
    sound(workspace);
    EXPECT_EQ(Exchange(editor, request), sound_reply);
    EXPECT_TRUE(StdoutIs(editor, marker + marker));
  }
}

// ---------------------------------------------------------------------------------------
// Editor page

constexpr std::string_view kIndex =
    "<!doctype html>\n<title>Editor</title>\n{{template \"editor\"}}\n";
constexpr std::string_view kEditor =
    "{{/* the form */}}\n{{define \"editor\"}}<form method=\"post\" action=\"/finished-edit/\">"
    "<textarea name=\"editor-textarea\"></textarea><button>Send</button></form>{{end}}\n";
constexpr std::string_view kPage =
    "<!doctype html>\n<title>Editor</title>\n<form method=\"post\" action=\"/finished-edit/\">"
    "<textarea name=\"editor-textarea\"></textarea><button>Send</button></form>\n";

class EditorPage : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_.Write("index.html", kIndex);
    workspace_.Write("editor.html", kEditor);
  }
  Workspace workspace_;
};

TEST_F(EditorPage, EveryRequestForTheEditorGetsTheSamePage) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  struct Case {
    const char* description;
    std::string request;
  };
  const Case cases[] = {
      {"GET for /", Get("/")},
      {"POST for / with a form body",
       Post("/", "application/x-www-form-urlencoded", "editor-textarea=%23+Hello")},
      {"PUT several segments deep with a query",
       "PUT /a/b/c/d?x=1&y=2 HTTP/1.1\r\nHost: editor\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET for /finished-edit/", Get("/finished-edit/")},
      {"HTTP/1.0 GET", "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::string expected = PageReply(kHtml, kPage);
    if (c.request.ends_with("HTTP/1.0\r\n\r\n")) expected.replace(0, 8, "HTTP/1.0");
    EXPECT_EQ(Exchange(editor, c.request), expected);
  }
  EXPECT_EQ(editor.Stdout(), "") << "the handler never reads a body";
  EXPECT_EQ(editor.Stderr(), "");
}

TEST_F(EditorPage, ContentTypeIsSniffedFromThePage) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  const std::string kPlain512(512, 'a');
  struct Case {
    const char* description;
    std::string page;
    std::string_view type;
  };
  const Case cases[] = {
      {"doctype in lower case", "<!doctype html>\n<p>x</p>", kHtml},
      {"white space before the doctype", " \n\t<!DOCTYPE HTML>", kHtml},
      {"<HTML and a space", "<HTML lang=\"en\">", kHtml},
      {"<P and >", "<P>Hello", kHtml},
      {"main element first", "<main>Hello</main>", kText},
      {"h2 element first", "\n<h2>Hello</h2>", kText},
      {"pre element first", "<pre>Hello</pre>", kText},
      {"byte order mark and doctype", "\xEF\xBB\xBF<!DOCTYPE html>", kText},
      {"the letters BM", "BM", "image/bmp"},
      {"a PDF head", "%PDF-1.4", "application/pdf"},
      {"a control byte early", "Hello\x01", "application/octet-stream"},
      {"a control byte after 512 bytes", kPlain512 + "\x01", kText},
      {"empty page", "", kNoType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    workspace_.Write("index.html", c.page);
    EXPECT_EQ(Exchange(editor, Get("/")), PageReply(c.type, c.page));
  }
}

TEST_F(EditorPage, LongPageIsChunkedAndTypedFromItsStart) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  const std::string page = std::string(600, 'a') + "\x01" + std::string(3000, 'b');
  workspace_.Write("index.html", page);
  std::optional<wire::Response> reply = wire::RoundTrip(editor.port(), Get("/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Names(),
            (std::vector<std::string>{"Date", "Content-Type", "Transfer-Encoding"}));
  EXPECT_EQ(reply->Field("Content-Type"), std::string(kText));
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->body, page);
}

TEST_F(EditorPage, OnlyNamedDefinitionsLeaveTheirLineFeeds) {
  workspace_.Write("index.html", "{{define \"a\"}}A{{end}}\n{{define \"b\"}}B{{end}}\n");
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  EXPECT_EQ(Exchange(editor, Get("/")), PageReply(kText, "\n\n"));
}

TEST_F(EditorPage, UndefinedTemplateGivesAnEmptyPageAndNoLog) {
  workspace_.Write("index.html", "<!DOCTYPE html>\n<p>{{template \"nowhere\"}}</p>\n");
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  EXPECT_EQ(Exchange(editor, Get("/")), kEmptyReply);
  EXPECT_EQ(Exchange(editor, Get("/")), kEmptyReply) << "the connection before was not closed";
  EXPECT_EQ(editor.Stderr(), "");
}

TEST(EditorPageFailures, TemplateFailuresAbandonTheRequest) {
  const auto sound = [](const Workspace& w) {
    w.Write("index.html", kIndex);
    w.Write("editor.html", kEditor);
  };
  ExpectFailuresAbandon(
      {
          {"index.html missing", [](const Workspace& w) { w.Remove("index.html"); },
           "open website/templates/index\\.html: no such file or directory"},
          {"index.html missing, editor.html not read",
           [](const Workspace& w) {
             w.Remove("index.html");
             w.MakeDirectory("editor.html");
           },
           "open website/templates/index\\.html: no such file or directory"},
          {"no templates directory",
           [](const Workspace& w) { fs::remove_all(w.root() / "website"); },
           "open website/templates/index\\.html: no such file or directory"},
          {"editor.html missing", [](const Workspace& w) { w.Remove("editor.html"); },
           "open website/templates/editor\\.html: no such file or directory"},
          {"a directory in the place of index.html",
           [](const Workspace& w) { w.MakeDirectory("index.html"); },
           "read website/templates/index\\.html: is a directory"},
          {"syntax error on line 3 of editor.html",
           [](const Workspace& w) {
             w.Write("editor.html", "{{define \"editor\"}}x{{end}}\n\n{{end}}\n");
           },
           "template: editor\\.html:3: [^\n]+"},
      },
      sound, Get("/"), "", PageReply(kHtml, kPage));
}

TEST_F(EditorPage, ChangedFileShowsWithTheNextRequest) {
  workspace_.Write("index.html", "<p>one</p>");
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  EXPECT_EQ(Exchange(editor, Get("/")), PageReply(kHtml, "<p>one</p>"));
  workspace_.Write("index.html", "<p>two, changed</p>");
  EXPECT_EQ(Exchange(editor, Get("/")), PageReply(kHtml, "<p>two, changed</p>"));
  workspace_.Write("editor.html", "{{define \"editor\"}}new{{end}}");
  workspace_.Write("index.html", "<p>{{template \"editor\"}}</p>");
  EXPECT_EQ(Exchange(editor, Get("/")), PageReply(kHtml, "<p>new</p>"));
}

TEST_F(EditorPage, HeadGetsTheHeadOfTheGetAndNoBody) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  wire::Client client(editor.port());
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: editor\r\n\r\n"));
  std::optional<wire::Response> head = client.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head);
  const std::string get = PageReply(kHtml, kPage);
  EXPECT_EQ(MaskedRaw(*head), get.substr(0, get.size() - kPage.size()));
  // No body follows: the next reply on the connection starts right behind the head.
  ASSERT_TRUE(client.Send(Get("/")));
  std::optional<wire::Response> next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(MaskedRaw(*next), get);
}

TEST(ShippedTemplates, EditorAndTestPagesFromTheSourceTree) {
  wire::EditorProcess editor;  // the source root, with the templates that ship
  ASSERT_TRUE(editor.started());
  std::optional<wire::Response> page = wire::RoundTrip(editor.port(), Get("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Field("Content-Type"), std::string(kHtml));
  EXPECT_TRUE(page->body.starts_with("<!DOCTYPE html>\n")) << page->body;
  for (const char* part :
       {"<form", "method=\"post\"", "action=\"/finished-edit/\"", "name=\"editor-textarea\"",
        "<label for=\"editor-textarea\"", "type=\"submit\"", "<title>"}) {
    EXPECT_NE(page->body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page->body.find("{{"), std::string::npos);
  std::optional<wire::Response> test = wire::RoundTrip(editor.port(), Get("/test/"));
  ASSERT_TRUE(test);
  EXPECT_EQ(test->status, 200);
  EXPECT_EQ(test->Field("Content-Type"), std::string(kText));
  EXPECT_FALSE(test->body.empty());
  EXPECT_TRUE(editor.WaitForStdout(5));
  EXPECT_TRUE(StdoutIs(editor, "hier\n"));
}

// ---------------------------------------------------------------------------------------
// Test page

constexpr std::string_view kGreeting = "Hello from the test page.\n";
constexpr std::string_view kTestFile =
    "top-level text that is never shown\n{{define \"content\"}}Hello from the test "
    "page.\n{{end}}\n";

class TestPage : public ::testing::Test {
 protected:
  void SetUp() override { workspace_.Write("test.html", kTestFile); }
  Workspace workspace_;
};

TEST_F(TestPage, GreetingAfterTheMarkerLine) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  EXPECT_EQ(Exchange(editor, Get("/test/")), PageReply(kText, kGreeting));
  EXPECT_TRUE(StdoutIs(editor, "hier\n"));
  workspace_.Write("test.html", "{{define \"content\"}}Only content.{{end}}");
  EXPECT_EQ(Exchange(editor, Get("/test/")), PageReply(kText, "Only content."));
  EXPECT_TRUE(StdoutIs(editor, "hier\nhier\n"));
  EXPECT_EQ(editor.Stderr(), "");
}

TEST_F(TestPage, EveryMethodAndDepthRunsTheHandler) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  struct Case {
    const char* description;
    std::string request;
    bool head;
  };
  const Case cases[] = {
      {"GET deep with a query", Get("/test/a/b/c?x=1"), false},
      {"POST with a form body",
       Post("/test/", "application/x-www-form-urlencoded", "editor-textarea=x"), false},
      {"PUT", "PUT /test/x HTTP/1.1\r\nHost: editor\r\nContent-Length: 3\r\n\r\nabc", false},
      {"DELETE", "DELETE /test/ HTTP/1.1\r\nHost: editor\r\n\r\n", false},
      {"OPTIONS", "OPTIONS /test/ HTTP/1.1\r\nHost: editor\r\n\r\n", false},
      {"encoded letter in the path", Get("/%74est/"), false},
      {"HEAD", "HEAD /test/ HTTP/1.1\r\nHost: editor\r\n\r\n", true},
  };
  std::string markers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string reply = PageReply(kText, kGreeting);
    EXPECT_EQ(Exchange(editor, c.request, c.head),
              c.head ? reply.substr(0, reply.size() - kGreeting.size()) : reply);
    markers += "hier\n";
    EXPECT_TRUE(StdoutIs(editor, markers));
  }
}

TEST_F(TestPage, RedirectWritesNoMarker) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  std::optional<wire::Response> redirect = wire::RoundTrip(editor.port(), Get("/test"));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Field("Location"), "/test/");
  EXPECT_EQ(editor.Stdout(), "");
  EXPECT_EQ(Exchange(editor, Get("/test/")), PageReply(kText, kGreeting));
  EXPECT_TRUE(StdoutIs(editor, "hier\n"));
}

TEST_F(TestPage, EmptyPageWhenContentIsMissingOrBroken) {
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  struct Case {
    const char* description;
    std::string file;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"no content definition", "{{define \"other\"}}text{{end}}\nplain text\n"},
      {"content invokes an undefined template",
       "{{define \"content\"}}a{{template \"x\"}}b{{end}}"},
  };
  std::string markers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    workspace_.Write("test.html", c.file);
    EXPECT_EQ(Exchange(editor, Get("/test/")), kEmptyReply);
    markers += "hier\n";
    EXPECT_TRUE(StdoutIs(editor, markers));
  }
  EXPECT_EQ(editor.Stderr(), "");
}

TEST(TestPageFailures, FileFailuresAbandonTheRequestAfterTheMarker) {
  ExpectFailuresAbandon(
      {
          {"no file", [](const Workspace& w) { w.Remove("test.html"); },
           "open website/templates/test\\.html: no such file or directory"},
          {"no templates directory",
           [](const Workspace& w) { fs::remove_all(w.root() / "website"); },
           "open website/templates/test\\.html: no such file or directory"},
          {"a directory in the file's place",
           [](const Workspace& w) { w.MakeDirectory("test.html"); },
           "read website/templates/test\\.html: is a directory"},
          {"syntax error on line 3, outside content",
           [](const Workspace& w) {
             w.Write("test.html", "{{define \"content\"}}Hello{{end}}\nline two\n{{end}}\n");
           },
           "template: test\\.html:3: [^\n]+"},
      },
      [](const Workspace& w) { w.Write("test.html", kTestFile); }, Get("/test/"), "hier\n",
      PageReply(kText, kGreeting));
}

TEST_F(TestPage, OneWholeMarkerLinePerConcurrentRequest) {
  constexpr int kClients = 24;
  wire::EditorProcess editor(workspace_.Options());
  ASSERT_TRUE(editor.started());
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { replies[i] = Exchange(editor, Get("/test/" + std::to_string(i))); });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& reply : replies) EXPECT_EQ(reply, PageReply(kText, kGreeting));
  std::string markers;
  for (int i = 0; i < kClients; ++i) markers += "hier\n";
  EXPECT_TRUE(StdoutIs(editor, markers));
}

// ---------------------------------------------------------------------------------------
// Finished edit

TEST(FinishedEdit, ArticleHtmlOnStandardOutputAndAnEmptyReply) {
  Workspace workspace;
  wire::EditorProcess editor(workspace.Options());
  ASSERT_TRUE(editor.started());
  struct Case {
    const char* description;
    std::string request;
    std::string line;
  };
  const Case cases[] = {
      {"a level-1 heading", PostForm("editor-textarea=%23+Hello"), "<h1>Hello</h1>\n\n"},
      {"an empty body", PostForm(""), "\n"},
      {"the field only in the query",
       Post("/finished-edit/?editor-textarea=%23+Hi", "application/x-www-form-urlencoded", ""),
       "\n"},
      {"a path below /finished-edit/",
       Post("/finished-edit/a/b", "application/x-www-form-urlencoded", "editor-textarea=*x*"),
       "<p><em>x</em></p>\n\n"},
      {"the first of two values", PostForm("editor-textarea=first&editor-textarea=second"),
       "<p>first</p>\n\n"},
  };
  std::string out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(Exchange(editor, c.request), kEmptyReply);
    out += c.line;
    EXPECT_TRUE(StdoutIs(editor, out));
  }
  EXPECT_EQ(editor.Stderr(), "");
}

TEST(FinishedEdit, ExpectContinueGetsTheInterimReplyFirst) {
  Workspace workspace;
  wire::EditorProcess editor(workspace.Options());
  ASSERT_TRUE(editor.started());
  const std::string body = "editor-textarea=%23+Hello";
  wire::Client client(editor.port());
  ASSERT_TRUE(
      client.Send("POST /finished-edit/ HTTP/1.1\r\nHost: editor\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_TRUE(client.WaitForBytes(kContinue.size()));
  EXPECT_EQ(client.buffered(), kContinue);
  ASSERT_TRUE(client.Send(body));
  ASSERT_TRUE(client.WaitForBytes(kContinue.size() + kEmptyReply.size()));
  std::optional<wire::Parsed> final_reply = wire::ParseResponse(
      std::string_view(client.buffered()).substr(kContinue.size()), false, false);
  ASSERT_TRUE(final_reply);
  EXPECT_EQ(MaskedRaw(final_reply->response), kEmptyReply);
  EXPECT_TRUE(StdoutIs(editor, "<h1>Hello</h1>\n\n"));
}

TEST(FinishedEdit, ConcurrentArticlesStandWholeOnStandardOutput) {
  constexpr int kClients = 16;
  constexpr int kWords = 4000;
  Workspace workspace;
  wire::EditorProcess editor(workspace.Options());
  ASSERT_TRUE(editor.started());
  std::vector<std::string> lines(kClients);
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string words;
    for (int k = 0; k < kWords; ++k) words += (k ? "+w" : "w") + std::to_string(i);
    std::string text = words;
    for (char& c : text) c = c == '+' ? ' ' : c;
    lines[i] = "<p>" + text + "</p>\n\n";
    clients.emplace_back(
        [&, i, words] { replies[i] = Exchange(editor, PostForm("editor-textarea=" + words)); });
  }
  for (std::thread& t : clients) t.join();
  size_t total = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[i], kEmptyReply);
    total += lines[i].size();
  }
  editor.WaitForStdout(total);
  const std::string out = editor.Stdout();
  EXPECT_EQ(out.size(), total);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_NE(out.find(lines[i]), std::string::npos) << "article " << i << " is not whole";
  }
}

TEST(FinishedEdit, BrokenStandardOutputEndsTheProcessBySigpipe) {
  Workspace workspace;
  wire::EditorOptions options = workspace.Options();
  options.ignore_sigpipe = true;
  options.close_stdout_reader = true;
  wire::EditorProcess editor(options);
  ASSERT_TRUE(editor.started());
  wire::Client client(editor.port());
  ASSERT_TRUE(client.Send(PostForm("editor-textarea=%23+Hello")));
  EXPECT_TRUE(client.WaitClosed(wire::kTimeout));
  EXPECT_EQ(client.buffered(), "");
  std::optional<wire::EditorProcess::Exit> exit = editor.WaitForExit();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGPIPE);
}

// The peak resident memory of process `pid` in bytes (VmHWM), or 0 when unknown.
size_t PeakResidentBytes(pid_t pid) {
  const long kib = wire::StatusFigure(pid, "VmHWM:");
  return kib < 0 ? 0 : static_cast<size_t>(kib) * 1024;
}

// Former fault: a reference link writes its definition's destination at every use, so
// one form of the largest size could ask for terabytes of HTML and end the process. A
// 10 MB body of one 5 MB destination used 780,000 times now writes at most 16 times the
// article of destinations (the rest of the references stay text), the process's peak
// memory stays within a small multiple of that, and it goes on serving.
TEST(FinishedEdit, HostileReferencesLeaveTheServiceServingInBoundedMemory) {
  constexpr size_t kFormLimit = 10'485'760;
  constexpr size_t kReferenceOutputFactor = 16;
  const std::string destination(5'000'000, 'x');
  const std::string use = "%5Ba%5D";  // "[a]"
  std::string body = "editor-textarea=%5Ba%5D%3A+%2F" + destination + "%0A%0A";
  const size_t uses = (kFormLimit - body.size()) / use.size();
  const size_t article = 5 + 1 + destination.size() + 2 + 3 * uses;
  body.reserve(kFormLimit);
  for (size_t i = 0; i < uses; ++i) body += use;
  ASSERT_LE(body.size(), kFormLimit);

  Workspace workspace;
  wire::EditorProcess editor(workspace.Options());
  ASSERT_TRUE(editor.started());
  const size_t resident_before = PeakResidentBytes(editor.pid());
  wire::Client client(editor.port());
  ASSERT_TRUE(client.Send(PostForm(body)));
  std::optional<wire::Response> reply = client.ReadResponse(false, 4 * wire::kTimeout);
  ASSERT_TRUE(reply);
  EXPECT_EQ(MaskedRaw(*reply), kEmptyReply);
  // The article's line: as many links of the form "[a][a]" as the bound takes, then the
  // other references as text.
  const size_t links = kReferenceOutputFactor * article / (1 + destination.size());
  const std::string link = "<a href=\"/" + destination + "\">a</a>";
  const size_t line = 3 + links * link.size() + 3 * (uses - 2 * links) + 6;
  ASSERT_TRUE(editor.WaitForStdout(line, 4 * wire::kTimeout));
  const std::string out = editor.Stdout();
  EXPECT_EQ(out.size(), line);
  std::string links_then_text = "<p>";
  for (size_t i = 0; i < links; ++i) links_then_text += link;
  EXPECT_TRUE(out.starts_with(links_then_text + "[a][a]"));
  EXPECT_TRUE(out.ends_with("[a][a]</p>\n\n"));
  EXPECT_LE(line, (kReferenceOutputFactor + 1) * article);

  const size_t peak = PeakResidentBytes(editor.pid());
  std::printf("peak resident memory: %zu MB before, %zu MB after the %zu-byte article\n",
              resident_before >> 20, peak >> 20, article);
  EXPECT_GT(peak, resident_before);
  if (!wire::kSanitizedBuild) {
    EXPECT_LE(peak, resident_before + 4 * kReferenceOutputFactor * kFormLimit);
  }

  // Still serving, on the same connection and on a new one.
  ASSERT_TRUE(client.Send(PostForm("editor-textarea=%23+Hello")));
  reply = client.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(MaskedRaw(*reply), kEmptyReply);
  EXPECT_EQ(Exchange(editor, PostForm("editor-textarea=*x*")), kEmptyReply);
  const std::string after = "<h1>Hello</h1>\n\n<p><em>x</em></p>\n\n";
  EXPECT_TRUE(editor.WaitForStdout(line + after.size()));
  EXPECT_EQ(editor.Stdout().substr(line), after);
  EXPECT_EQ(editor.Stderr(), "");
}

// Restores TMPDIR when the test ends.
class TemporaryDirectoryVariable {
 public:
  explicit TemporaryDirectoryVariable(const std::string& dir) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryDirectoryVariable() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> MultipartFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("multipart-")) names.push_back(name);
  }
  return names;
}

TEST(FinishedEdit, LargeFilePartGoesToATemporaryFileForTheRequestOnly) {
  // More than the 33,554,432 bytes that file contents may hold in memory, by a margin
  // that covers whatever the parser holds back while it looks for the boundary.
  constexpr size_t kFileBytes = 33'554'432 + (1 << 20);
  constexpr size_t kBlock = 1 << 20;
  Workspace workspace;
  const fs::path tmp = workspace.root() / "tmp";
  fs::create_directory(tmp);
  TemporaryDirectoryVariable variable(tmp.string());
  wire::EditorProcess editor(workspace.Options());
  ASSERT_TRUE(editor.started());

  const std::string start =
      "--XyZ\r\nContent-Disposition: form-data; name=\"editor-textarea\"\r\n\r\n"
      "# Title\n\nline one\nline two\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string end = "\r\n--XyZ--\r\n";
  wire::Client client(editor.port());
  ASSERT_TRUE(
      client.Send("POST /finished-edit/ HTTP/1.1\r\nHost: editor\r\n"
                  "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                  "Content-Length: " +
                  std::to_string(start.size() + kFileBytes + end.size()) + "\r\n\r\n" + start));
  const std::string block(kBlock, 'f');
  for (size_t sent = 0; sent < kFileBytes; sent += kBlock) {
    ASSERT_TRUE(
        client.Send(std::string_view(block).substr(0, std::min(kBlock, kFileBytes - sent))));
  }
  // The whole file part is in, the closing boundary not yet: the request still runs.
  EXPECT_TRUE(Until([&] { return MultipartFiles(tmp).size() == 1; }));
  ASSERT_TRUE(client.Send(end));
  std::optional<wire::Response> reply = client.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(MaskedRaw(*reply), kEmptyReply);
  EXPECT_TRUE(StdoutIs(editor, "<h1>Title</h1>\n<p>line one\nline two</p>\n\n"));
  EXPECT_TRUE(Until([&] { return MultipartFiles(tmp).empty(); }));
}

}  // namespace
