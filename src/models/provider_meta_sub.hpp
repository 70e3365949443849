#pragma once
// The records nested in a provider's metadata: extra endpoint URLs, Claude Desktop routes
// and mode, stack-mode models, the chat-completions reasoning dialect, the credential
// binding, local proxy request overrides and the OpenCode layout.
// Read and written only through ProviderMeta (provider_meta.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct CustomEndpoint {
  std::string url;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_used;
  friend bool operator==(const CustomEndpoint&, const CustomEndpoint&) = default;
};
const RecordDesc<CustomEndpoint>& record_desc(Tag<CustomEndpoint>);

struct ClaudeDesktopModelRoute {
  std::string model;
  std::optional<std::string> label_override;
  std::optional<bool> supports1m;
  friend bool operator==(const ClaudeDesktopModelRoute&, const ClaudeDesktopModelRoute&) = default;
};
const RecordDesc<ClaudeDesktopModelRoute>& record_desc(Tag<ClaudeDesktopModelRoute>);

struct ClaudeStackModel {
  std::string model;
  std::optional<std::string> display_name;
  bool one_m = false;
  friend bool operator==(const ClaudeStackModel&, const ClaudeStackModel&) = default;
};
const RecordDesc<ClaudeStackModel>& record_desc(Tag<ClaudeStackModel>);

struct CodexChatReasoningConfig {
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_effort;
  std::optional<std::string> thinking_param;
  std::optional<std::string> effort_param;
  std::optional<std::string> effort_value_mode;
  std::optional<std::string> output_format;
  friend bool operator==(const CodexChatReasoningConfig&,
                         const CodexChatReasoningConfig&) = default;
};
const RecordDesc<CodexChatReasoningConfig>& record_desc(Tag<CodexChatReasoningConfig>);

enum class AuthBindingSource { ProviderConfig, ManagedAccount };
const EnumDesc<AuthBindingSource>& enum_desc(Tag<AuthBindingSource>);

struct AuthBinding {
  AuthBindingSource source = AuthBindingSource::ProviderConfig;
  std::optional<std::string> auth_provider;
  std::optional<std::string> account_id;
  friend bool operator==(const AuthBinding&, const AuthBinding&) = default;
};
const RecordDesc<AuthBinding>& record_desc(Tag<AuthBinding>);

struct LocalProxyRequestOverrides {
  // A header named twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::optional<json::Value> body;
  friend bool operator==(const LocalProxyRequestOverrides&,
                         const LocalProxyRequestOverrides&) = default;
};
const RecordDesc<LocalProxyRequestOverrides>& record_desc(Tag<LocalProxyRequestOverrides>);

enum class ClaudeDesktopMode { Direct, Proxy };
const EnumDesc<ClaudeDesktopMode>& enum_desc(Tag<ClaudeDesktopMode>);

enum class OpenCodeConfigFormat { V1, V2 };
const EnumDesc<OpenCodeConfigFormat>& enum_desc(Tag<OpenCodeConfigFormat>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::CustomEndpoint);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeDesktopModelRoute);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeStackModel);
TALLOWBY_RECORD_EXTERN(::tallowby::models::CodexChatReasoningConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::AuthBindingSource);
TALLOWBY_RECORD_EXTERN(::tallowby::models::AuthBinding);
TALLOWBY_RECORD_EXTERN(::tallowby::models::LocalProxyRequestOverrides);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeDesktopMode);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenCodeConfigFormat);
