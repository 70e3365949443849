// The adapters of the Codex family (codex, grokbuild, opencode, openclaw, hermes), of Gemini CLI
// and of Antigravity: where a provider's upstream lives, which credential it carries and how
// that credential goes on the wire.

#include <fmt/format.h>

#include <cstdlib>

#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/providers/copilot_headers.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/codex/auth.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::proxy::providers {
namespace {

using models::Provider;

constexpr std::string_view kGoogleOAuthPrefix = "ya29.";

const json::Value* member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? json::find_member(obj, key) : nullptr;
}

const std::string* string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const std::string* env_string(const Provider& p, std::string_view key) {
  const json::Value* env = member(p.settings_config, "env");
  return env != nullptr ? string_member(*env, key) : nullptr;
}

std::optional<std::string> nonblank_trimmed(const std::string* s) {
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(*s);
  return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

// The string under `first` when that member exists (whatever its kind), else under `second`;
// trimmed, none when blank or not text.
std::optional<std::string> first_present_key(const json::Value& obj, std::string_view first,
                                             std::string_view second) {
  const json::Value* v = member(obj, first);
  if (v == nullptr) {
    v = member(obj, second);
  }
  return v != nullptr && v->is_string() ? nonblank_trimmed(v->get_ptr<const std::string*>())
                                        : std::nullopt;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

std::string_view without_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  return s;
}

// Replaces every non-overlapping occurrence of `from` by `to`, scanning once.
std::string replace_once_through(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

ProxyResult<HeaderList> single_header(std::string_view name, std::string_view text) {
  auto v = auth_header_value(text);
  if (!v) {
    return std::unexpected(v.error());
  }
  return HeaderList{{std::string(name), std::move(*v)}};
}

// The text between the first `base_url = <quote>` and the next `quote`.
std::optional<std::string> quoted_base_url(std::string_view text, char quote) {
  const std::string opener = fmt::format("base_url = {}", quote);
  auto start = text.find(opener);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  start += opener.size();
  auto end = text.find(quote, start);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text.substr(start, end - start));
}

// --- Codex family -------------------------------------------------------------------------------

bool is_copilot(const Provider& p) {
  return models::provider_auth_kind_with_copilot_url(p) == models::ProviderAuthKind::GithubCopilot;
}

ProxyResult<std::string> codex_base_url(const Provider& p, const VendorBases& bases) {
  if (mode::uses_codex_official_auth(p)) {
    return bases.chatgpt_codex;
  }
  if (is_copilot(p)) {
    return bases.copilot_api;
  }
  if (models::provider_auth_kind(p) == models::ProviderAuthKind::XaiOauth) {
    return bases.xai_api;
  }
  const json::Value& s = p.settings_config;
  for (std::string_view key : {"base_url", "baseURL"}) {
    if (const std::string* url = string_member(s, key)) {
      return without_trailing_slashes(*url);
    }
  }
  const json::Value* config = member(s, "config");
  if (config != nullptr && config->is_object()) {
    if (const std::string* url = string_member(*config, "base_url")) {
      return without_trailing_slashes(*url);
    }
  }
  if (config != nullptr && config->is_string()) {
    const std::string& text = config->get_ref<const std::string&>();
    std::optional<std::string> url;
    if (auto entry = tools::grok::read_grok_model_entry(text)) {
      url = entry->base_url;
    }
    if (!url) {
      url = mode::codex_provider_base_url(text);
    }
    if (!url) {
      url = quoted_base_url(text, '"');
    }
    if (!url) {
      url = quoted_base_url(text, '\'');
    }
    if (url) {
      return without_trailing_slashes(std::move(*url));
    }
  }
  return std::unexpected(ProxyError::config("Codex Provider 缺少 base_url 配置"));
}

std::optional<std::string> grok_entry_key(std::string_view text) {
  auto entry = tools::grok::read_grok_model_entry(text);
  if (!entry) {
    return std::nullopt;
  }
  if (entry->api_key) {
    if (auto k = nonblank_trimmed(&*entry->api_key)) {
      return k;
    }
  }
  if (entry->env_key && !entry->env_key->empty()) {
    if (const char* v = std::getenv(entry->env_key->c_str())) {
      const std::string value(v);
      return nonblank_trimmed(&value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> codex_key(const Provider& p) {
  const json::Value& s = p.settings_config;
  if (auto k = nonblank_trimmed(env_string(p, "OPENAI_API_KEY"))) {
    return k;
  }
  if (const json::Value* auth = member(s, "auth")) {
    if (auto k = tools::codex::get_openai_api_key_from_auth(*auth)) {
      return k;
    }
  }
  if (auto k = first_present_key(s, "apiKey", "api_key")) {
    return k;
  }
  const json::Value* config = member(s, "config");
  if (config != nullptr && config->is_object()) {
    if (auto k = first_present_key(*config, "api_key", "apiKey")) {
      return k;
    }
  }
  if (config != nullptr && config->is_string()) {
    const std::string& text = config->get_ref<const std::string&>();
    if (auto k = grok_entry_key(text)) {
      return k;
    }
    return mode::codex_bearer_token(text);
  }
  return std::nullopt;
}

std::optional<UpstreamCredential> codex_credential(const Provider& p) {
  if (is_copilot(p)) {
    return UpstreamCredential{"copilot_placeholder", std::nullopt, AuthScheme::CopilotToken};
  }
  if (models::provider_auth_kind(p) == models::ProviderAuthKind::XaiOauth) {
    return UpstreamCredential{"xai_oauth_placeholder", std::nullopt, AuthScheme::XaiLogin};
  }
  auto key = codex_key(p);
  if (!key) {
    return std::nullopt;
  }
  const bool anthropic_key = mode::codex_api_format(p) && p.meta && p.meta->api_key_field &&
                             core::ascii_iequals(*p.meta->api_key_field, "ANTHROPIC_API_KEY");
  return UpstreamCredential{std::move(*key), std::nullopt,
                            anthropic_key ? AuthScheme::XApiKey : AuthScheme::Bearer};
}

std::string codex_upstream_url(std::string_view base_in, std::string_view endpoint,
                               const VendorBases&) {
  const std::string base = without_trailing_slashes(std::string(base_in));
  endpoint = without_leading_slashes(endpoint);
  std::string_view after_scheme = base;
  if (auto s = after_scheme.find("://"); s != std::string_view::npos) {
    after_scheme.remove_prefix(s + 3);
  }
  std::string url = base.ends_with("/v1") || after_scheme.find('/') != std::string_view::npos
                        ? fmt::format("{}/{}", base, endpoint)
                        : fmt::format("{}/v1/{}", base, endpoint);
  for (auto pos = url.find("/v1/v1"); pos != std::string::npos; pos = url.find("/v1/v1")) {
    url.replace(pos, 6, "/v1");
  }
  return url;
}

ProxyResult<HeaderList> codex_auth_headers(const UpstreamCredential& c) {
  switch (c.scheme) {
    case AuthScheme::CopilotToken:
      // The signed-in account's Copilot token with the editor's header set.
      return copilot_request_headers(c.key);
    case AuthScheme::XApiKey:
      return single_header("x-api-key", c.key);
    default:
      return single_header("authorization", "Bearer " + c.key);
  }
}

bool no_conversion(const Provider&) { return false; }

// --- Gemini -------------------------------------------------------------------------------------

ProxyResult<std::string> gemini_base_url(const Provider& p, const VendorBases&) {
  const std::string* url = env_string(p, "GOOGLE_GEMINI_BASE_URL");
  for (std::string_view key : {"base_url", "baseURL"}) {
    if (url == nullptr) {
      url = string_member(p.settings_config, key);
    }
  }
  if (url == nullptr) {
    return std::unexpected(ProxyError::config("Gemini Provider 缺少 base_url 配置"));
  }
  return without_trailing_slashes(*url);
}

std::optional<UpstreamCredential> gemini_credential(const Provider& p) {
  auto key = nonblank_trimmed(env_string(p, "GEMINI_API_KEY"));
  if (!key) {
    key = first_present_key(p.settings_config, "apiKey", "api_key");
  }
  if (!key) {
    return std::nullopt;
  }
  UpstreamCredential c{*key, std::nullopt, AuthScheme::GoogApiKey};
  if ((key->size() > kGoogleOAuthPrefix.size() && key->starts_with(kGoogleOAuthPrefix)) ||
      key->front() == '{') {
    if (auto token = gemini_oauth_access_token(*key)) {
      c.scheme = AuthScheme::GoogleOAuthToken;
      c.oauth_access_token = std::move(*token);
    }
  }
  return c;
}

std::string gemini_upstream_url(std::string_view base, std::string_view endpoint,
                                const VendorBases&) {
  std::string url = fmt::format("{}/{}", without_trailing_slashes(std::string(base)),
                                without_leading_slashes(endpoint));
  url = replace_once_through(std::move(url), "/v1beta/v1beta", "/v1beta");
  return replace_once_through(std::move(url), "/v1/v1", "/v1");
}

ProxyResult<HeaderList> gemini_auth_headers(const UpstreamCredential& c) {
  if (c.scheme != AuthScheme::GoogleOAuthToken) {
    return single_header("x-goog-api-key", c.key);
  }
  auto out = single_header("authorization", "Bearer " + c.oauth_access_token.value_or(c.key));
  if (out) {
    out->push_back({"x-goog-api-client", "GeminiCLI/1.0"});
  }
  return out;
}

// --- Antigravity --------------------------------------------------------------------------------

ProxyResult<std::string> agy_base_url(const Provider& p, const VendorBases&) {
  std::string base;
  if (auto configured = nonblank_trimmed(env_string(p, "GOOGLE_GEMINI_BASE_URL"))) {
    base = std::move(*configured);
  } else {
    base = std::string(tools::antigravity::kDefaultUpstream);
  }
  base = without_trailing_slashes(std::string(core::trim_white_space(base)));
  for (std::string_view suffix : {"/v1beta", "/v1"}) {
    if (base.ends_with(suffix)) {
      base.resize(base.size() - suffix.size());
      base = without_trailing_slashes(std::move(base));
      break;
    }
  }
  return base;
}

std::optional<UpstreamCredential> agy_credential(const Provider& p) {
  auto key = nonblank_trimmed(env_string(p, "GEMINI_API_KEY"));
  if (!key) {
    return std::nullopt;
  }
  const bool openai = tools::antigravity::agy_settings_wire_protocol(p.settings_config) == "openai";
  return UpstreamCredential{std::move(*key), std::nullopt,
                            openai ? AuthScheme::Bearer : AuthScheme::GoogApiKey};
}

std::string agy_upstream_url(std::string_view base, std::string_view endpoint,
                             const VendorBases&) {
  return fmt::format("{}/{}", without_trailing_slashes(std::string(base)),
                     without_leading_slashes(endpoint));
}

ProxyResult<HeaderList> agy_auth_headers(const UpstreamCredential& c) {
  auto out = single_header("authorization", "Bearer " + c.key);
  if (out && c.scheme == AuthScheme::GoogApiKey) {
    auto key = auth_header_value(c.key);
    if (!key) {
      return std::unexpected(key.error());
    }
    out->push_back({"x-goog-api-key", std::move(*key)});
  }
  return out;
}

}  // namespace

VendorBases vendor_bases_from(const core::ServiceEndpoints& endpoints) {
  return VendorBases{
      .chatgpt_codex = without_trailing_slashes(endpoints.chatgpt_backend) + "/backend-api/codex",
      .xai_api = without_trailing_slashes(endpoints.xai_api),
      .copilot_api = without_trailing_slashes(endpoints.copilot_api)};
}

const ProviderAdapter kCodexAdapter{
    "Codex",       codex_base_url, codex_credential, codex_upstream_url, codex_auth_headers,
    no_conversion,
};

const ProviderAdapter kGeminiAdapter{
    "Gemini",      gemini_base_url, gemini_credential, gemini_upstream_url, gemini_auth_headers,
    no_conversion,
};

const ProviderAdapter kAntigravityAdapter{
    "Antigravity", agy_base_url, agy_credential, agy_upstream_url, agy_auth_headers, no_conversion,
};

}  // namespace tallowby::proxy::providers
