#pragma once
// The usage page's commands. Statistics and the request log: thin handlers that run the
// database's usage queries on the blocking pool (a failed worker: "用量查询任务失败: {}").
// Prices and the catalogue-sync settings over the pricing service's file store; the catalogue
// download and the exchange rates through the global outbound client. And the session-usage
// import commands: `sync_session_usage` runs an import now (whatever the
// automatic-import setting says), under the application's session-usage lock that the
// background import loop takes too; `rebuild_codex_usage` rebuilds the Codex rows under it;
// `get_session_usage_last_sync` answers when the latest run
// of this process ended.

#include <cstdint>
#include <memory>
#include <optional>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "database/usage_queries.hpp"
#include "models/usage_display.hpp"
#include "services/pricing/exchange_rates.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

using AppState = std::shared_ptr<services::AppContext>;
using OptI64 = std::optional<std::int64_t>;
using OptText = std::optional<std::string>;

awaitable<Result<database::UsageSummary>> get_usage_summary(AppState state, OptI64 start_date,
                                                            OptI64 end_date, OptText app_type,
                                                            OptText provider_name, OptText model);
awaitable<Result<std::vector<database::DailyStats>>> get_usage_trends(
    AppState state, OptI64 start_date, OptI64 end_date, OptText app_type, OptText provider_name,
    OptText model);
awaitable<Result<std::vector<database::ProviderStats>>> get_provider_stats(
    AppState state, OptI64 start_date, OptI64 end_date, OptText app_type, OptText provider_name,
    OptText model);
awaitable<Result<std::vector<database::ModelStats>>> get_model_stats(
    AppState state, OptI64 start_date, OptI64 end_date, OptText app_type, OptText provider_name,
    OptText model);
awaitable<Result<std::vector<database::AppUsageSummary>>> get_usage_summary_by_app(
    AppState state, OptI64 start_date, OptI64 end_date, OptText provider_name, OptText model);
awaitable<Result<database::UsageSummary>> get_session_usage_summary(AppState state,
                                                                    std::string app_type,
                                                                    std::string session_id);
// "%Y-%m-%d" or null.
awaitable<Result<std::optional<std::string>>> get_usage_first_date(AppState state,
                                                                   OptText app_type,
                                                                   OptText provider_name,
                                                                   OptText model);
awaitable<Result<database::PaginatedLogs>> get_request_logs(AppState state,
                                                            models::LogFilters filters,
                                                            std::uint32_t page,
                                                            std::uint32_t page_size);
awaitable<Result<std::optional<database::RequestLogDetail>>> get_request_detail(
    AppState state, std::string request_id);

// Prices (ordered by display name) and their edits.
awaitable<Result<std::vector<models::ModelPricingInfo>>> get_model_pricing(AppState state);
awaitable<Result<json::Value>> update_model_pricing(AppState state, std::string model_id,
                                                    std::string display_name,
                                                    std::string input_cost,
                                                    std::string output_cost,
                                                    std::string cache_read_cost,
                                                    std::string cache_creation_cost);
// Rows inserted or changed.
awaitable<Result<std::int64_t>> update_model_pricing_batch(
    AppState state, std::vector<models::ModelPricingInfo> entries);
awaitable<Result<json::Value>> delete_model_pricing(AppState state, std::string model_id);
// {"config", "configPath"}.
awaitable<Result<json::Value>> get_models_dev_sync_config(AppState state);
awaitable<Result<json::Value>> save_models_dev_sync_config(AppState state,
                                                           models::ModelsDevSyncConfig config);
awaitable<Result<json::Value>> record_models_dev_sync_result(AppState state, OptI64 synced_at,
                                                             OptText error);
// The catalogue document's text, unparsed.
awaitable<Result<std::string>> fetch_models_dev(const CommandContext& ctx);
awaitable<Result<services::pricing::ExchangeRatesSnapshot>> fetch_exchange_rates(
    const CommandContext& ctx);

// A failed worker: "会话用量同步任务失败: {}".
awaitable<Result<services::usage::session_import::SessionSyncResult>> sync_session_usage(
    std::shared_ptr<services::AppContext> state);
// The Codex rebuild (a backup, every Codex session row and cursor removed, a full Codex import)
// under the same lock. A failed worker: "Codex 用量重建任务失败: {}".
awaitable<Result<services::usage::session_import::SessionSyncResult>> rebuild_codex_usage(
    std::shared_ptr<services::AppContext> state);
// Unix milliseconds, or null before the first run ended.
Result<std::optional<std::int64_t>> get_session_usage_last_sync();

}  // namespace tallowby::commands

#define TALLOWBY_USAGE_FILTER_KEYS "state", "startDate", "endDate", "appType", "providerName", "model"
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_usage_summary, TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_usage_trends, TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_provider_stats, TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_model_stats, TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_usage_summary_by_app, "state", "startDate",
                            "endDate", "providerName", "model");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_session_usage_summary, "state", "appType",
                            "sessionId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_usage_first_date, "state", "appType",
                            "providerName", "model");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_request_logs, "state", "filters", "page",
                            "pageSize");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_request_detail, "state", "requestId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_model_pricing, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_model_pricing, "state", "modelId",
                            "displayName", "inputCost", "outputCost", "cacheReadCost",
                            "cacheCreationCost");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::update_model_pricing_batch, "state", "entries");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_model_pricing, "state", "modelId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_models_dev_sync_config, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::save_models_dev_sync_config, "state", "config");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::record_models_dev_sync_result, "state",
                            "syncedAt", "error");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::fetch_models_dev);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::fetch_exchange_rates);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::sync_session_usage, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::rebuild_codex_usage, "state");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_session_usage_last_sync);
