// The converter's one operation (tests: tests/commonmark/conversion_test.cpp):
// an empty in-memory output receives the whole fragment directly, reserved
// once from the parser's estimate; any other output receives it as the block
// writer goes, in pieces of kStreamPieceBytes through one reused buffer.
#include <typeinfo>

#include "commonmark/commonmark.hpp"
#include "commonmark/internal/stages.hpp"

namespace commonmark {
namespace {

// Large enough that a write costs little next to the work of filling it;
// small enough to stay in the cache.
constexpr size_t kStreamPieceBytes = 64 * 1024;

}  // namespace

std::optional<std::string> Converter::Convert(std::string_view source, Output& output) const {
  // StringOutput is final, so comparing the dynamic type finds it at the
  // cost of one comparison, where a cast would search the class hierarchy.
  if (typeid(output) == typeid(StringOutput)) {
    std::string& text = static_cast<StringOutput&>(output).text();
    if (text.empty()) {
      internal::WriteDocument(source, text);
      return std::nullopt;
    }
  }
  return internal::StreamDocument(source, output, kStreamPieceBytes);
}

}  // namespace commonmark
