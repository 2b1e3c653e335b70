// Linked only into editor_for_tests (the service's objects plus this file),
// in place of the server library's ListenAndServe: an object file of the
// executable defines the symbol, so the library's own definition is never
// linked. When EDITOR_TEST_ADDRESS is set it replaces the listen address, so
// wire tests can run the whole service on a free loopback port. The service
// itself (build/editor) has no such option.
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "http/http.hpp"
#include "http/internal/server.hpp"

namespace http {

std::string ListenAndServe(std::string_view address, Handler handler) {
  const char* test_address = std::getenv("EDITOR_TEST_ADDRESS");
  return internal::ListenAndServeOn(test_address ? std::string_view(test_address) : address,
                                    std::move(handler));
}

}  // namespace http
