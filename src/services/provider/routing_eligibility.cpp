/*
 * Decides from a card's stored settings whether local routing can carry it, and whether two cards
 * speak the same gateway protocol. Only Agy and Codex cards can be refused; other tools pass. The
 * Agy checks share one lookup of the settings' `gateway` object.
 */
#include "services/provider/routing_eligibility.hpp"

#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "mode/endpoints.hpp"
#include "mode/guards.hpp"
#include "models/provider.hpp"

namespace tallowby::services::provider {
namespace {

// The result points into the provider's own settings, so it must not outlive the provider. Null
// covers non-object settings as well as a missing or non-object `gateway`.
const json::Value* gateway_of(const models::Provider& provider) {
  const json::Value& settings = provider.settings_config;
  if (!settings.is_object()) {
    return nullptr;
  }
  auto it = settings.find("gateway");
  return it != settings.end() && it->is_object() ? &*it : nullptr;
}

// Only a trimmed, exact "openai" counts: " openai " gives "openai", while "OpenAI", a non-string
// or no gateway gives "genai".
std::string_view gateway_protocol(const models::Provider& provider) {
  const json::Value* gateway = gateway_of(provider);
  if (gateway != nullptr) {
    auto it = gateway->find("wireProtocol");
    if (it != gateway->end() && it->is_string() &&
        core::trim_white_space(it->get_ref<const std::string&>()) == "openai") {
      return "openai";
    }
  }
  return "genai";
}

}  // namespace

bool agy_gateway_routable(const models::Provider& provider) {
  if (mode::is_agy_official_provider(provider)) {
    return false;
  }
  // The gateway's upstream needs a key; a custom CA certificate cannot be honoured by the proxy.
  const json::Value& settings = provider.settings_config;
  // The type checks run first, so settings without an `env` object read as an empty key and are
  // refused below.
  const std::string key =
      settings.is_object() && settings.contains("env") && settings["env"].is_object()
          ? mode::string_member(settings["env"], "GEMINI_API_KEY")
          : std::string();
  if (core::trim_white_space(key).empty()) {
    return false;
  }
  const json::Value* gateway = gateway_of(provider);
  return gateway == nullptr ||
         core::trim_white_space(mode::string_member(*gateway, "caCertPath")).empty();
}

bool provider_supports_routing(models::AppType app, const models::Provider& provider) {
  switch (app) {
    case models::AppType::Agy:
      return agy_gateway_routable(provider);
    case models::AppType::Codex:
      return !mode::uses_codex_official_auth(provider);
    default:
      return true;
  }
}

bool same_agy_gateway(models::AppType app, const models::Provider& a, const models::Provider& b) {
  return app != models::AppType::Agy || gateway_protocol(a) == gateway_protocol(b);
}

}  // namespace tallowby::services::provider
