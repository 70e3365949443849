#include "models/provider_meta_sub.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<CustomEndpoint>& record_desc(Tag<CustomEndpoint>) {
  static const auto d = record<CustomEndpoint>("CustomEndpoint")
                            .field("url", &CustomEndpoint::url)
                            .field("addedAt", &CustomEndpoint::added_at)
                            .field("lastUsed", &CustomEndpoint::last_used);
  return d;
}

const RecordDesc<ClaudeDesktopModelRoute>& record_desc(Tag<ClaudeDesktopModelRoute>) {
  static const auto d = record<ClaudeDesktopModelRoute>("ClaudeDesktopModelRoute")
                            .field("model", &ClaudeDesktopModelRoute::model)
                            .field("labelOverride", &ClaudeDesktopModelRoute::label_override)
                            .field("supports1m", &ClaudeDesktopModelRoute::supports1m);
  return d;
}

const RecordDesc<ClaudeStackModel>& record_desc(Tag<ClaudeStackModel>) {
  static const auto d =
      record<ClaudeStackModel>("ClaudeStackModel")
          .field("model", &ClaudeStackModel::model)
          .field("displayName", &ClaudeStackModel::display_name, DefaultNone{})
          .field("oneM", &ClaudeStackModel::one_m, Default{false}, WriteWhenTrue{});
  return d;
}

const RecordDesc<CodexChatReasoningConfig>& record_desc(Tag<CodexChatReasoningConfig>) {
  using C = CodexChatReasoningConfig;
  static const auto d = record<C>("CodexChatReasoningConfig")
                            .field("supportsThinking", &C::supports_thinking)
                            .field("supportsEffort", &C::supports_effort)
                            .field("thinkingParam", &C::thinking_param)
                            .field("effortParam", &C::effort_param)
                            .field("effortValueMode", &C::effort_value_mode)
                            .field("outputFormat", &C::output_format);
  return d;
}

const EnumDesc<AuthBindingSource>& enum_desc(Tag<AuthBindingSource>) {
  static const auto d = enumeration<AuthBindingSource>(
      "AuthBindingSource", {{AuthBindingSource::ProviderConfig, "provider_config"},
                            {AuthBindingSource::ManagedAccount, "managed_account"}});
  return d;
}

const RecordDesc<AuthBinding>& record_desc(Tag<AuthBinding>) {
  static const auto d =
      record<AuthBinding>("AuthBinding")
          .field("source", &AuthBinding::source, Default{AuthBindingSource::ProviderConfig})
          .field("authProvider", &AuthBinding::auth_provider)
          .field("accountId", &AuthBinding::account_id);
  return d;
}

const RecordDesc<LocalProxyRequestOverrides>& record_desc(Tag<LocalProxyRequestOverrides>) {
  using L = LocalProxyRequestOverrides;
  static const auto d =
      record<L>("LocalProxyRequestOverrides")
          .field("headers", &L::headers, UseDefault{},
                 WriteIf{[](const std::map<std::string, std::string>& h) { return !h.empty(); }})
          .field("body", &L::body);
  return d;
}

const EnumDesc<ClaudeDesktopMode>& enum_desc(Tag<ClaudeDesktopMode>) {
  static const auto d = enumeration<ClaudeDesktopMode>(
      "ClaudeDesktopMode",
      {{ClaudeDesktopMode::Direct, "direct"}, {ClaudeDesktopMode::Proxy, "proxy"}});
  return d;
}

const EnumDesc<OpenCodeConfigFormat>& enum_desc(Tag<OpenCodeConfigFormat>) {
  static const auto d = enumeration<OpenCodeConfigFormat>(
      "OpenCodeConfigFormat", {{OpenCodeConfigFormat::V1, "v1"}, {OpenCodeConfigFormat::V2, "v2"}});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CustomEndpoint);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeDesktopModelRoute);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeStackModel);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CodexChatReasoningConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AuthBindingSource);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::AuthBinding);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::LocalProxyRequestOverrides);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeDesktopMode);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenCodeConfigFormat);
