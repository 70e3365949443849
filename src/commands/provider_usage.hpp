#pragma once
// A provider card's usage on demand: `queryProviderUsage` (and the tray's refresh of its usage
// lines) runs the usage query and publishes the result: the "usage-cache-updated" event, then
// the usage cache, then a tray title refresh. `testUsageScript` runs a script from the editor
// once against a card and publishes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/handler.hpp"
#include "core/result.hpp"
#include "models/usage_result.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::shell {
class Application;
}

namespace tallowby::commands::provider {

inline constexpr std::string_view kUsageCacheUpdatedEvent = "usage-cache-updated";

// Runs the card's usage query and publishes a result (a failed lookup reported inside the
// result too); the query's own failure is answered as its text and publishes nothing. `app` may
// be null (no tray to refresh).
awaitable<Result<models::UsageResult>> refresh_provider_usage(shell::Application* app,
                                                              services::AppContext& state,
                                                              std::string app_id,
                                                              std::string provider_id);

awaitable<Result<models::UsageResult>> query_provider_usage_command(
    const CommandContext& ctx, std::shared_ptr<services::AppContext> state, std::string provider_id,
    std::string app);

awaitable<Result<models::UsageResult>> test_usage_script(
    std::shared_ptr<services::AppContext> state, std::string provider_id, std::string app,
    std::string script_code, std::optional<std::uint64_t> timeout,
    std::optional<std::string> api_key, std::optional<std::string> base_url,
    std::optional<std::string> access_token, std::optional<std::string> user_id,
    std::optional<std::string> template_type);

}  // namespace tallowby::commands::provider

#define TALLOWBY_PROVIDER_USAGE_COMMANDS(X)                                                       \
  X(&tallowby::commands::provider::query_provider_usage_command, "state", "providerId", "app")    \
  X(&tallowby::commands::provider::test_usage_script, "state", "providerId", "app", "scriptCode", \
    "timeout", "apiKey", "baseUrl", "accessToken", "userId", "templateType")

#define TALLOWBY_PROVIDER_USAGE_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROVIDER_USAGE_COMMANDS(TALLOWBY_PROVIDER_USAGE_EXTERN)
#undef TALLOWBY_PROVIDER_USAGE_EXTERN
