#include "tools/routing_eligibility.hpp"

#include <string>

#include "mode/codex_readers.hpp"
#include "models/provider.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/antigravity/gateway.hpp"

namespace tallowby::tools {

bool provider_supports_routing(models::AppType app, const models::Provider& provider) {
  switch (app) {
    case models::AppType::Agy:
      return antigravity::agy_gateway_routable(provider);
    case models::AppType::Codex:
      return !mode::uses_codex_official_auth(provider);
    default:
      return true;
  }
}

bool same_agy_gateway(models::AppType app, const models::Provider& a, const models::Provider& b) {
  return app != models::AppType::Agy ||
         antigravity::agy_settings_wire_protocol(a.settings_config) ==
             antigravity::agy_settings_wire_protocol(b.settings_config);
}

}  // namespace tallowby::tools
