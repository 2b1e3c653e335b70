// Internal: the parsed form of a template set, shared by parse.cpp (which
// builds it) and render.cpp (which checks and walks it). Text nodes are views
// into the file texts that the set owns.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "html_template/html_template.hpp"

namespace html_template::internal {

// A value that an action inserts or passes to a template.
struct Value {
  enum class Kind : std::uint8_t {
    kNone,    // no data: inserts nothing
    kDot,     // "." in the template text: the data of the template it stands in
    kString,  // text holds the decoded string
    kNumber,  // text holds the number as written
    kBool,    // text holds "true" or "false"
  };
  Kind kind = Kind::kNone;
  std::string text;
  bool operator==(const Value&) const = default;
};

struct Node {
  enum class Kind : std::uint8_t { kText, kValue, kInvoke };
  Kind kind = Kind::kText;
  std::string_view text;  // kText: the template's own text
  Value value;            // kValue: the value; kInvoke: the argument (kNone without one)
  std::string name;       // kInvoke: the invoked template's name
  std::size_t at = 0;     // offset of the action in its file's text
};

struct Template {
  std::string name;
  std::string file;  // base name of the file that defined it
  std::vector<Node> nodes;
  bool empty = true;  // nothing but white space (comments are dropped while parsing)
  int file_index = 0;
  std::string_view source;  // the file's text, for the line numbers of errors
};

// What a set holds besides its name.
struct SetData {
  std::deque<std::string> texts;  // file texts and joined text runs; never moved
  std::map<std::string, Template, std::less<>> templates;
};

// The library's way into a set: making one, and its data.
struct SetAccess {
  static std::shared_ptr<Set> New(std::string name) {
    return std::shared_ptr<Set>(new Set(std::move(name)));
  }
  static SetData& Data(const Set& set) { return *set.data_; }
};

}  // namespace html_template::internal
