// Canonical field names and the Header map's lookups: a table of names and
// their canonical forms, then lookups, names kept as sent, and arrival order;
// last, the packed fields of a parsed head answer as the map built from them.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "http/http.hpp"
#include "http/internal/request_head.hpp"

namespace http {
namespace {

// The first letter and any letter right after a dash go to upper case, the others to lower case.
// In "x-1a" the digit holds the place after the dash, so the "a" stays lower. One non-token byte
// leaves the whole name untouched.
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
  // With two values stored, Get gives the one added first.
  EXPECT_EQ(h.Get("Content-Type"), "text/html");
  EXPECT_EQ(h.Get("cOnTeNt-TyPe"), "text/html");
  // Asserted, because the next line dereferences the pointer.
  ASSERT_NE(h.Values("content-type"), nullptr);
  EXPECT_EQ(*h.Values("content-type"), (std::vector<std::string>{"text/html", "text/plain"}));
  EXPECT_TRUE(h.Has("X-ONE"));
  EXPECT_EQ(h.fields().count("X-One"), 1u);

  // Set replaces both earlier values, where Add would append a third.
  h.Set("Content-Type", "a/b");
  EXPECT_EQ(*h.Values("Content-Type"), std::vector<std::string>{"a/b"});

  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  // An absent name gives a null pointer here but an empty string from Get, so only Values and Has
  // tell absent from empty.
  EXPECT_EQ(h.Values("Content-Type"), nullptr);
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_EQ(h.Get("Absent"), "");
}

TEST(Header, NamesWithASpaceAreKeptAsSent) {
  Header h;
  h.Add("my name", "v");
  EXPECT_TRUE(h.Has("my name"));
  // "My name" is what plain canonicalizing would give; finding it would mean the space had been
  // overlooked.
  EXPECT_FALSE(h.Has("My name"));
  EXPECT_EQ(h.fields().begin()->first, "my name");
}

TEST(Header, AddedValuesKeepArrivalOrder) {
  Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(*h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
}

TEST(Header, PackedFieldsOfAParsedHeadAnswerAsTheMap) {
  struct Lookup {
    std::string name;   // as a caller writes it
    std::string first;  // Get's answer
    bool present;
  };
  struct Case {
    const char* description;
    std::string head;
    std::vector<Lookup> lookups;
  };
  const Case cases[] = {
      {"names in any case, values in arrival order",
       "GET / HTTP/1.1\r\nHost: h\r\naccept: a\r\nX-Y: 1\r\nACCEPT: b\r\n\r\n",
       {{"Accept", "a", true},
        {"accept", "a", true},
        {"x-y", "1", true},
        {"Host", "", false},
        {"Absent", "", false}}},
      {"empty values and continuation lines",
       "GET / HTTP/1.1\r\nHost: h\r\nE:\r\nC: one\r\n two\r\n\tthree\r\nF:\r\n more\r\n\r\n",
       {{"E", "", true}, {"C", "one two three", true}, {"F", "more", true}}},
      {"repeated Content-Length merged into the first",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\ncontent-length:  3 \r\n\r\n",
       {{"Content-Length", "3", true}}},
      {"Transfer-Encoding taken out, Content-Length dropped beside chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       {{"Transfer-Encoding", "", false}, {"Content-Length", "", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto parsed = internal::ParseRequestHead(c.head);
    ASSERT_TRUE(std::holds_alternative<internal::ParsedHead>(parsed));
    Header& header = std::get<internal::ParsedHead>(parsed).request.header;
    for (const Lookup& lookup : c.lookups) {
      SCOPED_TRACE(lookup.name);
      EXPECT_EQ(header.Has(lookup.name), lookup.present);
      EXPECT_EQ(header.Get(lookup.name), lookup.first);
    }
    // The same answers once the map is built from the packed fields.
    const Header::Map map = header.fields();
    for (const Lookup& lookup : c.lookups) {
      SCOPED_TRACE(lookup.name);
      EXPECT_EQ(header.Has(lookup.name), lookup.present);
      EXPECT_EQ(header.Get(lookup.name), lookup.first);
      const std::vector<std::string>* values = header.Values(lookup.name);
      ASSERT_EQ(values != nullptr, lookup.present);
      if (values != nullptr) {
        EXPECT_EQ(values->front(), lookup.first);
      }
    }
    EXPECT_EQ(map.count("Host"), 0u);
  }
  // Values in arrival order, in both forms.
  auto parsed =
      internal::ParseRequestHead("GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: x\r\na: 2\r\n\r\n");
  Header& header = std::get<internal::ParsedHead>(parsed).request.header;
  header.Del("b");
  EXPECT_FALSE(header.Has("B"));
  EXPECT_EQ(*header.Values("A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(header.fields().size(), 1u);
}

}  // namespace
}  // namespace http
