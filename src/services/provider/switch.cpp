// Switching a tool to one provider card: the tool's own branch, a route change in routing mode,
// or a direct write of the tool's files.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "mode/codex_readers.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::Provider;
using namespace detail;

namespace {

AppError localized(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

// The card to switch to: an unreadable row is the Database error with its parse error, a
// missing one "供应商 {} 不存在". Only the rows a switch needs are read, whatever the number of
// cards the tool has.
Result<Provider> get_provider_checked(AppContext& context, AppType app, const std::string& id) {
  // Three outcomes are told apart: a failed query returns through TRY, no row means the id is
  // unknown, and a SkippedRow carries the reason the stored card could not be read.
  auto row = TRY(database::dao::read_provider_row(context.db, app, id));
  if (!row) {
    return fail(not_found(id));
  }
  if (auto* skipped = std::get_if<database::dao::SkippedRow>(&*row)) {
    return fail(AppError::database(skipped->reason));
  }
  return std::get<Provider>(std::move(*row));
}

// The card the tool's files hold now; an absent or unreadable row counts as none.
Result<std::optional<Provider>> previous_card(AppContext& context, AppType app) {
  // Only a failed query is passed on as an error here. A current card that cannot be parsed must
  // not block switching away from it, so it is treated like having no previous card.
  auto id = TRY(effective_current(context.db, app));
  if (!id) {
    return std::optional<Provider>();
  }
  auto row = TRY(database::dao::read_provider_row(context.db, app, *id));
  if (!row || !std::holds_alternative<Provider>(*row)) {
    return std::optional<Provider>();
  }
  return std::optional<Provider>(std::get<Provider>(std::move(*row)));
}

// A card copy whose entry the tool's files will hold.
Provider managed_copy(const Provider& provider) {
  Provider copy = provider;
  // The flag is set on the copy, so the caller's card stays as it was read; the copy is what gets
  // handed to the writer.
  ensure_provider_meta(copy).live_config_managed = true;
  return copy;
}

// The keyed tools' write of a card: the entry under its key and the row, as one guarded edit.
Status apply_keyed_provider(AppContext& context, AppType app, const Provider& provider) {
  TRY_VOID(upsert_keyed_live_provider(context, app, managed_copy(provider), true, false));
  return {};
}

// Kimi: the card's key becomes Kimi Code's default model; the row follows what the file holds.
Status switch_kimi(AppContext& context, const Provider& provider) {
  const auto* w = writers_for(context, AppType::Kimi);
  if (w == nullptr || !w->keyed_switch) {
    return fail(tools::not_implemented_error(AppType::Kimi));
  }
  Provider copy = managed_copy(provider);
  // The row is saved from inside the writer's callback, after the copy's settings are replaced by
  // the snapshot the writer passes in. The stored card therefore carries that snapshot rather than
  // the settings the switch started with, and the status of the save goes back to the writer.
  return w->keyed_switch(copy.id, copy.settings_config, [&](const json::Value& snapshot) {
    copy.settings_config = snapshot;
    return database::dao::save_provider(context.db, AppType::Kimi, copy);
  });
}

// Hands the whole switch to the tool's own service by id and translates its JSON answer into a
// SwitchResult. The answer is read leniently: a missing or wrongly typed member is ignored rather
// than failing a switch the service has already reported as done.
Result<SwitchResult> own_service_switch(AppContext& context, AppType app, const std::string& id) {
  const auto* w = writers_for(context, app);
  if (w == nullptr || !w->own_service || !w->own_service->switch_provider) {
    return fail(tools::not_implemented_error(app));
  }
  auto answer = TRY(w->own_service->switch_provider(id));
  SwitchResult result;
  if (answer.is_object() && answer.contains("warnings") && answer["warnings"].is_array()) {
    for (const auto& warning : answer["warnings"]) {
      if (warning.is_string()) {
        result.warnings.push_back(warning.get<std::string>());
      }
    }
  }
  // A branch that moved a proxy route (Antigravity in routing mode) says how.
  if (const json::Value* route = answer.is_object() ? json::find_member(answer, "route") : nullptr;
      route != nullptr && route->is_object()) {
    RouteSwitchOutcome outcome;
    // The text is matched against the names route_kind_name gives for the three kinds. An absent
    // or unknown name leaves the kind at the outcome's default.
    if (const std::string* kind = json::find_string(*route, "kind")) {
      for (auto k : {RouteSwitchOutcome::Kind::Remembered, RouteSwitchOutcome::Kind::Route,
                     RouteSwitchOutcome::Kind::Stack}) {
        if (route_kind_name(k) == *kind) {
          outcome.kind = k;
        }
      }
    }
    // Anything but a JSON boolean true, including a missing member, counts as unchanged.
    const json::Value* changed = json::find_member(*route, "clientConfigChanged");
    outcome.client_config_changed =
        changed != nullptr && changed->is_boolean() && changed->get<bool>();
    result.route = outcome;
  }
  return result;
}

Result<SwitchResult> switch_copilot_provider(AppContext& context, const std::string& id) {
  TRY_VOID(enable_copilot_provider(context, id));
  return SwitchResult{};
}

// Runs after the tool's files are written, so a failure is only logged and the switch still
// succeeds.
void warn_mcp(AppContext& context, AppType app) {
  if (auto st = hooks(context).reproject_mcp(app); !st) {
    TLOG_WARN(kLogTarget, "切换供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", app_id(app),
              st.error().display());
  }
}

// The tool's skills folder follows its new live configuration; a failure does not undo the switch.
void warn_skills(AppContext& context, AppType app) {
  if (auto st = hooks(context).project_skills(app); !st) {
    TLOG_WARN(kLogTarget, "切换供应商后同步 {} Skills 失败（将在下次同步时自愈）: {}", app_id(app),
              st.error().display());
  }
}

// OpenCode's OMO cards: one card is current across both variants, and only its variant's
// plugin file exists.
Result<SwitchResult> switch_omo_variant(AppContext& context, const Provider& provider) {
  // Marks the card current first, then writes its plugin file, and removes the other variant's
  // file last. A failed write puts the current mark back and fails the switch; a failed removal
  // comes after the new file is in place, so it only adds a warning.
  const AppType app = AppType::OpenCode;
  const std::string mine = *provider.category;
  const std::string other = mine == "omo" ? "omo-slim" : "omo";
  // Both current ids are read before the mark moves, because the restore below needs the state
  // from before the change.
  auto mine_current = TRY(database::dao::current_id_in_category(context.db, app, mine));
  auto other_current = TRY(database::dao::current_id_in_category(context.db, app, other));
  TRY_VOID(database::dao::set_current_in_category(context.db, app, provider.id, mine));
  if (auto written = hooks(context).omo_write(provider); !written) {
    // The restore prefers this variant's earlier card, then the other variant's, and otherwise
    // clears the mark. For example, when an omo card fails to write and only omo-slim had a
    // current card, that omo-slim id is made current again. The caller gets the write error even
    // when the restore fails too.
    Status restored =
        mine_current ? database::dao::set_current_in_category(context.db, app, *mine_current, mine)
        : other_current
            ? database::dao::set_current_in_category(context.db, app, *other_current, other)
            : database::dao::clear_current_in_category(context.db, app, mine);
    if (!restored) {
      TLOG_WARN(kLogTarget, "切到 {} 写配置失败后还原 OMO 当前项也失败: {}", provider.id,
                restored.error().display());
    }
    return fail(std::move(written.error()));
  }
  SwitchResult result;
  if (auto removed = hooks(context).omo_remove(other); !removed) {
    TLOG_WARN(kLogTarget, "切到 {} 后删除另一个 OMO 变体的配置失败: {}", provider.id,
              removed.error().display());
    result.warnings.push_back(
        fmt::format("omo_variant_cleanup_failed:{}", removed.error().display()));
  }
  return result;
}

// An additive tool: the card's entry is written beside the others and the card marked as owning
// it.
Result<SwitchResult> switch_additive(AppContext& context, AppType app, const Provider& provider) {
  SwitchResult result;
  // The follow-up runs as a callback of the write, and its warnings land in the result through the
  // reference capture, so result must be declared before this call.
  TRY_VOID(write_additive_live(context, app, provider,
                               [&] { result.warnings = after_switch(context, app, provider); }));
  warn_mcp(context, app);
  warn_skills(context, app);
  return result;
}

}  // namespace

namespace detail {

// Picks the write by kind of card and tool: OMO cards, additive tools, then switched tools. For
// switched tools the order matters: the routing check refuses before anything is written, and the
// skills, MCP and follow-up steps run only once the write has succeeded.
Result<SwitchResult> switch_direct(AppContext& context, AppType app, const Provider& provider) {
  const std::string& id = provider.id;
  const bool additive = models::app_type_info(app).additive_mode;
  if (additive) {
    TLOG_INFO(kLogTarget, "[SWITCH] {} 写入 {}（累加式应用）", app_id(app), id);
  } else {
    // This lookup serves the log line only: an error is shown as no current card and does not stop
    // the switch here.
    auto before = effective_current(context.db, app);
    TLOG_INFO(kLogTarget, "[SWITCH] {} 直连：{} → {}，写客户端配置", app_id(app),
              before && *before ? **before : std::string(kNone), id);
  }
  // Tested before the additive branch, so an OMO card gets its variant's plugin file instead of a
  // provider entry.
  if (app == AppType::OpenCode && is_omo_category(provider.category)) {
    return switch_omo_variant(context, provider);
  }
  if (additive) {
    return switch_additive(context, app, provider);
  }
  if (needs_routing(context, app, provider)) {
    return fail(desktop_needs_routing_error());
  }
  // The pointer below points into this local, which therefore has to outlive the write call. Null
  // tells the writer that there is no readable previous card.
  const auto previous_row = TRY(previous_card(context, app));
  const Provider* previous = previous_row ? &*previous_row : nullptr;
  TRY_VOID(write_switched_card(context, app, previous, provider));
  warn_skills(context, app);
  if (app == AppType::Claude) {
    if (auto st = hooks(context).reproject_mcp(app); !st) {
      TLOG_WARN(kLogTarget, "切换供应商后重投影 claude MCP 失败（将在下次同步时自愈）: {}",
                st.error().display());
    }
  }
  SwitchResult result;
  result.warnings = after_switch(context, app, provider);
  return result;
}

}  // namespace detail

namespace {

// Sorts the switch by tool. Tools with their own service and Copilot leave first, then the cards
// that never depend on the mode; everything else takes the mode guard and goes either to a direct
// write or to a route change. The caller must already hold the account guard where the tool needs
// one.
Result<SwitchResult> switch_under_account_guard(AppContext& context, AppType app,
                                                const std::string& id) {
  // These tools are switched by id alone, so no card is read from the database here and an unknown
  // id is left for their own code to report.
  switch (app) {
    case AppType::Pi:
    case AppType::Agy:
    case AppType::Omp:
    case AppType::Qoder:
      return own_service_switch(context, app, id);
    case AppType::Copilot:
      return switch_copilot_provider(context, id);
    default:
      break;
  }
  const Provider provider = TRY(get_provider_checked(context, app, id));

  if (app == AppType::OpenCode && is_omo_category(provider.category)) {
    return switch_direct(context, app, provider);
  }
  if (app == AppType::Kimi) {
    // The sign-in check comes before the write, so a failed check returns with neither the tool's
    // file nor the row touched by this switch.
    TRY_VOID(hooks(context).kimi_ensure_signed_in(provider.settings_config));
    TRY_VOID(switch_kimi(context, provider));
    return SwitchResult{};
  }
  if (app == AppType::Dsh) {
    TRY_VOID(apply_keyed_provider(context, app, provider));
    return SwitchResult{};
  }
  // Official cards of this tool and of CodeBuddy are refused in both modes, before the mode guard
  // is taken, and the message points to the action that does switch the account.
  if (app == AppType::WorkBuddy && is_official(provider)) {
    return fail(localized(
        "workbuddy.switch.official",
        "WorkBuddy 官方登录卡不写进模型配置；在供应商列表点这张卡的「添加」会切换到它绑定的账号",
        "WorkBuddy official sign-in cards are not written to the model config; "
        "click Add on the card in the provider list to switch to its account"));
  }
  if (app == AppType::Codebuddy && is_official(provider)) {
    return fail(localized("codebuddy.official.not_a_model",
                          "CodeBuddy 官方登录卡不会写进 "
                          "models.json，请在供应商列表里点这张卡的「添加」切换到它的账号",
                          "CodeBuddy official sign-in cards are not written to models.json; click "
                          "Add on the card in the provider list to sign in with its account"));
  }

  // The guard stays in this local until the function returns, covering both the direct write and
  // the route change. The mode is read only after the guard is held; read earlier, it could be out
  // of date by the time the branch is chosen.
  auto mode_guard = TRY(acquire_switch_mode_guard(context, app));
  const mode::ModeState state = app_mode_state(app);
  if (state.mode != mode::Mode::Proxy) {
    return switch_direct(context, app, provider);
  }
  // Codex is the one exception: an official card passes when uses_codex_official_auth accepts it.
  // Every other official card is refused before the route is touched.
  if (is_official(provider) &&
      !(app == AppType::Codex && mode::uses_codex_official_auth(provider))) {
    return fail(localized("switch.official_blocked_by_proxy",
                          "路由模式下不能切换到官方供应商，使用代理访问官方 API "
                          "可能导致账号被封禁。请先退出路由模式，或选择第三方供应商。",
                          "Cannot switch to an official provider in routing mode. Using a proxy "
                          "with official APIs may cause account bans."));
  }
  TLOG_INFO(kLogTarget, "[SWITCH] {} 代理模式：路由 {} → {}", app_id(app),
            state.proxy_route.value_or(std::string(kNone)), id);
  // In routing mode this function calls only the route hook, not switch_direct; how the route
  // moved is returned to the caller in result.route.
  auto outcome = hooks(context).switch_route(app, provider);
  if (!outcome) {
    return fail(AppError::message(fmt::format("切换路由失败: {}", outcome.error())));
  }
  SwitchResult result;
  result.route = *outcome;
  return result;
}

// Chooses the log level by outcome: info for a plain success, warning when the result carries
// warnings, error for a failure.
void log_switch_outcome(AppType app, const std::string& id, const Result<SwitchResult>& result) {
  if (result) {
    if (result->warnings.empty()) {
      TLOG_INFO(kLogTarget, "[SWITCH] {} 切到 {} 完成", app_id(app), id);
    } else {
      std::vector<std::string> quoted;
      for (const auto& w : result->warnings) {
        quoted.push_back(fmt::format("\"{}\"", w));
      }
      TLOG_WARN(kLogTarget, "[SWITCH] {} 切到 {} 完成，有警告: [{}]", app_id(app), id,
                fmt::join(quoted, ", "));
    }
    return;
  }
  const AppError& error = result.error();
  // These two keys are expected refusals of a request rather than faults, so they are logged as
  // info and stay out of the error log.
  if (error.kind == ErrorKind::Localized && (error.key == "switch.official_blocked_by_proxy" ||
                                             error.key == "copilot.switch.unsupported")) {
    TLOG_INFO(kLogTarget, "[SWITCH] {} 拒绝切到 {}: {}", app_id(app), id, error.display());
    return;
  }
  // The error text is folded onto one line so that a multi-line message stays a single log entry.
  TLOG_ERROR(kLogTarget, "[SWITCH] {} 切到 {} 失败: {}", app_id(app), id,
             one_line(error.display()));
}

}  // namespace

Result<SwitchResult> switch_provider(AppContext& context, AppType app, const std::string& id) {
  // A tool's file that had to lose its other names (hard links) is a warning of the switch.
  core::fs::ScopedWriteNotices notices;
  // The lambda bounds the guard's lifetime. TRY also returns from the lambda and not from
  // switch_provider, so a failure to get the lock still reaches the logging below.
  Result<SwitchResult> result = [&]() -> Result<SwitchResult> {
    auto account_guard = TRY(acquire_account_switch_guard(context, app));
    return switch_under_account_guard(context, app, id);
  }();
  // Notices are added only to a successful result, and before logging, so a switch with notices is
  // logged as finished with warnings.
  if (result) {
    for (std::string& notice : notices.take()) {
      result->warnings.push_back(std::move(notice));
    }
  }
  // The guards are released before the outcome is logged.
  log_switch_outcome(app, id, result);
  return result;
}

}  // namespace tallowby::services::provider
