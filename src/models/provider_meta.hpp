#pragma once
// ProviderMeta: the optional per-provider settings that travel with a provider card (the
// `meta` column of the providers table, provider records of the interface, universal
// providers and the legacy configuration file). One reader serves every one of those paths.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/provider_meta_sub.hpp"
#include "models/record.hpp"
#include "models/usage_script.hpp"

namespace tallowby::models {

struct ProviderMeta {
  // Keyed by the endpoint URL; never absent, possibly empty.
  std::map<std::string, CustomEndpoint> custom_endpoints;
  std::optional<bool> common_config_enabled;
  std::optional<ClaudeDesktopMode> claude_desktop_mode;
  // Keyed by route name; never absent, possibly empty.
  std::map<std::string, ClaudeDesktopModelRoute> claude_desktop_model_routes;
  std::optional<UsageScript> usage_script;
  std::optional<bool> endpoint_auto_select;
  std::optional<bool> is_partner;
  std::optional<std::string> partner_promotion_key;
  // Decimal numbers kept as the text the user gave.
  std::optional<std::string> billing_multiplier;
  std::optional<std::string> cost_multiplier;
  std::optional<std::string> pricing_model_source;
  std::optional<std::string> limit_daily_usd;
  std::optional<std::string> limit_monthly_usd;
  // Free text; "anthropic", "openai_chat", "openai_responses" and "gemini_native" are the
  // values the proxy acts on.
  std::optional<std::string> api_format;
  std::optional<std::string> codex_copilot_api_format;
  std::optional<AuthBinding> auth_binding;
  std::optional<std::string> api_key_field;
  std::optional<bool> is_full_url;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_routing;
  std::optional<bool> codex_fast_mode;
  std::optional<CodexChatReasoningConfig> codex_chat_reasoning;
  std::optional<std::string> claude_reasoning_effort;
  std::optional<bool> impersonate_claude_code;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> custom_user_agent;
  std::optional<LocalProxyRequestOverrides> local_proxy_request_overrides;
  std::optional<bool> live_config_managed;
  std::optional<OpenCodeConfigFormat> opencode_config_format;
  std::optional<std::string> provider_type;
  std::optional<std::string> github_account_id;
  // Written also when empty.
  std::optional<std::vector<ClaudeStackModel>> stack_models;

  friend bool operator==(const ProviderMeta&, const ProviderMeta&) = default;
};
const RecordDesc<ProviderMeta>& record_desc(Tag<ProviderMeta>);

// The reader every path shares: the stored column text, a parsed value, or buffered
// content. The array form holds the 32 values in key order; the last (`stackModels`) may
// be left out.
ReadResult<ProviderMeta> read_provider_meta(std::string_view text);
ReadResult<ProviderMeta> read_provider_meta(const json::Value& value);
ReadResult<ProviderMeta> read_provider_meta_buffered(const json::Value& value);

// Compact JSON text, as stored in the `meta` column ("{}" when nothing is set).
std::string write_provider_meta(const ProviderMeta& meta);

}  // namespace tallowby::models
