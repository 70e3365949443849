#include "services/provider/endpoints.hpp"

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

bool live_config_has_proxy_placeholder(const tools::ToolWriterTable& table, AppType app,
                                       const std::optional<ProxyListen>& proxy) {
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
    const json::Value* key = nullptr;
    if (live->is_object()) {
      auto gateway = live->find("gateway");
      if (gateway != live->end() && gateway->is_object()) {
        auto it = gateway->find("apiKey");
        key = it == gateway->end() ? nullptr : &*it;
      }
    }
    return key != nullptr && key->is_string() &&
           key->get_ref<const std::string&>() == mode::kProxyPlaceholder;
  }
  if (app == AppType::Claude && !live->is_object()) {
    return false;
  }
  if (mode::settings_has_proxy_placeholder(app, *live, writers->endpoint_and_key)) {
    return true;
  }
  if (app == AppType::Codex && proxy && live->is_object()) {
    auto config = live->find("config");
    if (config != live->end() && config->is_string()) {
      return mode::codex_config_targets_proxy(config->get_ref<const std::string&>(), proxy->host,
                                              proxy->port);
    }
  }
  return false;
}

}  // namespace tallowby::services::provider
