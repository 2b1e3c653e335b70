// The converter's one operation (tests: tests/commonmark/conversion_test.cpp):
// an empty in-memory output receives the whole fragment directly, reserved
// once from the parser's estimate; any other output receives it as the block
// writer goes, in pieces of kStreamPieceBytes through one reused buffer.
#include "commonmark/commonmark.hpp"
#include "commonmark/internal/stages.hpp"

namespace commonmark {
namespace {

// Large enough that a write costs little next to the work of filling it;
// small enough to stay in the cache.
constexpr size_t kStreamPieceBytes = 64 * 1024;

}  // namespace

std::optional<std::string> Converter::Convert(std::string_view source, Output& output) const {
  auto* memory = dynamic_cast<StringOutput*>(&output);
  if (memory != nullptr && memory->text().empty()) {
    internal::WriteDocument(source, memory->text());
    return std::nullopt;
  }
  return internal::StreamDocument(source, output, kStreamPieceBytes);
}

}  // namespace commonmark
