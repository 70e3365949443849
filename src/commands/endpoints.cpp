#include "commands/endpoints.hpp"

#include <algorithm>

#include "commands/frame.hpp"
#include "core/unicode.hpp"
#include "database/dao/provider_endpoints.hpp"
#include "database/dao/providers.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "services/provider/service.hpp"

namespace tallowby::commands {

namespace {

constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";

Result<std::vector<models::CustomEndpoint>> endpoint_rows(services::AppContext& ctx,
                                                          models::AppType app,
                                                          const std::string& provider_id) {
  auto listing = TRY(database::dao::list_providers_with_skipped(ctx.db, app));
  for (const auto& skipped : listing.skipped) {
    if (skipped.id == provider_id) {
      return fail(AppError::database(skipped.reason));
    }
  }
  std::vector<models::CustomEndpoint> out;
  const auto it = listing.records.find(provider_id);
  if (it == listing.records.end() || !it->second.meta) {
    return out;
  }
  for (const auto& [url, endpoint] : it->second.meta->custom_endpoints) {
    out.push_back(endpoint);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.added_at > b.added_at; });
  return out;
}

}  // namespace

awaitable<Result<std::vector<models::CustomEndpoint>>> get_custom_endpoints(
    std::shared_ptr<services::AppContext> state, std::string app, std::string provider_id) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job(
      [state, tool, provider_id] { return endpoint_rows(*state, tool, provider_id); });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Status> add_custom_endpoint(std::shared_ptr<services::AppContext> state, std::string app,
                                      std::string provider_id, std::string url) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool, provider_id, url]() -> Status {
    return services::provider::add_custom_endpoint_row(*state, tool, provider_id, url);
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Status> remove_custom_endpoint(std::shared_ptr<services::AppContext> state,
                                         std::string app, std::string provider_id,
                                         std::string url) {
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool, provider_id, url] {
    return database::dao::delete_custom_endpoint(state->db, tool, provider_id,
                                                 normalize_endpoint_url(url));
  });
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_custom_endpoints, "state", "app",
                                 "providerId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::add_custom_endpoint, "state", "app",
                                 "providerId", "url");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::remove_custom_endpoint, "state", "app",
                                 "providerId", "url");
