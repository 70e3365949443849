// Compiled alone, with TALLOWBY_SERVICE_ENDPOINTS_FILE in builds made with the tests: only this
// file reads the define, so the rest of start-up shares the unity batches.
#include "app/service_endpoints.hpp"

#include <cstdlib>
#include <string_view>

#include "core/log.hpp"
#include "core/service_endpoints_file.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::app {

core::ServiceEndpoints startup_service_endpoints() {
  core::ServiceEndpoints endpoints;
#ifdef TALLOWBY_SERVICE_ENDPOINTS_FILE
  // The file moves the origins where keys and tokens are sent, so even a test build reads it
  // only when the test that started the program asks for it; a program a user starts (from
  // the same build) talks to the real origins whatever lies in its folder.
  const char* asked = std::getenv(kServiceEndpointsTestVariable);
  if (asked == nullptr || std::string_view(asked) != "1") {
    return endpoints;
  }
  auto overridden = core::apply_service_endpoints_file(
      settings::app_config_dir() / core::kServiceEndpointsFile, endpoints);
  if (!overridden) {
    TLOG_ERROR("tallowby_lib", "service endpoints override not applied: {}",
               overridden.error().display());
  } else {
    TLOG_WARN("tallowby_lib", "vendor origins taken from {} for a test run",
              core::kServiceEndpointsFile);
    endpoints = std::move(*overridden);
  }
#endif
  return endpoints;
}

}  // namespace tallowby::app
