// Linked only into editor_for_tests (the service's objects plus this file):
// before main runs, EDITOR_TEST_ADDRESS, when set, replaces the listen
// address, so wire tests can run the whole service on a free loopback port.
// The service itself (build/editor) has no such option.
#include <cstdlib>

#include "http/testing.hpp"

namespace {

const bool kOverridden = [] {
  const char* address = std::getenv("EDITOR_TEST_ADDRESS");
  if (address == nullptr) return false;
  http::testing::SetListenAddressOverride(address);
  return true;
}();

}  // namespace
