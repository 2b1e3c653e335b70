// Internal: the value escapers (escapers.cpp), which the renderer applies to
// every value of a template for the context where it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "html_template/internal/context.hpp"
#include "html_template/internal/template.hpp"

namespace html_template::internal {

struct Escaped {
  std::string text;
  Context after;
};

// Escapes `value` for where `at` stands and returns the text together with the
// context after it, or std::nullopt when no escaping there is safe.
std::optional<Escaped> EscapeValue(const Context& at, const Value& value);

// Describes a context for error texts: "a tag", "an attribute value", ...
std::string_view Describe(const Context& context);

// The fixed values written in place of what cannot be let through.
inline constexpr std::string_view kBlockedUrl = "about:invalid#blocked";
inline constexpr std::string_view kBlockedCss = "zBlockedz";

}  // namespace html_template::internal
