// The test page and finished-edit handlers. Both hold no state: everything
// they use lives for one request.
#include "cmd/handlers/editor.hpp"

#include "cmd/articles/markdown.hpp"
#include "html_template/html_template.hpp"
#include "log/log.hpp"
#include "standard_output/standard_output.hpp"

namespace editor {

// Builds two handlers as lambdas that keep nothing between requests. The first parses its template
// anew for each request and streams the rendered pieces to the response; the second passes the
// form field through the Markdown converter and, on success, writes to standard output and not to
// the response.
http::Handler HandleTest() {
  return [](http::ResponseWriter& w, http::Request&) {
    standard_output::WriteLine("hier\n");
    html_template::ParseResult set = html_template::ParseFiles({"website/templates/test.html"});
    // The value() call below needs a parsed set, so this line relies on Abandon not returning.
    if (!set.ok()) http::Abandon(set.error());
    set.value().Render("content", [&w](std::string_view piece) { return w.Write(piece); });
  };
}

http::Handler HandleFinishedEdit() {
  return [](http::ResponseWriter& w, http::Request& r) {
    std::string md = http::FormValue(r, "editor-textarea");
    articles::Conversion conversion = articles::ConvertToHTML(std::move(md));
    if (!conversion.error) {
      conversion.html.push_back('\n');
      standard_output::WriteLine(conversion.html);
      return;
    }
    const std::string text = *conversion.error + "\n";
    http::Error(w, *conversion.error, 500);
    logger::Print(text);
    http::Abandon(text);
  };
}

}  // namespace editor
