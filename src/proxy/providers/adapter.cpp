/*
 * Turns a provider card's settings into what a Claude request needs upstream: base URL,
 * credential, final URL, auth headers, and whether the body must be converted. The format is
 * settled first, from the card's metadata and then its settings; claude_auth_route uses it with
 * the account kind and base URL to pick a route, claude_credential turns the route into a key and
 * scheme, and claude_auth_headers turns the scheme into headers. kClaudeAdapter bundles these
 * steps as a table of functions, and get_adapter picks the table for a tool. Nothing here keeps
 * state between calls.
 */
#include "proxy/providers/adapter.hpp"
#include "proxy/providers/copilot_headers.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/provider_auth.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::proxy::providers {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::providers::claude";
constexpr std::string_view kGoogleOAuthPrefix = "ya29.";

using models::Provider;

// The configured URL alone decides what these readers answer; the vendor bases do not enter.
const VendorBases kDefaultBases{};

const json::Value* member(const json::Value& obj, std::string_view key) {
  return json::find_member(obj, key);
}

// Null both when there is no `env` and when it lacks the key, so callers need a single test.
const json::Value* env_member(const Provider& p, std::string_view key) {
  const json::Value* env = member(p.settings_config, "env");
  return env ? member(*env, key) : nullptr;
}

// Views into the provider's settings.
std::optional<std::string_view> string_of(const json::Value* v) {
  // A member of another type, such as a number, is treated like a missing one.
  if (v != nullptr && v->is_string()) {
    return v->get_ref<const std::string&>();
  }
  return std::nullopt;
}

// A blank value counts as missing, which lets a key search move on to the next name. The view
// points into the settings and must not outlive them.
std::optional<std::string_view> nonempty_trimmed(const json::Value* v) {
  auto s = string_of(v);
  if (!s) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(*s);
  if (t.empty()) {
    return std::nullopt;
  }
  return t;
}

// Any unknown name becomes `anthropic`. A known one is returned as a view of the argument, so the
// caller copies it before the argument goes away.
std::string_view format_from_text(std::string_view s) {
  if (s == "openai_responses" || s == "gemini_native" || s == "openai_chat") {
    return s;
  }
  return "anthropic";
}

// Reads a hand-written flag: ` TRUE ` and `1` are on, `yes` is off. Of the numbers only non-zero
// integers are on, so 1.0 is off, and so is any other JSON type.
bool openrouter_compat(const json::Value& v) {
  if (v.is_string()) {
    std::string t(core::trim_white_space(v.get<std::string>()));
    for (auto& c : t) {
      // The cast matters: std::tolower is undefined for negative values, which a plain char can
      // hold for non-ASCII bytes.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return t == "1" || t == "true";
  }
  if (v.is_boolean()) {
    return v.get<bool>();
  }
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // An unsigned value beyond the signed 64-bit range counts as off: 9223372036854775807 is on,
      // one more is off.
      return u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX);
    }
    return v.get<std::int64_t>() != 0;
  }
  return false;
}

// The xAI and Codex login accounts have a fixed vendor base, so any URL in their settings is
// ignored. For the others the environment entry wins over the three top-level names.
ProxyResult<std::string> claude_base_url(const Provider& p, const VendorBases& bases) {
  switch (models::provider_auth_kind(p)) {
    case models::ProviderAuthKind::XaiOauth:
      return bases.xai_api;
    case models::ProviderAuthKind::CodexOauth:
      return bases.chatgpt_codex;
    default:
      break;
  }
  std::optional<std::string_view> url = string_of(env_member(p, "ANTHROPIC_BASE_URL"));
  for (std::string_view key : {"base_url", "baseURL", "apiEndpoint"}) {
    // Tested before each lookup, so the first name that holds a string wins, even an empty string,
    // and later names are not read.
    if (url) {
      break;
    }
    url = string_of(member(p.settings_config, key));
  }
  if (!url) {
    return std::unexpected(ProxyError::config("Claude Provider 缺少 base_url 配置"));
  }
  // Drops every trailing slash, so `host/api//` becomes `host/api`.
  while (!url->empty() && url->back() == '/') {
    url->remove_suffix(1);
  }
  // The stored URL goes to the client as it is; a pasted line break or blank would otherwise
  // reach the wire or be silently reinterpreted.
  if (url_has_forbidden_bytes(*url)) {
    return std::unexpected(
        ProxyError::config("Provider base URL contains control characters or white space"));
  }
  return std::string(*url);
}

// `base` is the card's claude_base_url with the default vendor bases.
bool claude_uses_copilot(const Provider& p, const ProxyResult<std::string>& base) {
  // The account kind decides first; only then is the base URL searched for the Copilot domain. A
  // base that could not be read counts as not Copilot.
  if (models::provider_auth_kind_with_copilot_url(p) == models::ProviderAuthKind::GithubCopilot) {
    return true;
  }
  return base && base->find(models::kGithubCopilotApiDomain) != std::string::npos;
}

bool claude_uses_copilot(const Provider& p) {
  return claude_uses_copilot(p, claude_base_url(p, kDefaultBases));
}

// Gives nothing only when the route needs a key and the settings hold none. The three login routes
// return before any key is looked up, with a fixed text in place of a key.
std::optional<UpstreamCredential> claude_credential(const Provider& p) {
  ClaudeAuthRoute route = claude_auth_route(p);
  switch (route) {
    case ClaudeAuthRoute::XaiOAuth:
      return UpstreamCredential{"xai_oauth_placeholder", std::nullopt, AuthScheme::XaiLogin};
    case ClaudeAuthRoute::CodexOAuth:
      return UpstreamCredential{"codex_oauth_placeholder", std::nullopt, AuthScheme::CodexLogin};
    case ClaudeAuthRoute::Copilot:
      return UpstreamCredential{"copilot_placeholder", std::nullopt, AuthScheme::CopilotToken};
    default:
      break;
  }
  auto key = claude_api_key(p);
  if (!key) {
    return std::nullopt;
  }
  // Bearer is only the starting value; the switch below settles the scheme for each remaining
  // route.
  UpstreamCredential c{*key, std::nullopt, AuthScheme::Bearer};
  switch (route) {
    case ClaudeAuthRoute::BearerOnly:
      c.scheme = AuthScheme::BearerAuthToken;
      break;
    case ClaudeAuthRoute::GeminiApiKey:
      c.scheme = AuthScheme::GoogApiKey;
      break;
    case ClaudeAuthRoute::GeminiOAuth: {
      c.scheme = AuthScheme::GoogleOAuthToken;
      // There are three outcomes. A token is stored beside the key; an empty one means only a
      // refresh token was found and is logged; no result at all leaves the field unset without a
      // log line. The credential is returned in each case.
      auto token = gemini_oauth_access_token(*key);
      if (token && token->empty()) {
        TLOG_WARN(kTarget,
                  "[Gemini OAuth] access_token missing or empty for provider `{}`; bearer auth "
                  "will likely fail with 401. Refresh ~/.gemini/oauth_creds.json via the gemini "
                  "CLI to obtain a new token.",
                  p.id);
      } else if (token) {
        c.oauth_access_token = *token;
      }
      break;
    }
    case ClaudeAuthRoute::OpenRouter:
      c.scheme = AuthScheme::Bearer;
      break;
    default: {
      // On the default route the OpenAI formats use a bearer key. Otherwise the scheme follows the
      // variable that supplied the key: claude_api_key tries ANTHROPIC_AUTH_TOKEN first, so when
      // that is not blank the key came from it. Changing the order there would break this match.
      std::string format = claude_provider_api_format(p);
      if (format == "openai_responses" || format == "openai_chat") {
        c.scheme = AuthScheme::Bearer;
      } else if (nonempty_trimmed(env_member(p, "ANTHROPIC_AUTH_TOKEN"))) {
        c.scheme = AuthScheme::BearerAuthToken;
      } else {
        c.scheme = AuthScheme::XApiKey;
      }
    }
  }
  return c;
}

std::string claude_upstream_url(std::string_view base, std::string_view endpoint,
                                const VendorBases& bases) {
  // An exact comparison: it holds only if `base` came from claude_base_url with the same `bases`.
  if (base == bases.xai_api) {
    auto q = endpoint.find('?');
    std::string_view query = q == std::string_view::npos ? "" : endpoint.substr(q + 1);
    // The endpoint's path is replaced and its query kept: `/v1/messages?beta=true` ends as
    // `/responses?beta=true`. A bare `?` at the end is dropped.
    return query.empty() ? fmt::format("{}/responses", base)
                         : fmt::format("{}/responses?{}", base, query);
  }
  if (base == bases.chatgpt_codex) {
    // Unlike the branch above, the endpoint's query is dropped as well.
    return fmt::format("{}/responses", base);
  }
  // Slashes are stripped on both sides of the joint so that the format below puts exactly one
  // there.
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  while (!endpoint.empty() && endpoint.front() == '/') {
    endpoint.remove_prefix(1);
  }
  std::string url = fmt::format("{}/{}", base, endpoint);
  // Base and endpoint may both carry the version: `host/v1` and `/v1/messages` join to
  // `host/v1/v1/messages`, which becomes `host/v1/messages`. Each pass shortens the URL by three
  // bytes, so the loop ends, and longer repeats collapse too.
  for (auto pos = url.find("/v1/v1"); pos != std::string::npos; pos = url.find("/v1/v1")) {
    url.replace(pos, 6, "/v1");
  }
  return url;
}

ProxyResult<HeaderList> claude_auth_headers(const UpstreamCredential& c) {
  HeaderList out;
  // Each value is checked before it is stored, so a key holding a line break ends in an error
  // instead of a header.
  auto add = [&](std::string_view name, std::string_view text) -> ProxyResult<void> {
    auto v = auth_header_value(text);
    if (!v) {
      return std::unexpected(v.error());
    }
    out.push_back({std::string(name), std::move(*v)});
    return {};
  };
  ProxyResult<void> r;
  switch (c.scheme) {
    case AuthScheme::XApiKey:
      r = add("x-api-key", c.key);
      break;
    case AuthScheme::BearerAuthToken:
    case AuthScheme::Bearer:
    case AuthScheme::XaiLogin:
      r = add("authorization", "Bearer " + c.key);
      break;
    case AuthScheme::GoogApiKey:
      r = add("x-goog-api-key", c.key);
      break;
    case AuthScheme::GoogleOAuthToken:
      // Falls back to the whole key when no access token was extracted, so the header is never
      // built from an empty token.
      r = add("authorization", "Bearer " + (c.oauth_access_token && !c.oauth_access_token->empty()
                                                ? *c.oauth_access_token
                                                : c.key));
      // The fixed headers follow only once the key was accepted; otherwise a later success would
      // overwrite the error in `r`.
      if (r) {
        r = add("x-goog-api-client", "GeminiCLI/1.0");
      }
      break;
    case AuthScheme::CodexLogin:
      r = add("authorization", "Bearer " + c.key);
      if (r) {
        r = add("originator", "codex_cli_rs");
      }
      if (r) {
        r = add("version", "0.169.0");
      }
      break;
    case AuthScheme::CopilotToken:
      // The signed-in account's Copilot token with the editor's header set.
      return copilot_request_headers(c.key);
  }
  if (!r) {
    // The headers gathered so far are discarded: the caller gets a full set or an error.
    return std::unexpected(r.error());
  }
  return out;
}

bool claude_needs_conversion(const Provider& p) {
  // Format alone is not enough: a Copilot card whose format reads `anthropic` still needs
  // conversion, so account kind and URL are tested as well.
  auto kind = models::provider_auth_kind(p);
  return claude_uses_copilot(p) || kind == models::ProviderAuthKind::CodexOauth ||
         kind == models::ProviderAuthKind::XaiOauth ||
         is_converted_api_format(claude_provider_api_format(p));
}

}  // namespace

// The entries are positional and must stay in the order of ProviderAdapter's members.
const ProviderAdapter kClaudeAdapter{
    "Claude",
    claude_base_url,
    claude_credential,
    claude_upstream_url,
    claude_auth_headers,
    claude_needs_conversion,
};

// Several tools share the Codex table. A tool not listed gets null, so the caller must test the
// result before using it.
const ProviderAdapter* get_adapter(models::AppType app) {
  switch (app) {
    case models::AppType::Claude:
    case models::AppType::ClaudeDesktop:
      return &kClaudeAdapter;
    case models::AppType::Codex:
    case models::AppType::GrokBuild:
    case models::AppType::OpenCode:
    case models::AppType::OpenClaw:
    case models::AppType::Hermes:
      return &kCodexAdapter;
    case models::AppType::Gemini:
      return &kGeminiAdapter;
    case models::AppType::Agy:
      return &kAntigravityAdapter;
    default:
      return nullptr;
  }
}

ProxyResult<std::string> auth_header_value(std::string_view text) {
  if (!is_visible_header_value(text)) {
    // The error has a fixed text and leaves the rejected value out, so the key does not end up in
    // messages.
    return std::unexpected(ProxyError::with_text(
        ProxyErrorKind::AuthError, "invalid auth header value: failed to parse header value"));
  }
  return std::string(text);
}

// The first source that is present wins: login type, metadata format, settings format,
// compatibility flag. Presence is what counts, not validity: an unknown metadata format yields
// `anthropic` even if the settings say `openai_chat`.
std::string claude_provider_api_format(const Provider& p) {
  if (p.meta) {
    if (p.meta->provider_type &&
        (*p.meta->provider_type == "xai_oauth" || *p.meta->provider_type == "codex_oauth")) {
      return "openai_responses";
    }
    if (p.meta->api_format) {
      return std::string(format_from_text(*p.meta->api_format));
    }
  }
  if (auto f = string_of(member(p.settings_config, "api_format"))) {
    return std::string(format_from_text(*f));
  }
  // Reached only when no format is given anywhere, so an explicit format overrides this flag.
  if (const json::Value* compat = member(p.settings_config, "openrouter_compat_mode");
      compat != nullptr && openrouter_compat(*compat)) {
    return "openai_chat";
  }
  return "anthropic";
}

bool is_converted_api_format(std::string_view format) {
  return format == "openai_chat" || format == "gemini_native" || format == "openai_responses";
}

// A returned key is trimmed and never empty; claude_auth_route relies on that when it reads the
// first character. The order of the names is the order of preference, and the log gives the name,
// not the key.
std::optional<std::string> claude_api_key(const Provider& p) {
  static constexpr std::string_view kEnvKeys[] = {
      "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
      "OPENAI_API_KEY",       "GEMINI_API_KEY",    "AWS_BEARER_TOKEN_BEDROCK",
  };
  for (std::string_view key : kEnvKeys) {
    if (auto v = nonempty_trimmed(env_member(p, key))) {
      TLOG_DEBUG(kTarget, "[Claude] 使用 {}", key);
      return std::string(*v);
    }
  }
  const json::Value* top = member(p.settings_config, "apiKey");
  // The second spelling is read only when the first is absent; an `apiKey` that is present but
  // blank ends the search.
  if (top == nullptr) {
    top = member(p.settings_config, "api_key");
  }
  if (auto v = nonempty_trimmed(top)) {
    TLOG_DEBUG(kTarget, "[Claude] 使用 apiKey/api_key");
    return std::string(*v);
  }
  TLOG_WARN(kTarget, "[Claude] 未找到有效的 API Key");
  return std::nullopt;
}

// No value means the key is not an OAuth credential; an empty string means credentials with a
// refresh token but no usable access token. Callers must keep the two apart.
std::optional<std::string> gemini_oauth_access_token(std::string_view key) {
  std::string_view t = core::trim_white_space(key);
  if (t.empty()) {
    return std::nullopt;
  }
  if (t.size() > 4 && t.starts_with(kGoogleOAuthPrefix)) {
    return std::string(t);
  }
  // Only text that can be a JSON object is parsed; a plain API key leaves here.
  if (t.front() != '{') {
    return std::nullopt;
  }
  auto v = json::parse(t);
  if (!v || !v->is_object()) {
    return std::nullopt;
  }
  auto access = string_of(member(*v, "access_token"));
  // `{"refresh_token":"r"}` gives an empty string, while `{"access_token":""}` gives no value.
  if ((access && !access->empty()) || string_of(member(*v, "refresh_token"))) {
    return std::string(access.value_or(""));
  }
  return std::nullopt;
}

// The order of the tests is the priority: Gemini format, login accounts, Copilot, OpenRouter, then
// the bearer-only setting. A Copilot card that also sets `bearer_only` therefore stays on the
// Copilot route.
ClaudeAuthRoute claude_auth_route(const Provider& p) {
  if (claude_provider_api_format(p) == "gemini_native") {
    auto key = claude_api_key(p);
    // A Google access token or a JSON credential object selects OAuth. Without a key the API key
    // route is chosen, and claude_credential then returns nothing.
    if (key && ((key->size() > 4 && key->starts_with(kGoogleOAuthPrefix)) || key->front() == '{')) {
      return ClaudeAuthRoute::GeminiOAuth;
    }
    return ClaudeAuthRoute::GeminiApiKey;
  }
  switch (models::provider_auth_kind(p)) {
    case models::ProviderAuthKind::CodexOauth:
      return ClaudeAuthRoute::CodexOAuth;
    case models::ProviderAuthKind::XaiOauth:
      return ClaudeAuthRoute::XaiOAuth;
    default:
      break;
  }
  // Read once for both tests.
  const ProxyResult<std::string> base = claude_base_url(p, kDefaultBases);
  if (claude_uses_copilot(p, base)) {
    return ClaudeAuthRoute::Copilot;
  }
  // A base URL that could not be read matches no domain, so the card can still reach the two
  // routes below.
  if (base && base->find(kOpenRouterDomain) != std::string::npos) {
    return ClaudeAuthRoute::OpenRouter;
  }
  // A missing setting compares unequal to the text, so no separate test is needed; either place is
  // enough.
  if (string_of(member(p.settings_config, "auth_mode")) == "bearer_only" ||
      string_of(env_member(p, "AUTH_MODE")) == "bearer_only") {
    return ClaudeAuthRoute::BearerOnly;
  }
  return ClaudeAuthRoute::Default;
}

}  // namespace tallowby::proxy::providers
