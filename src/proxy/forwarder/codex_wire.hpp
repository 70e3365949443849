#pragma once
// Small questions and body edits for the Codex-family apps (codex, grokbuild): which wire a
// provider speaks, which model it is configured for, and edits some upstreams need (OpenAI-only
// fields, hosted web search, prompt-cache routing). Edits change the body in place and report
// whether they changed it. Used by the upstream attempt and the Codex request rewrites.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/service_endpoints.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::proxy::forwarder {

// The provider's configured model: `settingsConfig.model`, else the Grok Build default model
// entry of `config`, else the TOML's top-level `model`; trimmed, none when blank.
std::optional<std::string> codex_configured_model(const models::Provider& provider);
// The model in force: the body's model when the provider's catalogue lists it exactly, else the
// configured model written into the body; none (body unchanged) when neither applies.
std::optional<std::string> apply_configured_model(const models::Provider& provider,
                                                  json::Value& body);
// The same for Chat Completions providers only.
std::optional<std::string> apply_configured_model_for_chat(const models::Provider& provider,
                                                           json::Value& body);

// Speaks Chat Completions by its declared format, else by its base URL. (Whether it speaks
// Anthropic Messages is `mode::codex_api_format`.)
bool codex_uses_chat_wire(const models::Provider& provider);
std::optional<std::string> codex_config_wire_api(std::string_view config_text);
bool url_is_chat_completions(std::string_view url);
// The URL's host is one of the hosts or a subdomain of one (ASCII case ignored).
bool url_host_in(std::string_view url, const std::vector<std::string>& hosts);
// "/responses", "/v1/responses" and their "/compact" forms (query ignored).
bool is_responses_endpoint(std::string_view endpoint);

bool is_third_party_codex_upstream(models::AppType app, const models::Provider& provider,
                                   bool codex_to_chat, bool codex_to_anthropic);
bool strip_openai_only_fields(json::Value& body);

bool model_is_without_hosted_search(std::string_view model);
bool stacked_model_lacks_web_search(const models::Provider& provider,
                                    std::optional<std::string_view> request_model,
                                    const core::CodexUpstreamHosts& hosts);
bool drop_hosted_web_search(json::Value& body);

// Sets `prompt_cache_key` from the first non-blank candidate when the provider's routing mode
// (or, in "auto", its upstream host) asks for it.
bool apply_prompt_cache_key(const models::Provider& provider, json::Value& body,
                            std::optional<std::string_view> first,
                            std::optional<std::string_view> second,
                            const core::CodexUpstreamHosts& hosts);

// The provider's Codex chat reasoning settings with the effort names its catalogue allows.
struct ResolvedCodexChatReasoning {
  models::CodexChatReasoningConfig config;
  std::vector<std::string> allowed_efforts;
};
std::optional<ResolvedCodexChatReasoning> resolve_codex_chat_reasoning(
    const models::Provider& provider, const json::Value& body);

// The provider's base URL as its settings give it: `base_url`, `baseURL`, else the active model
// provider's `base_url` of the `config` text.
std::optional<std::string> codex_settings_base_url(const models::Provider& provider);

}  // namespace tallowby::proxy::forwarder
