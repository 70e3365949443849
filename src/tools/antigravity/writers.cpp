/*
 * Builds the record of callbacks through which Antigravity is read, switched, given back and
 * checked; the ones that need the dependencies hold their own copy of `deps`, not a reference to
 * the argument.
 */
#include "tools/antigravity/writers.hpp"

#include "tools/antigravity/config.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/antigravity/terminal.hpp"

namespace tallowby::tools::antigravity {

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  w.read_live = [deps]() { return agy_read_live(agy_root_for(deps)); };
  w.switch_live = [deps](const SwitchRequest& request) { return agy_switch_live(deps, request); };
  w.give_back = [deps](const GiveBackRequest& request) { return agy_give_back(deps, request); };
  w.check_shape = [](const models::Provider& provider) -> Status {
    // Only success or failure matters here; the normalised settings are dropped.
    TRY(normalize_agy_settings(provider.settings_config, is_agy_official_card(provider)));
    return {};
  };
  w.endpoint_and_key = [](const models::Provider& provider) {
    auto env = agy_provider_env(provider.settings_config);
    return EndpointAndKey{env.base_url.value_or(""), env.api_key.value_or("")};
  };
  return w;
}

}  // namespace tallowby::tools::antigravity
