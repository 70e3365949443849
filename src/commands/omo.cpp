/*
 * Answers commands about the omo and omo-slim provider categories of OpenCode: which provider is
 * current, switching it off, and reading the local config. Each command is a thin coroutine that
 * picks a category or variant and hands it to one of three shared helpers. A helper packs the
 * blocking work into a job and awaits it through worker_body, with one failure text for all.
 * Disabling has a second step, the tray menu rebuild, which runs after the job has succeeded.
 */
#include "commands/omo.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "commands/tray.hpp"
#include "database/dao/providers.hpp"
#include "models/app_type.hpp"
#include "services/app_context.hpp"
#include "services/omo/disable.hpp"
#include "services/omo/omo_config.hpp"

namespace tallowby::commands {
namespace {

namespace omo = services::omo;
constexpr std::string_view kWorkerFailed = "后台线程异常退出: {}";

// The job captures `category` as a view, so its text must outlive the job; both callers pass
// string literals.
awaitable<Result<std::string>> current_id(OmoCtx state, std::string_view category) {
  auto body = runtime::erased_job([state, category]() -> Result<std::string> {
    const auto p = TRY(database::dao::get_provider_for_category(
        state->db, models::AppType::OpenCode, category));
    // Having no current provider is a normal answer, the empty string, and not an error; a failed
    // database read returns earlier through TRY.
    return p ? p->id : std::string();
  });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

awaitable<Status> disable(std::shared_ptr<shell::Application> app, OmoCtx state,
                          omo::OmoVariant variant) {
  auto body = runtime::erased_job([state, variant] {
    return omo::disable_current_omo_config(state->db, *state->provider_hooks, variant);
  });
  Status done = co_await worker_body(kWorkerFailed, std::move(body));
  // The menu is rebuilt only after the config was really disabled; on failure the error goes back
  // and the menu stays as it was.
  if (done) {
    rebuild_tray_menu(app.get());
  }
  co_return done;
}

// Takes a pointer because the job runs later and keeps just the address, so the variant must live
// until the job ends.
awaitable<Result<json::Value>> read_local(const omo::OmoVariantInfo* variant) {
  auto body = runtime::erased_job([variant] { return omo::read_omo_local_config(*variant); });
  co_return co_await worker_body(kWorkerFailed, std::move(body));
}

}  // namespace

awaitable<Result<std::string>> get_current_omo_provider_id(OmoCtx state) {
  co_return co_await current_id(std::move(state), "omo");
}
awaitable<Result<std::string>> get_current_omo_slim_provider_id(OmoCtx state) {
  co_return co_await current_id(std::move(state), "omo-slim");
}
awaitable<Status> disable_current_omo(const CommandContext& ctx, OmoCtx state) {
  co_return co_await disable(ctx.app, std::move(state), omo::kOmo);
}
awaitable<Status> disable_current_omo_slim(const CommandContext& ctx, OmoCtx state) {
  co_return co_await disable(ctx.app, std::move(state), omo::kOmoSlim);
}
awaitable<Result<json::Value>> read_omo_local_file() {
  co_return co_await read_local(&omo::omo_variant_omo());
}
awaitable<Result<json::Value>> read_omo_slim_local_file() {
  co_return co_await read_local(&omo::omo_variant_slim());
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_current_omo_provider_id, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_current_omo_slim_provider_id, "state");
// `ctx` has no key in this list; "state" names the second parameter.
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::disable_current_omo, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::disable_current_omo_slim, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::read_omo_local_file);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::read_omo_slim_local_file);
