// CommonMark Markdown to HTML converter.
//
//   commonmark::Converter converter;        // the parser and the HTML renderer
//   commonmark::StringOutput buf;
//   std::optional<std::string> error = converter.Convert(markdown, buf);
//   // buf.text() holds the HTML fragment
//
// The converter knows the CommonMark block and inline constructs and nothing
// else: no extensions. Raw HTML is never copied: each HTML block and each
// inline raw HTML piece is written as "<!-- raw HTML omitted -->", and a link
// or image destination with a dangerous scheme is written as an empty
// attribute. Void elements have the HTML form ("<hr>", "<br>", "<img ...>").
//
// A reference link repeats its definition's destination and title at every
// use; what they write is bounded per conversion by 16 times the input's
// length, and at least 1 MiB, and a reference past that bound is written as
// text, as one that matches no definition.
//
// Parsing never fails and takes time linear in the input's length. A
// Converter is immutable after construction; any number of threads may call
// Convert at once, each call with its own parse state and output buffer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace commonmark {

// Where a conversion writes its HTML.
class Output {
 public:
  virtual ~Output() = default;
  // Appends bytes. Returns an error message when they cannot be written.
  virtual std::optional<std::string> Write(std::string_view bytes) = 0;
};

// An Output into a growing in-memory buffer; writing never fails.
class StringOutput final : public Output {
 public:
  std::optional<std::string> Write(std::string_view bytes) override {
    text_.append(bytes);
    return std::nullopt;
  }
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

class Converter {
 public:
  // The name of the conversion operation, as errors quote it.
  static constexpr std::string_view kConvertName = "commonmark.Convert";

  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `source` (any bytes, taken as UTF-8 without validation) and
  // writes the complete HTML fragment into `output` before it returns. An
  // empty StringOutput receives the fragment in one piece; any other output
  // receives it in pieces of some tens of kilobytes while the blocks are
  // written, so the whole fragment is never held. After a failed write
  // nothing more is written. Returns std::nullopt on success, or the message
  // of the output's first failure.
  // The rule tables of the parser and the renderer are compile-time
  // constants, so no call prepares anything and no call takes a lock.
  std::optional<std::string> Convert(std::string_view source, Output& output) const;
};

}  // namespace commonmark
