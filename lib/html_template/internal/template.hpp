// Internal: the parsed form of a template set, shared by parse.cpp (which
// builds it) and render.cpp (which checks and walks it). Text nodes are views
// into the file texts that the set owns. The set's map and node lists live in
// an arena that the set holds, so a parse allocates little beyond the texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "html_template/html_template.hpp"

namespace html_template::internal {

// A value that an action inserts or passes to a template. Its text is a view
// of the file text, or of a decoded string that the set keeps.
struct Value {
  enum class Kind : std::uint8_t {
    kNone,    // no data: inserts nothing
    kDot,     // "." in the template text: the data of the template it stands in
    kString,  // text holds the decoded string
    kNumber,  // text holds the number as written
    kBool,    // text holds "true" or "false"
  };
  Kind kind = Kind::kNone;
  std::string_view text;
  bool operator==(const Value&) const = default;
};

struct Node {
  enum class Kind : std::uint8_t { kText, kValue, kInvoke };
  Kind kind = Kind::kText;
  std::string_view text;  // kText: the template's own text
  Value value;            // kValue: the value; kInvoke: the argument (kNone without one)
  std::string_view name;  // kInvoke: the invoked template's name
  std::size_t at = 0;     // offset of the action in its file's text
};

struct Template {
  explicit Template(std::pmr::memory_resource* arena = std::pmr::get_default_resource())
      : nodes(arena) {}
  std::string_view name;  // a view of its file's text, or of a string the set keeps
  std::string_view file;  // base name of the file that defined it, kept by the set
  std::pmr::vector<Node> nodes;
  bool empty = true;  // nothing but white space (comments are dropped while parsing)
  int file_index = 0;
  std::string_view source;  // the file's text, for the line numbers of errors
};

// Bytes of the arena that come with the set; a page of a few templates fits.
inline constexpr std::size_t kSetArenaBytes = 4096;

// What a set holds besides its name.
struct SetData {
  explicit SetData(std::size_t files) { texts.reserve(files); }
  SetData(const SetData&) = delete;
  SetData& operator=(const SetData&) = delete;

  alignas(std::max_align_t) std::array<std::byte, kSetArenaBytes> first_bytes;
  std::pmr::monotonic_buffer_resource arena{first_bytes.data(), first_bytes.size()};
  std::pmr::vector<std::string> texts{&arena};  // the file texts, reserved for all: never moved
  // Text runs joined across comments, quoted strings with escapes decoded and
  // the files' base names.
  std::pmr::forward_list<std::string> owned{&arena};
  std::pmr::map<std::string_view, Template> templates{&arena};  // by their names
};

// The library's way into a set: making one, and its data.
class SetKey {
  friend struct SetAccess;
  SetKey() = default;
};
struct SetAccess {
  // A set and its data in one allocation, with room for `files` file texts.
  static std::shared_ptr<Set> New(std::string name, std::size_t files) {
    struct Block {
      Block(std::string name, std::size_t files)
          : data(files), set(SetKey{}, std::move(name), data) {}
      SetData data;
      Set set;
    };
    auto block = std::make_shared<Block>(std::move(name), files);
    return std::shared_ptr<Set>(block, &block->set);
  }
  static SetData& Data(const Set& set) { return set.data_; }
};

}  // namespace html_template::internal
