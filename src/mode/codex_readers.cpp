/*
 * Turns a Codex provider's JSON settings, and the TOML text inside them, into yes/no answers,
 * strings and a route kind. The text goes through parse_config, string_at and table_at pick values
 * out of it, and codex_active_provider_value puts the active provider's table before the top
 * level. The classifiers build on one another: the custom endpoint test feeds the official login
 * test, and codex_card_route_kind asks about login, vendor and format in a fixed order where the
 * first match wins. Nothing is kept between calls, so a question that needs the text parses it
 * again.
 */
#include "mode/codex_readers.hpp"

#include <array>

#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "mode/endpoints.hpp"
#include "models/provider_auth.hpp"

namespace tallowby::mode {
namespace {

// Model provider ids Codex defines itself.
constexpr std::array<std::string_view, 5> kBuiltInProviders = {
    "amazon-bedrock", "amazon-bedrock-runtime", "openai", "ollama", "lmstudio"};

// Vendors whose Codex endpoints take Responses requests as they are.
constexpr std::array<std::string_view, 7> kResponsesVendorDomains = {
    "bigmodel.cn",  "z.ai",       "xiaomimimo.com", "minimaxi.com",
    "minimax.chat", "minimax.io", "longcat.chat"};

// Written the way url_host returns a host, in lower case and without a port, because it is
// compared with that result directly.
constexpr std::string_view kXaiApiHost = "api.x.ai";

// Entries must be lower case, since names_anthropic lowers the text before searching here.
constexpr std::array<std::string_view, 5> kAnthropicFormatNames = {
    "anthropic", "anthropic_messages", "anthropic-messages", "messages", "claude"};

// A missing key, a table and a value of another type all give null, so callers need no type check
// of their own. The result is a pointer and not a copy, so the parsed document has to stay in
// scope while it is used.
const std::string* string_at(const toml::Table& table, std::string_view key) {
  const toml::Item* item = table.get(key);
  const toml::Value* value = item == nullptr ? nullptr : item->as_value();
  return value == nullptr ? nullptr : value->as_string();
}

// Null also covers a key that holds no table, which lets lookups be chained one level at a time.
const toml::Table* table_at(const toml::Table& table, std::string_view key) {
  const toml::Item* item = table.get(key);
  return item == nullptr ? nullptr : item->as_table_like();
}

// The parse error is dropped here; callers turn the missing document into their own negative
// answer.
std::optional<toml::Document> parse_config(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return std::nullopt;
  }
  return std::move(*doc);
}

bool is_official_category(const models::Provider& provider) {
  return provider.category && *provider.category == "official";
}

// The table the old built-in OpenAI definition re-declared as model provider "custom".
bool is_legacy_openai_custom(const toml::Table& root) {
  const std::string* name = string_at(root, "model_provider");
  if (name == nullptr || *name != "custom") {
    return false;
  }
  const toml::Table* providers = table_at(root, "model_providers");
  const toml::Table* custom = providers == nullptr ? nullptr : table_at(*providers, "custom");
  // The size test keeps the match exact: the table may hold just the four keys checked below. With
  // a base_url added it has five, and the provider is treated as a real custom one.
  if (custom == nullptr || custom->size() != 4) {
    return false;
  }
  const std::string* display = string_at(*custom, "name");
  const std::string* wire = string_at(*custom, "wire_api");
  auto flag = [&](std::string_view key) {
    const toml::Item* item = custom->get(key);
    const toml::Value* v = item == nullptr ? nullptr : item->as_value();
    return v != nullptr && v->as_bool() == std::optional<bool>(true);
  };
  return display != nullptr && *display == "OpenAI" && wire != nullptr && *wire == "responses" &&
         flag("requires_openai_auth") && flag("supports_websockets");
}

// The whole trimmed text has to match, whatever its case: " Claude " counts, "claude-3" does not.
bool names_anthropic(std::string_view text) {
  const std::string lowered = core::ascii_lower(core::trim_white_space(text));
  return std::ranges::find(kAnthropicFormatNames, lowered) != kAnthropicFormatNames.end();
}

std::optional<std::string> config_text(const json::Value& settings) {
  const std::string* config = json::find_string(settings, "config");
  return config == nullptr ? std::nullopt : std::optional<std::string>(*config);
}

}  // namespace

// The fallback to the top level also applies when the active table exists but lacks the key or
// holds a non-string there. An empty string in the table is still a value and is returned without
// falling back.
std::optional<std::string> codex_active_provider_value(const toml::Table& root,
                                                       std::string_view key) {
  if (const std::string* name = string_at(root, "model_provider")) {
    if (const toml::Table* providers = table_at(root, "model_providers")) {
      if (const toml::Table* active = table_at(*providers, *name)) {
        if (const std::string* value = string_at(*active, key)) {
          return *value;
        }
      }
    }
  }
  if (const std::string* value = string_at(root, key)) {
    return *value;
  }
  return std::nullopt;
}

std::optional<std::string> codex_provider_base_url(std::string_view config_text) {
  auto doc = parse_config(config_text);
  if (!doc) {
    return std::nullopt;
  }
  return codex_active_provider_value(doc->root(), "base_url");
}

std::optional<std::string> codex_bearer_token(std::string_view config_text) {
  constexpr std::string_view kKey = "experimental_bearer_token";
  // A plain text search spares the TOML parse for configs that do not mention the key.
  if (config_text.find(kKey) == std::string_view::npos) {
    return std::nullopt;
  }
  auto doc = parse_config(config_text);
  if (!doc) {
    return std::nullopt;
  }
  const toml::Table& root = doc->root();
  auto non_empty = [](std::string_view s) -> std::optional<std::string> {
    std::string_view trimmed = core::trim_white_space(s);
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  };
  const std::string* name = string_at(root, "model_provider");
  // A blank or built-in provider name skips the table lookup, so for "openai" the top-level token
  // is the one that counts, even if a table of that name exists.
  if (name != nullptr && !core::trim_white_space(*name).empty() &&
      std::ranges::find(kBuiltInProviders, *name) == kBuiltInProviders.end()) {
    if (const toml::Table* providers = table_at(root, "model_providers")) {
      if (const toml::Table* active = table_at(*providers, *name)) {
        // A token string in the active table settles the answer even when it is blank: with "  "
        // here and "abc" at the top level the result is none.
        if (const std::string* token = string_at(*active, kKey)) {
          return non_empty(*token);
        }
      }
    }
  }
  if (const std::string* token = string_at(root, kKey)) {
    return non_empty(*token);
  }
  return std::nullopt;
}

bool codex_config_selects_official_provider(std::string_view config_text) {
  auto doc = parse_config(config_text);
  if (!doc) {
    return false;
  }
  const std::string* name = string_at(doc->root(), "model_provider");
  return name != nullptr && *name == kCodexOfficialProviderId;
}

bool codex_provider_has_custom_endpoint(const models::Provider& provider) {
  const json::Value& settings = provider.settings_config;
  for (std::string_view key : {"baseUrl", "baseURL", "base_url"}) {
    const std::string* url = json::find_string(settings, key);
    if (url != nullptr && !core::trim_white_space(*url).empty()) {
      return true;
    }
  }
  auto text = config_text(settings);
  if (!text) {
    return false;
  }
  // Checked before the URL and the provider name, so a non-blank bearer token is enough by itself,
  // even with "openai" active.
  if (codex_bearer_token(*text)) {
    return true;
  }
  auto doc = parse_config(*text);
  if (!doc) {
    return false;
  }
  const toml::Table& root = doc->root();
  // Has to come before the provider name test at the end, which would count the name "custom" as
  // an endpoint of its own.
  if (is_legacy_openai_custom(root)) {
    // The re-declared built-in provider: only a top-level URL of its own counts.
    const std::string* url = string_at(root, "base_url");
    return url != nullptr && !url->empty();
  }
  auto url = codex_active_provider_value(root, "base_url");
  if (url && !url->empty()) {
    return true;
  }
  // With no active URL the name decides: "ollama" counts as a custom endpoint, while "openai" or
  // no name at all does not.
  const std::string* name = string_at(root, "model_provider");
  return name != nullptr && *name != "openai";
}

bool uses_codex_official_auth(const models::Provider& provider) {
  bool id_matched = false;
  // The card id together with the official category decides at once, without a look at the
  // settings. The id alone is only remembered: it stands in for the category further down, once
  // the settings have passed the checks between.
  if (provider.id == kCodexOfficialCardId) {
    if (is_official_category(provider)) {
      return true;
    }
    id_matched = true;
  }
  const json::Value& settings = provider.settings_config;
  if (!settings.is_object()) {
    return false;
  }
  const json::Value* auth = json::find_member(settings, "auth");
  if (auth == nullptr || !auth->is_object()) {
    return false;
  }
  const json::Value* config = json::find_member(settings, "config");
  // An absent or null config is accepted. Another non-string has to be refused here, because the
  // custom endpoint test below would read it as no config at all.
  if (config != nullptr && !config->is_null() && !config->is_string()) {
    return false;
  }
  if (codex_provider_has_custom_endpoint(provider)) {
    return false;
  }
  // A bound account is enough without the official category, and it is tested before the API key,
  // so a stored key does not overrule it.
  if (provider.meta) {
    auto account = provider.meta->bound_account_id(models::kAuthCodexOauth);
    if (account && !core::trim_white_space(*account).empty()) {
      return true;
    }
  }
  const bool official = id_matched || is_official_category(provider);
  // A non-blank key means the provider pays its own way and gives false even for an official card.
  // A blank key is treated like a missing one, leaving the id or category to decide.
  if (const std::string* key = json::find_string(*auth, "OPENAI_API_KEY")) {
    return core::trim_white_space(*key).empty() && official;
  }
  return official;
}

// The first declaration found decides, in the order meta, settings keys, then wire_api in the
// config. If meta names some other format, an "anthropic" in the settings is not looked at.
bool codex_api_format(const models::Provider& provider) {
  if (provider.meta && provider.meta->api_format) {
    return names_anthropic(*provider.meta->api_format);
  }
  const json::Value& settings = provider.settings_config;
  if (!settings.is_object()) {
    return false;
  }
  for (std::string_view key : {"api_format", "apiFormat"}) {
    if (const std::string* text = json::find_string(settings, key)) {
      return names_anthropic(*text);
    }
  }
  if (auto text = config_text(settings)) {
    if (auto doc = parse_config(*text)) {
      if (auto wire = codex_active_provider_value(doc->root(), "wire_api")) {
        return names_anthropic(*wire);
      }
    }
  }
  return false;
}

// The order of the tests is the rule. Login type comes before any declared format, so a Copilot
// provider that declares "anthropic" is still routed as Copilot.
CodexRouteKind codex_card_route_kind(const models::Provider& provider) {
  if (uses_codex_official_auth(provider) ||
      models::provider_auth_kind(provider) == models::ProviderAuthKind::XaiOauth) {
    return CodexRouteKind::Responses;
  }
  if (models::provider_auth_kind_with_copilot_url(provider) ==
      models::ProviderAuthKind::GithubCopilot) {
    return CodexRouteKind::Copilot;
  }
  if (codex_api_format(provider)) {
    return CodexRouteKind::Anthropic;
  }
  const json::Value& settings = provider.settings_config;
  std::optional<std::string> base_url;
  if (auto text = config_text(settings)) {
    base_url = codex_provider_base_url(*text);
  }
  // The JSON keys are used only when the config gives no base_url. An empty base_url in the config
  // still counts as given, and a "base_url" member of the wrong type hides "baseURL".
  if (!base_url) {
    const json::Value* chosen = json::find_member(settings, "base_url");
    if (chosen == nullptr) {
      chosen = json::find_member(settings, "baseURL");
    }
    if (chosen != nullptr && chosen->is_string()) {
      base_url = chosen->get<std::string>();
    }
  }
  // A listed vendor gets Responses before the declared format is read, unless the URL is plainly a
  // chat one. Slashes are cut first so that "/chat/completions/" is recognised too; "/paas/v4" is
  // looked for anywhere in the URL. Such chat URLs go on to the format test below.
  if (base_url && host_in_domains(*base_url, kResponsesVendorDomains)) {
    std::string lowered = core::ascii_lower(*base_url);
    std::string_view trimmed = lowered;
    while (!trimmed.empty() && trimmed.back() == '/') {
      trimmed.remove_suffix(1);
    }
    if (!trimmed.ends_with("/chat/completions") && lowered.find("/paas/v4") == std::string::npos) {
      return CodexRouteKind::Responses;
    }
  }
  std::optional<std::string> format;
  if (provider.meta && provider.meta->api_format) {
    format = provider.meta->api_format;
  } else if (const std::string* text = json::find_string(settings, "api_format")) {
    format = *text;
  } else if (const std::string* text2 = json::find_string(settings, "apiFormat")) {
    format = *text2;
  }
  // These names are compared exactly, without trimming or lowering. No format at all equals
  // neither and ends as Chat, even if the config's wire_api says "responses".
  if (format == "openai_responses") {
    return CodexRouteKind::Responses;
  }
  if (format == "anthropic") {
    return CodexRouteKind::Anthropic;
  }
  return CodexRouteKind::Chat;
}

bool codex_provider_uses_responses_wire(const models::Provider& provider,
                                        std::optional<std::string_view> model_id) {
  if (models::provider_auth_kind(provider) == models::ProviderAuthKind::XaiOauth) {
    return true;
  }
  const std::string text = config_text(provider.settings_config).value_or("");
  if (auto doc = parse_config(text)) {
    auto wire = codex_active_provider_value(doc->root(), "wire_api");
    auto url = codex_active_provider_value(doc->root(), "base_url");
    // Both parts are needed: the Responses wire and exactly this host. A subdomain does not match,
    // while the port and path play no part because url_host removes them.
    if (wire && core::ascii_lower(*wire) == "responses" && url && url_host(*url) == kXaiApiHost) {
      return true;
    }
  }
  // For Copilot the model decides, so without a model id the answer is false. "Grok-4" passes
  // because its first five characters are lowered; "grok" is too short.
  if (models::provider_auth_kind_with_copilot_url(provider) ==
          models::ProviderAuthKind::GithubCopilot &&
      model_id) {
    std::string_view model = core::trim_white_space(*model_id);
    return model.size() >= 5 && core::ascii_lower(model.substr(0, 5)) == "grok-";
  }
  return false;
}

bool codex_config_targets_proxy(std::string_view config_text, std::string_view proxy_host,
                                std::uint16_t proxy_port) {
  auto doc = parse_config(config_text);
  if (!doc) {
    return false;
  }
  const toml::Table& root = doc->root();
  const toml::Item* provider_item = root.get("model_provider");
  const toml::Value* provider_value =
      provider_item == nullptr ? nullptr : provider_item->as_value();
  const std::string* provider = provider_value == nullptr ? nullptr : provider_value->as_string();
  const std::string* url = nullptr;
  // Where the URL is read depends on the provider. None, a non-string or "openai" uses
  // openai_base_url, and "custom" uses its own table. Any other name leaves url null, so the
  // answer is false even if its table points at the proxy.
  if (provider == nullptr || *provider == "openai") {
    url = string_at(root, "openai_base_url");
  } else if (*provider == "custom") {
    const toml::Table* providers = table_at(root, "model_providers");
    const toml::Table* custom = providers == nullptr ? nullptr : table_at(*providers, "custom");
    if (custom == nullptr) {
      return false;
    }
    // The flag must be present and true; otherwise the custom table is not taken as pointing at
    // the proxy, whatever its URL.
    const toml::Item* auth = custom->get("requires_openai_auth");
    const toml::Value* auth_value = auth == nullptr ? nullptr : auth->as_value();
    if (auth_value == nullptr || auth_value->as_bool() != std::optional<bool>(true)) {
      return false;
    }
    url = string_at(*custom, "base_url");
  }
  return url != nullptr && url_targets_proxy(*url, proxy_host, proxy_port);
}

bool url_targets_proxy(std::string_view url, std::string_view proxy_host,
                       std::uint16_t proxy_port) {
  std::string_view candidate = core::trim_white_space(url);
  while (!candidate.empty() && candidate.back() == '/') {
    candidate.remove_suffix(1);
  }
  const std::string origin = proxy_origin_url(proxy_host, proxy_port);
  // A known port allows one exact text. Apart from outer white space and trailing slashes, a
  // different spelling of the origin does not match.
  if (proxy_port != 0) {
    return candidate == origin + "/v1";
  }
  // Any port: the origin's text up to its port, digits, then "/v1".
  const std::string prefix = origin.substr(0, origin.size() - 1);  // drops the "0"
  if (!candidate.starts_with(prefix) || !candidate.ends_with("/v1")) {
    return false;
  }
  // What follows the prefix is the port and "/v1": "8080/v1" loses its last three characters and
  // leaves "8080". An empty port, or anything but digits such as "80/x", is refused.
  std::string_view digits = candidate.substr(prefix.size());
  digits.remove_suffix(3);
  return !digits.empty() &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  // Without "://" there is no host, so a bare "api.x.ai" gives "" and matches no domain.
  if (scheme == std::string_view::npos) {
    return {};
  }
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment go first, so that an "@" or ":" in them is not taken for user
  // information or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  // A bracketed IPv6 address contains colons itself, so it is cut at the bracket and not at the
  // last colon: "[::1]:8080" gives "::1".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    rest = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  if (rest.ends_with('.')) {
    rest.remove_suffix(1);
  }
  return core::ascii_lower(rest);
}

bool host_in_domains(std::string_view url, std::span<const std::string_view> domains) {
  const std::string host = url_host(url);
  if (host.empty()) {
    return false;
  }
  for (std::string_view domain : domains) {
    while (domain.starts_with('.')) {
      domain.remove_prefix(1);
    }
    const std::string d = core::ascii_lower(domain);
    if (d.empty()) {
      continue;
    }
    // The character before the suffix must be a dot. For "z.ai", "api.z.ai" has one at index 8 - 4
    // - 1 = 3 and matches, while "xyz.ai" has "y" at index 1 and does not. The size test keeps
    // that index from wrapping below zero.
    if (host == d ||
        (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::mode
