/*
 * Runs the provider commands: the app text is parsed first, then most of the work goes to the
 * provider service in a job awaited through worker_body. Switching Codex adds a step around the
 * service call, comparing the history bucket before and after to report threads left under the old
 * one. Saving a sort order runs in the coroutine itself, under one process-wide lock, and then
 * brings the stack's member order into line under the app's switch lock. Once the sort order is
 * saved, trouble with the stack does not undo it.
 */
#include "commands/provider.hpp"

#include <algorithm>
#include <utility>

#include "commands/frame.hpp"
#include "commands/tray.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml_doc.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "mode/guards.hpp"
#include "models/app_type.hpp"
#include "services/provider/editor_save.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/switch_locks.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::commands::provider {

using models::AppType;
namespace svc = services::provider;

namespace {

// Each text has one {} slot for the detail. kListFailed serves both get_providers and
// get_unreadable_providers.
constexpr std::string_view kListFailed = "读取供应商列表任务失败: {}";
constexpr std::string_view kCurrentFailed = "读取当前供应商任务失败: {}";
constexpr std::string_view kAddFailed = "供应商添加任务执行失败: {}";
constexpr std::string_view kUpdateFailed = "供应商更新任务执行失败: {}";
constexpr std::string_view kDeleteFailed = "供应商删除任务失败: {}";
constexpr std::string_view kSwitchFailed = "供应商切换任务执行失败: {}";
constexpr std::string_view kAddLiveFailed = "供应商添加到应用任务失败: {}";
constexpr std::string_view kRemoveLiveFailed = "供应商从应用移除任务失败: {}";

// Worked out anew on each call, so a changed directory override counts from the next read.
std::filesystem::path codex_dir() {
  return tools::codex::codex_config_dir(core::fs::get_home_dir(),
                                        settings::config_dir_override(AppType::Codex));
}

// The bucket the Codex configuration files its threads under now; none when the file cannot be
// read or is not valid TOML.
std::optional<std::string> current_codex_bucket() {
  auto text = tools::codex::read_codex_config_text(codex_dir());
  if (!text) {
    return std::nullopt;
  }
  return codex_history_bucket(*text);
}

// Runs after a switch and gives a result only if every check passes; any doubt means nothing is
// reported. Moving from "openai" to "custom" with 12 threads counted gives {"openai", "custom",
// 12}, while a switch that stays in "custom" gives nothing.
std::optional<svc::CodexHistorySplit> detect_codex_history_split(
    services::AppContext& context, const std::optional<std::string>& previous) {
  if (settings::unify_codex_session_history_enabled()) {
    return std::nullopt;
  }
  const auto dir = codex_dir();
  auto text = tools::codex::read_codex_config_text(dir);
  // previous is empty when the configuration could not be read or parsed before the switch, which
  // leaves nothing to compare with.
  if (!text || !previous) {
    return std::nullopt;
  }
  const auto current = codex_history_bucket(*text);
  if (!current || *current == *previous) {
    return std::nullopt;
  }
  // Both sides must be one of these two buckets; a configuration naming any other provider on
  // either side ends the check.
  auto in_check = [](const std::string& b) { return b == "openai" || b == "custom"; };
  if (!in_check(*current) || !in_check(*previous)) {
    return std::nullopt;
  }
  // The hook may be unset, and calling an empty function would throw.
  const auto& count = context.provider_hooks->count_codex_threads;
  if (!count) {
    return std::nullopt;
  }
  // Counts against the old bucket while passing the new configuration text. A failed count is
  // treated like zero, because the switch has already succeeded and must not be reported as
  // failed.
  const auto threads = count(dir, *text, *previous);
  if (!threads || *threads == 0) {
    return std::nullopt;
  }
  return svc::CodexHistorySplit{*previous, *current, *threads};
}

// The bucket has to be read before the switch: read afterwards, both readings would come from the
// same configuration and no split could ever show. A failed switch returns through TRY before any
// comparison, and apps other than Codex skip both steps.
Result<svc::SwitchResult> switch_provider_with_codex_history(services::AppContext& context,
                                                             AppType app, const std::string& id) {
  std::optional<std::string> previous;
  if (app == AppType::Codex) {
    previous = current_codex_bucket();
  }
  svc::SwitchResult result = TRY(svc::switch_provider(context, app, id));
  if (app == AppType::Codex) {
    result.codex_history_split = detect_codex_history_split(context, previous);
  }
  return result;
}

// The stack member reorder of the sort command; the failure is the warning text.
awaitable<std::optional<std::string>> reorder_stack(services::AppContext& context, AppType app) {
  // The guard lives until the coroutine returns, so the unsettled-write check, the reading of the
  // stack and the write all happen under one hold of the app's switch lock.
  auto guard = co_await services::switch_lock_acquire(context, app);
  if (!guard) {
    co_return guard.error().display();
  }
  // An unsettled earlier write stops the reorder here, before the stack state is read.
  if (auto settled = mode::ensure_no_unsettled_write(context.db, live::home_app_dir(), app);
      !settled) {
    co_return settled.error().display();
  }
  auto stack = mode::app_stack_state(live::home_app_dir(), app);
  if (!stack) {
    co_return stack.error();
  }
  // With no member or just one there is no order to change, so this counts as success.
  if (stack->members.size() < 2) {
    co_return std::nullopt;
  }
  auto listing = database::dao::list_providers_with_skipped(context.db, app);
  if (!listing) {
    co_return listing.error().display();
  }
  // Rows that could not be read are logged and left out. A stack member whose provider is among
  // them stays in the stack, but sorts as if it had no index.
  std::vector<models::Provider> providers;
  for (auto& [pid, p] : database::dao::log_skipped_rows("Stack 排序", std::move(*listing))) {
    providers.push_back(std::move(p));
  }
  // Only the members of the copy change, so comparing it with the original tells whether the order
  // moved at all and spares a write when it did not.
  mode::StackState sorted = *stack;
  sorted.members = sort_stack_members(stack->members, providers);
  if (sorted == *stack) {
    co_return std::nullopt;
  }
  const auto& apply = context.provider_hooks->apply_stack_member_order;
  if (!apply) {
    co_return std::string(
        "聚合模型顺序的写入还没有实现 (writing the stack order is not built yet)");
  }
  co_return apply(app, sorted);
}

// Apps not listed here finish a sort after saving it, without taking the switch lock or reading a
// stack.
bool has_stack_capability(AppType app) {
  return app == AppType::Claude || app == AppType::ClaudeDesktop || app == AppType::Codex ||
         app == AppType::Agy;
}

// One lock for all apps, created on first use, so sorts of two different apps also wait for each
// other.
runtime::AsyncMutex& sort_order_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

}  // namespace

// Gives none only for text that is not valid TOML. A missing model_provider, or one that is not a
// string, falls back to "openai", so an empty file also yields "openai", while model_provider =
// "custom" yields "custom".
std::optional<std::string> codex_history_bucket(std::string_view config_text) {
  auto doc = toml::parse(config_text);
  if (!doc) {
    return std::nullopt;
  }
  if (const toml::Item* item = doc->root().get("model_provider")) {
    if (const toml::Value* v = item->as_value(); v != nullptr && v->as_string() != nullptr) {
      return *v->as_string();
    }
  }
  return std::string("openai");
}

// Orders members by their provider's sort index and puts those without one last, in the order they
// had. With a=2, b=none, c=0 and d=none, the members a, b, c, d become c, a, b, d. No member is
// added or dropped.
std::vector<std::string> sort_stack_members(const std::vector<std::string>& members,
                                            const std::vector<models::Provider>& providers) {
  // A provider that is not in the list and one without a sort index both give none, so the two
  // cases sort alike.
  auto index_of = [&](const std::string& id) -> std::optional<std::uint64_t> {
    for (const auto& p : providers) {
      if (p.id == id) {
        return p.sort_index ? std::optional<std::uint64_t>(*p.sort_index) : std::nullopt;
      }
    }
    return std::nullopt;
  };
  std::vector<std::pair<std::optional<std::uint64_t>, std::string>> keyed;
  keyed.reserve(members.size());
  for (const auto& m : members) {
    keyed.emplace_back(index_of(m), m);
  }
  // The sort must be stable, since equal indexes and missing ones compare as equal and should keep
  // their present order. When both are missing, the last line yields false, as a strict ordering
  // requires.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) {
      return a.first.has_value();
    }
    return a.first && *a.first < *b.first;
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [_, id] : keyed) {
    out.push_back(std::move(id));
  }
  return out;
}

awaitable<Result<json::Value>> get_providers(Ctx state, std::string app) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool]() -> Result<json::Value> {
    return models::to_value(TRY(svc::list_providers(*state, tool)));
  });
  co_return co_await worker_body(kListFailed, std::move(body));
}

awaitable<Result<std::string>> get_current_provider(Ctx state, std::string app) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool] { return svc::current_provider(*state, tool); });
  co_return co_await worker_body(kCurrentFailed, std::move(body));
}

// Gives the interface the rows the service could not read, with the reason under the key "error";
// an empty array means there were none.
awaitable<Result<json::Value>> get_unreadable_providers(Ctx state, std::string app) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool]() -> Result<json::Value> {
    json::Value out = json::Value::array();
    for (const auto& row : TRY(svc::unreadable_providers(*state, tool))) {
      out.push_back({{"id", row.id}, {"name", row.name}, {"error", row.reason}});
    }
    return out;
  });
  co_return co_await worker_body(kListFailed, std::move(body));
}

// Takes the command context instead of the state and looks the state up inside the job, so a
// failed lookup becomes the command's error. A missing add_to_live counts as true.
awaitable<Result<bool>> add_provider(const CommandContext& ctx, std::string app,
                                     models::Provider provider, std::optional<bool> add_to_live,
                                     std::optional<models::EditorSave> editor_save) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  // The lambda is mutable so that provider can be moved on into the service; running the job a
  // second time would pass a moved-from provider.
  auto body = runtime::erased_job([ctx, tool, provider = std::move(provider),
                                   live = add_to_live.value_or(true),
                                   editor_save = std::move(editor_save)]() mutable -> Result<bool> {
    auto state = TRY(app_context_of(ctx));
    // The structured editors' saves take their own road; every other save (Antigravity's
    // through the service's Antigravity branch) is the plain add.
    return svc::add_provider_with_editor(*state, tool, std::move(provider), live, editor_save);
  });
  co_return co_await worker_body(kAddFailed, std::move(body));
}

// original_id stays apart from the provider's own id and may be absent; both go to the service as
// they came.
awaitable<Result<bool>> update_provider(const CommandContext& ctx, std::string app,
                                        models::Provider provider,
                                        std::optional<std::string> original_id,
                                        std::optional<models::EditorSave> editor_save) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([ctx, tool, provider = std::move(provider),
                                   original_id = std::move(original_id),
                                   editor_save = std::move(editor_save)]() mutable -> Result<bool> {
    auto state = TRY(app_context_of(ctx));
    return svc::update_provider_with_editor(*state, tool, original_id, std::move(provider),
                                            editor_save);
  });
  co_return co_await worker_body(kUpdateFailed, std::move(body));
}

// Success is always true and a failure is an error, so a caller never receives false.
awaitable<Result<bool>> delete_provider(Ctx state, std::string app, std::string id) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool, id]() -> Result<bool> {
    TRY_VOID(svc::delete_provider(*state, tool, id));
    return true;
  });
  co_return co_await worker_body(kDeleteFailed, std::move(body));
}

awaitable<Result<json::Value>> switch_provider(const CommandContext& ctx, std::string app,
                                               std::string id) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([ctx, tool, id]() -> Result<json::Value> {
    auto state = TRY(app_context_of(ctx));
    return svc::switch_result_to_json(TRY(switch_provider_with_codex_history(*state, tool, id)));
  });
  co_return co_await worker_body(kSwitchFailed, std::move(body));
}

// Saves the order, adjusts the stack, rebuilds the tray and only then reports a stack problem.
awaitable<Result<bool>> update_providers_sort_order(
    const CommandContext& ctx, Ctx state, std::string app,
    std::vector<models::ProviderSortUpdate> updates) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  // Waiting here suspends the coroutine, and the guard is kept across the reorder below, so a
  // second sort cannot come between saving one order and applying it to the stack.
  auto order_guard = co_await sort_order_lock().lock();
  // If saving fails, the command ends here with the stack and the tray untouched.
  CO_TRY_VOID(svc::update_sort_order(*state, tool, updates));
  std::optional<std::string> warning;
  if (has_stack_capability(tool)) {
    warning = co_await reorder_stack(*state, tool);
  }
  // Comes before the warning is returned, because the saved order has changed even when the stack
  // could not follow.
  rebuild_tray_menu(ctx.app.get());
  // This error does not mean a rollback: the new sort order stays saved, and a caller should
  // reload rather than restore the old one.
  if (warning) {
    co_return fail(AppError::message(
        fmt::format("排序已保存，但聚合模型顺序没能更新: {} (Sort order saved, but the aggregated "
                    "model order could not be updated)",
                    *warning)));
  }
  co_return true;
}

awaitable<Result<bool>> add_provider_to_live_config(Ctx state, std::string app, std::string id) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = runtime::erased_job([state, tool, id] { return svc::add_to_live(*state, tool, id); });
  co_return co_await worker_body(kAddLiveFailed, std::move(body));
}

awaitable<Result<bool>> remove_provider_from_live_config(Ctx state, std::string app,
                                                         std::string id) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body =
      runtime::erased_job([state, tool, id] { return svc::remove_from_live(*state, tool, id); });
  co_return co_await worker_body(kRemoveLiveFailed, std::move(body));
}

}  // namespace tallowby::commands::provider

// Variadic because commands have differing numbers of argument names; the semicolon in the body
// ends each instantiation, so the list needs none.
#define TALLOWBY_PROVIDER_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROVIDER_COMMANDS(TALLOWBY_PROVIDER_INSTANTIATE)
