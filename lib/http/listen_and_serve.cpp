// ListenAndServe, alone in this file: the test build of the service links a
// definition of its own in its place (tests/support/test_listen_address.cpp),
// so the service itself carries no test hook.
// Tests: tests/service/startup_test.cpp (the real binary on port 8080).
#include <string>
#include <string_view>
#include <utility>

#include "http/http.hpp"
#include "http/internal/server.hpp"

namespace http {

std::string ListenAndServe(std::string_view address, Handler handler) {
  return internal::ListenAndServeOn(address, std::move(handler));
}

}  // namespace http
