#pragma once
// The configuration a provider link carries inline, lifted into the request's own fields before
// the card is built (and shown to the user before the import): each tool's merge only fills
// what the link leaves absent (or, for the key, endpoint and homepage, empty).

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/deeplink_request.hpp"

namespace tallowby::services::deeplink {

// Public home pages used when an endpoint gives no host to derive one from.
inline constexpr const char* kAnthropicHomepage = "https://www.anthropic.com";
inline constexpr const char* kGeminiHomepage = "https://ai.google.dev";
inline constexpr const char* kOpenAiHomepage = "https://openai.com";

// A copy of the request with the values of its configuration filled in.
Result<models::DeepLinkImportRequest> merge_deeplink_config_into_request(
    const models::DeepLinkImportRequest& request);

Status merge_claude_env_into_request(models::DeepLinkImportRequest& request,
                                     const json::Value& cfg);
void merge_common_config_into_request(models::DeepLinkImportRequest& request,
                                      const json::Value& cfg);
Status merge_grokbuild_config_into_request(models::DeepLinkImportRequest& request,
                                           const json::Value& cfg);
void merge_gemini_env_into_request(models::DeepLinkImportRequest& request, const json::Value& env);
Status merge_agy_config_into_request(models::DeepLinkImportRequest& request,
                                     const json::Value& cfg);
Status merge_codex_config_into_request(models::DeepLinkImportRequest& request,
                                       const json::Value& cfg);

// The Copilot CLI's description of a provider in a link (its providers-file entry with models,
// or its environment variables).
struct CopilotLinkConfig {
  std::vector<std::string> models;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> bearer_token;
};
Result<CopilotLinkConfig> read_copilot_link_config(const json::Value& cfg);
Status merge_copilot_config_into_request(models::DeepLinkImportRequest& request,
                                         const json::Value& cfg);
std::vector<json::Value> copilot_extra_model_entries(const std::vector<std::string>& models,
                                                     const std::optional<std::string>& link_model);

}  // namespace tallowby::services::deeplink
