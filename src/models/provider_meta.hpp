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
#include "core/value_members.hpp"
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

  // The account of the managed sign-in `auth_provider_id` ("github_copilot", "codex_oauth",
  // "xai_oauth") bound to this provider: a managed-account binding for exactly that sign-in
  // decides alone (its account id may be absent); else the older `githubAccountId` answers
  // for "github_copilot"; else none.
  std::optional<std::string> bound_account_id(std::string_view auth_provider_id) const;

  // Copy, move and destruction: defined once, in provider_meta.cpp (core/value_members.hpp).
  TALLOWBY_VALUE_MEMBERS(ProviderMeta);

  friend bool operator==(const ProviderMeta&, const ProviderMeta&) = default;
};

// `bound_account_id` trimmed; none without metadata or when only blanks remain.
std::optional<std::string> trimmed_bound_account_id(const std::optional<ProviderMeta>& meta,
                                                    std::string_view auth_provider_id);
const RecordDesc<ProviderMeta>& record_desc(Tag<ProviderMeta>);

// The reader every path shares; all three give the same record for the same JSON.
// - From text: the `meta` column of the providers table (the database reads stored rows with
//   this one), the interface's arguments, any JSON text. A failure carries the record
//   reader's message and, for malformed text, its position (RecordError::display()).
// - From a parsed value, or from buffered content (the legacy multi-app file).
// The array form holds the 32 values in key order; the last (`stackModels`) may be left out,
// so 31 values read too; fewer fail ("struct ProviderMeta with 32 elements").
ReadResult<ProviderMeta> read_provider_meta(std::string_view text);
// The text reader under a name that a std::string argument cannot make ambiguous (a
// std::string converts both to std::string_view and to json::Value).
ReadResult<ProviderMeta> read_provider_meta_text(std::string_view text);
ReadResult<ProviderMeta> read_provider_meta(const json::Value& value);
ReadResult<ProviderMeta> read_provider_meta_buffered(const json::Value& value);

// Compact JSON text, as stored in the `meta` column ("{}" when nothing is set).
std::string write_provider_meta(const ProviderMeta& meta);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ProviderMeta);
