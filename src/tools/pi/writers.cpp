#include "tools/pi/writers.hpp"

#include "models/provider.hpp"
#include "tools/pi/pi_config.hpp"

namespace tallowby::tools::pi {

// The provider operations themselves belong to Pi's own service (`own_service`), bound where the
// application context is built; the record offers the reads and the shape check.
ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  w.read_live_providers = [] { return pi_current_state(); };
  w.has_live_provider = [](const std::string& id) { return pi_has_provider(id); };
  w.check_shape = [](const models::Provider& provider) {
    return validate_pi_provider_entry(provider.id, provider.settings_config);
  };
  w.endpoint_and_key = [](const models::Provider& provider) {
    EndpointAndKey out;
    const auto& settings = provider.settings_config;
    if (const std::string* url = json::find_string(settings, "baseUrl")) {
      out.base_url = *url;
    }
    if (const std::string* key = json::find_string(settings, "apiKey")) {
      out.api_key = resolve_pi_config_value(*key);
    }
    return out;
  };
  return w;
}

}  // namespace tallowby::tools::pi
