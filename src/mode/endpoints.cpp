#include "mode/endpoints.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "core/paths.hpp"
#include "core/toml_doc.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider.hpp"

namespace tallowby::mode {
namespace {

using models::AppType;

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* v = json::find_member(object, key);
  return v == nullptr ? kNull : *v;
}

// The first non-empty string among the keys of `object`.
std::string first_non_empty(const json::Value& object,
                            std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string value = string_member(object, key);
    if (!value.empty()) {
      return value;
    }
  }
  return {};
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return std::string(url);
}

bool is_placeholder(const json::Value& object, std::string_view key) {
  const std::string* v = json::find_string(object, key);
  return v != nullptr && *v == kProxyPlaceholder;
}

EndpointAndKey codex_endpoint(const json::Value& settings) {
  EndpointAndKey out;
  const std::string config = string_member(settings, "config");
  out.base_url = codex_provider_base_url(config).value_or("");
  out.api_key = string_member(member_or_null(settings, "auth"), "OPENAI_API_KEY");
  if (out.api_key.empty()) {
    out.api_key = codex_bearer_token(config).value_or("");
  }
  return out;
}

// Copilot's `provider` object as written (the tool's normalisation answers when it can).
EndpointAndKey copilot_endpoint_as_written(const json::Value& settings) {
  const json::Value& provider = member_or_null(settings, "provider");
  return {string_member(provider, "baseUrl"), first_non_empty(provider, {"apiKey", "bearerToken"})};
}

EndpointAndKey workbuddy_endpoint(const json::Value& settings) {
  const json::Value& models = member_or_null(settings, "models");
  static const json::Value kNone;
  const json::Value& first = models.is_array() && !models.empty() ? models.front() : kNone;
  std::string url = string_member(settings, "url");
  if (url.empty()) {
    url = string_member(first, "url");
  }
  std::string key = string_member(settings, "apiKey");
  if (key.empty()) {
    key = string_member(first, "apiKey");
  }
  return {strip_chat_completions_suffix(url), std::move(key)};
}

EndpointAndKey endpoint_from_settings(const models::Provider& provider, AppType app,
                                      const ToolEndpointReader& tool_reader) {
  const json::Value& s = provider.settings_config;
  const json::Value& env = member_or_null(s, "env");
  const json::Value& options = member_or_null(s, "options");
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
      return {string_member(env, "ANTHROPIC_BASE_URL"),
              first_non_empty(env, {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
                                    "OPENROUTER_API_KEY", "GOOGLE_API_KEY"})};
    case AppType::Codex:
      return codex_endpoint(s);
    case AppType::Gemini:
    case AppType::Agy:
      return {string_member(env, "GOOGLE_GEMINI_BASE_URL"),
              first_non_empty(env, {"GEMINI_API_KEY", "GOOGLE_API_KEY"})};
    case AppType::OpenCode:
    case AppType::Mcode:
    case AppType::ZCode:
    case AppType::Dsh:
      return {string_member(options, "baseURL"), string_member(options, "apiKey")};
    case AppType::OpenClaw:
      return {string_member(s, "baseUrl"), string_member(s, "apiKey")};
    case AppType::Hermes:
      return {string_member(s, "base_url"), string_member(s, "api_key")};
    case AppType::Kimi: {
      const json::Value& p = member_or_null(s, "provider");
      return {string_member(p, "base_url"), string_member(p, "api_key")};
    }
    case AppType::WorkBuddy:
      return workbuddy_endpoint(s);
    case AppType::Codebuddy:
      return {strip_chat_completions_suffix(string_member(s, "url")), string_member(s, "apiKey")};
    case AppType::Qoder:
      return {string_member(s, "baseUrl"),
              core::resolve_env_placeholder(string_member(s, "apiKey"))};
    case AppType::GrokBuild:
    case AppType::Pi:
    case AppType::Omp:
    case AppType::Copilot:
      if (tool_reader) {
        return tool_reader(provider);
      }
      if (app == AppType::Copilot) {
        return copilot_endpoint_as_written(s);
      }
      if (app == AppType::Omp) {
        return {"", string_member(s, "apiKey")};
      }
      return {};
  }
  return {};
}

}  // namespace

std::string string_member(const json::Value& object, std::string_view key) {
  const std::string* v = json::find_string(object, key);
  return v != nullptr ? *v : std::string();
}

std::string strip_chat_completions_suffix(std::string_view url) {
  std::string out = without_trailing_slashes(url);
  constexpr std::string_view kSuffix = "/chat/completions";
  if (std::string_view(out).ends_with(kSuffix)) {
    out.resize(out.size() - kSuffix.size());
  }
  return out;
}

std::string proxy_origin_url(std::string_view host, std::uint16_t port) {
  if (host == "0.0.0.0") {
    host = "127.0.0.1";
  } else if (host == "::") {
    host = "::1";
  }
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("http://[{}]:{}", host, port);
  }
  return fmt::format("http://{}:{}", host, port);
}

EndpointAndKey provider_endpoint_and_key(const models::Provider& provider, models::AppType app,
                                         const ToolEndpointReader& tool_reader) {
  EndpointAndKey out = endpoint_from_settings(provider, app, tool_reader);
  out.base_url = without_trailing_slashes(out.base_url);
  return out;
}

bool settings_has_proxy_placeholder(models::AppType app, const json::Value& settings,
                                    const ToolEndpointReader& tool_reader) {
  switch (app) {
    case AppType::Claude: {
      const json::Value& env = member_or_null(settings, "env");
      return env.is_object() &&
             (is_placeholder(env, "ANTHROPIC_AUTH_TOKEN") ||
              is_placeholder(env, "ANTHROPIC_API_KEY") ||
              is_placeholder(env, "OPENROUTER_API_KEY") || is_placeholder(env, "OPENAI_API_KEY"));
    }
    case AppType::Codex: {
      if (is_placeholder(member_or_null(settings, "auth"), "OPENAI_API_KEY")) {
        return true;
      }
      const std::string config = string_member(settings, "config");
      auto doc = toml::parse(config);
      if (!doc) {
        return false;
      }
      return codex_active_provider_value(doc->root(), "experimental_bearer_token") ==
                 std::optional<std::string>(kProxyPlaceholder) ||
             codex_config_selects_official_provider(config);
    }
    case AppType::Gemini:
    case AppType::Agy:
      return is_placeholder(member_or_null(settings, "env"), "GEMINI_API_KEY");
    case AppType::GrokBuild: {
      if (!tool_reader) {
        return false;
      }
      models::Provider card;
      card.settings_config = settings;
      return tool_reader(card).api_key == kProxyPlaceholder;
    }
    default:
      return false;
  }
}

Status validate_gemini_env_config(const json::Value& settings) {
  if (!settings.is_object()) {
    return {};
  }
  if (const json::Value* env = json::find_member(settings, "env");
      env != nullptr && !env->is_object()) {
    return fail(AppError::localized("gemini.validation.invalid_env",
                                    "Gemini 配置格式错误: env 必须是对象",
                                    "Gemini config invalid: env must be an object"));
  }
  if (const json::Value* config = json::find_member(settings, "config");
      config != nullptr && !config->is_object() && !config->is_null()) {
    return fail(AppError::localized("gemini.validation.invalid_config",
                                    "Gemini 配置格式错误: config 必须是对象",
                                    "Gemini config invalid: config must be an object"));
  }
  return {};
}

}  // namespace tallowby::mode
