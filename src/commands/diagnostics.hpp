#pragma once
// The provider utilities beside the cards: the reachability check, the model list of an endpoint and the endpoint speed
// test and the IP diagnosis. Network trouble of the speed test lands in its records; the model fetch answers plain
// failure texts.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}

namespace tallowby::commands {

// The reachability check of one provider card.
awaitable<Result<json::Value>> stream_check_provider(
    const CommandContext& ctx, std::shared_ptr<services::accounts::copilot::CopilotAuthState> state,
    std::string app, std::string provider_id);

awaitable<Result<json::Value>> fetch_models_for_config(
    const CommandContext& ctx, std::string base_url, std::string api_key,
    std::optional<bool> is_full_url, std::optional<std::string> models_url,
    std::optional<std::string> custom_user_agent, std::optional<std::string> api_format,
    std::optional<std::map<std::string, std::string>> request_headers,
    std::optional<bool> include_non_chat_models);

// `opencode models` as {"providerId", "modelId"} pairs.
awaitable<Result<json::Value>> get_opencode_models();

// `agy models` as FetchedModel records; with `apiKey` through a throw-away configuration root.
awaitable<Result<json::Value>> get_agy_models(const CommandContext& ctx,
                                              std::optional<std::string> api_key,
                                              std::optional<std::string> base_url);

awaitable<Result<json::Value>> test_api_endpoints(const CommandContext& ctx,
                                                  std::vector<std::string> urls,
                                                  std::optional<std::uint64_t> timeout_secs);

// The outbound address through the proxy `url` (blank: no explicit proxy) and its location;
// "invalidProxy" when no client can be built for it.
awaitable<Result<json::Value>> diagnose_ip(const CommandContext& ctx, std::string url);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::fetch_models_for_config, "baseUrl", "apiKey",
                            "isFullUrl", "modelsUrl", "customUserAgent", "apiFormat",
                            "requestHeaders", "includeNonChatModels");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::test_api_endpoints, "urls", "timeoutSecs");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::diagnose_ip, "url");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::stream_check_provider, "state", "appType",
                            "providerId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_opencode_models);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_agy_models, "apiKey", "baseUrl");
