// Routing outcomes of the service's router with its three routes ("/",
// "/test/", "POST /finished-edit/"), by method and target as a client sends
// them. Shared by the router's unit test and the service's wire test, so each
// row names only what a client can see: which page answered, or the reply
// that the router (or, for "OPTIONS *", the server) sent instead.
#pragma once

#include <string_view>

namespace routing_cases {

// Which handler the router called; kNone when no handler ran.
enum class Route { kNone, kEditor, kTest, kFinishedEdit };

struct Case {
  std::string_view description = {};
  std::string_view method = {};
  std::string_view target = {};  // the request line's second word, exactly as sent
  int proto_minor = 1;           // HTTP/1.x
  Route route = Route::kNone;
  // With Route::kNone, the reply instead of a handler:
  int status = 0;
  std::string_view location = {};      // "Location"; empty: absent
  std::string_view content_type = {};  // "Content-Type"; empty: absent
  std::string_view body = {};
  bool connection_close = false;    // "Connection: close", and the connection closes
  // Makes the wire test check the status line, the empty body and selected fields one by one
  // instead of the whole reply, and accept a missing Date. The row must still print nothing, and
  // its connection must stay open.
  bool answered_by_server = false;  // the server replies before the router is asked
};

// Used here for redirect replies only. Handler rows leave the type empty, since the test that
// knows the page's content supplies it.
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

// One row per case reads better than one field per line.
// clang-format off
inline constexpr Case kCases[] = {
    // Handlers.
    {.description = "GET / goes to the editor page", .method = "GET", .target = "/",
     .route = Route::kEditor},
    {.description = "POST / goes to the editor page", .method = "POST", .target = "/",
     .route = Route::kEditor},
    {.description = "any other path goes to the editor page", .method = "GET",
     .target = "/anything/else?x=1", .route = Route::kEditor},
    {.description = "POST /finished-edit/", .method = "POST", .target = "/finished-edit/",
     .route = Route::kFinishedEdit},
    {.description = "POST below /finished-edit/", .method = "POST",
     .target = "/finished-edit/a/b", .route = Route::kFinishedEdit},
    {.description = "GET /finished-edit/ goes to the editor page", .method = "GET",
     .target = "/finished-edit/", .route = Route::kEditor},
    {.description = "PUT /finished-edit/ goes to the editor page", .method = "PUT",
     .target = "/finished-edit/", .route = Route::kEditor},
    {.description = "HEAD /finished-edit/ goes to the editor page", .method = "HEAD",
     .target = "/finished-edit/", .route = Route::kEditor},
    {.description = "lower-case post is another method", .method = "post",
     .target = "/finished-edit/", .route = Route::kEditor},
    {.description = "GET /finished-edit is not redirected", .method = "GET",
     .target = "/finished-edit", .route = Route::kEditor},
    {.description = "GET /test/", .method = "GET", .target = "/test/", .route = Route::kTest},
    {.description = "HEAD /test/", .method = "HEAD", .target = "/test/", .route = Route::kTest},
    {.description = "POST /test/", .method = "POST", .target = "/test/", .route = Route::kTest},
    {.description = "PUT /test/", .method = "PUT", .target = "/test/", .route = Route::kTest},
    {.description = "DELETE /test/", .method = "DELETE", .target = "/test/",
     .route = Route::kTest},
    {.description = "PATCH /test/", .method = "PATCH", .target = "/test/",
     .route = Route::kTest},
    {.description = "OPTIONS /test/", .method = "OPTIONS", .target = "/test/",
     .route = Route::kTest},
    {.description = "lower-case post /test/", .method = "post", .target = "/test/",
     .route = Route::kTest},
    {.description = "GET below /test/", .method = "GET", .target = "/test/x/y",
     .route = Route::kTest},
    {.description = "POST below /test/", .method = "POST", .target = "/test/x/y",
     .route = Route::kTest},
    {.description = "GET /test/ with an encoded letter", .method = "GET", .target = "/%74est/",
     .route = Route::kTest},
    {.description = "POST /test/ with an encoded letter", .method = "POST",
     .target = "/%74est/", .route = Route::kTest},
    {.description = "an encoded slash stays inside its segment", .method = "GET",
     .target = "/test%2Fx", .route = Route::kEditor},
    {.description = "encoded dots are not resolved", .method = "GET", .target = "/test/%2E%2E/",
     .route = Route::kTest},
    {.description = "a path with a byte the router would encode", .method = "GET",
     .target = "/test/\"x\"", .route = Route::kTest},

    // Add-slash redirects.
    {.description = "GET /test gets a slash", .method = "GET", .target = "/test", .status = 301,
     .location = "/test/", .content_type = kHtml,
     .body = "<a href=\"/test/\">Moved Permanently</a>.\n\n"},
    {.description = "HEAD /test: the headers of GET, no body", .method = "HEAD",
     .target = "/test", .status = 301, .location = "/test/", .content_type = kHtml},
    {.description = "POST /test keeps the query, no Content-Type", .method = "POST",
     .target = "/test?a=1", .status = 301, .location = "/test/?a=1"},
    {.description = "PUT /test", .method = "PUT", .target = "/test", .status = 301,
     .location = "/test/"},
    {.description = "GET /test with an encoded letter", .method = "GET", .target = "/%74est",
     .status = 301, .location = "/test/", .content_type = kHtml,
     .body = "<a href=\"/test/\">Moved Permanently</a>.\n\n"},
    {.description = "POST /finished-edit gets a slash", .method = "POST",
     .target = "/finished-edit", .status = 301, .location = "/finished-edit/"},
    {.description = "POST /finished-edit keeps the query", .method = "POST",
     .target = "/finished-edit?x=1", .status = 301, .location = "/finished-edit/?x=1"},
    {.description = "POST /finished-edit with an encoded letter", .method = "POST",
     .target = "/%66inished-edit", .status = 301, .location = "/finished-edit/"},
    {.description = "a query byte above 127 is escaped in Location only", .method = "GET",
     .target = "/test?q=\xC3\xA9", .status = 301, .location = "/test/?q=%c3%a9",
     .content_type = kHtml, .body = "<a href=\"/test/?q=\xC3\xA9\">Moved Permanently</a>.\n\n"},
    {.description = "the link escapes \"&\"", .method = "GET", .target = "/test?a=1&b=2",
     .status = 301, .location = "/test/?a=1&b=2", .content_type = kHtml,
     .body = "<a href=\"/test/?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
    {.description = "the link escapes quotes and angle brackets", .method = "GET",
     .target = "/test?'<\">", .status = 301, .location = "/test/?'<\">", .content_type = kHtml,
     .body = "<a href=\"/test/?&#39;&lt;&#34;&gt;\">Moved Permanently</a>.\n\n"},
    {.description = "an absolute-URL target: the host plays no part", .method = "GET",
     .target = "http://example.com/test", .status = 301, .location = "/test/",
     .content_type = kHtml, .body = "<a href=\"/test/\">Moved Permanently</a>.\n\n"},

    // Clean-path redirects.
    {.description = "a doubled leading slash", .method = "GET", .target = "//test/",
     .status = 301, .location = "/test/", .content_type = kHtml,
     .body = "<a href=\"/test/\">Moved Permanently</a>.\n\n"},
    {.description = "unclean and without its slash: one redirect", .method = "GET",
     .target = "/a/../test", .status = 301, .location = "/test/", .content_type = kHtml,
     .body = "<a href=\"/test/\">Moved Permanently</a>.\n\n"},
    {.description = "POST unclean and without its slash: one redirect", .method = "POST",
     .target = "/a/../finished-edit", .status = 301, .location = "/finished-edit/"},
    {.description = "a dot segment", .method = "GET", .target = "/x/./y/", .status = 301,
     .location = "/x/y/", .content_type = kHtml,
     .body = "<a href=\"/x/y/\">Moved Permanently</a>.\n\n"},
    {.description = "escapes stay as received", .method = "GET", .target = "/a//b%20c?q",
     .status = 301, .location = "/a/b%20c?q", .content_type = kHtml,
     .body = "<a href=\"/a/b%20c?q\">Moved Permanently</a>.\n\n"},
    {.description = "an empty query adds no \"?\"", .method = "GET", .target = "/a//b?",
     .status = 301, .location = "/a/b", .content_type = kHtml,
     .body = "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
    {.description = "\"..\" at the root", .method = "GET", .target = "/..", .status = 301,
     .location = "/", .content_type = kHtml, .body = "<a href=\"/\">Moved Permanently</a>.\n\n"},
    {.description = "\"..\" keeps the trailing slash", .method = "GET", .target = "/test/x/../",
     .status = 301, .location = "/test/", .content_type = kHtml,
     .body = "<a href=\"/test/\">Moved Permanently</a>.\n\n"},
    {.description = "a POST redirect has no body", .method = "POST", .target = "/x//y",
     .status = 301, .location = "/x/y"},
    {.description = "escapes and sub-delimiters stay as received", .method = "GET",
     .target = "/a//%74!$'()*+,;=:@[]", .status = 301, .location = "/a/%74!$'()*+,;=:@[]",
     .content_type = kHtml,
     .body = "<a href=\"/a/%74!$&#39;()*+,;=:@[]\">Moved Permanently</a>.\n\n"},
    {.description = "a path with bytes outside the path set is encoded anew", .method = "GET",
     .target = "/a//%41\"", .status = 301, .location = "/a/A%22", .content_type = kHtml,
     .body = "<a href=\"/a/A%22\">Moved Permanently</a>.\n\n"},
    {.description = "an absolute URL with an empty path", .method = "GET",
     .target = "http://example.com", .status = 301, .location = "/", .content_type = kHtml,
     .body = "<a href=\"/\">Moved Permanently</a>.\n\n"},

    // CONNECT: matched as received, only the add-slash redirect.
    {.description = "CONNECT to a host and port", .method = "CONNECT",
     .target = "example.com:443", .status = 301, .location = "/"},
    {.description = "CONNECT is not cleaned", .method = "CONNECT", .target = "/a//b",
     .route = Route::kEditor},
    {.description = "CONNECT /test/", .method = "CONNECT", .target = "/test/",
     .route = Route::kTest},
    {.description = "CONNECT /test gets a slash", .method = "CONNECT", .target = "/test",
     .status = 301, .location = "/test/"},

    // The target "*".
    {.description = "GET * over 1.1", .method = "GET", .target = "*", .status = 400,
     .connection_close = true},
    {.description = "GET * over 1.0", .method = "GET", .target = "*", .proto_minor = 0,
     .status = 400},
    {.description = "OPTIONS * is the server's", .method = "OPTIONS", .target = "*",
     .status = 200, .answered_by_server = true},
};
// clang-format on

}  // namespace routing_cases
