#include "tools/qoder/writers.hpp"

#include "models/provider.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::tools::qoder {

// The provider operations belong to Qoder's own service (`own_service`), bound where the
// application context is built; the record offers the reads and the entry check.
ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  w.read_live_providers = [] { return qoder_settings_providers(is_qoder_cn()); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(qoder_settings_providers(is_qoder_cn())).contains(id);
  };
  // Official cards never reach this check (the service skips them).
  w.check_shape = [](const models::Provider& provider) {
    return validate_qoder_provider_config(provider.id, provider.settings_config);
  };
  return w;
}

}  // namespace tallowby::tools::qoder
