/*
 * Connects the routing and stack commands to the takeover code, and adds what only Codex needs:
 * its model catalog and the running clients that still work from older files. Tool ids are parsed
 * first, and failures from the different modules are turned into AppError text. Codex client
 * checks run as worker jobs that work out the Codex directory themselves. Adopting the catalog is
 * the one command here that takes the mode-change lock itself, because it reads, saves and writes
 * in several steps that must agree.
 */
#include "commands/proxy_stack.hpp"

#include <fmt/format.h>

#include "commands/frame.hpp"
#include "core/fs.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "services/provider/codex_client_catalog.hpp"
#include "services/proxy/mode_lock.hpp"
#include "settings/settings_store.hpp"
#include "takeover/batch.hpp"
#include "takeover/routes.hpp"
#include "takeover/stack.hpp"
#include "takeover/writer.hpp"
#include "tools/codex/client_generations.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login.hpp"

namespace tallowby::commands {
namespace {

constexpr std::string_view kWorkerFailed = "后台线程异常退出: {}";

// Worked out anew on each call, so a changed directory override takes effect without a restart.
std::filesystem::path codex_dir() {
  return tools::codex::codex_config_dir(core::fs::get_home_dir(),
                                        settings::config_dir_override(models::AppType::Codex));
}

AppError text_error(std::string text) { return AppError::message(std::move(text)); }

// A refused stack change, answered as its JSON form.
std::unexpected<AppError> stack_member_failure(takeover::StackMemberError e) {
  return fail(text_error(json::dump_compact(e.to_json())));
}
}  // namespace

awaitable<Result<json::Value>> set_proxy_route(std::shared_ptr<services::AppContext> state,
                                               std::string app_type, std::string provider_id) {
  auto set = takeover::set_proxy_route(*state, std::move(app_type), std::move(provider_id));
  auto routed = co_await std::move(set);
  if (!routed) co_return fail(text_error(std::move(routed.error())));
  co_return takeover::route_result_json(*routed);
}

// Failures carry a JSON document as their message text, including the one for an unknown tool id,
// so the caller can parse them all the same way. Success gives either a value or null when the
// change has nothing to report.
awaitable<Result<json::Value>> set_proxy_stack_member(std::shared_ptr<services::AppContext> state,
                                                      std::string app_type, std::string provider_id,
                                                      bool enabled) {
  auto app = takeover::parse_app_for_proxy_route(app_type);
  if (!app) co_return stack_member_failure({false, std::move(app.error())});
  auto set = takeover::set_stack_member(*state, *app, std::move(provider_id), enabled);
  auto done = co_await std::move(set);
  if (!done) co_return stack_member_failure(std::move(done.error()));
  co_return *done ? json::Value(**done) : json::Value(nullptr);
}

awaitable<Result<json::Value>> get_proxy_stack(std::shared_ptr<services::AppContext> state,
                                               std::string app_type) {
  auto app = takeover::parse_app_for_proxy_route(app_type);
  if (!app) co_return fail(text_error(std::move(app.error())));
  auto assemble = takeover::assemble_stack_view(*state, *app);
  auto view = co_await std::move(assemble);
  if (!view) co_return fail(text_error(view.error().display()));
  // The steps below concern Codex clients alone, so other tools get their view as assembled.
  if (*app != models::AppType::Codex) co_return std::move(*view);
  // With this notice the route owns the catalog, so the check for stale clients is told to leave
  // catalog differences out. It is read before the job starts, which lets the job capture a single
  // bool and not the view.
  const bool catalog_counts = !((*view)["notice"] == "routeOwnsCatalog");
  auto job = runtime::erased_job([catalog_counts]() -> Result<json::Value> {
    const auto dir = codex_dir();
    auto stale = services::provider::codex_stale_clients(
        live::home_app_dir(), dir, catalog_counts, services::provider::default_codex_client_deps());
    // Carries the worker's answer in one JSON value: empty when no client is stale, otherwise
    // exactly two elements, the clients and then the revision. The size test after the job relies
    // on this.
    json::Value pair = json::Value::array();
    if (!stale) return pair;
    pair.push_back(services::provider::stale_clients_to_json(*stale));
    // Built from the catalog and account fingerprints of the same directory, so the revision
    // depends on the files' state and not on which clients are running.
    pair.push_back(services::provider::codex_stale_revision(
        tools::codex::codex_catalog_fingerprint(dir),
        tools::codex::codex_client_account_fingerprint(dir)));
    return pair;
  });
  auto stale = co_await worker_body(kWorkerFailed, std::move(job));
  // A failed job fails the whole command, even though the view itself was already assembled.
  if (!stale) co_return fail(std::move(stale.error()));
  if (stale->size() == 2) {
    (*view)["staleClients"] = (*stale)[0];
    (*view)["staleRevision"] = (*stale)[1];
  }
  co_return std::move(*view);
}

// An unset host comes back as an empty string, so the caller has no null to handle.
awaitable<Result<std::string>> get_proxy_client_host() {
  co_return settings::proxy_client_host_setting().value_or(std::string());
}

awaitable<Status> set_proxy_client_host(std::shared_ptr<services::AppContext> state,
                                        std::string host) {
  // Saved before the refresh so that the rewritten tool configurations can use the new host. If
  // the refresh fails, the error is returned but the saved host stays.
  if (auto saved = settings::set_proxy_client_host_setting(host); !saved) {
    co_return fail(text_error(saved.error().display()));
  }
  auto refresh = takeover::refresh_takeover_configs(*state);
  co_return co_await std::move(refresh);
}

// Brings the routed provider's catalog settings up to date, rewrites the takeover configuration
// and returns the notice that remains, if there is one. Null covers three cases: no routed
// provider, no stack, or a stack without a notice.
awaitable<Result<json::Value>> adopt_codex_stack_catalog(
    std::shared_ptr<services::AppContext> state) {
  // The reference stays valid across the awaits because `state` is a coroutine parameter and lives
  // in its frame.
  services::AppContext& ctx = *state;
  constexpr auto kCodex = models::AppType::Codex;
  const mode::Path& home = takeover::mode_home(ctx);
  // Held until the command returns. Without it, a mode change could slip in between reading the
  // routed provider and writing the configuration, which would then describe a route no longer in
  // force.
  auto locking = services::proxy::lock_app_for_mode_change(*ctx.switch_locks, ctx.db, home, kCodex);
  auto lock = co_await std::move(locking);
  if (!lock) co_return fail(text_error(lock.error().display()));
  auto routed = mode::routed_provider(ctx.db, home, kCodex);
  if (!routed) co_return fail(text_error(std::move(routed.error())));
  // Nothing has been changed at this point, so a tool without a route is left as it was.
  if (!*routed) co_return json::Value(nullptr);
  models::Provider provider = std::move(**routed);
  // An empty result or an unchanged configuration skips the database write. The takeover write
  // further down still runs, so the files are rewritten even when the provider needed no change.
  if (auto adopted = tools::codex::adopt_codex_stack_catalog_config(provider.settings_config);
      adopted && *adopted != provider.settings_config) {
    provider.settings_config = std::move(*adopted);
    if (auto saved = database::dao::save_provider(ctx.db, kCodex, provider); !saved) {
      co_return fail(text_error(saved.error().display()));
    }
  }
  // Read under the lock, and the same state goes to both the target lookup and the write, so the
  // two cannot disagree about the mode.
  const mode::ModeState mode_state = mode::app_mode_state(home, kCodex);
  auto target = mode::route_or_current_provider(ctx.db, kCodex, mode_state);
  if (!target) co_return fail(text_error(std::move(target.error())));
  // Receives the provider as adopted above, after any save, so a failed save ends the command
  // before the files are touched. A failure here leaves the saved provider in place.
  auto write = takeover::write_takeover_config(ctx, mode_state, std::nullopt, kCodex, "catalog",
                                               provider, *target);
  if (auto written = co_await std::move(write); !written) {
    co_return fail(text_error(written.error().display()));
  }
  // Read after the write so that the notice reflects the finished change and not the state that
  // led to it.
  auto stack = mode::app_stack_state(home, kCodex);
  if (!stack) co_return json::Value(nullptr);
  auto key = takeover::codex_stack_notice_key(ctx, *stack);
  co_return key ? json::Value(*key) : json::Value(nullptr);
}

// The job itself always reports success, so an error here can come only from running it on the
// worker.
awaitable<Status> acknowledge_codex_stale_clients() {
  auto job = runtime::erased_job([]() -> Status {
    services::provider::acknowledge_codex_stale_clients(live::home_app_dir(), codex_dir());
    return {};
  });
  co_return co_await worker_body(kWorkerFailed, std::move(job));
}

// Returns the outcome's name as text; a restart that could not be carried out is a failure with
// the service's own message.
awaitable<Result<std::string>> restart_codex_app_server_daemon() {
  auto job = runtime::erased_job([]() -> Result<std::string> {
    auto outcome = services::provider::restart_codex_app_server_daemon(
        codex_dir(), services::provider::default_codex_client_deps());
    if (!outcome) return fail(text_error(std::move(outcome.error())));
    return std::string(services::provider::daemon_restart_outcome_name(*outcome));
  });
  co_return co_await worker_body(kWorkerFailed, std::move(job));
}

}  // namespace tallowby::commands

// The names are in camel case while the C++ parameters are not, so they are matched by position:
// "appType" stands for app_type. Keep them in the order of the signature.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_proxy_route, "state", "appType",
                                 "providerId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_proxy_stack_member, "state", "appType",
                                 "providerId", "enabled");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_proxy_stack, "state", "appType");
// Takes no names, as the command has no parameters.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_proxy_client_host);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_proxy_client_host, "state", "host");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::adopt_codex_stack_catalog, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::acknowledge_codex_stale_clients);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::restart_codex_app_server_daemon);
