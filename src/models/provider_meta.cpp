#include "models/provider_meta.hpp"

#include "core/unicode.hpp"
#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

template <class M>
auto non_empty() {
  return WriteIf{[](const M& m) { return !m.empty(); }};
}

}  // namespace

const RecordDesc<ProviderMeta>& record_desc(Tag<ProviderMeta>) {
  using P = ProviderMeta;
  static const auto d =
      record<P>("ProviderMeta")
          .field("custom_endpoints", &P::custom_endpoints, UseDefault{},
                 non_empty<std::map<std::string, CustomEndpoint>>())
          .field("commonConfigEnabled", &P::common_config_enabled)
          .field("claudeDesktopMode", &P::claude_desktop_mode)
          .field("claudeDesktopModelRoutes", &P::claude_desktop_model_routes, UseDefault{},
                 non_empty<std::map<std::string, ClaudeDesktopModelRoute>>())
          .field("usage_script", &P::usage_script)
          .field("endpointAutoSelect", &P::endpoint_auto_select)
          .field("isPartner", &P::is_partner)
          .field("partnerPromotionKey", &P::partner_promotion_key)
          .field("billingMultiplier", &P::billing_multiplier)
          .field("costMultiplier", &P::cost_multiplier)
          .field("pricingModelSource", &P::pricing_model_source)
          .field("limitDailyUsd", &P::limit_daily_usd)
          .field("limitMonthlyUsd", &P::limit_monthly_usd)
          .field("apiFormat", &P::api_format)
          .field("codexCopilotApiFormat", &P::codex_copilot_api_format)
          .field("authBinding", &P::auth_binding)
          .field("apiKeyField", &P::api_key_field)
          .field("isFullUrl", &P::is_full_url)
          .field("promptCacheKey", &P::prompt_cache_key)
          .field("promptCacheRouting", &P::prompt_cache_routing)
          .field("codexFastMode", &P::codex_fast_mode)
          .field("codexChatReasoning", &P::codex_chat_reasoning)
          .field("claudeReasoningEffort", &P::claude_reasoning_effort)
          .field("impersonateClaudeCode", &P::impersonate_claude_code)
          .field("maxOutputTokens", &P::max_output_tokens)
          .field("customUserAgent", &P::custom_user_agent)
          .field("localProxyRequestOverrides", &P::local_proxy_request_overrides)
          .field("liveConfigManaged", &P::live_config_managed)
          .field("opencodeConfigFormat", &P::opencode_config_format)
          .field("providerType", &P::provider_type)
          .field("githubAccountId", &P::github_account_id)
          .field("stackModels", &P::stack_models);
  return d;
}

ReadResult<ProviderMeta> read_provider_meta(std::string_view text) {
  return from_text<ProviderMeta>(text);
}

ReadResult<ProviderMeta> read_provider_meta_text(std::string_view text) {
  return read_provider_meta(text);
}

ReadResult<ProviderMeta> read_provider_meta(const json::Value& value) {
  return from_value<ProviderMeta>(value);
}

ReadResult<ProviderMeta> read_provider_meta_buffered(const json::Value& value) {
  return from_buffered<ProviderMeta>(value);
}

TALLOWBY_VALUE_MEMBERS_DEFAULT(ProviderMeta);

std::string write_provider_meta(const ProviderMeta& meta) { return to_compact(meta); }

std::optional<std::string> ProviderMeta::bound_account_id(std::string_view auth_provider_id) const {
  if (auth_binding && auth_binding->source == AuthBindingSource::ManagedAccount &&
      auth_binding->auth_provider && *auth_binding->auth_provider == auth_provider_id) {
    return auth_binding->account_id;
  }
  if (auth_provider_id == "github_copilot") {
    return github_account_id;
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_bound_account_id(const std::optional<ProviderMeta>& meta,
                                                    std::string_view auth_provider_id) {
  if (!meta) {
    return std::nullopt;
  }
  auto id = meta->bound_account_id(auth_provider_id);
  if (!id) {
    return std::nullopt;
  }
  const std::string_view trimmed = core::trim_white_space(*id);
  return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ProviderMeta);
