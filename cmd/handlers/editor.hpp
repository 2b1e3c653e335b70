// Handlers of the test page and of the finished article.
//
//   mux.Handle("/test/", editor::HandleTest());
//   mux.Handle("POST /finished-edit/", editor::HandleFinishedEdit());
#pragma once

#include "http/http.hpp"

namespace editor {

// Returns the test page handler: writes the marker line "hier" to standard
// output, then renders the template "content" of
// "website/templates/test.html" with no data.
http::Handler HandleTest();

// Returns the finished-edit handler: converts the form field
// "editor-textarea" to HTML and writes it with a line feed to standard
// output; on a conversion error answers 500, logs and abandons the request.
http::Handler HandleFinishedEdit();

}  // namespace editor
