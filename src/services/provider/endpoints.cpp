#include "services/provider/endpoints.hpp"

#include "database/dao/proxy_config.hpp"
#include "mode/codex_readers.hpp"

namespace tallowby::services::provider {
namespace {

using models::AppType;

mode::ToolEndpointReader reader_of(const tools::ToolWriterTable& table, AppType app) {
  const tools::ToolWriters* writers = tools::find_writers(table, app);
  return writers != nullptr ? writers->endpoint_and_key : mode::ToolEndpointReader{};
}

}  // namespace

mode::EndpointAndKey provider_endpoint_and_key(const tools::ToolWriterTable& table,
                                               const models::Provider& provider, AppType app) {
  return mode::provider_endpoint_and_key(provider, app, reader_of(table, app));
}

bool live_config_has_proxy_placeholder(const tools::ToolWriterTable& table,
                                       const database::Database& db, AppType app) {
  switch (app) {
    case AppType::Claude:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::Agy:
      break;
    default:
      return false;
  }
  const tools::ToolWriters* writers = tools::find_writers(table, app);
  if (writers == nullptr || !writers->read_live) {
    return false;
  }
  auto live = writers->read_live();
  if (!live) {
    return false;
  }
  if (app == AppType::Agy) {
    const json::Value* gateway = json::find_member(*live, "gateway");
    const std::string* key = gateway == nullptr ? nullptr : json::find_string(*gateway, "apiKey");
    return key != nullptr && *key == mode::kProxyPlaceholder;
  }
  if (app == AppType::Claude && !live->is_object()) {
    return false;
  }
  if (mode::settings_has_proxy_placeholder(app, *live, writers->endpoint_and_key)) {
    return true;
  }
  if (app == AppType::Codex) {
    if (const std::string* config = json::find_string(*live, "config")) {
      auto proxy = database::dao::load_global_proxy_config_blocking(db);
      return proxy &&
             mode::codex_config_targets_proxy(*config, proxy->listen_address, proxy->listen_port);
    }
  }
  return false;
}

}  // namespace tallowby::services::provider
