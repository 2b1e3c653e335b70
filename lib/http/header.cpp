// Header fields: a sorted map from canonical name to values. Every lookup
// canonicalises its name first; a name that is already canonical (the usual
// case, as callers write "Content-Type") is looked up as it is, without a
// copy. Canonical form: upper case at the start and after "-", lower case
// elsewhere; names with a non-token byte stay as sent.
// Tests: tests/http_parse/header_test.cpp.
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/internal/request_head.hpp"

namespace http {
namespace {

char CanonicalByte(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// True when CanonicalHeaderKey(name) == name.
bool IsCanonical(std::string_view name) {
  if (!internal::AllInClass(internal::kTokenChars, name)) return true;
  bool upper = true;
  for (char c : name) {
    if (CanonicalByte(c, upper) != c) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!internal::AllInClass(internal::kTokenChars, name)) return key;
  bool upper = true;
  for (char& c : key) {
    c = CanonicalByte(c, upper);
    upper = c == '-';
  }
  return key;
}

namespace {

// Finds the field of `name` in canonical form without copying a name that is
// canonical already.
template <typename Map>
auto FindField(Map& fields, std::string_view name) {
  if (IsCanonical(name)) return fields.find(name);
  return fields.find(CanonicalHeaderKey(name));
}

}  // namespace

void Header::Set(std::string_view name, std::string_view value) {
  std::vector<std::string>& values = fields_[CanonicalHeaderKey(name)];
  values.assign(1, std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_[CanonicalHeaderKey(name)].emplace_back(value);
}

void Header::Del(std::string_view name) {
  auto it = FindField(fields_, name);
  if (it != fields_.end()) fields_.erase(it);
}

std::string_view Header::Get(std::string_view name) const {
  auto it = FindField(fields_, name);
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Header::Has(std::string_view name) const { return FindField(fields_, name) != fields_.end(); }

const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = FindField(fields_, name);
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::AddCanonical(std::string name, std::string value) {
  fields_[std::move(name)].push_back(std::move(value));
}

}  // namespace http
