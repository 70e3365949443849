#include "commands/usage.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "models/record_impl.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/pricing/catalogue_download.hpp"
#include "services/pricing/model_pricing.hpp"
#include "services/usage/session_import/codex/pass.hpp"

namespace tallowby::commands {

namespace import = services::usage::session_import;
namespace pricing = services::pricing;

namespace {

constexpr std::string_view kTarget = "tallowby_lib::commands::usage";

// Runs a query on the blocking pool; a worker that failed answers "用量查询任务失败: {}".
template <class F>
awaitable<std::invoke_result_t<F>> usage_query(runtime::Runtime& rt, F job) {
  auto ran = co_await runtime::blocking(rt, std::move(job));
  if (!ran) {
    co_return fail(AppError::message("用量查询任务失败: " + ran.error().display()));
  }
  co_return std::move(*ran);
}

database::UsageRange range_of(OptI64 start, OptI64 end) { return {start, end}; }

Result<json::Value> null_on_success(const Status& st) {
  if (!st) {
    return fail(st.error());
  }
  return json::Value(nullptr);
}

}  // namespace

awaitable<Result<database::UsageSummary>> get_usage_summary(AppState state, OptI64 start_date,
                                                            OptI64 end_date, OptText app_type,
                                                            OptText provider_name, OptText model) {
  auto job =
      runtime::erased_job([state, range = range_of(start_date, end_date),
                           filters = database::UsageFilters{app_type, provider_name, model}] {
        return database::get_usage_summary(state->db, range, filters);
      });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<std::vector<database::DailyStats>>> get_usage_trends(
    AppState state, OptI64 start_date, OptI64 end_date, OptText app_type, OptText provider_name,
    OptText model) {
  auto job =
      runtime::erased_job([state, range = range_of(start_date, end_date),
                           filters = database::UsageFilters{app_type, provider_name, model}] {
        return database::get_usage_trends(state->db, range, filters);
      });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<std::vector<database::ProviderStats>>> get_provider_stats(
    AppState state, OptI64 start_date, OptI64 end_date, OptText app_type, OptText provider_name,
    OptText model) {
  auto job =
      runtime::erased_job([state, range = range_of(start_date, end_date),
                           filters = database::UsageFilters{app_type, provider_name, model}] {
        return database::get_provider_stats(state->db, range, filters);
      });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<std::vector<database::ModelStats>>> get_model_stats(
    AppState state, OptI64 start_date, OptI64 end_date, OptText app_type, OptText provider_name,
    OptText model) {
  auto job =
      runtime::erased_job([state, range = range_of(start_date, end_date),
                           filters = database::UsageFilters{app_type, provider_name, model}] {
        return database::get_model_stats(state->db, range, filters);
      });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<std::vector<database::AppUsageSummary>>> get_usage_summary_by_app(
    AppState state, OptI64 start_date, OptI64 end_date, OptText provider_name, OptText model) {
  auto job =
      runtime::erased_job([state, range = range_of(start_date, end_date),
                           filters = database::UsageFilters{std::nullopt, provider_name, model}] {
        return database::usage_summary_by_app(state->db, range, filters);
      });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<database::UsageSummary>> get_session_usage_summary(AppState state,
                                                                    std::string app_type,
                                                                    std::string session_id) {
  auto job = runtime::erased_job(
      [state, app_type = std::move(app_type), session_id = std::move(session_id)] {
        return database::session_usage_summary(state->db, app_type, session_id);
      });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<std::optional<std::string>>> get_usage_first_date(AppState state,
                                                                   OptText app_type,
                                                                   OptText provider_name,
                                                                   OptText model) {
  auto job = runtime::erased_job(
      [state, filters = database::UsageFilters{app_type, provider_name, model}] {
        return database::first_usage_date(state->db, filters);
      });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<database::PaginatedLogs>> get_request_logs(AppState state,
                                                            models::LogFilters filters,
                                                            std::uint32_t page,
                                                            std::uint32_t page_size) {
  auto job = runtime::erased_job([state, filters = std::move(filters), page, page_size] {
    return database::get_request_logs(state->db, filters, page, page_size);
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<std::optional<database::RequestLogDetail>>> get_request_detail(
    AppState state, std::string request_id) {
  auto job = runtime::erased_job([state, request_id = std::move(request_id)] {
    return database::get_request_detail(state->db, request_id);
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

// ---- prices -----------------------------------------------------------------------------------

awaitable<Result<std::vector<models::ModelPricingInfo>>> get_model_pricing(AppState state) {
  auto job = runtime::erased_job([state] {
    return pricing::list_model_pricing(state->db, pricing::model_pricing_file_path());
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<json::Value>> update_model_pricing(AppState state, std::string model_id,
                                                    std::string display_name,
                                                    std::string input_cost,
                                                    std::string output_cost,
                                                    std::string cache_read_cost,
                                                    std::string cache_creation_cost) {
  models::ModelPricingInfo entry{std::move(model_id),      std::move(display_name),
                                 std::move(input_cost),    std::move(output_cost),
                                 std::move(cache_read_cost), std::move(cache_creation_cost)};
  auto job = runtime::erased_job([state,
                                  entry = std::move(entry)]() mutable -> Result<json::Value> {
    TRY(pricing::update_single_model_pricing(state->db, pricing::model_pricing_file_path(),
                                             std::move(entry)));
    return json::Value(nullptr);
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<std::int64_t>> update_model_pricing_batch(
    AppState state, std::vector<models::ModelPricingInfo> entries) {
  auto job = runtime::erased_job([state, entries = std::move(entries)]() mutable {
    return pricing::apply_model_pricing_batch(state->db, pricing::model_pricing_file_path(),
                                              std::move(entries), true);
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<json::Value>> delete_model_pricing(AppState state, std::string model_id) {
  auto job = runtime::erased_job([state, model_id]() -> Result<json::Value> {
    TRY_VOID(pricing::remove_model_pricing(state->db, pricing::model_pricing_file_path(),
                                           model_id));
    TLOG_INFO(kTarget, "已删除模型定价: {}", model_id);
    return json::Value(nullptr);
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<json::Value>> get_models_dev_sync_config(AppState state) {
  auto job = runtime::erased_job([state]() -> Result<json::Value> {
    auto [config, path] = TRY(
        pricing::load_models_dev_sync_config(state->db, pricing::model_pricing_file_path()));
    json::Value out = json::Value::object();
    out["config"] = models::to_value(config);
    out["configPath"] = path;
    return out;
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<json::Value>> save_models_dev_sync_config(AppState state,
                                                           models::ModelsDevSyncConfig config) {
  auto job = runtime::erased_job([state, config = std::move(config)]() mutable {
    return null_on_success(pricing::store_models_dev_sync_config(
        state->db, pricing::model_pricing_file_path(), std::move(config)));
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

awaitable<Result<json::Value>> record_models_dev_sync_result(AppState state, OptI64 synced_at,
                                                             OptText error) {
  auto job = runtime::erased_job([state, synced_at, error = std::move(error)]() mutable {
    return null_on_success(pricing::store_models_dev_sync_result(
        state->db, pricing::model_pricing_file_path(), synced_at, std::move(error)));
  });
  co_return co_await usage_query(state->runtime, std::move(job));
}

// ---- catalogue and exchange rates ----------------------------------------------------------------

namespace {

// The global outbound client, or the text naming what is missing.
Result<std::shared_ptr<proxy::HttpClient>> global_client(const CommandContext& ctx) {
  if (ctx.services == nullptr || !ctx.services->outbound) {
    return fail(AppError::message("The outbound HTTP client is not ready"));
  }
  auto client = ctx.services->outbound->global_http_client();
  if (!client) {
    return fail(AppError::message("The outbound HTTP client is not ready"));
  }
  return client;
}

}  // namespace

awaitable<Result<std::string>> fetch_models_dev(const CommandContext& ctx) {
  auto client = global_client(ctx);
  if (!client) {
    co_return fail(std::move(client.error()));
  }
  std::string origin = ctx.services->endpoints.model_catalogue;
  co_return co_await pricing::download_model_catalogue(**client, std::move(origin));
}

awaitable<Result<pricing::ExchangeRatesSnapshot>> fetch_exchange_rates(const CommandContext& ctx) {
  auto client = global_client(ctx);
  if (!client) {
    co_return fail(std::move(client.error()));
  }
  std::string latest = ctx.services->endpoints.exchange_rates_latest;
  std::string daily = ctx.services->endpoints.exchange_rates_daily;
  co_return co_await pricing::fetch_exchange_rates(**client, std::move(latest), std::move(daily));
}

// ---- session-usage import --------------------------------------------------------------------

awaitable<Result<import::SessionSyncResult>> sync_session_usage(
    std::shared_ptr<services::AppContext> state) {
  runtime::AsyncMutex::Guard held = co_await state->session_usage_sync_lock->lock();
  const database::Database& db = state->db;
  // Captures by reference only (see background_tasks.cpp on g++ 12 and co_await temporaries).
  auto job = runtime::erased_job([&db] { return import::sync_all_session_usage(db); });
  auto ran = co_await runtime::blocking(state->runtime, std::move(job));
  if (!ran) {
    co_return fail(AppError::message("会话用量同步任务失败: " + ran.error().display()));
  }
  co_return std::move(*ran);
}

awaitable<Result<import::SessionSyncResult>> rebuild_codex_usage(
    std::shared_ptr<services::AppContext> state) {
  runtime::AsyncMutex::Guard held = co_await state->session_usage_sync_lock->lock();
  const database::Database& db = state->db;
  auto job = runtime::erased_job([&db] {
    return import::codex::rebuild_codex_session_usage(db, import::codex::codex_session_home());
  });
  auto ran = co_await runtime::blocking(state->runtime, std::move(job));
  if (!ran) {
    co_return fail(AppError::message("Codex 用量重建任务失败: " + ran.error().display()));
  }
  co_return std::move(*ran);
}

Result<std::optional<std::int64_t>> get_session_usage_last_sync() {
  return import::last_session_sync_ms();
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_usage_summary, TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_usage_trends, TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_provider_stats,
                                 TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_model_stats, TALLOWBY_USAGE_FILTER_KEYS);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_usage_summary_by_app, "state",
                                 "startDate", "endDate", "providerName", "model");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_session_usage_summary, "state",
                                 "appType", "sessionId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_usage_first_date, "state", "appType",
                                 "providerName", "model");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_request_logs, "state", "filters", "page",
                                 "pageSize");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_request_detail, "state", "requestId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_model_pricing, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_model_pricing, "state", "modelId",
                                 "displayName", "inputCost", "outputCost", "cacheReadCost",
                                 "cacheCreationCost");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::update_model_pricing_batch, "state",
                                 "entries");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_model_pricing, "state", "modelId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_models_dev_sync_config, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::save_models_dev_sync_config, "state",
                                 "config");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::record_models_dev_sync_result, "state",
                                 "syncedAt", "error");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::fetch_models_dev);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::fetch_exchange_rates);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::sync_session_usage, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::rebuild_codex_usage, "state");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::get_session_usage_last_sync);
