#include "tools/workbuddy/writers.hpp"

#include "database/utilities.hpp"
#include "models/provider.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"

namespace tallowby::tools::workbuddy {

namespace {

// The program's entries as `{card id: provider object}`, in first-occurrence order: each card's
// shared "vendor", "url", "apiKey" and "api" lifted onto the provider, its entries compacted
// under "models" (the owner marker dropped).
Result<json::Value> live_providers() {
  json::Value out = json::Value::object();
  for (const auto& [owner, entries] : TRY(group_workbuddy_models_by_owner())) {
    out[owner] = database::build_workbuddy_provider_object(entries);
  }
  return out;
}

}  // namespace

ToolWriters make_writers(const WriterDeps& /*deps*/) {
  ToolWriters w;
  w.write_entry = [](const std::string& id, const json::Value& settings, auto) {
    return write_workbuddy_provider(id, settings);
  };
  w.remove_entry = [](const std::string& id) { return remove_workbuddy_provider(id); };
  w.read_live_providers = [] { return live_providers(); };
  w.has_live_provider = [](const std::string& id) -> Result<bool> {
    return TRY(live_providers()).contains(id);
  };
  // Official cards never reach this check (the service skips them).
  w.check_shape = [](const models::Provider& provider) {
    return validate_workbuddy_settings(provider.settings_config);
  };
  return w;
}

}  // namespace tallowby::tools::workbuddy
