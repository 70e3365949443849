#include "takeover/claude_env.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "mode/endpoints.hpp"
#include "models/provider.hpp"
#include "models/provider_auth.hpp"
#include "tools/claude_desktop/routes.hpp"
#include "tools/settings_keys.hpp"

namespace tallowby::takeover {
namespace {

constexpr std::string_view kOneM = "[1m]";

bool iequals(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

// A trimmed non-empty string member of the env, else none.
std::optional<std::string> env_text(const json::Value& env, std::string_view key) {
  if (!env.is_object()) {
    return std::nullopt;
  }
  auto it = env.find(std::string(key));
  if (it == env.end() || !it->is_string()) {
    return std::nullopt;
  }
  std::string value = trimmed(it->get_ref<const std::string&>());
  if (value.empty()) {
    return std::nullopt;
  }
  return value;
}

// "{name} · {model}", with " · 1M" for a 1M model; a blank name leaves out its part.
std::string tier_label(std::string_view provider_name, std::string_view model, bool one_m) {
  std::string label(model);
  if (one_m) {
    label += " · 1M";
  }
  std::string name = trimmed(provider_name);
  return name.empty() ? label : fmt::format("{} · {}", name, label);
}

// The family id for a model of a known Claude family ("[1m]" kept), else the model as it is.
std::string claude_family_model(std::string_view model) {
  const bool one_m = model_has_1m_suffix(model);
  auto family = tools::claude_desktop::claude_model_family(model);
  if (!family) {
    return std::string(model);
  }
  for (const auto& tier : claude_tiers()) {
    if (tier.word == *family) {
      return one_m ? std::string(tier.base_id) + std::string(kOneM) : std::string(tier.base_id);
    }
  }
  return std::string(model);
}

// Env names the takeover env replaces: the card's own values of these never reach the file.
bool replaced_by_takeover(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",       "ANTHROPIC_API_KEY",
      "ANTHROPIC_MODEL",    "ANTHROPIC_SMALL_FAST_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL",
  };
  for (std::string_view n : kNames) {
    if (name == n) {
      return true;
    }
  }
  for (const auto& tier : claude_tiers()) {
    if (name == tier.model_key || name == tier.name_key || name == tier.description_key) {
      return true;
    }
  }
  return false;
}

json::Value env_object(const json::Value& settings) {
  if (settings.is_object()) {
    auto it = settings.find("env");
    if (it != settings.end() && it->is_object()) {
      return *it;
    }
  }
  return json::Value::object();
}

// Credential-named entries carry the placeholder: the proxy puts the real value back.
json::Value masked(std::string_view name, const json::Value& value) {
  if (tools::is_sensitive_key(name)) {
    return std::string(mode::kProxyPlaceholder);
  }
  return value;
}

}  // namespace

const std::vector<ClaudeTier>& claude_tiers() {
  static const std::vector<ClaudeTier> kTiers = {
      {"haiku", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
       "ANTHROPIC_DEFAULT_HAIKU_MODEL_DESCRIPTION", "claude-haiku-5-5"},
      {"sonnet", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
       "ANTHROPIC_DEFAULT_SONNET_MODEL_DESCRIPTION", "claude-sonnet-5"},
      {"opus", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
       "ANTHROPIC_DEFAULT_OPUS_MODEL_DESCRIPTION", "claude-opus-5"},
      {"fable", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
       "ANTHROPIC_DEFAULT_FABLE_MODEL_DESCRIPTION", "claude-fable-5"},
  };
  return kTiers;
}

bool model_has_1m_suffix(std::string_view model) {
  const std::string lower = core::ascii_lower(model);
  return lower.size() > 3 && lower.ends_with(kOneM);
}

std::optional<std::string> claude_tier_configured_model(const json::Value& env,
                                                        const ClaudeTier& tier) {
  std::vector<std::string_view> keys;
  if (tier.word == "haiku") {
    keys = {tier.model_key, "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_MODEL"};
  } else if (tier.word == "fable") {
    keys = {tier.model_key};
  } else {
    keys = {tier.model_key, "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"};
  }
  for (std::string_view key : keys) {
    if (auto value = env_text(env, key)) {
      return value;
    }
  }
  return std::nullopt;
}

bool api_key_field_is_anthropic_api_key(const models::Provider& provider) {
  return provider.meta && provider.meta->api_key_field &&
         iequals(*provider.meta->api_key_field, "ANTHROPIC_API_KEY");
}

bool provider_needs_managed_auth(const models::Provider& provider,
                                 std::string_view chatgpt_backend_host) {
  using models::ProviderAuthKind;
  const ProviderAuthKind kind = models::provider_auth_kind_with_copilot_url(provider);
  if (kind != ProviderAuthKind::None) {
    return true;
  }
  const json::Value& settings = provider.settings_config;
  if (!settings.is_object() || !settings.contains("env") || !settings["env"].is_object()) {
    return false;
  }
  const json::Value& env = settings["env"];
  auto it = env.find("ANTHROPIC_BASE_URL");
  if (it == env.end() || !it->is_string() || chatgpt_backend_host.empty()) {
    return false;
  }
  const std::string needle = std::string(chatgpt_backend_host) + "/backend-api/codex";
  return it->get_ref<const std::string&>().find(needle) != std::string::npos;
}

json::Value claude_takeover_env(const models::Provider& provider, std::string_view origin,
                                bool api_key_style, const std::optional<ClaudeStackRoute>& route) {
  json::Value out = json::Value::object();
  out["ANTHROPIC_BASE_URL"] = std::string(origin);
  const json::Value& settings = provider.settings_config;
  const json::Value empty = json::Value::object();
  const json::Value& env =
      settings.is_object() && settings.contains("env") && settings["env"].is_object()
          ? settings["env"]
          : empty;
  if (route) {
    const std::string name = trimmed(route->display_name);
    for (const auto& tier : claude_tiers()) {
      out[std::string(tier.model_key)] = route->model;
      if (!name.empty()) {
        out[std::string(tier.name_key)] = name;
      }
    }
  } else {
    for (const auto& tier : claude_tiers()) {
      auto configured = claude_tier_configured_model(env, tier);
      if (!configured) {
        continue;
      }
      const bool one_m = model_has_1m_suffix(*configured);
      const std::string bare = tools::claude_desktop::strip_1m_suffix(*configured);
      const std::string display = env_text(env, tier.name_key).value_or(bare);
      std::string value = tools::claude_desktop::claude_model_entry(tier.base_id, *configured)
                              .value_or(std::string(tier.base_id));
      if (one_m && tier.word != "haiku") {
        value += kOneM;
      }
      out[std::string(tier.model_key)] = value;
      if (!display.empty()) {
        out[std::string(tier.name_key)] = display;
      }
      out[std::string(tier.description_key)] =
          env_text(env, tier.description_key).value_or(tier_label(provider.name, bare, one_m));
    }
    if (auto subagent = env_text(env, "CLAUDE_CODE_SUBAGENT_MODEL")) {
      out["CLAUDE_CODE_SUBAGENT_MODEL"] = claude_family_model(*subagent);
    }
  }
  out[api_key_style ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN"] =
      std::string(mode::kProxyPlaceholder);
  return out;
}

json::Value claude_routed_settings(const models::Provider& provider, std::string_view origin,
                                   std::string_view chatgpt_backend_host,
                                   const std::optional<ClaudeStackRoute>& route) {
  const bool api_key_style = provider_needs_managed_auth(provider, chatgpt_backend_host) &&
                             models::provider_auth_kind_with_copilot_url(provider) ==
                                 models::ProviderAuthKind::GithubCopilot &&
                             api_key_field_is_anthropic_api_key(provider);
  json::Value env = claude_takeover_env(provider, origin, api_key_style, route);
  const json::Value& card = provider.settings_config;
  const json::Value card_env = env_object(card);
  for (const auto& [name, value] : card_env.items()) {
    if (replaced_by_takeover(name) || env.contains(name)) {
      continue;
    }
    env[name] = masked(name, value);
  }
  json::Value settings = json::Value::object();
  if (card.is_object()) {
    for (const auto& [name, value] : card.items()) {
      if (name == "env" || name == "apiKeyHelper") {
        continue;
      }
      settings[name] = masked(name, value);
    }
  }
  settings["env"] = std::move(env);
  return settings;
}

mode::Contract claude_takeover_contract(const models::Provider& provider,
                                        const json::Value& settings) {
  const json::Value& card = provider.settings_config;
  const json::Value card_env = env_object(card);
  const json::Value env = env_object(settings);
  json::Value top = json::Value::object();
  json::Value exclusive = json::Value::object();
  for (const auto& [name, value] : env.items()) {
    if (!card_env.contains(name)) {
      exclusive[name] = value;
    }
  }
  for (const auto& [name, value] : settings.items()) {
    if (name == "env") {
      continue;
    }
    top[name] = value;
    if (!card.is_object() || !card.contains(name)) {
      exclusive["/" + name] = value;
    }
  }
  return mode::claude_contract(top, env, exclusive);
}

json::Value claude_parts_from_exclusive(const json::Value& exclusive) {
  json::Value out = json::Value::object();
  json::Value env = json::Value::object();
  if (exclusive.is_object()) {
    for (const auto& [name, value] : exclusive.items()) {
      if (name.starts_with("/")) {
        out[name.substr(1)] = value;
      } else {
        env[name] = value;
      }
    }
  }
  out["env"] = std::move(env);
  return out;
}

}  // namespace tallowby::takeover
