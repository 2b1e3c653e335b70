// The router on requests made by the head parser and a recording reply writer: the
// service's routing table (routing_cases.hpp), routing rules on patterns of
// its own, and pattern validation.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/http.hpp"
#include "http/internal/request_head.hpp"
#include "routing_cases.hpp"

namespace {

using routing_cases::Route;

// Keeps what a handler or the router wrote; the header as it stood when the
// status was written is the one sent.
class RecordingWriter : public http::ResponseWriter {
 public:
  // Returns the live header, which stays open to changes after the status is written; such late
  // changes never show up in sent_header().
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins. Zero means that nothing was sent yet, so a second call changes
    // neither the status nor the header snapshot.
    if (status_ != 0) return;
    status_ = status;
    // Copied rather than referenced, so a header that a handler sets too late is missing from what
    // the tests compare.
    sent_header_ = header_;
  }
  bool Write(std::string_view bytes) override {
    // A body without an explicit status implies 200. After an earlier WriteHeader this call does
    // nothing, so a 404 followed by a body stays a 404.
    WriteHeader(200);
    body_.append(bytes);
    // Reports success each time, so code under test never sees a failed write through this
    // recorder.
    return true;
  }

  // Stays 0 until something is written. The routing tests rely on this to tell a request passed to
  // a silent handler from one the router answered itself.
  int status() const { return status_; }
  const http::Header& sent_header() const { return sent_header_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  http::Header sent_header_;
  int status_ = 0;
  std::string body_;
};

// Parses "METHOD target HTTP/1.x" with a Host field through the server's own
// head parser, so the router sees the request exactly as it would on the wire.
http::Request MakeRequest(std::string_view method, std::string_view target, int proto_minor = 1) {
  std::string head(method);
  head.append(" ").append(target).append(" HTTP/1.").append(std::to_string(proto_minor));
  head.append("\r\nHost: editor\r\n\r\n");
  auto parsed = http::internal::ParseRequestHead(head);
  if (auto* refusal = std::get_if<http::internal::Refusal>(&parsed)) {
    ADD_FAILURE() << "the head parser refused " << head << ": "
                  << http::internal::FixedReplyText(*refusal);
    return http::Request();
  }
  return std::move(std::get<http::internal::ParsedHead>(parsed).request);
}

// Registers the service's three routes; each handler records its name.
struct ServiceRouter {
  http::ServeMux mux;
  Route ran = Route::kNone;
  int calls = 0;

  ServiceRouter() {
    // The handlers keep a pointer to this object, so a ServiceRouter must stay where it was built:
    // handlers in a copy would still update the original.
    auto record = [this](Route route) {
      return [this, route](http::ResponseWriter&, http::Request&) {
        ran = route;
        ++calls;
      };
    };
    // Handle returns nullopt on success and an error text otherwise. EXPECT is used because the
    // ASSERT macros contain a return that does not compile in a constructor.
    EXPECT_EQ(mux.Handle("/", record(Route::kEditor)), std::nullopt);
    EXPECT_EQ(mux.Handle("/test/", record(Route::kTest)), std::nullopt);
    EXPECT_EQ(mux.Handle("POST /finished-edit/", record(Route::kFinishedEdit)), std::nullopt);
  }
};

std::string HeaderOf(const RecordingWriter& w, std::string_view name) {
  return std::string(w.sent_header().Get(name));
}

TEST(Router, ServiceRoutingCases) {
  for (const routing_cases::Case& c : routing_cases::kCases) {
    SCOPED_TRACE(std::string(c.description) + ": " + std::string(c.method) + " " +
                 std::string(c.target));
    if (c.answered_by_server) continue;  // never reaches the router
    // Built anew for each row, so the call count and the recorded route start from zero.
    ServiceRouter router;
    RecordingWriter w;
    http::Request r = MakeRequest(c.method, c.target, c.proto_minor);
    router.mux(w, r);
    if (c.route != Route::kNone) {
      EXPECT_EQ(router.ran, c.route);
      EXPECT_EQ(router.calls, 1);
      // The service handlers here write nothing, so a status other than 0 can only come from the
      // router.
      EXPECT_EQ(w.status(), 0) << "the router itself replied";
      continue;
    }
    EXPECT_EQ(router.calls, 0) << "a handler ran";
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(HeaderOf(w, "Location"), c.location);
    EXPECT_EQ(HeaderOf(w, "Content-Type"), c.content_type);
    EXPECT_EQ(HeaderOf(w, "Connection"), c.connection_close ? "close" : "");
    EXPECT_EQ(w.body(), c.body);
    // Only the headers named in the row are set.
    size_t expected_fields = !c.location.empty() + !c.content_type.empty() + c.connection_close;
    // The comparisons above would miss an extra header under another name; the count catches it. A
    // row with a location and a content type but no close expects 2.
    EXPECT_EQ(w.sent_header().fields().size(), expected_fields);
  }
}

TEST(Router, RedirectBodyForTestIsTheLinkToTheSlashedPath) {
  ServiceRouter router;
  RecordingWriter w;
  http::Request r = MakeRequest("GET", "/test");
  router.mux(w, r);
  EXPECT_EQ(w.body(), "<a href=\"/test/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(w.body().size(), 41u);
}

// Routing rules shown with patterns other than the service's.
TEST(Router, MatchingRules) {
  struct Case {
    const char* description;
    std::vector<std::string_view> patterns;
    std::string_view method;
    std::string_view target;
    std::string_view expected;  // the pattern whose handler ran; empty: none
    int status = 0;             // the router's reply when none ran
  };
  const Case cases[] = {
      {"a method's group comes before a longer method-less pattern",
       {"/a/b", "GET /a/"},
       "GET",
       "/a/b",
       "GET /a/"},
      {"other methods fall to the method-less group", {"/a/b", "GET /a/"}, "PUT", "/a/b", "/a/b"},
      {"HEAD uses GET routes", {"/", "GET /x/"}, "HEAD", "/x/", "GET /x/"},
      {"HEAD routes come before GET routes", {"GET /x/", "HEAD /x/"}, "HEAD", "/x/", "HEAD /x/"},
      {"GET does not use HEAD routes", {"/", "HEAD /x/"}, "GET", "/x/", "/"},
      {"a literal segment beats an open end", {"/", "/a/", "/a/b/"}, "GET", "/a/b/c", "/a/b/"},
      {"the order of registration plays no part", {"/a/b/", "/a/", "/"}, "GET", "/a/x", "/a/"},
      {"a path without a final slash takes itself", {"/", "/exact"}, "GET", "/exact", "/exact"},
      {"... and nothing below it", {"/", "/exact"}, "GET", "/exact/x", "/"},
      {"... and not itself with a slash", {"/", "/exact"}, "GET", "/exact/", "/"},
      {"an exact pattern means no add-slash redirect", {"/d/", "/d"}, "GET", "/d", "/d"},
      {"add-slash redirect for a subtree", {"/d/"}, "GET", "/d", "", 301},
      {"a pattern's escapes are decoded", {"/", "/%61b/"}, "GET", "/ab/", "/%61b/"},
      {"no route: 404", {"/a/"}, "GET", "/b", "", 404},
      {"a redirect is chosen before a missing route", {"/a/"}, "GET", "//b", "", 301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    http::ServeMux mux;
    std::string_view ran;
    for (std::string_view pattern : c.patterns) {
      ASSERT_EQ(mux.Handle(pattern, [&ran, pattern](http::ResponseWriter&,
                                                    http::Request&) { ran = pattern; }),
                std::nullopt);
    }
    RecordingWriter w;
    http::Request r = MakeRequest(c.method, c.target);
    mux(w, r);
    EXPECT_EQ(ran, c.expected);
    EXPECT_EQ(w.status(), c.status);
  }
}

TEST(Router, HandlerSeesTheRequestUnchanged) {
  http::ServeMux mux;
  std::string seen;
  ASSERT_EQ(mux.Handle("/test/",
                       [&](http::ResponseWriter& w, http::Request& r) {
                         seen = r.target + " " + r.url.path + " " + r.url.raw_query;
                         w.Write("page");
                       }),
            std::nullopt);
  RecordingWriter w;
  http::Request r = MakeRequest("GET", "/%74est/x?q=1");
  mux(w, r);
  EXPECT_EQ(seen, "/%74est/x?q=1 /test/x q=1");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "page");
}

TEST(Handle, PatternValidation) {
  struct Case {
    const char* description;
    std::vector<std::string_view> earlier;  // registered first, each must succeed
    std::string_view pattern;
    bool ok;
  };
  const Case cases[] = {
      {"the service's root", {}, "/", true},
      {"the service's test page", {"/"}, "/test/", true},
      {"the service's finished edit", {"/", "/test/"}, "POST /finished-edit/", true},
      {"a path without a final slash", {}, "/exact", true},
      {"a lower-case method", {}, "post /x/", true},
      {"one path in two method groups", {"/x/"}, "GET /x/", true},
      {"one path with and without method case", {"POST /x/"}, "post /x/", true},
      {"exact and subtree of one path", {"/a"}, "/a/", true},
      {"bytes above 127", {}, "/caf\xC3\xA9/", true},
      {"empty", {}, "", false},
      {"a method alone", {}, "GET", false},
      {"a method and a space", {}, "GET ", false},
      {"an empty method", {}, " /x", false},
      {"two spaces", {}, "GET  /x", false},
      {"a tab for the space", {}, "GET\t/x", false},
      {"a method with a non-token byte", {}, "G(T /x", false},
      {"a host", {}, "example.com/", false},
      {"a method and a host", {}, "GET example.com/", false},
      {"a space in the path", {}, "/a b", false},
      {"a control byte in the path", {}, "/a\x01", false},
      {"a run of slashes", {}, "/a//b", false},
      {"a dot segment", {}, "/a/./b", false},
      {"a dot-dot segment", {}, "/a/../b", false},
      {"a final dot-dot", {}, "/..", false},
      {"a bad escape", {}, "/%zz/", false},
      {"a cut-off escape", {}, "/a%2", false},
      {"the same pattern twice", {"/"}, "/", false},
      {"the same method and path twice", {"POST /x/"}, "POST /x/", false},
      {"the same path, one letter encoded", {"/test/"}, "/%74est/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    http::ServeMux mux;
    auto handler = [](http::ResponseWriter&, http::Request&) {};
    for (std::string_view earlier : c.earlier)
      ASSERT_EQ(mux.Handle(earlier, handler), std::nullopt);
    std::optional<std::string> error = mux.Handle(c.pattern, handler);
    EXPECT_EQ(!error.has_value(), c.ok) << (error ? *error : "no error");
    if (error) {
      std::string quoted = "\"";
      quoted.append(c.pattern).append("\"");
      EXPECT_NE(error->find(quoted), std::string::npos) << *error;
    }
  }
}

TEST(Handle, RejectsAnEmptyHandler) {
  http::ServeMux mux;
  // The pattern "/" is accepted elsewhere in these tests, so the refusal here is due to the
  // handler alone.
  EXPECT_NE(mux.Handle("/", http::Handler()), std::nullopt);
}

TEST(Handle, ARejectedPatternIsNotRegistered) {
  http::ServeMux mux;
  bool ran = false;
  ASSERT_NE(mux.Handle("/a//b", [&](http::ResponseWriter&, http::Request&) { ran = true; }),
            std::nullopt);
  RecordingWriter w;
  // With GET, a path holding a run of slashes is answered by a redirect before routes are
  // considered, as the "//b" row shows, and that would hide a wrongly kept pattern. CONNECT is
  // expected to reach the lookup with the path as it stands, hence the 404.
  http::Request r = MakeRequest("CONNECT", "/a//b");
  mux(w, r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.status(), 404);
}

}  // namespace
