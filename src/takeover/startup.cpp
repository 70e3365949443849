#include "takeover/startup.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <functional>
#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "database/dao/live_backups.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "live/engine.hpp"
#include "live/jsonc_editor.hpp"
#include "mode/current.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "services/app_context.hpp"
#include "services/provider/codex_official_models.hpp"
#include "services/provider/endpoints.hpp"
#include "services/proxy/mode_lock.hpp"
#include "services/proxy/service.hpp"
#include "settings/settings_store.hpp"
#include "takeover/batch.hpp"
#include "takeover/codex_models.hpp"
#include "takeover/entry.hpp"
#include "takeover/routes.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/wrapper.hpp"
#include "tools/codex/client_generations.hpp"
#include "tools/codex/files.hpp"
#include "tools/settings_keys.hpp"

namespace tallowby::takeover {
namespace {

using models::AppType;
using models::Provider;
namespace fs = std::filesystem;

constexpr std::string_view kRootTarget = "tallowby_lib";
constexpr std::string_view kProviderTarget = "tallowby_lib::services::provider";
constexpr std::string_view kScrubbedFlag = "gemini_common_config_credentials_scrubbed_v1";
constexpr std::string_view kScrubAudit = "gemini_common_config_scrub_audit_v1";

AppError text(std::string t) { return AppError::message(std::move(t)); }
std::string_view startup_id_of(AppType app) { return models::app_type_id(app); }

// Guarded by g_mu: the start-up attach failures, the tray notices, the navigation slot.
std::mutex g_mu;
std::vector<StartupAttachFailure> g_failures;
std::vector<std::pair<AppType, bool>> g_tray_notices;
std::optional<json::Value> g_navigation;
bool g_finished = false;

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string trim(std::string_view s) { return std::string(core::trim_white_space(s)); }

// Env entries of `settings` whose value equals the snippet's value for that name are removed.
json::Value remove_snippet_from_settings(const json::Value& settings, const json::Value& snippet) {
  json::Value out = settings;
  if (!out.is_object() || !out.contains("env") || !out["env"].is_object()) {
    return out;
  }
  json::Value& env = out["env"];
  for (const auto& [name, value] : snippet.items()) {
    auto it = env.find(name);
    if (it != env.end() && json::equal(*it, value)) {
      env.erase(it);
    }
  }
  return out;
}

Status write_secret_json(const fs::path& path, const json::Value& value) {
  return core::fs::write_file_atomic(path, json::dump_pretty(value),
                                     core::fs::WriteOptions{.secret = true});
}

bool stack_flag(AppContext& context, AppType app) {
  if (!models::app_type_info(app).supports_stack) {
    return false;
  }
  auto stack = mode::app_stack_state(mode_home(context), app);
  return stack && stack->enabled;
}

}  // namespace

json::Value StartupAttachFailure::to_json() const {
  json::Value out = json::Value::object();
  out["appType"] = app_type;
  out["stack"] = stack;
  out["error"] = error;
  return out;
}

std::vector<StartupAttachFailure> take_startup_attach_failures() {
  std::lock_guard lk(g_mu);
  return std::exchange(g_failures, {});
}

std::vector<StartupAttachFailure> peek_startup_attach_failures() {
  std::lock_guard lk(g_mu);
  return g_failures;
}

void store_tray_navigation(json::Value request) {
  std::lock_guard lk(g_mu);
  g_navigation = std::move(request);
}

std::optional<json::Value> take_tray_navigation_state() {
  std::lock_guard lk(g_mu);
  return std::exchange(g_navigation, std::nullopt);
}

std::vector<std::pair<AppType, bool>> startup_tray_notices() {
  std::lock_guard lk(g_mu);
  return g_tray_notices;
}

bool startup_task_finished() {
  std::lock_guard lk(g_mu);
  return g_finished;
}

void reset_startup_handoff_for_test() {
  std::lock_guard lk(g_mu);
  g_failures.clear();
  g_tray_notices.clear();
  g_finished = false;
}

awaitable<void> publish_startup_notices_to_tray(AppContext& context) {
  // A copy: the interface takes the list itself, whenever it asks.
  const std::vector<StartupAttachFailure> failures = peek_startup_attach_failures();
  {
    std::lock_guard lk(g_mu);
    for (const auto& failure : failures) {
      auto parsed = models::parse_app_type(failure.app_type);
      if (!parsed) {
        continue;
      }
      bool seen = false;
      for (const auto& [app, flag] : g_tray_notices) {
        seen = seen || app == *parsed;
      }
      if (!seen) {
        g_tray_notices.emplace_back(*parsed, failure.stack);
      }
    }
    g_finished = true;
  }
  auto refresh = context.proxy_service->refresh_tray_menu();
  co_await std::move(refresh);
}

Result<bool> remove_gemini_env_entries(
    const fs::path& env_path, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::error_code ec;
  if (!fs::exists(env_path, ec)) {
    return false;
  }
  auto read = core::fs::read_file_bytes(env_path);
  if (!read) {
    return fail(AppError::io(env_path.string(), read.error()));
  }
  const std::string& bytes = *read;
  std::vector<std::string> kept;
  bool dropped = false;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const auto nl = bytes.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(bytes.substr(start));
      break;
    }
    lines.push_back(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  for (const auto& raw : lines) {
    std::string t = trim(raw);
    if (t.starts_with("export ")) {
      t = t.substr(7);
    }
    bool drop = false;
    if (!t.empty() && !t.starts_with("#")) {
      if (auto eq = t.find('='); eq != std::string::npos) {
        const std::string name = trim(t.substr(0, eq));
        const std::string value = trim(t.substr(eq + 1));
        for (const auto& [n, v] : pairs) {
          if (n == name && v == value) {
            drop = true;
          }
        }
      }
    }
    if (drop) {
      dropped = true;
    } else {
      kept.push_back(raw);
    }
  }
  if (!dropped) {
    return false;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += kept[i];
  }
  TRY_VOID(core::fs::write_file_atomic(env_path, out, core::fs::WriteOptions{.secret = true}));
  return true;
}

Status scrub_gemini_common_config_credentials(AppContext& context, const fs::path& gemini_env,
                                              const fs::path& backup_dir) {
  const database::Database& db = context.db;
  if (auto done = database::dao::get_setting(db, kScrubbedFlag); done && *done) {
    auto parsed = json::parse(**done);
    if (parsed && parsed->is_boolean() && parsed->get<bool>()) {
      return {};
    }
  }
  auto set_done = [&db] { return database::dao::set_setting(db, kScrubbedFlag, "true"); };
  auto snippet_text = TRY(database::dao::get_common_config(db, AppType::Gemini));
  if (!snippet_text) {
    return set_done();
  }
  auto snippet = json::parse(*snippet_text);
  if (!snippet || !snippet->is_object()) {
    return set_done();
  }
  json::Value removed = json::Value::object();
  json::Value kept = json::Value::object();
  for (const auto& [name, value] : snippet->items()) {
    (tools::is_sensitive_key(name) ? removed : kept)[name] = value;
  }
  if (removed.empty()) {
    return set_done();
  }
  TLOG_WARN(kProviderTarget, "检测到 {} 个凭据键残留在 Gemini 通用配置片段中，开始一次性清理",
            removed.size());
  auto providers = TRY(database::dao::list_providers(db, AppType::Gemini));
  std::vector<Provider> changed;
  for (const auto& [id, provider] : providers) {
    json::Value next = remove_snippet_from_settings(provider.settings_config, removed);
    if (!json::equal(next, provider.settings_config)) {
      Provider copy = provider;
      copy.settings_config = std::move(next);
      changed.push_back(std::move(copy));
    }
  }
  json::Value audit = json::Value::object();
  audit["removedFromSnippet"] = json::Value::array();
  for (const auto& [name, value] : removed.items()) {
    audit["removedFromSnippet"].push_back(name);
  }
  audit["providers"] = json::Value::array();
  for (const auto& p : changed) {
    audit["providers"].push_back(p.id);
  }
  if (!TRY(database::dao::get_setting(db, kScrubAudit))) {
    TRY_VOID(database::dao::set_setting(db, kScrubAudit, json::dump_compact(audit)));
  }
  if (!changed.empty()) {
    // The rows lose a key of their own card here: keep what they held first, owner-only.
    json::Value copy = json::Value::object();
    for (const auto& p : changed) {
      copy[p.id] = providers.at(p.id).settings_config;
    }
    const fs::path path = backup_dir / fmt::format("gemini-credential-scrub-{}.json", utc_stamp());
    if (auto st = write_secret_json(path, copy); !st) {
      return fail(
          text(fmt::format("保存 Gemini 供应商清理前的备份失败: {}", st.error().display())));
    }
    TLOG_INFO(kProviderTarget, "清理前的 Gemini 供应商配置已备份到 {}", path.string());
  }
  for (const auto& p : changed) {
    TRY_VOID(database::dao::save_provider(db, AppType::Gemini, p));
    TLOG_INFO(kProviderTarget, "已从 Gemini 供应商 '{}' 中清除泄漏的共享凭据", p.id);
  }
  if (auto backup = TRY(database::dao::get_live_backup(db, AppType::Gemini))) {
    auto original = json::parse(backup->original_config);
    if (!original) {
      return fail(
          text(fmt::format("解析 Gemini 代理接管备份失败: {}", original.error().display())));
    }
    json::Value next = remove_snippet_from_settings(*original, removed);
    if (!json::equal(next, *original)) {
      TRY_VOID(database::dao::save_live_backup(db, AppType::Gemini, json::dump_compact(next)));
      TLOG_INFO(kProviderTarget, "已从 Gemini 代理接管备份中清除泄漏的共享凭据");
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : removed.items()) {
    if (value.is_string()) {
      pairs.emplace_back(name, value.get<std::string>());
    }
  }
  if (TRY(remove_gemini_env_entries(gemini_env, pairs))) {
    TLOG_INFO(kProviderTarget, "已从 ~/.gemini/.env 中清除泄漏的共享凭据");
  }
  if (kept.empty()) {
    TRY_VOID(database::dao::set_common_config(db, AppType::Gemini, std::nullopt));
  } else {
    const std::string pretty = json::dump_pretty(kept);
    TRY_VOID(database::dao::set_common_config(db, AppType::Gemini, std::string_view(pretty)));
  }
  TRY_VOID(set_done());
  TLOG_INFO(kProviderTarget, "Gemini 通用配置凭据清理完成");
  return {};
}

bool export_legacy_takeover_backup(AppContext& context, AppType app, const fs::path& backup_dir) {
  auto row = database::dao::get_live_backup(context.db, app);
  if (!row) {
    TLOG_WARN(kModeLogTarget, "读取 {} 的旧接管备份失败: {}", startup_id_of(app), row.error().display());
    return false;
  }
  if (!*row) {
    return false;
  }
  json::Value content = json::Value::object();
  content["app"] = std::string(startup_id_of(app));
  content["backedUpAt"] = (*row)->backed_up_at;
  auto original = json::parse((*row)->original_config);
  content["originalConfig"] = original ? *original : json::Value((*row)->original_config);
  // The backup holds the user's keys: owner-only file in owner-only folders.
  const fs::path folder = backup_dir / "proxy-live-backup";
  const fs::path path = folder / fmt::format("{}-{}.json", startup_id_of(app), utc_stamp());
  if (auto st = write_secret_json(path, content); !st) {
    TLOG_WARN(kModeLogTarget, "转存 {} 的旧接管备份失败，保留数据库里的备份行: {}", startup_id_of(app),
              st.error().display());
    return true;
  }
  if (auto st = database::dao::delete_live_backup(context.db, app); !st) {
    TLOG_WARN(kModeLogTarget, "删除 {} 的旧接管备份失败: {}", startup_id_of(app), st.error().display());
  } else {
    TLOG_INFO(kModeLogTarget, "{} 的旧接管备份已转存到 {} 并从数据库删除", startup_id_of(app),
              path.string());
  }
  return true;
}

std::optional<Provider> claude_desktop_startup_provider(AppContext& context) {
  auto current = mode::current_provider_for_app(context.db, AppType::ClaudeDesktop);
  if (!current || !*current) {
    return std::nullopt;
  }
  const Provider& card = **current;
  if (card.id == kClaudeDesktopOfficialId || !card.meta ||
      card.meta->claude_desktop_mode != models::ClaudeDesktopMode::Proxy) {
    return std::nullopt;
  }
  return card;
}

Status migrate_claude_desktop_mapping_card(AppContext& context, mode::ModeState& state,
                                           const Provider& card) {
  state.attached = true;
  state.mode = mode::Mode::Proxy;
  state.proxy_route = card.id;
  TRY_VOID(
      publish_target_now(context, AppType::ClaudeDesktop, mode::new_mode_write_context(state)));
  if (auto seeded = database::dao::seed_official_provider(context.db, kClaudeDesktopOfficialId,
                                                          AppType::ClaudeDesktop);
      !seeded) {
    return fail(text(seeded.error().display()));
  }
  if (auto set = settings::set_current_provider(AppType::ClaudeDesktop,
                                                std::string(kClaudeDesktopOfficialId));
      !set) {
    return fail(text(set.error().display()));
  }
  TLOG_INFO(kModeLogTarget,
            "Claude Desktop 旧版映射卡 {} 迁移为路由模式：路由到这张卡，直连指针改为官方", card.id);
  return {};
}

Status clear_agy_settings_model(AppContext& context, const fs::path& settings_path) {
  const mode::PublishStep publish = mode::publish_step_for(context.db);
  auto guard = TRY(mode::begin_live_write(mode_home(context),
                                          std::string(models::app_type_id(AppType::Agy)), publish));
  std::vector<mode::PlannedFile> files;
  std::error_code ec;
  if (fs::exists(settings_path, ec)) {
    // JSON with comments: only the key goes, the comments and the layout stay.
    auto drop_model = [](const live::Path& path,
                         const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
      if (!current) {
        return live::OptBytes();
      }
      auto as_live = [&path](const AppError& e) {
        return std::unexpected(live::LiveError::io_other(path.string(), e.display()));
      };
      auto doc = live::jsonc_parse_document(*current);
      if (!doc) {
        return as_live(doc.error());
      }
      json::Value next = doc->value;
      if (!next.contains("model")) {
        return current;
      }
      next.erase("model");
      if (auto set = live::jsonc_set_root_value(*doc, next); !set) {
        return as_live(set.error());
      }
      auto text = live::jsonc_render_checked(*doc);
      if (!text) {
        return as_live(text.error());
      }
      return live::OptBytes(std::move(*text));
    };
    files.push_back({settings_path, false, std::move(drop_model)});
  }
  TRY_VOID(mode::run_live_write(guard, "apply", std::move(files), mode::PendingTarget{}, publish));
  return {};
}

namespace {

awaitable<Status> restore_locked(AppContext& context, AppType app, const fs::path& backup_dir,
                                 std::shared_ptr<AppContext> keep_alive, bool* attach_tried) {
  const mode::Path& home = mode_home(context);
  const bool legacy_row = export_legacy_takeover_backup(context, app, backup_dir);
  mode::ModeState state = mode::app_mode_state(home, app);
  const bool placeholder = !state.attached && services::provider::live_config_has_proxy_placeholder(
                                                  context.tool_writers, context.db, app);
  bool proxy = false;
  if (app != AppType::ClaudeDesktop) {
    proxy = database::dao::get_proxy_switches(context.db, app).first;
  } else if (!state.mode) {
    // Older versions served Claude Desktop through a proxy-mode card made current.
    if (auto card = claude_desktop_startup_provider(context)) {
      CO_TRY_VOID(migrate_claude_desktop_mapping_card(context, state, *card));
      proxy = true;
    }
  }
  if (!placeholder && !legacy_row && state.mode) {
    proxy = *state.mode == mode::Mode::Proxy;
  }
  const bool attached = state.attached || placeholder;
  if (proxy) {
    if (attach_tried != nullptr) {
      *attach_tried = true;
    }
    mode::ModeState published = state;
    published.mode = mode::Mode::Proxy;
    published.attached = attached;
    CO_TRY_VOID(publish_target_now(context, app, mode::new_mode_write_context(published)));
    auto attach = apply_proxy_takeover(context, app, std::nullopt, StackChoice::Keep, "attach",
                                       std::move(keep_alive));
    Status attached_ok = co_await std::move(attach);
    if (attached_ok) {
      co_return Status{};
    }
    const std::string error = attached_ok.error().display();
    TLOG_ERROR(kModeLogTarget, "启动时接上 {} 的代理失败，退回直连: {}", startup_id_of(app), error);
    {
      std::lock_guard lk(g_mu);
      g_failures.push_back({std::string(startup_id_of(app)), stack_flag(context, app), error});
    }
    AppContext* ctx = &context;
    auto job = runtime::erased_job([ctx, app] { return exit_or_detach_mode(*ctx, app, false); });
    Status back = co_await runtime::blocking_try(std::move(job));
    if (!back) {
      co_return back;
    }
    co_return attached_ok;
  }
  if (!attached && state.mode && *state.mode == mode::Mode::Direct) {
    co_return Status{};
  }
  if (placeholder) {
    TLOG_WARN(kModeLogTarget, "{} 的客户端配置里有旧版接管留下的代理占位符，已写回直连配置",
              startup_id_of(app));
  }
  if (!attached) {
    co_return Status{};
  }
  mode::RouteTarget routed;
  routed.attached = true;
  routed.provider = mode::provider_by_optional_id(context.db, app, state.proxy_route);
  routed.contract = state.contract;
  mode::ModeState next = state;
  next.mode = mode::Mode::Direct;
  next.attached = false;
  next.contract.reset();
  AppContext* ctx = &context;
  auto job = runtime::erased_job([ctx, app, &routed, &next] {
    return restore_direct_config(*ctx, app, "exit", routed, mode::new_mode_write_context(next));
  });
  co_return co_await runtime::blocking_try(std::move(job));
}

}  // namespace

awaitable<Status> restore_app_mode_at_startup(AppContext& context, AppType app, fs::path backup_dir,
                                              std::shared_ptr<AppContext> keep_alive,
                                              bool* attach_tried) {
  // Re-attaching starts the server: shared under the gate, like an entry.
  auto gate = co_await context.proxy_service->takeover_gate().lock_shared();
  auto lock = services::proxy::lock_app_for_mode_change(*context.switch_locks, context.db,
                                                        mode_home(context), app);
  auto guard = co_await std::move(lock);
  if (!guard) {
    co_return fail(text(guard.error().display()));
  }
  auto restore = restore_locked(context, app, backup_dir, std::move(keep_alive), attach_tried);
  co_return co_await std::move(restore);
}

awaitable<void> rewrite_codex_after_official_models_change(AppContext& context,
                                                           const ModeStartupHooks& hooks) {
  if (!hooks.take_official_models_changed || !hooks.take_official_models_changed()) {
    co_return;
  }
  std::optional<std::string> error;
  {
    auto lock = services::proxy::lock_app_for_mode_change(*context.switch_locks, context.db,
                                                          mode_home(context), AppType::Codex);
    auto guard = co_await std::move(lock);
    if (!guard) {
      error = guard.error().display();
    } else {
      auto move = move_route_if_routed(context, AppType::Codex);
      error = co_await std::move(move);
    }
  }
  if (error) {
    if (hooks.raise_official_models_changed) {
      hooks.raise_official_models_changed();
    }
    TLOG_WARN(kModeLogTarget, "Codex 官方模型列表更新后重写客户端文件失败，下次检查再试: {}",
              *error);
  }
}

namespace {

awaitable<void> codex_official_models_task(std::shared_ptr<AppContext> context,
                                           ModeStartupHooks hooks) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto check = check_codex_official_models(*context);
    co_await std::move(check);
    auto rewrite = rewrite_codex_after_official_models_change(*context, hooks);
    co_await std::move(rewrite);
    boost::asio::steady_timer timer(executor, hooks.codex_check_period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

awaitable<void> mode_startup_task(std::shared_ptr<AppContext> context, ModeStartupHooks hooks) {
  AppContext& ctx = *context;
  if (!hooks.take_official_models_changed) {
    // The program's one official model list, as the stack view reads it.
    AppContext* raw = &ctx;
    const std::function<services::provider::CodexOfficialModels&()> list =
        [raw]() -> services::provider::CodexOfficialModels& { return codex_official_models(*raw); };
    // A failed rewrite is retried at the next check: the list's own flag cannot be raised from
    // here, so the retry is remembered beside it.
    auto retry = std::make_shared<std::atomic<bool>>(false);
    hooks.take_official_models_changed = [list, retry] {
      const bool changed = list().take_changed();
      return retry->exchange(false) || changed;
    };
    hooks.raise_official_models_changed = [retry] { retry->store(true); };
  }
  {
    AppContext* raw = &ctx;
    const ModeStartupHooks* h = &hooks;
    auto job = runtime::erased_job([raw, h] {
      return scrub_gemini_common_config_credentials(*raw, h->gemini_env, h->backups_dir);
    });
    Status scrubbed = co_await runtime::blocking_try(std::move(job));
    if (!scrubbed) {
      TLOG_WARN(kModeLogTarget, "清理 Gemini 通用配置泄漏凭据失败: {}", scrubbed.error().display());
    }
  }
  // A server someone started meanwhile (the user, through the interface) is not the task's to
  // stop: only one a re-attachment of the task may have started.
  bool attach_tried = false;
  for (AppType app : mode_tool_order()) {
    auto restore = restore_app_mode_at_startup(ctx, app, hooks.backups_dir, context, &attach_tried);
    Status restored = co_await std::move(restore);
    if (!restored) {
      TLOG_ERROR(kModeLogTarget, "启动时恢复 {} 的模式失败: {}", startup_id_of(app),
                 restored.error().display());
    }
  }
  {
    auto gate = co_await ctx.proxy_service->takeover_gate().lock();
    const mode::Path& home = mode_home(ctx);
    auto probe = runtime::erased_job([&home] { return mode::any_app_in_proxy_mode(home); });
    auto any = co_await runtime::blocking(std::move(probe));
    if (attach_tried && any && !*any && co_await ctx.proxy_service->proxy_service_is_running()) {
      Status stopped = co_await ctx.proxy_service->stop_proxy_service();
      if (!stopped) {
        TLOG_WARN(kModeLogTarget, "停止代理服务失败: {}", stopped.error().display());
      }
    }
  }
  {
    // Codex's client generations, then the removal of the old Antigravity shell wrapper.
    AppContext* raw = &ctx;
    auto steps = runtime::erased_job([raw]() -> Status {
      const fs::path home = core::fs::get_home_dir();
      const auto codex_dir =
          tools::codex::codex_config_dir(home, settings::config_dir_override(AppType::Codex));
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      tools::codex::record_codex_client_generations(live::home_app_dir(), codex_dir,
                                                    static_cast<std::uint64_t>(now));
      const fs::path agy_root =
          tools::antigravity::agy_config_dir(tools::antigravity::normalize_agy_config_dir_override(
                                                 settings::config_dir_override(AppType::Agy)),
                                             home);
      auto removed = tools::antigravity::remove_agy_shell_wrapper(
          tools::antigravity::agy_cli_dir(agy_root), home);
      // The wrapper pinned a model in the CLI's settings: once it is gone, so is that key.
      Status cleaned =
          removed ? (*removed ? clear_agy_settings_model(
                                    *raw, tools::antigravity::agy_settings_json_path(agy_root))
                              : Status{})
                  : Status(fail(std::move(removed.error())));
      if (!cleaned) {
        TLOG_WARN(kModeLogTarget, "清理旧版 agy 启动器失败: {}", cleaned.error().display());
      }
      return {};
    });
    (void)co_await runtime::blocking_try(std::move(steps));
  }
  auto publish = publish_startup_notices_to_tray(ctx);
  co_await std::move(publish);
  ctx.runtime.spawn(codex_official_models_task(context, hooks));
  if (hooks.start_background_tasks) {
    hooks.start_background_tasks();
  }
}

}  // namespace tallowby::takeover
