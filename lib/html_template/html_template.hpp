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
// {{template "name" VALUE}} makes VALUE the data (".") of the invoked template.
//
// Inserted values are escaped for the place where they stand: HTML text, the
// text of title and textarea, attribute names, quoted and unquoted attribute
// values (an unquoted value that a value begins is written in double quotes,
// which close where the unquoted value ends), URL attributes and srcset lists
// (a scheme other than http, https or mailto turns the URL into
// "about:invalid#blocked"), script code, strings, template literals and
// regular expressions, and style sheets (a value that could leave its place
// becomes "zBlockedz"). Inside a comment a value writes nothing.
// The template text itself is copied, except that HTML comments and script and
// style comments are left out and a "<" that opens no tag in text is written
// "&lt;"; "<!DOCTYPE" stays.
//
// Errors are texts: "open PATH: REASON", "read PATH: REASON" and
// "template: FILE:LINE: MESSAGE" from parsing (FILE is the base name, LINE
// counts from 1), and "template: ..." from rendering.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace html_template {
namespace internal {
struct SetData;
struct SetAccess;
class SetKey;
}  // namespace internal

// Receives the output piece by piece; returns false to stop the rendering.
// A piece is valid only during the call.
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
// file's base name; each file is read whole and parsed before the next is
// read. Each file's text outside its definitions becomes the template named
// after its base name. A later definition of a name replaces the earlier one
// unless it is empty (white space and comments only); two non-empty
// definitions of one name in one file are a parse error. The first file that
// cannot be read or parsed ends the whole operation with that error. The set
// owns copies of the texts and shares nothing with other sets.
ParseResult ParseFiles(const std::vector<std::string>& paths);

class Set {
 public:
  // Renders the template `name` with no data into `sink`. Before anything is
  // written, the template and all it invokes are checked, each once per
  // context it is invoked in; an undefined template or a value that cannot be
  // escaped where it stands fails the render with nothing written. A template
  // whose text ends inside a tag, comment, script or style is written as it
  // is. Then the pieces go to `sink` as the templates are walked; when `sink`
  // returns false, or templates that invoke themselves are nested 100,000
  // deep, the render stops there with what was written. Returns the error's
  // text, or std::nullopt. A set may be rendered any number of times, also
  // from several threads at once.
  std::optional<std::string> Render(std::string_view name, const Sink& sink) const;

  // The set's name: the first file's base name.
  const std::string& name() const { return name_; }

  // Sets are made only by ParseFiles (the key is the library's own), together
  // with their data, which the set does not own but shares its allocation with.
  Set(internal::SetKey, std::string name, internal::SetData& data);
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

 private:
  friend struct internal::SetAccess;  // the parser builds sets, the renderer reads them

  std::string name_;
  internal::SetData& data_;
};

}  // namespace html_template
