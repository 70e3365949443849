#pragma once
// Reads of the local proxy's saved settings and a provider's health, the pricing model source,
// and the tool-id parsers of the proxy, mode and failover commands. Thin over the data-access
// layer and its keyed lookup caches.

#include <memory>
#include <string>
#include <string_view>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/proxy_config_records.hpp"
#include "models/rewrite_settings.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// `parse_app_type`, then the tool must have a proxy configuration of its own (claude, codex,
// gemini, grokbuild, agy). Failures "无效的应用类型: {}" around the parse error's display text,
// and "{} 不支持本地路由" with the tool's id.
Result<models::AppType> parse_app_for_proxy(std::string_view text);
// The same for the tools with a routing mode (those and claude-desktop).
Result<models::AppType> parse_app_for_proxy_route(std::string_view text);
// The proxy-capable tools again, with "{} 不支持故障转移".
Result<models::AppType> parse_app_for_failover(std::string_view text);

awaitable<Result<models::GlobalProxyConfig>> get_global_proxy_config(
    std::shared_ptr<services::AppContext> state);
awaitable<Result<models::AppProxyConfig>> get_proxy_config_for_app(
    std::shared_ptr<services::AppContext> state, std::string app_type);
// {"provider_id", "app_type", "is_healthy", ...}; a provider without a health row is healthy.
awaitable<Result<json::Value>> get_provider_health(std::shared_ptr<services::AppContext> state,
                                                   std::string provider_id, std::string app_type);

// A current cache entry answers at once, without the database and without a worker.
awaitable<Result<std::string>> get_pricing_model_source(std::shared_ptr<services::AppContext> state,
                                                        std::string app_type);
awaitable<Status> set_pricing_model_source(std::shared_ptr<services::AppContext> state,
                                           std::string app_type, std::string value);

awaitable<Result<models::PrivacyFilterConfig>> get_privacy_filter_config(
    std::shared_ptr<services::AppContext> state);
// Saves the record whole and answers true; when it turns the filter on, the secret rules are
// compiled on a background thread so that the first filtered request does not wait for them.
awaitable<Result<bool>> set_privacy_filter_config(std::shared_ptr<services::AppContext> state,
                                            models::PrivacyFilterConfig config);

}  // namespace tallowby::commands

#define TALLOWBY_PROXY_SETTINGS_COMMANDS(X)                                     \
  X(&tallowby::commands::get_global_proxy_config, "state")                      \
  X(&tallowby::commands::get_proxy_config_for_app, "state", "appType")          \
  X(&tallowby::commands::get_provider_health, "state", "providerId", "appType") \
  X(&tallowby::commands::get_pricing_model_source, "state", "appType")          \
  X(&tallowby::commands::set_pricing_model_source, "state", "appType", "value") \
  X(&tallowby::commands::get_privacy_filter_config, "state")                    \
  X(&tallowby::commands::set_privacy_filter_config, "state", "config")

#define TALLOWBY_PROXY_SETTINGS_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROXY_SETTINGS_COMMANDS(TALLOWBY_PROXY_SETTINGS_EXTERN)
#undef TALLOWBY_PROXY_SETTINGS_EXTERN
