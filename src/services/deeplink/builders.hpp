#pragma once
// The `settingsConfig` of a provider card made from a link, one builder per tool: each shapes
// the link's endpoint, key, model and API format into the keys and nesting its tool reads.
// Objects keep the order their keys are written in; the tools' files are written that way.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/deeplink_request.hpp"
#include "services/deeplink/formats.hpp"

namespace tallowby::services::deeplink {

using Format = std::optional<LinkApiFormat>;

Result<json::Value> build_claude_settings(const DeepLinkImportRequest& request);
Result<json::Value> build_mcode_dsh_provider_config(AppType tool,
                                                    const DeepLinkImportRequest& request,
                                                    Format format);
json::Value build_opencode_provider_config(const DeepLinkImportRequest& request, Format format);
json::Value build_openclaw_provider_config(const DeepLinkImportRequest& request, Format format);
Result<json::Value> build_grokbuild_settings(const DeepLinkImportRequest& request);
Result<json::Value> build_copilot_provider_config(const DeepLinkImportRequest& request,
                                                  Format format);
Result<json::Value> build_workbuddy_provider_config(const DeepLinkImportRequest& request);
json::Value build_gemini_settings(const DeepLinkImportRequest& request);
Result<json::Value> build_agy_settings(const DeepLinkImportRequest& request, Format format);
// {"models", "defaultModel"[, "modelOptions"]} of a gateway, or {} when it names no model.
Result<json::Value> build_agy_gateway_models(const json::Value* gateway,
                                             const std::optional<std::string>& link_model);
Result<json::Value> build_pi_provider_config(const DeepLinkImportRequest& request, Format format);
Result<json::Value> build_omp_provider_config(const DeepLinkImportRequest& request, Format format);
Result<json::Value> build_kimi_provider_config(const DeepLinkImportRequest& request,
                                               Format format);
Result<json::Value> build_qoder_provider_config(const DeepLinkImportRequest& request,
                                                Format format);
Result<json::Value> build_zcode_provider_config(const DeepLinkImportRequest& request,
                                                Format format);
json::Value build_hermes_provider_config(const DeepLinkImportRequest& request, Format format);

// Refuses an env member that would change how Claude Code or what it runs starts.
Status reject_claude_link_env(const json::Value& env);

}  // namespace tallowby::services::deeplink
