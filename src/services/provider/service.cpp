/*
 * Holds the pieces the provider operations are built from: tool sets, lock guards, lookups in the
 * writers table, and recovery of a row after a failed live write. Guards come first, because they
 * refuse to go on while an earlier write is unsettled. Writes then go through the tool's entry in
 * the context's table, and a missing entry or callback becomes either a "not implemented" error or
 * a harmless default. Mode and current-card questions are passed to the mode module with the app's
 * home directory filled in.
 */
#include "services/provider/service.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "mode/guards.hpp"
#include "mode/journal.hpp"
#include "proxy/media_sanitizer.hpp"
#include "services/provider/codex_direct.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service_internal.hpp"

namespace tallowby::services::provider {

using models::AppType;

// ---- tool sets --------------------------------------------------------------------------------

bool holds_account_guard(AppType app) {
  switch (app) {
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Agy:
    case AppType::Copilot:
    case AppType::WorkBuddy:
    case AppType::Codebuddy:
    // Additive tools without an account: their card entries need the same guard, or a delete
    // and a switch running together can leave an entry for a card that no longer exists.
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::ZCode:
      return true;
    default:
      return false;
  }
}

// Each tool here is also in `holds_account_guard`, so its table entries change under the switch
// lock; a tool added here needs adding there too.
bool is_keyed_tool(AppType app) {
  switch (app) {
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Copilot:
    case AppType::Codebuddy:
      return true;
    default:
      return false;
  }
}

// `warnings` is written even when empty, so a reader can rely on that key, while the other two
// must be tested for.
json::Value switch_result_to_json(const SwitchResult& result) {
  json::Value out = json::Value::object();
  out["warnings"] = result.warnings;
  if (result.route) {
    json::Value route = json::Value::object();
    route["kind"] = route_kind_name(result.route->kind);
    route["clientConfigChanged"] = result.route->client_config_changed;
    out["route"] = std::move(route);
  }
  if (result.codex_history_split) {
    json::Value split = json::Value::object();
    split["previousBucket"] = result.codex_history_split->previous_bucket;
    split["currentBucket"] = result.codex_history_split->current_bucket;
    split["lockedThreads"] = result.codex_history_split->locked_threads;
    out["codexHistorySplit"] = std::move(split);
  }
  return out;
}

models::ProviderMeta& ensure_provider_meta(models::Provider& provider) {
  if (!provider.meta) {
    provider.meta.emplace();
  }
  return *provider.meta;
}

// Both layers must hold: the read succeeded, and it found an entry for the tool.
bool has_unfinished_live_write(AppType app) {
  auto entry = mode::read_app_live_entry(detail::mode_home(), models::app_type_id(app));
  return entry && entry->has_value();
}

// `previous` tells the two cases apart: an edit passes the old row, which is saved back, while an
// add passes none, so the new row is deleted by `id`.
Result<bool> rollback_failed_add(AppContext& context, AppType app, const std::string& id,
                                 const std::optional<models::Provider>& previous, Status written) {
  if (written) {
    return true;
  }
  // While the journal holds an entry, the row must stay as written, since the unfinished write
  // still refers to it.
  if (!has_unfinished_live_write(app)) {
    Status restored = previous ? database::dao::save_provider(context.db, app, *previous)
                               : database::dao::delete_provider_row(context.db, app, id);
    // A failed restore is only logged, so the caller still gets the write error that started the
    // rollback.
    if (!restored) {
      TLOG_WARN(kLogTarget, "恢复 {} 供应商 '{}' 失败: {}", models::app_type_id(app), id,
                restored.error().display());
    }
  }
  return fail(std::move(written.error()));
}

// ---- the shared pieces ------------------------------------------------------------------------

namespace detail {

ServiceHooks& hooks(AppContext& context) { return *context.provider_hooks; }

std::string_view app_id(AppType app) { return models::app_type_id(app); }

AppError not_found(std::string_view id) {
  return AppError::message(fmt::format(fmt::runtime(kNotFoundFormat), id));
}

// A run of line breaks becomes one space, and breaks at either end vanish: "\na\r\n\nb\n" gives "a
// b". The space is held back until another character follows, which is what drops trailing breaks.
// Other white space is kept as it is.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
    }
    out += c;
  }
  return out;
}

// An empty guard is a success that means the tool needs no lock here; only a failed acquisition is
// an error. The caller must keep the returned guard for the whole operation.
Result<OptGuard> acquire_account_switch_guard(AppContext& context, AppType app) {
  if (!holds_account_guard(app)) {
    return OptGuard();
  }
  return OptGuard(TRY(switch_lock_acquire_blocking(context, app)));
}

Result<OptGuard> acquire_mode_guard(AppContext& context, AppType app) {
  if (!mode::has_mode_state(app)) {
    return OptGuard();
  }
  // The lock is taken before the check, so no other holder of it can start a write between the
  // two. If the check fails, the early return drops the guard.
  SwitchGuard guard = TRY(switch_lock_acquire_blocking(context, app));
  TRY_VOID(ensure_no_unsettled_write(context, app));
  return OptGuard(std::move(guard));
}

Result<OptGuard> acquire_switch_mode_guard(AppContext& context, AppType app) {
  // For a tool in both sets, `acquire_account_switch_guard` already takes this same lock, so the
  // caller must hold that guard before coming here. Only the unsettled-write check is left to do,
  // and the empty result does not mean the tool is unlocked.
  if (holds_account_guard(app) && mode::has_mode_state(app)) {
    TRY_VOID(ensure_no_unsettled_write(context, app));
    return OptGuard();
  }
  return acquire_mode_guard(context, app);
}

mode::Path mode_home() { return live::home_app_dir(); }

Status ensure_no_unsettled_write(AppContext& context, AppType app) {
  return mode::ensure_no_unsettled_write(context.db, mode_home(), app);
}

mode::ModeState app_mode_state(AppType app) { return mode::app_mode_state(mode_home(), app); }

bool is_proxy_mode(AppType app) { return mode::is_proxy_mode(mode_home(), app); }

Result<std::optional<std::string>> effective_current(const database::Database& db, AppType app) {
  return mode::effective_current_provider_id(db, app);
}

Result<std::optional<std::string>> current_provider_id_for_app(AppContext& context, AppType app,
                                                               bool prefer_route) {
  return mode::current_provider_id_for_app(context.db, mode_home(), app, prefer_route);
}

Result<bool> is_provider_in_use(const database::Database& db, AppType app, std::string_view id) {
  return mode::is_provider_in_use(db, mode_home(), app, id);
}

// A tool without stack support answers false without reading any state. A failed read is returned
// as an error, so it cannot pass for "not a member".
Result<bool> is_stack_member(AppType app, std::string_view id) {
  if (!models::app_type_info(app).supports_stack) {
    return false;
  }
  auto stack = mode::app_stack_state(mode_home(), app);
  if (!stack) {
    return fail(AppError::message(stack.error()));
  }
  return std::ranges::find(stack->members, id) != stack->members.end();
}

const tools::ToolWriters* writers_for(AppContext& context, AppType app) {
  return tools::find_writers(context.tool_writers, app);
}

tools::WriterDeps writer_deps(AppContext& context) {
  return {.db = context.db,
          .home = core::get_home_dir(),
          .app_dir = live::home_app_dir(),
          .settings = context.settings,
          .codex_accounts = codex_account_ops_for(context),
          .is_text_only_model = tallowby::proxy::is_known_text_only_model};
}

// The pointer refers into the context's writers table and is not owned by the caller. Null means
// the tool has no writers entry or no service of its own, so the shared path applies.
const tools::OwnService* own_service(AppContext& context, AppType app) {
  const auto* w = writers_for(context, app);
  return w != nullptr && w->own_service ? &*w->own_service : nullptr;
}

// Tools that are not additive answer false before the table is consulted. An additive tool without
// this callback is an error, since answering false would claim the entry is absent.
Result<bool> live_config_has_provider(AppContext& context, AppType app, const std::string& id) {
  if (!models::app_type_info(app).additive_mode) {
    return false;
  }
  const auto* w = writers_for(context, app);
  if (w == nullptr || !w->has_live_provider) {
    return fail(tools::not_implemented_error(app));
  }
  return w->has_live_provider(id);
}

Result<bool> is_provider_in_live(AppContext& context, AppType app, const std::string& id,
                                 std::optional<bool> live_config_managed) {
  auto present = live_config_has_provider(context, app, id);
  // Only an explicit false turns a failed lookup into "not present"; with true or an unset flag
  // the error stays. A successful lookup is returned whatever the flag says, so a card marked
  // unmanaged can still be found live.
  if (!present && live_config_managed == false) {
    return false;
  }
  return present;
}

Status switch_live(AppContext& context, AppType app, tools::LivePurpose purpose,
                   const models::Provider* previous, const models::Provider& provider,
                   mode::PendingTarget target) {
  const auto* w = writers_for(context, app);
  if (w == nullptr || !w->switch_live) {
    return fail(tools::not_implemented_error(app));
  }
  return w->switch_live({.purpose = purpose,
                         .previous = previous != nullptr ? previous : &provider,
                         .provider = &provider,
                         .context = std::move(target)});
}

// A tool without this callback counts as not needing routing, so the lookup cannot fail a switch.
bool needs_routing(AppContext& context, AppType app, const models::Provider& provider) {
  const auto* w = writers_for(context, app);
  return w != nullptr && w->needs_routing && w->needs_routing(provider);
}

AppError desktop_needs_routing_error() {
  return AppError::localized(
      "switch.desktop_needs_routing",
      "这个供应商要经本地路由才能用（模型映射或托管账号），请先把 Claude Desktop 切到路由模式",
      "This provider only works through local routing (model mapping or a managed account); "
      "switch Claude Desktop to the routing mode first");
}

std::vector<std::string> after_switch(AppContext& context, AppType app,
                                      const models::Provider& provider) {
  const auto* w = writers_for(context, app);
  return w != nullptr && w->after_switch ? w->after_switch(provider) : std::vector<std::string>{};
}

Status write_switched_card(AppContext& context, AppType app, const models::Provider* previous,
                           const models::Provider& provider) {
  // The closure captures by reference, so it must run before this function returns. The pending
  // target is built inside it, from the new card's id, at the moment the write runs.
  auto write = [&] {
    return switch_live(context, app, tools::LivePurpose::Switch, previous, provider,
                       mode::new_live_write_context(provider.id));
  };
  // Claude Code's write carries the sign-in change an official card asks for.
  return app == AppType::Claude ? run_claude_live_write(context, &provider, write) : write();
}

Result<std::optional<models::Provider>> read_provider(AppContext& context, AppType app,
                                                      std::string_view id) {
  return database::dao::fetch_provider_by_id(context.db, id, app);
}

bool is_omo_category(const std::optional<std::string>& category) {
  return category && (*category == "omo" || *category == "omo-slim");
}

// Each level is tested before it is indexed, because `[]` on a const JSON value cannot add a
// missing key. The type must be exactly "kimi" and `oauth.key` a string with some non-blank
// character: a key of "  " gives false, "k1" gives true.
bool is_kimi_oauth_settings(const json::Value& settings) {
  const json::Value* p =
      settings.is_object() && settings.contains("provider") ? &settings["provider"] : nullptr;
  if (p == nullptr || !p->is_object() || !p->contains("type") || (*p)["type"] != "kimi") {
    return false;
  }
  if (!p->contains("oauth") || !(*p)["oauth"].is_object() || !(*p)["oauth"].contains("key") ||
      !(*p)["oauth"]["key"].is_string()) {
    return false;
  }
  const auto& key = (*p)["oauth"]["key"].get_ref<const std::string&>();
  return key.find_first_not_of(" \t\r\n") != std::string::npos;
}

}  // namespace detail

// ---- reads ------------------------------------------------------------------------------------

Result<std::vector<database::dao::SkippedRow>> unreadable_providers(AppContext& context,
                                                                    AppType app) {
  // Reads the whole listing and keeps only the rows it had to skip; the readable cards are
  // dropped.
  auto listing = TRY(database::dao::list_providers_with_skipped(context.db, app));
  return std::move(listing.skipped);
}

// The value is true whenever there is one; a failure arrives as the error, so callers must test
// the result itself.
Result<bool> update_sort_order(AppContext& context, AppType app,
                               const std::vector<models::ProviderSortUpdate>& updates) {
  TRY_VOID(database::dao::update_sort_order(context.db, app, updates));
  return true;
}

}  // namespace tallowby::services::provider
