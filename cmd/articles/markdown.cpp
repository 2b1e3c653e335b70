// ConvertToHTML: the process-wide converter instance and the conversion
// error's text. The instance is a static object, built before main starts.
#include "cmd/articles/markdown.hpp"

namespace articles {
namespace {

const commonmark::Converter converter_instance;

std::string ConversionErrorText(const std::string& cause) {
  std::string text = "error: cmd/articles/markdown ConvertToHTML ";
  text += commonmark::Converter::kConvertName;
  text += "(): ";
  text += cause;
  return text;
}

}  // namespace

Conversion ConvertToHTMLInto(std::string_view markdown, commonmark::StringOutput& buf,
                             commonmark::Output& output) {
  if (std::optional<std::string> cause = converter_instance.Convert(markdown, output)) {
    return {std::string(), ConversionErrorText(*cause)};
  }
  return {std::move(buf.text()), std::nullopt};
}

Conversion ConvertToHTML(std::string markdown) {
  commonmark::StringOutput buf;
  return ConvertToHTMLInto(markdown, buf, buf);
}

}  // namespace articles
