// Internal: the render with options that only tests and the fuzz target use,
// and the nesting limit of the walk (render.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "html_template/html_template.hpp"

namespace html_template::internal {

// Invocations nested deeper than this stop the walk with an error; only a
// template that invokes itself, directly or through others, gets there.
inline constexpr std::size_t kMaxInvocationDepth = 100000;

struct RenderOptions {
  // Every inserted value that is not empty is taken as the string "z": the
  // output then shows the structure that the template text alone gives, for
  // comparison. Empty values stay, since the text around them may join.
  bool neutral_values = false;
};

std::optional<std::string> RenderWith(const Set& set, std::string_view name, const Sink& sink,
                                      const RenderOptions& options);

}  // namespace html_template::internal
