/*
 * Fills the gaps in a provider link's request from the configuration the link carries.
 * merge_deeplink_config_into_request decodes that configuration, copies the request and picks a
 * merge function by app name; the function reads its tool's layout and writes into the copy, so a
 * failure leaves the caller's request untouched. Values given by the link itself win over the
 * configuration. Apart from the Copilot merge, these functions settle the endpoint first and then
 * derive the homepage from it, so that order has to stay.
 */
#include "services/deeplink/merge.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "core/url_text.hpp"
#include "mode/codex_readers.hpp"
#include "services/deeplink/builders.hpp"
#include "services/deeplink/codex_link.hpp"
#include "services/deeplink/formats.hpp"
#include "tools/codex/auth.hpp"
#include "tools/grok/linked_model.hpp"
#include "tools/json_members.hpp"

namespace tallowby::services::deeplink {

namespace {

using models::DeepLinkImportRequest;

// Returned by the Grok and Codex merges when the configuration refers to a key by `env_key` and
// neither the link nor the configuration gives the key itself.
constexpr std::string_view kEnvKeyRefused =
    "This link supplies its API key indirectly through `env_key`, which cannot be imported from "
    "an untrusted link. Add the provider manually and enter the key yourself.";

// An empty string counts as absent here. Model fields are tested with a plain `!` instead, so an
// empty model in the link is kept.
bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

const json::Value* member(const json::Value& v, std::string_view key) {
  return tools::json_member(&v, key);
}

// The path is a JSON pointer such as "/options/apiKey". `contains` is asked first because `at`
// throws when the path does not resolve. The result points into `v` and is valid only as long as
// `v` is.
const json::Value* pointer(const json::Value& v, const char* path) {
  const json::Value::json_pointer p(path);
  if (!v.is_object() || !v.contains(p)) {
    return nullptr;
  }
  return &v.at(p);
}

// The first candidate that exists decides; it is used only when it is a string.
void fill_from_first(std::optional<std::string>& field,
                     std::initializer_list<const json::Value*> candidates) {
  // Null marks a candidate that is absent. With "baseUrl" set to 5 and "url" to a string, the
  // number ends the search and the field stays as it was.
  for (const json::Value* c : candidates) {
    if (c == nullptr) {
      continue;
    }
    if (c->is_string()) {
      field = c->get<std::string>();
    }
    return;
  }
}

void derive_homepage(DeepLinkImportRequest& r, const char* fallback) {
  // Reads the endpoint, so callers run this after filling it. Without an endpoint not even the
  // fallback is used; with a null fallback the homepage stays absent when no host can be taken
  // from the endpoint.
  if (missing(r.homepage) && r.endpoint && !r.endpoint->empty()) {
    auto home = core::host_without_api_prefix(*r.endpoint);
    if (home) {
      r.homepage = std::move(*home);
    } else if (fallback != nullptr) {
      r.homepage = fallback;
    }
  }
}

}  // namespace

Status merge_claude_env_into_request(DeepLinkImportRequest& r, const json::Value& cfg) {
  const json::Value* env = member(cfg, "env");
  if (env == nullptr || !env->is_object()) {
    return fail(AppError::invalid_input("Claude config must have 'env' object"));
  }
  // The variables are vetted before any is copied, so a refusal comes while `r` is still
  // unchanged.
  TRY_VOID(reject_claude_link_env(*env));
  auto text_of = [env](const char* key) -> std::optional<std::string> {
    const json::Value* v = json::find_member(*env, key);
    if (v != nullptr && v->is_string()) {
      return v->get<std::string>();
    }
    return std::nullopt;
  };
  if (missing(r.api_key)) {
    if (auto v = text_of("ANTHROPIC_AUTH_TOKEN")) {
      r.api_key = std::move(v);
    }
  }
  if (missing(r.endpoint)) {
    if (auto v = text_of("ANTHROPIC_BASE_URL")) {
      r.endpoint = std::move(v);
    }
  }
  derive_homepage(r, kAnthropicHomepage);
  // Each row ties a request field to its variable through a pointer to member, so another model
  // takes one more row and no new code. A variable that is absent or not a string leaves its field
  // absent.
  const std::pair<std::optional<std::string> DeepLinkImportRequest::*, const char*> models[] = {
      {&DeepLinkImportRequest::model, "ANTHROPIC_MODEL"},
      {&DeepLinkImportRequest::haiku_model, "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
      {&DeepLinkImportRequest::sonnet_model, "ANTHROPIC_DEFAULT_SONNET_MODEL"},
      {&DeepLinkImportRequest::opus_model, "ANTHROPIC_DEFAULT_OPUS_MODEL"},
  };
  for (const auto& [field, key] : models) {
    if (!(r.*field)) {
      r.*field = text_of(key);
    }
  }
  return {};
}

void merge_common_config_into_request(DeepLinkImportRequest& r, const json::Value& cfg) {
  const bool object = cfg.is_object();
  if (missing(r.api_key)) {
    std::optional<std::string> key;
    // Top-level spellings are tried before the nested ones. The key and the endpoint are searched
    // for separately, so they may come from different layouts of the same configuration.
    fill_from_first(key, {object ? member(cfg, "apiKey") : nullptr,
                          object ? member(cfg, "api_key") : nullptr,
                          pointer(cfg, "/options/apiKey"), pointer(cfg, "/provider/api_key")});
    if (key) {
      r.api_key = std::move(key);
    }
  }
  if (missing(r.endpoint)) {
    std::optional<std::string> url;
    if (object) {
      const json::Value* options = member(cfg, "options");
      // The general "url" comes last: a configuration with both "url" and "provider.base_url" gets
      // the latter.
      fill_from_first(url, {member(cfg, "baseUrl"), member(cfg, "base_url"),
                            options != nullptr && options->is_object()
                                ? member(*options, "baseURL")
                                : nullptr,
                            pointer(cfg, "/provider/base_url"), member(cfg, "url")});
    } else {
      fill_from_first(url, {pointer(cfg, "/provider/base_url")});
    }
    if (url) {
      r.endpoint = std::move(url);
    }
  }
  derive_homepage(r, nullptr);
}

Status merge_grokbuild_config_into_request(DeepLinkImportRequest& r, const json::Value& cfg) {
  // Both steps run even when the link already has all its values, so a configuration that cannot
  // be read fails the merge in any case.
  const std::string text = TRY(grok_config_text_from_link(cfg));
  const auto parsed = TRY(tools::grok::grok_model_from_config_text(text));
  if (missing(r.api_key)) {
    r.api_key = parsed.api_key;
    // Tested again because the line above may have filled the key. A link that brings its own key
    // never gets here, and its configuration may then use `env_key`.
    if (missing(r.api_key) && parsed.has_env_key) {
      return fail(AppError::invalid_input(std::string(kEnvKeyRefused)));
    }
  }
  if (missing(r.endpoint)) {
    r.endpoint = parsed.base_url;
  }
  if (!r.model) {
    r.model = parsed.model;
  }
  derive_homepage(r, nullptr);
  return {};
}

// An `env` that is not an object is no error here: its values are skipped, and the homepage can
// still be derived from the link's own endpoint.
void merge_gemini_env_into_request(DeepLinkImportRequest& r, const json::Value& env) {
  const bool object = env.is_object();
  if (missing(r.api_key) && object) {
    const json::Value* v = member(env, "GEMINI_API_KEY");
    if (v != nullptr && v->is_string()) {
      r.api_key = v->get<std::string>();
    }
  }
  if (missing(r.endpoint) && object) {
    std::optional<std::string> url;
    // GOOGLE_GEMINI_BASE_URL decides whenever it is present; if it is not a string,
    // GEMINI_BASE_URL is not tried.
    fill_from_first(url, {member(env, "GOOGLE_GEMINI_BASE_URL"), member(env, "GEMINI_BASE_URL")});
    if (url) {
      r.endpoint = std::move(url);
    }
  }
  if (!r.model && object) {
    const json::Value* v = member(env, "GEMINI_MODEL");
    if (v != nullptr && v->is_string()) {
      r.model = v->get<std::string>();
    }
  }
  derive_homepage(r, kGeminiHomepage);
}

Status merge_agy_config_into_request(DeepLinkImportRequest& r, const json::Value& cfg) {
  const json::Value* env = nullptr;
  if (cfg.is_object()) {
    env = member(cfg, "env");
    // A configuration without "env" is taken to be the variables themselves, so GEMINI_API_KEY may
    // stand at the top level or inside "env". The pointer stays null only when `cfg` is not an
    // object, which is refused below.
    if (env == nullptr) {
      env = &cfg;
    }
  }
  if (env == nullptr || !env->is_object()) {
    return fail(AppError::invalid_input("Antigravity config/env must be an object"));
  }
  // Has to precede the model step, which reads its result; it gets the model as the link gave it.
  // An error here comes before any field is written.
  const json::Value models = TRY(build_agy_gateway_models(member(cfg, "gateway"), r.model));
  if (!r.model) {
    if (const json::Value* d = member(models, "defaultModel"); d != nullptr && d->is_string()) {
      r.model = d->get<std::string>();
    } else if (const json::Value* n = pointer(cfg, "/config/model/name");
               n != nullptr && n->is_string()) {
      r.model = n->get<std::string>();
    }
  }
  // Comes after the model step, so GEMINI_MODEL counts only when the link, the gateway's
  // "defaultModel" and "/config/model/name" have all given none. This call also fills the key,
  // endpoint and homepage.
  merge_gemini_env_into_request(r, *env);
  return {};
}

Status merge_codex_config_into_request(DeepLinkImportRequest& r, const json::Value& cfg) {
  const auto text = TRY(codex_config_text_from_link(cfg));
  std::optional<CodexLinkConfig> parsed;
  // No configuration text is not an error: `parsed` stays empty, the key can still come from
  // "auth", and endpoint and model keep what the link gave.
  if (text) {
    parsed = TRY(parse_codex_link_config(*text));
  }
  if (missing(r.api_key)) {
    const json::Value* auth = member(cfg, "auth");
    if (auto key = tools::codex::resolve_codex_api_key(auth, text ? &*text : nullptr)) {
      r.api_key = std::move(key);
    }
    // Refused only after the lookup in "auth" and the text has found no key, so an `env_key` next
    // to a usable key does no harm to the import.
    if (missing(r.api_key) && parsed && parsed->uses_env_key) {
      return fail(AppError::invalid_input(std::string(kEnvKeyRefused)));
    }
  }
  if (missing(r.endpoint)) {
    std::optional<std::string> url;
    if (parsed) {
      url = codex_link_base_url(*parsed);
    }
    // The raw text is read a second way only when the parsed form yields no base URL.
    if (!url && text) {
      url = mode::codex_provider_base_url(*text);
    }
    if (url) {
      r.endpoint = std::move(url);
    }
  }
  if (!r.model && parsed) {
    r.model = codex_link_model(*parsed);
  }
  derive_homepage(r, kOpenAiHomepage);
  return {};
}

// Accepts three layouts: a "provider" object with a "models" list beside it, an "env" object, or
// the variables at the top level. "provider" wins if "env" is there too.
Result<CopilotLinkConfig> read_copilot_link_config(const json::Value& cfg) {
  bool provider_shape = false;
  const json::Value* section = &cfg;
  if (const json::Value* p = member(cfg, "provider")) {
    provider_shape = true;
    section = p;
  } else if (const json::Value* e = member(cfg, "env")) {
    section = e;
  }
  if (!section->is_object()) {
    return fail(AppError::invalid_input("Copilot CLI provider config must be an object"));
  }
  CopilotLinkConfig out;
  if (provider_shape) {
    if (const json::Value* list = member(cfg, "models")) {
      if (!list->is_array()) {
        return fail(AppError::invalid_input("Copilot CLI models must be an array"));
      }
      for (const auto& entry : *list) {
        auto id = tools::trimmed_text(member(entry, "id"));
        if (!id || has_expandable_syntax(*id, false)) {
          return fail(AppError::invalid_input("Each Copilot CLI model needs a literal model ID"));
        }
        // Repeats are dropped and the first place is kept, so a, b, a becomes a, b. Order matters
        // because the merge takes the first entry as the request's model.
        if (std::find(out.models.begin(), out.models.end(), *id) == out.models.end()) {
          out.models.push_back(std::move(*id));
        }
      }
    }
    out.base_url = tools::trimmed_text(member(*section, "baseUrl"));
    out.api_key = tools::trimmed_text(member(*section, "apiKey"));
    out.bearer_token = tools::trimmed_text(member(*section, "bearerToken"));
  } else {
    if (auto m = tools::trimmed_text(member(*section, "COPILOT_MODEL"))) {
      out.models.push_back(std::move(*m));
    }
    out.base_url = tools::trimmed_text(member(*section, "COPILOT_PROVIDER_BASE_URL"));
    out.api_key = tools::trimmed_text(member(*section, "COPILOT_PROVIDER_API_KEY"));
    out.bearer_token = tools::trimmed_text(member(*section, "COPILOT_PROVIDER_BEARER_TOKEN"));
  }
  return out;
}

Status merge_copilot_config_into_request(DeepLinkImportRequest& r, const json::Value& cfg) {
  const CopilotLinkConfig c = TRY(read_copilot_link_config(cfg));
  // A bearer token holds the API key back and is not copied into the request, so code that needs
  // the token has to get it from read_copilot_link_config. Presence alone counts in this function:
  // an empty key or endpoint in the link is kept.
  if (!r.api_key && !c.bearer_token) {
    r.api_key = c.api_key;
  }
  if (!r.endpoint) {
    r.endpoint = c.base_url;
  }
  if (!r.model && !c.models.empty()) {
    r.model = c.models.front();
  }
  return {};
}

// Lists the models besides the one the request already names: a, b, c with a link model of b gives
// objects for a and c. Without a link model all of them are listed.
std::vector<json::Value> copilot_extra_model_entries(const std::vector<std::string>& models,
                                                     const std::optional<std::string>& link_model) {
  std::vector<json::Value> out;
  for (const auto& id : models) {
    if (link_model && id == *link_model) {
      continue;
    }
    json::Value entry = json::Value::object();
    entry["id"] = id;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<DeepLinkImportRequest> merge_deeplink_config_into_request(
    const DeepLinkImportRequest& request) {
  // Decoding comes before the resource test, so a configuration that cannot be decoded is an error
  // for other resources too.
  const auto cfg = TRY(decode_link_config(request));
  if (!cfg || request.resource != "provider") {
    return request;
  }
  DeepLinkImportRequest r = request;
  const std::string app = request.app.value_or("");
  if (app.empty()) {
    return r;
  }
  if (app == "claude" || app == "claude-desktop") {
    TRY_VOID(merge_claude_env_into_request(r, *cfg));
  } else if (app == "agy") {
    TRY_VOID(merge_agy_config_into_request(r, *cfg));
  } else if (app == "codex") {
    TRY_VOID(merge_codex_config_into_request(r, *cfg));
  } else if (app == "gemini") {
    merge_gemini_env_into_request(r, *cfg);
  } else if (app == "copilot") {
    TRY_VOID(merge_copilot_config_into_request(r, *cfg));
  } else if (app == "grokbuild") {
    TRY_VOID(merge_grokbuild_config_into_request(r, *cfg));
  } else if (app == "pi" || app == "dsh" || app == "omp" || app == "kimi" || app == "mcode" ||
             app == "hermes" || app == "openclaw" || app == "opencode" || app == "workbuddy") {
    // The merge goes first so that the check below sees the final values, whether they came from
    // the link's own fields or from its configuration.
    merge_common_config_into_request(r, *cfg);
    auto tool = models::parse_app_type(app);
    if (!tool) {
      return fail(AppError::invalid_input(fmt::format("Invalid app type: {}", app)));
    }
    TRY_VOID(reject_expandable_link_values(*tool, r));
  } else {
    return fail(AppError::invalid_input(fmt::format("Invalid app type: {}", app)));
  }
  return r;
}

}  // namespace tallowby::services::deeplink
