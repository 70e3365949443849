// Compiled alone, with TALLOWBY_SERVICE_ENDPOINTS_FILE in builds made with the tests: only this
// file reads the define, so the rest of start-up shares the unity batches.
#include "app/service_endpoints.hpp"

#include "core/log.hpp"
#include "core/service_endpoints_file.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::app {

core::ServiceEndpoints startup_service_endpoints() {
  core::ServiceEndpoints endpoints;
#ifdef TALLOWBY_SERVICE_ENDPOINTS_FILE
  auto overridden = core::apply_service_endpoints_file(
      settings::app_config_dir() / core::kServiceEndpointsFile, endpoints);
  if (!overridden) {
    TLOG_ERROR("tallowby_lib", "service endpoints override not applied: {}",
               overridden.error().display());
  } else {
    endpoints = std::move(*overridden);
  }
#endif
  return endpoints;
}

}  // namespace tallowby::app
