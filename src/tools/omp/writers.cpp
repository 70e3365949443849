#include "tools/omp/writers.hpp"

#include "models/provider.hpp"
#include "tools/omp/omp_config.hpp"

namespace tallowby::tools::omp {

// The provider operations themselves belong to Oh My Pi's own service (`own_service`), which
// runs them through `upsert_omp_provider`; the record offers the reads and the shape check.
ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  w.read_live_providers = [] { return read_omp_providers_locked(); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(read_omp_providers_locked()).contains(id);
  };
  w.check_shape = [](const models::Provider& provider) {
    return validate_omp_provider_entry(provider.id, provider.settings_config);
  };
  w.endpoint_and_key = [](const models::Provider& provider) {
    EndpointAndKey out;
    if (auto url = omp_provider_request_url(provider.settings_config)) {
      out.base_url = *url;
    }
    const auto& settings = provider.settings_config;
    if (settings.is_object() && settings.contains("apiKey") && settings["apiKey"].is_string()) {
      out.api_key = resolve_omp_env_value(settings["apiKey"].get<std::string>());
    }
    return out;
  };
  return w;
}

}  // namespace tallowby::tools::omp
