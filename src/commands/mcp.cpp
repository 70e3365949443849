/*
 * Runs the MCP server service for the interface without blocking the coroutine's thread. The
 * stored-list commands pack their work into a job that owns its arguments and await it through
 * `worker_body`. Toggle and resync first take the switch lock of the tool and keep it until the
 * job has ended. A connectivity check uses a job only to pick the servers, then leaves the batch
 * to the `connectivity` object of the application context, where a later cancel finds it by batch
 * id.
 */
#include "commands/mcp.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"
#include "services/mcp/mcp_service.hpp"
#include "services/mcp_connectivity/checks.hpp"
#include "services/provider/switch_locks.hpp"

namespace tallowby::commands {
namespace {

namespace mcp = services::mcp;
using Ctx = std::shared_ptr<services::AppContext>;

constexpr std::string_view kWorkerFailed = "后台线程异常退出: {}";
// Used only for reading the servers of a connectivity batch; the other jobs use the text above.
constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";

}  // namespace

// Answers one JSON object with a member per server id; with nothing stored it is an empty object,
// not null.
awaitable<Result<json::Value>> get_mcp_servers(Ctx state) {
  auto body = runtime::erased_job([state]() -> Result<json::Value> {
    // A failed read returns from the job, not from the coroutine, and reaches the caller as the
    // job's result.
    const auto servers = TRY(mcp::load_stored_servers(state->db));
    json::Value out = json::Value::object();
    for (const auto& [id, server] : servers) {
      out[id] = models::to_value(server);
    }
    return out;
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<std::vector<models::UnreadableMcpServer>>> get_unreadable_mcp_servers(Ctx state) {
  auto body = runtime::erased_job([state] { return mcp::list_unreadable_mcp_servers(state->db); });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Status> upsert_mcp_server(Ctx state, models::McpServer server) {
  // The job holds its own `state` pointer and the moved server, so both live as long as the worker
  // needs them.
  auto body = runtime::erased_job([state, server = std::move(server)]() -> Status {
    return mcp::mcp_service_upsert(mcp::mcp_service_deps(*state), server);
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<bool>> delete_mcp_server(Ctx state, std::string id) {
  auto body = runtime::erased_job([state, id = std::move(id)] {
    return mcp::mcp_service_delete(mcp::mcp_service_deps(*state), id);
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Status> toggle_mcp_app(Ctx state, std::string server_id, std::string app, bool enabled) {
  // The name is checked before the lock, so an unknown tool fails without waiting for anything.
  const models::AppType tool = CO_TRY(models::parse_app_type(app));
  // The guard stays in the coroutine frame across the await below, so the lock covers the whole
  // service call and is released only after the worker is done.
  CO_TRY_ASSIGN(auto guard, co_await services::switch_lock_acquire(*state, tool));
  auto body = runtime::erased_job([state, server_id = std::move(server_id), tool,
                                   enabled]() -> Status {
    return mcp::set_mcp_server_app_enabled(mcp::mcp_service_deps(*state), server_id, tool, enabled);
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

// Gives one entry per resolved tool, in order, and fails as a whole only when `apps` cannot be
// resolved. With two tools of which the first cannot be locked, the answer is still a success: an
// entry with `error` set, then the second tool's own result.
awaitable<Result<std::vector<models::McpResyncResult>>> resync_mcp_to_apps(
    Ctx state, std::optional<std::vector<std::string>> apps) {
  const std::vector<models::AppType> tools = CO_TRY(mcp::resolve_mcp_apps(apps));
  std::vector<models::McpResyncResult> results;
  for (models::AppType tool : tools) {
    // A tool whose lock an earlier operation keeps is that tool's failure; the others go on.
    auto guard = co_await services::switch_lock_acquire(*state, tool);
    // Only built here; it is handed to a worker just in the branch where the guard was obtained.
    // The guard ends with each pass of the loop, so this command never holds two tools' locks at
    // once.
    auto body = runtime::erased_job([state, tool]() -> Result<models::McpResyncResult> {
      return mcp::mcp_service_resync_apps(mcp::mcp_service_deps(*state), tool);
    });
    // A starting value that both branches below replace, so this text does not reach the caller.
    Result<models::McpResyncResult> result = fail(AppError::message("not run"));
    if (guard) {
      result = co_await worker_body(kWorkerFailed, std::move(body));
    } else {
      result = fail(std::move(guard.error()));
    }
    // A failure becomes an entry carrying the tool's id and the error text, which lets the loop go
    // on.
    if (!result) {
      models::McpResyncResult failed;
      failed.app = std::string(models::app_type_id(tool));
      failed.error = result.error().display();
      results.push_back(std::move(failed));
    } else {
      results.push_back(std::move(*result));
    }
  }
  co_return results;
}

awaitable<Result<std::size_t>> import_mcp_from_apps(Ctx state) {
  auto body = runtime::erased_job(
      [state] { return mcp::mcp_service_import_from_apps(mcp::mcp_service_deps(*state)); });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Result<std::string>> start_mcp_connectivity_checks(Ctx state,
                                                             std::vector<std::string> server_ids,
                                                             shell::Channel on_result) {
  // Selection is done on a worker because it reads the database; the batch starts only after it
  // succeeds.
  auto body = runtime::erased_job(
      [state, server_ids = std::move(server_ids)]() -> Result<std::vector<models::McpServer>> {
        const auto servers = TRY(mcp::load_stored_servers(state->db));
        return models::select_mcp_servers(servers, server_ids);
      });
  auto selected = co_await worker_body(kDatabaseTaskFailed, std::move(body));
  if (!selected) {
    co_return fail(std::move(selected.error()));
  }
  // The channel moves into the callback, since results are still sent after this command has
  // returned the batch id.
  services::mcp_connectivity::SendResult send =
      [channel = std::move(on_result)](const json::Value& result) { return channel.send(result); };
  co_return state->connectivity->start_connectivity_batch(std::move(*selected), std::move(send));
}

// Runs inline, without a worker, and answers null whether or not the id named a running batch.
Result<json::Value> cancel_mcp_connectivity_checks(Ctx state, std::string batch_id) {
  state->connectivity->cancel_connectivity_batch(batch_id);
  return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_mcp_servers, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_unreadable_mcp_servers, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::upsert_mcp_server, "state", "server");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_mcp_server, "state", "id");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::toggle_mcp_app, "state", "serverId", "app",
                                 "enabled");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::resync_mcp_to_apps, "state", "apps");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_mcp_from_apps, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::start_mcp_connectivity_checks, "state",
                                 "serverIds", "onResult");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::cancel_mcp_connectivity_checks, "state",
                                   "batchId");
