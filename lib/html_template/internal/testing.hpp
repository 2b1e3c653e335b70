// Internal: what only tests, the fuzz target and the benchmarks use; the
// service reads template files through ParseFiles.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "html_template/html_template.hpp"

namespace html_template {

// Parses template texts, each with the path its file would have, as
// ParseFiles parses the files' texts; no file is read.
ParseResult ParseTexts(const std::vector<std::pair<std::string, std::string>>& named_texts);

}  // namespace html_template
