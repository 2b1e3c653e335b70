// The editor service: builds the router with its three routes and serves
// HTTP on ":8080". The editor page handler is defined here.
#include <functional>
#include <string>

#include "cmd/handlers/editor.hpp"
#include "html_template/html_template.hpp"
#include "http/http.hpp"
#include "log/log.hpp"

namespace {

// The editor page: "index.html" and "editor.html" parsed anew on every
// request into one set, whose template "index.html" is rendered with no data.
void ServeEditorPage(http::ResponseWriter& w, http::Request&) {
  html_template::ParseResult set =
      html_template::ParseFiles({"website/templates/index.html", "website/templates/editor.html"});
  if (!set.ok()) http::Abandon(set.error());
  set.value().Render("index.html", [&w](std::string_view piece) { return w.Write(piece); });
}

}  // namespace

int main() {
  http::ServeMux mux;
  mux.Handle("/", ServeEditorPage);
  mux.Handle("/test/", editor::HandleTest());
  mux.Handle("POST /finished-edit/", editor::HandleFinishedEdit());
  logger::Fatal(http::ListenAndServe(":8080", std::ref(mux)));
}
