// Canonical field names and the Header map's lookups: a table of names and
// their canonical forms, then lookups, names kept as sent, and arrival order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http.hpp"

namespace http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* description;
    std::string name;
    std::string canonical;
  };
  const Case cases[] = {
      {"lower case", "content-type", "Content-Type"},
      {"upper case", "CONTENT-LENGTH", "Content-Length"},
      {"mixed case", "x-fOrWaRdEd-FOR", "X-Forwarded-For"},
      {"already canonical", "Host", "Host"},
      {"letter after a digit stays lower", "x-1a", "X-1a"},
      {"letter after an underscore stays lower", "foo_bar", "Foo_bar"},
      {"leading dash upper-cases the next letter", "-x", "-X"},
      {"double dash", "a--b", "A--B"},
      {"a space keeps the name as sent", "conTent type", "conTent type"},
      {"a trailing space keeps the name as sent", "host ", "host "},
      {"another non-token byte keeps the name as sent", "x(y", "x(y"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.name), c.canonical) << c.description;
  }
}

TEST(Header, LookupsIgnoreTheCaseOfTheName) {
  Header h;
  h.Add("content-type", "text/html");
  h.Add("CONTENT-TYPE", "text/plain");
  h.Set("x-one", "1");
  EXPECT_EQ(h.Get("Content-Type"), "text/html");
  EXPECT_EQ(h.Get("cOnTeNt-TyPe"), "text/html");
  ASSERT_NE(h.Values("content-type"), nullptr);
  EXPECT_EQ(*h.Values("content-type"), (std::vector<std::string>{"text/html", "text/plain"}));
  EXPECT_TRUE(h.Has("X-ONE"));
  EXPECT_EQ(h.fields().count("X-One"), 1u);

  h.Set("Content-Type", "a/b");
  EXPECT_EQ(*h.Values("Content-Type"), std::vector<std::string>{"a/b"});

  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Values("Content-Type"), nullptr);
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_EQ(h.Get("Absent"), "");
}

TEST(Header, NamesWithASpaceAreKeptAsSent) {
  Header h;
  h.Add("my name", "v");
  EXPECT_TRUE(h.Has("my name"));
  EXPECT_FALSE(h.Has("My name"));
  EXPECT_EQ(h.fields().begin()->first, "my name");
}

TEST(Header, AddedValuesKeepArrivalOrder) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(*h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace http
