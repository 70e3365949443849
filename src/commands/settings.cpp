#include "commands/settings.hpp"

#include <fmt/format.h>

#include "commands/copilot_vscode.hpp"
#include "commands/frame.hpp"
#include "commands/tray.hpp"
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/log_config.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/codex_readers.hpp"
#include "mode/current.hpp"
#include "services/app_context.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"
#include "services/qoder_edition.hpp"
#include "services/sync/s3_sync.hpp"
#include "services/sync/webdav_sync.hpp"
#include "services/updates/update_service.hpp"
#include "settings/settings_store.hpp"
#include "shell/autostart.hpp"
#include "takeover/batch.hpp"
#include "tools/codex/history/unify_task.hpp"
#include "tools/copilot_vscode/status.hpp"

namespace tallowby::commands {

namespace {

constexpr std::string_view kTarget = "tallowby_lib::commands::settings";

// The autostart layer already names the failed step ("启用开机自启失败: …"); the command adds
// that context only to a cause that lacks it (the executable path lookup, for one).
AppError auto_launch_failure(std::string_view prefix, const AppError& cause) {
  std::string text = cause.display();
  if (text.starts_with(prefix)) {
    return AppError::message(std::move(text));
  }
  return AppError::message(fmt::format("{}{}", prefix, text));
}

// The texts of one Codex group: the warning and the failed roll-back are log lines, the failure
// is what the command answers.
struct GroupTexts {
  std::string_view warning;
  std::string_view rollback_failed;
  std::string_view failure;
};

constexpr GroupTexts kStackTexts{
    "Codex 聚合设置变更后重写客户端配置失败，回滚设置: {}", "回滚 Codex 聚合设置失败: {}",
    "聚合设置未生效（Codex 配置重写失败） (The aggregation setting did not take effect: "
    "rewriting the Codex config failed): {}"};
constexpr GroupTexts kPauseTexts{
    "「暂停使用官方登录」变更后重写 Codex 配置失败，回滚设置: {}",
    "回滚「暂停使用官方登录」设置失败: {}",
    "「暂停使用官方登录」未生效（Codex 配置重写失败） (\"Pause the official login\" did not "
    "take effect: rewriting the Codex config failed): {}"};

constexpr GroupTexts kPreserveTexts{
    "「非接管切换时保留官方登录」变更后重写 Codex 配置失败，回滚设置: {}",
    "回滚「非接管切换时保留官方登录」设置失败: {}",
    "「非接管切换时保留官方登录」未生效（Codex 配置重写失败） (\"Keep official login for direct "
    "switches\" did not take effect: rewriting the Codex config failed): {}"};
constexpr GroupTexts kUnifyTexts{"统一 Codex 会话历史开关变更后重写 live 配置失败，回滚设置: {}",
                                 "回滚统一会话开关设置失败: {}",
                                 "统一 Codex 会话历史开关未生效（live 配置重写失败）: {}"};

// Codex's stored card by id; none when it is gone.
Result<std::optional<models::Provider>> codex_card(services::AppContext& ctx,
                                                   const std::string& id) {
  auto cards = TRY(database::dao::list_providers(ctx.db, models::AppType::Codex));
  auto it = cards.find(id);
  if (it == cards.end()) {
    return std::optional<models::Provider>();
  }
  return std::optional<models::Provider>(it->second);
}

bool runs_on_official_login(const models::Provider& p) {
  return services::provider::is_official(p) || mode::uses_codex_official_auth(p);
}

// After "keep the official login" changed: a third-party card that Codex uses directly is
// written again, so its files keep or drop the official login. True when it rewrote.
Result<bool> reapply_codex_for_preserve_auth_change(services::AppContext& ctx) {
  namespace detail = services::provider::detail;
  // The lock is held in the answer it came in: moved out into a local optional, g++ 12 cannot
  // tell that the optional it destroys was filled (its false report for std::optional).
  const auto guard = detail::acquire_mode_guard(ctx, models::AppType::Codex);
  if (!guard) {
    return fail(guard.error());
  }
  if (detail::is_proxy_mode(models::AppType::Codex)) {
    return false;
  }
  auto id = TRY(detail::effective_current(ctx.db, models::AppType::Codex));
  if (!id) {
    return false;
  }
  auto card = TRY(codex_card(ctx, *id));
  if (!card || runs_on_official_login(*card)) {
    return false;
  }
  TRY_VOID(services::provider::write_live_for_provider(ctx, models::AppType::Codex, *card));
  return true;
}

// After the history unification switch changed: an official card (or one on the official
// login) is applied again, so Codex's files name the unified history. True when it rewrote.
Result<bool> reapply_codex_for_unify_change(services::AppContext& ctx) {
  const std::string id = TRY(services::provider::current_provider(ctx, models::AppType::Codex));
  if (id.empty()) {
    return false;
  }
  auto card = TRY(codex_card(ctx, id));
  if (!card || !runs_on_official_login(*card)) {
    return false;
  }
  // Re-applied under Codex's mode guard, which the call takes itself.
  TRY(services::provider::reapply_current_provider(ctx, models::AppType::Codex));
  return true;
}

// Logs the failure, rolls the group's fields back on top of the current settings and answers
// the group's failure text.
template <class Restore>
Result<bool> roll_back(const GroupTexts& texts, const AppError& error, Restore restore) {
  const std::string why = error.display();
  TLOG_WARN(kTarget, "{}", fmt::format(fmt::runtime(texts.warning), why));
  settings::AppSettings current = settings::settings_snapshot();
  restore(current);
  if (auto st = settings::update_settings(std::move(current)); !st) {
    TLOG_ERROR(kTarget, "{}",
               fmt::format(fmt::runtime(texts.rollback_failed), st.error().display()));
  }
  return fail(AppError::message(fmt::format(fmt::runtime(texts.failure), why)));
}

// The history unification on a blocking worker; the save does not wait for it.
void start_unify_migration_task(services::AppContext& ctx) {
  namespace history = tools::codex::history;
  boost::asio::post(ctx.runtime.blocking_pool(),
                    [env = history::current_history_env(), emit = ctx.emit] {
                      try {
                        history::run_unify_migration_task(env, emit);
                      } catch (const std::exception& e) {
                        TLOG_ERROR(kTarget, "✗ Codex official history unify migration failed: {}",
                                   e.what());
                      }
                    });
}

template <class T>
awaitable<Result<T>> read_setting_record(std::shared_ptr<services::AppContext> state,
                                         Result<T> (*read)(const database::Database&)) {
  auto body = [state, read] { return read(state->db); };
  co_return co_await runtime::blocking_try(std::move(body));
}

template <class T>
awaitable<Result<bool>> store_setting_record(std::shared_ptr<services::AppContext> state,
                                             Status (*write)(const database::Database&, const T&),
                                             T config) {
  auto body = [state, write, config = std::move(config)] { return write(state->db, config); };
  auto stored = co_await runtime::blocking_try(std::move(body));
  if (!stored) {
    co_return fail(std::move(stored.error()));
  }
  co_return true;
}

}  // namespace

settings::AppSettings merge_incoming_settings(const settings::AppSettings& old,
                                              settings::AppSettings incoming) {
  // The interface never receives the secrets, so an empty one means "unchanged" — by the sync
  // settings' own rules, so a stored password never goes with a form naming another server.
  if (!incoming.webdav_sync) {
    incoming.webdav_sync = old.webdav_sync;
  } else {
    incoming.webdav_sync =
        services::sync::keep_stored_passphrase(services::sync::keep_stored_webdav_password(
                                                   std::move(*incoming.webdav_sync),
                                                   old.webdav_sync, true),
                                               old.webdav_sync, false);
  }
  if (!incoming.s3_sync) {
    incoming.s3_sync = old.s3_sync;
  } else {
    incoming.s3_sync =
        services::sync::keep_stored_passphrase(
            services::sync::keep_stored_s3_secret(std::move(*incoming.s3_sync), old.s3_sync, true),
            old.s3_sync, false);
  }
  incoming.local_migrations = old.local_migrations;
  incoming.proxy_client_host = old.proxy_client_host;
  incoming.lightweight_mode = old.lightweight_mode;
  return incoming;
}

SettingsChanges settings_changes(const settings::AppSettings& old,
                                 const settings::AppSettings& next) {
  SettingsChanges c;
  c.unify = old.unify_codex_session_history != next.unify_codex_session_history;
  c.stack =
      old.codex_stack_classic_tools != next.codex_stack_classic_tools ||
      old.codex_stack_subagent_model != next.codex_stack_subagent_model ||
      old.codex_stack_subagent_reasoning_effort != next.codex_stack_subagent_reasoning_effort ||
      old.codex_stack_auto_review_model != next.codex_stack_auto_review_model;
  c.tray_mode = old.native_tray_menu != next.native_tray_menu;
  const settings::VisibleApps all;
  c.visibility = old.visible_apps.value_or(all) != next.visible_apps.value_or(all);
  c.auto_update_off = old.auto_update_enabled && !next.auto_update_enabled;
  c.official_login_pause =
      old.codex_proxy_without_official_login != next.codex_proxy_without_official_login;
  c.preserve_official =
      old.preserve_codex_official_auth_on_switch != next.preserve_codex_official_auth_on_switch;
  const bool old_cn = settings::qoder_edition_is_cn(old);
  const bool new_cn = settings::qoder_edition_is_cn(next);
  c.qoder_edition = old_cn != new_cn;
  c.qoder_folder = new_cn ? old.qoder_cn_config_dir != next.qoder_cn_config_dir
                          : old.qoder_config_dir != next.qoder_config_dir;
  return c;
}

awaitable<Result<settings::AppSettings>> get_settings() {
  settings::AppSettings s = settings::settings_for_interface();
  s.webdav_backup.reset();
  co_return s;
}

awaitable<Result<bool>> save_settings(const CommandContext& ctx, settings::AppSettings incoming) {
  const settings::AppSettings old = settings::settings_snapshot();
  settings::AppSettings next = merge_incoming_settings(old, std::move(incoming));
  const SettingsChanges changes = settings_changes(old, next);

  auto save = [old, next]() -> Status {
    return tools::copilot_vscode::apply_copilot_vscode_settings(
        old.copilot_vscode, next.copilot_vscode, next, copilot_providers_path());
  };
  auto saved = co_await runtime::blocking(std::move(save));
  if (!saved) {
    co_return fail(
        AppError::message(fmt::format("Settings save task failed: {}", saved.error().display())));
  }
  if (!*saved) {
    co_return fail(std::move(saved->error()));
  }

  if ((changes.qoder_edition || changes.qoder_folder) && ctx.services != nullptr) {
    services::AppContext* services_ctx = ctx.services;
    auto sync = [services_ctx] { services::sync_qoder_edition_switch(*services_ctx); };
    auto done = co_await runtime::blocking(std::move(sync));
    if (!done) {
      TLOG_WARN(kTarget, "切换 Qoder 版本失败: {}", done.error().display());
    }
  }
  if (changes.tray_mode) {
    set_tray_left_click_behavior(ctx.app.get());
  } else if (changes.visibility || changes.qoder_edition || changes.qoder_folder) {
    rebuild_tray_menu(ctx.app.get());
  }
  // Switching automatic updates off drops a downloaded update.
  if (changes.auto_update_off && ctx.app) {
    if (auto updates = ctx.app->state<services::updates::UpdateService>()) {
      updates->discard_ready_update();
    }
  }

  // Codex's takeover files follow the stack settings (while its stack is on) and the pause of
  // the official login.
  if (changes.stack && ctx.services != nullptr) {
    auto refresh = takeover::refresh_codex_takeover(*ctx.services, true);
    if (Status st = co_await std::move(refresh); !st) {
      co_return roll_back(kStackTexts, st.error(), [&](settings::AppSettings& s) {
        s.codex_stack_classic_tools = old.codex_stack_classic_tools;
        s.codex_stack_subagent_model = old.codex_stack_subagent_model;
        s.codex_stack_subagent_reasoning_effort = old.codex_stack_subagent_reasoning_effort;
        s.codex_stack_auto_review_model = old.codex_stack_auto_review_model;
      });
    }
  }
  if (changes.official_login_pause && ctx.services != nullptr) {
    auto refresh = takeover::refresh_codex_takeover(*ctx.services, false);
    if (Status st = co_await std::move(refresh); !st) {
      co_return roll_back(kPauseTexts, st.error(), [&](settings::AppSettings& s) {
        s.codex_proxy_without_official_login = old.codex_proxy_without_official_login;
      });
    }
  }
  if (changes.preserve_official && ctx.services != nullptr) {
    services::AppContext* services_ctx = ctx.services;
    Result<bool> outcome = co_await runtime::blocking_try(
        [services_ctx] { return reapply_codex_for_preserve_auth_change(*services_ctx); });
    if (!outcome) {
      co_return roll_back(kPreserveTexts, outcome.error(), [&](settings::AppSettings& s) {
        s.preserve_codex_official_auth_on_switch = old.preserve_codex_official_auth_on_switch;
      });
    }
  }
  if (changes.unify && ctx.services != nullptr) {
    services::AppContext* services_ctx = ctx.services;
    Result<bool> outcome = co_await runtime::blocking_try(
        [services_ctx] { return reapply_codex_for_unify_change(*services_ctx); });
    if (!outcome) {
      // The whole record goes back, not only the switch.
      co_return roll_back(kUnifyTexts, outcome.error(), [&](settings::AppSettings& s) { s = old; });
    }
    if (next.unify_codex_session_history) {
      start_unify_migration_task(*services_ctx);
    } else {
      if (auto st = settings::clear_codex_official_history_unify_migration(); !st) {
        TLOG_WARN(kTarget, "清除统一会话迁移标记失败: {}", st.error().display());
      }
      if (auto st = settings::clear_codex_unify_migrate_existing(); !st) {
        TLOG_WARN(kTarget, "清除统一会话迁移意愿失败: {}", st.error().display());
      }
    }
  }
  co_return true;
}

awaitable<Result<bool>> set_auto_launch(bool enabled) {
  if (enabled) {
    if (auto st = shell::enable_auto_launch(); !st) {
      co_return fail(auto_launch_failure("启用开机自启失败: ", st.error()));
    }
  } else if (auto st = shell::disable_auto_launch(); !st) {
    co_return fail(auto_launch_failure("禁用开机自启失败: ", st.error()));
  }
  co_return true;
}

awaitable<Result<json::Value>> get_log_config(std::shared_ptr<services::AppContext> state) {
  auto body = [state] { return database::dao::get_log_config(state->db); };
  auto config = co_await runtime::blocking_try(std::move(body));
  if (!config) {
    co_return fail(std::move(config.error()));
  }
  co_return models::to_value(*config);
}

awaitable<Result<bool>> set_log_config(std::shared_ptr<services::AppContext> state,
                                       json::Value config) {
  auto parsed = models::decode<core::LogConfig>(config);
  if (!parsed) {
    co_return fail(AppError::message(invalid_args_text("config", "set_log_config", parsed.error())));
  }
  auto stored = co_await store_setting_record(state, &database::dao::set_log_config, *parsed);
  if (!stored) {
    co_return fail(std::move(stored.error()));
  }
  log::set_max_level(core::log_level_filter(*parsed));
  TLOG_INFO(kTarget, "日志配置已更新: enabled={}, level={}", parsed->enabled, parsed->level);
  co_return true;
}

awaitable<Result<models::OptimizerConfig>> get_optimizer_config(
    std::shared_ptr<services::AppContext> state) {
  co_return co_await read_setting_record(std::move(state), &database::dao::get_optimizer_config);
}

awaitable<Result<bool>> set_optimizer_config(std::shared_ptr<services::AppContext> state,
                                             models::OptimizerConfig config) {
  co_return co_await store_setting_record(std::move(state), &database::dao::set_optimizer_config,
                                          config);
}

awaitable<Result<models::RectifierConfig>> get_rectifier_config(
    std::shared_ptr<services::AppContext> state) {
  co_return co_await read_setting_record(std::move(state), &database::dao::get_rectifier_config);
}

awaitable<Result<bool>> set_rectifier_config(std::shared_ptr<services::AppContext> state,
                                             models::RectifierConfig config) {
  co_return co_await store_setting_record(std::move(state), &database::dao::set_rectifier_config,
                                          config);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_settings);
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::save_settings, "settings");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_auto_launch, "enabled");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_log_config, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_log_config, "state", "config");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_optimizer_config, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_optimizer_config, "state", "config");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_rectifier_config, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::set_rectifier_config, "state", "config");
