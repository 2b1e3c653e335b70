// HTML templates with contextual escaping.
//
//   auto set = html_template::ParseFiles({"website/templates/index.html",
//                                         "website/templates/editor.html"});
//   if (!set.ok()) Abandon(set.error());
//   set.value().Render("index.html", sink);
//
// Actions stand in "{{" and "}}": {{/* comment */}}, {{define "name"}}...{{end}},
// {{template "name"}}, {{template "name" VALUE}} and {{VALUE}}, where VALUE is
// "." (the data; none is ever given, so it inserts nothing) or a literal: a
// double-quoted string, a back-quoted raw string, a number, true or false.
// Inserted values are escaped for the place where they stand.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace html_template {

// Receives the output piece by piece; returns false to stop the rendering.
using Sink = std::function<bool(std::string_view)>;

class Set;

// A parse result: a template set, or the error's text, such as
// "open website/templates/editor.html: no such file or directory",
// "read website/templates/x: is a directory" or "template: editor.html:3: ...".
class ParseResult {
 public:
  explicit ParseResult(std::shared_ptr<Set> set) : set_(std::move(set)) {}
  explicit ParseResult(std::string error) : error_(std::move(error)) {}
  bool ok() const { return set_ != nullptr; }
  Set& value() const { return *set_; }
  const std::string& error() const { return error_; }

 private:
  std::shared_ptr<Set> set_;
  std::string error_;
};

// Reads and parses the files in order into one set named after the first
// file's base name. The first file that cannot be read or parsed ends the
// whole operation with that error.
ParseResult ParseFiles(const std::vector<std::string>& paths);

// Parses template texts, each with the name its file would have; for tests.
ParseResult ParseTexts(const std::vector<std::pair<std::string, std::string>>& named_texts);

class Set {
 public:
  // Renders the template `name` with no data into `sink`. Before anything is
  // written, the template and all it invokes are checked; an undefined
  // template or a value that cannot be escaped where it stands fails the
  // render with nothing written. Returns the error's text, or std::nullopt.
  std::optional<std::string> Render(std::string_view name, const Sink& sink) const;

  const std::string& name() const { return name_; }

  struct Impl;
  explicit Set(std::string name);
  ~Set();
  Impl& impl() const { return *impl_; }

 private:
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace html_template
