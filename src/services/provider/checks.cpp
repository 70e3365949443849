/*
 * Decides whether a provider card may be stored and tidies it beforehand. Validation runs a rule
 * chosen by tool, which also reports through a flag whether the tool's own `check_shape` must
 * follow. Adding a card first rewrites old Claude model keys, then validates, then drops usage
 * credentials the card already holds, so validation sees the rewritten keys. Failures come back as
 * error values, and the first one ends the run.
 */
#include "services/provider/checks.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "mode/endpoints.hpp"
#include "models/provider_auth.hpp"
#include "services/provider/icon.hpp"

namespace tallowby::services::provider {
namespace {

using models::AppType;

std::unexpected<AppError> localized(std::string key, std::string zh, std::string en) {
  return fail(AppError::localized(std::move(key), std::move(zh), std::move(en)));
}

// `key` goes into the error key and `label` into both messages: "claude" gives
// "provider.claude.settings.not_object".
Status require_object(const json::Value& settings, std::string_view key, std::string_view label) {
  if (settings.is_object()) {
    return {};
  }
  return localized(fmt::format("provider.{}.settings.not_object", key),
                   fmt::format("{} 配置必须是 JSON 对象", label),
                   fmt::format("{} configuration must be a JSON object", label));
}

// The settings object is tested first because the later steps look up members in it. An absent or
// null `config` passes, while `auth` has to be present and an object.
Status check_codex(const models::Provider& provider) {
  TRY(require_codex_settings_object(&provider.settings_config));
  TRY(require_codex_auth(json::find_member(provider.settings_config, "auth"), provider));
  const json::Value* config = json::find_member(provider.settings_config, "config");
  if (config != nullptr && !config->is_null() && !config->is_string()) {
    return localized("provider.codex.config.invalid_type", "Codex config 字段必须是字符串",
                     "Codex config field must be a string");
  }
  return {};
}

Status check_grokbuild(const models::Provider& provider) {
  TRY(require_grokbuild_settings_object(&provider.settings_config));
  const std::string text =
      TRY(require_grokbuild_config_text(json::find_member(provider.settings_config, "config")));
  // Official cards have `tool_check` off in check_app_rule, so the TOML syntax of their text is
  // checked here; for other cards parsing is left to the tool's own check.
  if (is_official(provider)) {
    auto doc = toml::parse(text);
    if (!doc) {
      return fail(AppError::toml("config", doc.error().display()));
    }
  }
  return {};
}

bool is_omo_card(const models::Provider& provider) {
  return provider.category && (*provider.category == "omo" || *provider.category == "omo-slim");
}

// This module's rule for the tool; `tool_check` is set where the tool's own check follows (the
// tools whose shape belongs to their configuration code, except official and OMO cards).
Status check_app_rule(AppType app, const models::Provider& provider, bool& tool_check) {
  const json::Value& settings = provider.settings_config;
  // Cleared before the switch, so a case that doesn't mention the flag means the rule here is the
  // whole shape check.
  tool_check = false;
  switch (app) {
    case AppType::Claude:
      return require_object(settings, "claude", "Claude");
    case AppType::Codex:
      tool_check = true;
      return check_codex(provider);
    case AppType::Gemini:
    case AppType::Agy:
      return mode::validate_gemini_env_config(settings);
    case AppType::GrokBuild:
      tool_check = !is_official(provider);
      return check_grokbuild(provider);
    case AppType::OpenCode:
      tool_check = !is_omo_card(provider);
      return require_object(settings, "opencode", "OpenCode");
    case AppType::OpenClaw:
      return require_object(settings, "openclaw", "OpenClaw");
    case AppType::Hermes:
      return require_object(settings, "hermes", "Hermes");
    case AppType::Mcode:
      // The card's id doubles as the MCode provider key, so its characters are checked along with
      // the settings.
      return validate_mcode_provider(provider.id, settings);
    case AppType::WorkBuddy:
      if (is_official(provider)) {
        if (!settings.is_object()) {
          return fail(AppError::invalid_input("WorkBuddy configuration must be a JSON object"));
        }
        return {};
      }
      tool_check = true;
      return {};
    case AppType::ZCode:
      if (!settings.is_object()) {
        return fail(AppError::invalid_input("ZCode configuration must be a JSON object"));
      }
      return {};
    case AppType::Codebuddy:
    case AppType::Qoder:
      tool_check = !is_official(provider);
      return {};
    case AppType::ClaudeDesktop:
    case AppType::Pi:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Omp:
    case AppType::Copilot:
      tool_check = true;
      return {};
  }
  return {};
}

// Gives both sides of a URL comparison one form: " host/v1// " becomes "host/v1", and a text of
// slashes alone becomes empty.
std::string trimmed_url(std::string_view url) {
  std::string_view t = core::trim_white_space(url);
  while (!t.empty() && t.back() == '/') {
    t.remove_suffix(1);
  }
  return std::string(t);
}

}  // namespace

bool is_official(const models::Provider& provider) {
  return provider.category && *provider.category == "official";
}

bool lacks_provider_object(const models::Provider& provider) {
  const json::Value& s = provider.settings_config;
  // The order of the tests matters: membership is confirmed before the const lookup, which can't
  // insert a missing member.
  return is_official(provider) || !s.is_object() || !s.contains("provider") ||
         !s["provider"].is_object();
}

Status validate_provider_settings(AppType app, const models::Provider& provider,
                                  const tools::ToolWriters* writers) {
  // The multiplier is optional; a card without meta, or with meta but no multiplier, goes straight
  // on to the icon.
  if (provider.meta && provider.meta->billing_multiplier) {
    auto parsed = models::parse_billing_multiplier(*provider.meta->billing_multiplier);
    if (!parsed) {
      return fail(AppError::invalid_input(parsed.error()));
    }
  }
  TRY_VOID(validate_provider_icon(provider.icon));
  bool tool_check = false;
  TRY_VOID(check_app_rule(app, provider, tool_check));
  // The tool's check runs only when the rule above asked for it and the record supplies one; a
  // null `writers` or an unset function skips it without an error.
  if (tool_check && writers != nullptr && writers->check_shape) {
    TRY_VOID(writers->check_shape(provider));
  }
  if (provider.meta && provider.meta->usage_script) {
    TRY_VOID(models::check_auto_query_interval(*provider.meta->usage_script));
  }
  return {};
}

// With ANTHROPIC_MODEL "a" and ANTHROPIC_SMALL_FAST_MODEL "b" and no default keys, haiku becomes
// "b", sonnet and opus become "a", and the small-fast key goes. A second run then finds nothing to
// change and answers false.
bool normalise_claude_model_keys(json::Value& settings) {
  if (!settings.is_object()) {
    return false;
  }
  auto env_it = settings.find("env");
  if (env_it == settings.end() || !env_it->is_object()) {
    return false;
  }
  json::Value& env = *env_it;
  // Answers a copy of the text, so later writes to `env` can't alter the values already read. A
  // value that isn't a string counts as missing when a source is picked.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = json::find_member(env, key);
    return v != nullptr && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
  };
  const auto m = text("ANTHROPIC_MODEL");
  const auto f = text("ANTHROPIC_SMALL_FAST_MODEL");
  const auto h = text("ANTHROPIC_DEFAULT_HAIKU_MODEL");
  const auto s = text("ANTHROPIC_DEFAULT_SONNET_MODEL");
  const auto o = text("ANTHROPIC_DEFAULT_OPUS_MODEL");
  auto first = [](std::initializer_list<const std::optional<std::string>*> options)
      -> std::optional<std::string> {
    for (const auto* option : options) {
      if (*option) {
        return **option;
      }
    }
    return std::nullopt;
  };
  bool changed = false;
  // The order of each list is the preference: haiku tries the small-fast model before the main
  // one, while sonnet and opus try the main model first. All values are worked out before `env` is
  // modified.
  const std::pair<std::string_view, std::optional<std::string>> fills[] = {
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", first({&h, &f, &m})},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", first({&s, &m, &f})},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", first({&o, &m, &f})},
  };
  for (const auto& [key, value] : fills) {
    // Presence is what counts here, not type: an existing default key stays as it is even when it
    // holds null or a number.
    if (!env.contains(key) && value) {
      env[std::string(key)] = *value;
      changed = true;
    }
  }
  // Removal comes after the fills because the haiku fill may take its value from this key. The key
  // goes whatever its type, and that alone counts as a change.
  if (env.contains("ANTHROPIC_SMALL_FAST_MODEL")) {
    json::remove_json_path(settings, {"env", "ANTHROPIC_SMALL_FAST_MODEL"});
    changed = true;
  }
  return changed;
}

void normalize_claude_model_keys(AppType app, models::Provider& provider) {
  if (app != AppType::Claude) {
    return;
  }
  // The normalisation edits its argument in place, so it works on a copy, which replaces the
  // card's settings only if something changed.
  json::Value copy = provider.settings_config;
  if (normalise_claude_model_keys(copy)) {
    provider.settings_config = std::move(copy);
  }
}

void drop_redundant_usage_credentials(AppType app, models::Provider& provider,
                                      const tools::ToolWriters* writers) {
  // Scripts of this template keep their own key and URL even when they match the card's.
  if (!provider.meta || !provider.meta->usage_script ||
      provider.meta->usage_script->template_type == "token_plan") {
    return;
  }
  // Without a tool record an empty reader is passed on, leaving the endpoint lookup with just the
  // card and the tool type.
  const mode::ToolEndpointReader reader =
      writers != nullptr ? writers->endpoint_and_key : mode::ToolEndpointReader{};
  const mode::EndpointAndKey own = mode::provider_endpoint_and_key(provider, app, reader);
  models::UsageScript& script = *provider.meta->usage_script;
  if (script.api_key) {
    std::string_view key = core::trim_white_space(*script.api_key);
    // Surrounding white space is ignored on both sides, so " k1 " equals "k1". A key that differs
    // from the card's is kept exactly as typed.
    if (key.empty() || key == core::trim_white_space(own.api_key)) {
      script.api_key.reset();
    }
  }
  if (script.base_url) {
    const std::string url = trimmed_url(*script.base_url);
    // Trailing slashes don't make a difference, so "host/v1/" is redundant beside "host/v1". The
    // key and the URL are judged separately, and one may go while the other stays.
    if (url.empty() || url == trimmed_url(own.base_url)) {
      script.base_url.reset();
    }
  }
}

Status prepare_new_provider(AppType app, models::Provider& provider,
                            const tools::ToolWriters* writers) {
  // The card is changed in place, so when validation fails the caller's object may already have
  // its model keys rewritten, though not its usage script or meta.
  normalize_claude_model_keys(app, provider);
  TRY_VOID(validate_provider_settings(app, provider, writers));
  drop_redundant_usage_credentials(app, provider, writers);
  if (app == AppType::Claude || app == AppType::Codex || app == AppType::Gemini) {
    if (!provider.meta) {
      provider.meta.emplace();
    }
    provider.meta->common_config_enabled = true;
  }
  return {};
}

// Checks run in the order key, API format, endpoint, API key, models, and only the first problem
// is reported. The key accepts ASCII characters only: "my-host_1" passes, "my host" and an empty
// key fail.
Status validate_mcode_provider(std::string_view key, const json::Value& settings) {
  const bool key_ok = !key.empty() && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (!key_ok) {
    return fail(
        AppError::invalid_input("MCode provider key must contain letters, digits, '-' or '_'"));
  }
  // The format may be left out, but once present it must be one of the three strings; another type
  // fails as an unknown name does.
  if (const json::Value* api = json::find_member(settings, "api")) {
    const bool known =
        api->is_string() && (*api == "anthropic-messages" || *api == "openai-completions" ||
                             *api == "openai-responses");
    if (!known) {
      return fail(AppError::invalid_input("Select a supported MCode API format"));
    }
  }
  const json::Value* options = json::find_member(settings, "options");
  // Missing `options` leaves this null, so such a card is answered with the endpoint error and the
  // API key is not reached.
  const json::Value* base_url =
      options == nullptr ? nullptr : json::find_member(*options, "baseURL");
  bool url_ok = false;
  if (base_url != nullptr && base_url->is_string()) {
    // The parser wants a full URI with a scheme, so a bare host name fails. The scheme is lowered
    // before comparing, which lets "HTTPS" through, and an empty host is refused even if the rest
    // parses.
    auto url = boost::urls::parse_absolute_uri(base_url->get_ref<const std::string&>());
    if (url) {
      const std::string scheme = core::ascii_lower(url->scheme());
      url_ok = (scheme == "http" || scheme == "https") && url->has_authority() &&
               !url->encoded_host().empty();
    }
  }
  if (!url_ok) {
    return fail(AppError::invalid_input("Enter a valid MCode endpoint URL"));
  }
  const json::Value* api_key = options == nullptr ? nullptr : json::find_member(*options, "apiKey");
  if (api_key == nullptr || !api_key->is_string() ||
      core::trim_white_space(api_key->get_ref<const std::string&>()).empty()) {
    return fail(AppError::invalid_input("Enter an API key"));
  }
  const json::Value* models = json::find_member(settings, "models");
  // One blank model id rejects the whole set, just as an empty object does; the values behind the
  // ids are not looked at.
  bool models_ok = models != nullptr && models->is_object() && !models->empty();
  if (models_ok) {
    for (const auto& [id, _] : models->items()) {
      if (core::trim_white_space(id).empty()) {
        models_ok = false;
        break;
      }
    }
  }
  if (!models_ok) {
    return fail(AppError::invalid_input("Add at least one MCode model"));
  }
  return {};
}

// On success the same pointer comes back, so the result borrows the caller's value and must not
// outlive it. A null pointer gets the same error as a value of the wrong type.
Result<const json::Value*> require_codex_settings_object(const json::Value* settings) {
  if (settings == nullptr || !settings->is_object()) {
    return localized("provider.codex.settings.not_object", "Codex 配置必须是 JSON 对象",
                     "Codex configuration must be a JSON object");
  }
  return settings;
}

Result<const json::Value*> require_grokbuild_settings_object(const json::Value* settings) {
  if (settings == nullptr || !settings->is_object()) {
    return localized("provider.grokbuild.settings.not_object", "Grok Build 配置必须是 JSON 对象",
                     "Grok Build configuration must be a JSON object");
  }
  return settings;
}

// Answers its own copy of the text. An empty string passes, since only absence and a wrong type
// are errors.
Result<std::string> require_grokbuild_config_text(const json::Value* config) {
  if (config == nullptr || !config->is_string()) {
    return localized("provider.grokbuild.config.missing", "Grok Build 配置缺少 config 字段",
                     "Grok Build configuration is missing the config field");
  }
  return config->get<std::string>();
}

// A null pointer means the member is absent and gets the "missing" error; a pointer to a JSON null
// is present but not an object, so it gets the other one. The result borrows `auth`.
Result<const json::Value*> require_codex_auth(const json::Value* auth,
                                              const models::Provider& provider) {
  if (auth == nullptr) {
    return localized("provider.codex.auth.missing",
                     fmt::format("供应商 {} 缺少 auth 配置", provider.id),
                     fmt::format("Provider {} is missing auth configuration", provider.id));
  }
  if (!auth->is_object()) {
    return localized(
        "provider.codex.auth.not_object",
        fmt::format("供应商 {} 的 auth 配置必须是 JSON 对象", provider.id),
        fmt::format("Provider {} auth configuration must be a JSON object", provider.id));
  }
  return auth;
}

}  // namespace tallowby::services::provider
