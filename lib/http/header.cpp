// Header fields, packed or as a sorted map from canonical name to values.
// The head parser adds its fields packed (HeaderAccess): names and values
// appended to one string reserved for the whole head and a flat index, no
// allocation per field. Reading them (Get, Has) scans the index, Del drops
// index entries, and anything that needs the map builds it from the index once. Every lookup
// canonicalises its name first; a name that is already canonical (one table look-up per byte
// tells) is looked up as it is, without a copy, and a Header without fields answers at once.
// Canonical form: upper case at the start and after "-", lower case elsewhere; names with a
// non-token byte stay as sent. Tests: tests/http_parse/header_test.cpp.
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "http/internal/request_head.hpp"

namespace http {
namespace {

char CanonicalByte(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// What each byte is to a canonical name, so that IsCanonical needs one table
// look-up per byte: no token character, a lower-case letter, an upper-case
// letter, or another token character.
enum NameByte : unsigned char { kNotToken, kLower, kUpper, kOtherToken };
constexpr std::array<NameByte, 256> kNameBytes = [] {
  std::array<NameByte, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (!internal::kTokenChars[c]) {
      table[c] = kNotToken;
    } else if (c >= 'a' && c <= 'z') {
      table[c] = kLower;
    } else if (c >= 'A' && c <= 'Z') {
      table[c] = kUpper;
    } else {
      table[c] = kOtherToken;
    }
  }
  return table;
}();

// True when CanonicalHeaderKey(name) == name, in one pass: a name with a byte
// that is no token character is canonical as it stands.
bool IsCanonical(std::string_view name) {
  bool upper = true;
  bool right_case = true;
  for (char c : name) {
    NameByte kind = kNameBytes[static_cast<unsigned char>(c)];
    if (kind == kNotToken) return true;
    if (kind == (upper ? kLower : kUpper)) right_case = false;
    upper = c == '-';
  }
  return right_case;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  internal::CanonicalizeHeaderKey(key);
  return key;
}

void internal::CanonicalizeHeaderKey(std::string& key) {
  // A name that is not canonical holds token characters only (IsCanonical).
  if (IsCanonical(key)) return;
  bool upper = true;
  for (char& c : key) {
    c = CanonicalByte(c, upper);
    upper = c == '-';
  }
}

namespace {

// `name` in canonical form: a view of `name` itself when it is canonical
// already (the usual case, as callers write "Content-Type"), else of `scratch`.
std::string_view Canonical(std::string_view name, std::string& scratch) {
  if (IsCanonical(name)) return name;
  scratch = CanonicalHeaderKey(name);
  return scratch;
}

}  // namespace

void Header::Unpack() const {
  if (unpacked_) return;
  for (const PackedField& field : packed_) {
    std::string_view bytes(packed_bytes_.data() + field.offset, field.name_size + field.value_size);
    fields_[std::string(bytes.substr(0, field.name_size))].emplace_back(
        bytes.substr(field.name_size));
  }
  std::vector<PackedField>().swap(packed_);
  unpacked_ = true;
}

const Header::Map& Header::fields() const {
  Unpack();
  return fields_;
}

void Header::Set(std::string_view name, std::string_view value) {
  Unpack();
  std::vector<std::string>& values = fields_[CanonicalHeaderKey(name)];
  values.assign(1, std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  Unpack();
  fields_[CanonicalHeaderKey(name)].emplace_back(value);
}

bool Header::Empty() const { return unpacked_ ? fields_.empty() : packed_.empty(); }

void Header::Del(std::string_view name) {
  if (Empty()) return;
  std::string scratch;
  std::string_view key = Canonical(name, scratch);
  if (unpacked_) {
    auto it = fields_.find(key);
    if (it != fields_.end()) fields_.erase(it);
    return;
  }
  std::erase_if(packed_, [&](const PackedField& field) {
    return std::string_view(packed_bytes_.data() + field.offset, field.name_size) == key;
  });
}

std::string_view Header::Get(std::string_view name) const {
  if (Empty()) return {};
  std::string scratch;
  std::string_view key = Canonical(name, scratch);
  if (unpacked_) {
    auto it = fields_.find(key);
    if (it == fields_.end() || it->second.empty()) return {};
    return it->second.front();
  }
  for (const PackedField& field : packed_) {
    std::string_view bytes(packed_bytes_.data() + field.offset, field.name_size + field.value_size);
    if (bytes.substr(0, field.name_size) == key) return bytes.substr(field.name_size);
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  if (Empty()) return false;
  std::string scratch;
  std::string_view key = Canonical(name, scratch);
  if (unpacked_) return fields_.find(key) != fields_.end();
  return std::any_of(packed_.begin(), packed_.end(), [&](const PackedField& field) {
    return std::string_view(packed_bytes_.data() + field.offset, field.name_size) == key;
  });
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  Unpack();
  std::string scratch;
  auto it = fields_.find(Canonical(name, scratch));
  return it == fields_.end() ? nullptr : &it->second;
}

namespace internal {

void HeaderAccess::StartPacked(Header& header, size_t bytes, size_t fields) {
  if (header.unpacked_ || !header.packed_.empty() || bytes > kMaxPackedBytes) return;
  header.packed_bytes_.reserve(std::max(bytes, kMinPackedCapacity));
  header.packed_.reserve(fields);
}

void HeaderAccess::AddPacked(Header& header, std::string_view name, std::string_view value) {
  std::string& bytes = header.packed_bytes_;
  // Packed bytes never move once written (views from Get point into them), so
  // a field that would not fit the reserved room goes to the map instead.
  if (header.unpacked_ || bytes.capacity() < kMinPackedCapacity ||
      bytes.capacity() - bytes.size() < name.size() + value.size()) {
    header.Unpack();
    header.fields_[std::string(name)].emplace_back(value);
    return;
  }
  header.packed_.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(name.size()),
                            static_cast<uint32_t>(value.size())});
  bytes.append(name).append(value);
}

void HeaderAccess::AppendToLast(Header& header, std::string_view name, std::string_view separator,
                                std::string_view more) {
  std::string& bytes = header.packed_bytes_;
  size_t added = separator.size() + more.size();
  if (!header.unpacked_ && !header.packed_.empty() && bytes.capacity() - bytes.size() >= added) {
    header.packed_.back().value_size += static_cast<uint32_t>(added);
    bytes.append(separator).append(more);
    return;
  }
  header.Unpack();
  auto it = header.fields_.find(name);
  if (it == header.fields_.end() || it->second.empty()) return;
  it->second.back().append(separator).append(more);
}

void HeaderAccess::KeepFirst(Header& header, std::string_view name) {
  if (header.unpacked_) {
    auto it = header.fields_.find(name);
    if (it != header.fields_.end() && it->second.size() > 1) it->second.resize(1);
    return;
  }
  bool first = true;
  std::erase_if(header.packed_, [&](const Header::PackedField& field) {
    if (std::string_view(header.packed_bytes_.data() + field.offset, field.name_size) != name) {
      return false;
    }
    bool drop = !first;
    first = false;
    return drop;
  });
}

size_t HeaderAccess::Count(const Header& header, std::string_view name) {
  size_t count = 0;
  ForEachValue(header, name, [&count](std::string_view) { ++count; });
  return count;
}

bool HeaderAccess::Empty(const Header& header) { return header.Empty(); }

}  // namespace internal
}  // namespace http
