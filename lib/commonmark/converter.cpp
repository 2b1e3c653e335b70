// The converter instance's one operation: parse and render into a per-call buffer that is handed to
// the output whole. An empty in-memory output is written into directly, which saves copying the
// fragment once; the result is the same.
#include "commonmark/commonmark.hpp"
#include "internal/stages.hpp"

namespace commonmark {

std::optional<std::string> Converter::Convert(std::string_view source, Output& output) const {
  auto* memory = dynamic_cast<StringOutput*>(&output);
  std::string local;
  std::string& html = (memory != nullptr && memory->text().empty()) ? memory->text() : local;
  html.reserve(source.size() + source.size() / 4 + 16);
  internal::WriteDocument(source, html);
  if (&html != &local) return std::nullopt;
  return output.Write(html);
}

}  // namespace commonmark
