/*
 * Turns tray clicks and icon pointer events into actions on the application. A menu id is parsed
 * into an event and visited by a dispatcher: window and navigation work runs in the caller, while
 * provider switches and projects go to the blocking pool and the update install runs as a
 * coroutine. The switch is split into a function that decides and acts on the services alone, and
 * a worker that turns its outcome into notices, events and a menu rebuild. Usage refreshes first
 * collect the due queries on a blocking worker, then run them side by side. Notices, time gates
 * and the website address are shared through the application's managed TrayRuntime, and much of
 * the code does less or nothing when that state is absent.
 */
#include "app/tray_actions.hpp"

#include <algorithm>
#include <cstdlib>
#include <boost/asio/post.hpp>
#include <mutex>
#include <vector>

#include "app/deeplink_entry.hpp"
#include "app/lightweight_mode.hpp"
#include "app/tray_panel.hpp"
#include "commands/profile.hpp"
#include "commands/subscription.hpp"
#include "commands/tray.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/dao/profiles.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "live/engine.hpp"
#include "mode/current.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/app_context.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/tray/account_labels.hpp"
#include "services/tray/gather.hpp"
#include "services/tray/listing.hpp"
#include "services/tray/needs_route.hpp"
#include "services/tray/quota.hpp"
#include "services/tray/runtime.hpp"
#include "services/tools_install/join_all.hpp"
#include "services/updates/install.hpp"
#include "services/updates/update_service.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "shell/application.hpp"
#include "shell/opener.hpp"
#include "takeover/startup.hpp"

namespace tallowby::app {

namespace {

using models::AppType;
using services::tray::TrayRouteState;
namespace tray = services::tray;
namespace ev = services::tray::tray_event;

std::string display(AppType app) { return std::string(models::app_type_display_name(app)); }

// Runs the job on the blocking pool so database and file work does not hold up the tray's thread.
// The captured shared pointer keeps the application alive until the job has run, so the
// application must already be owned by a shared_ptr: shared_from_this throws otherwise.
void on_blocking(shell::Application& app, std::function<void(shell::Application&)> job) {
  runtime::asio::post(app.runtime().blocking_pool(),
                      [handle = app.shared_from_this(), job = std::move(job)] { job(*handle); });
}

// Returns a borrowed pointer into the managed TrayRuntime, or null when none is managed. It does
// not extend the runtime's lifetime, so use it at once or within one job and do not store it.
tray::TrayNotices* notices_of(shell::Application& app) {
  auto runtime = app.state<tray::TrayRuntime>();
  return runtime ? &runtime->notices : nullptr;
}

// Scans the tool's whole provider list for the id. A database error and an unknown id both come
// back as a failed Result, so a caller that must tell them apart has only the message.
Result<models::Provider> stored_provider(services::AppContext& context, AppType app,
                                         const std::string& id) {
  auto listed = TRY(database::dao::list_providers(context.db, app));
  for (auto& [pid, provider] : listed) {
    if (pid == id) return std::move(provider);
  }
  return fail(AppError::message(fmt::format("供应商 {} 不存在", id)));
}

// Does nothing unless an update is ready. The shared pointers held in the coroutine frame matter:
// the install works on references to both objects across the suspension below.
awaitable<void> install_update_from_tray(std::shared_ptr<shell::Application> app) {
  auto updates = app->state<services::updates::UpdateService>();
  auto env = app->state<services::updates::InstallEnv>();
  if (!updates || !updates->ready_update_version()) {
    co_return;
  }
  // Starts as a failure so that a missing InstallEnv takes the same path as a failed install: an
  // error in the log and the main window sent to its "about" section.
  Status installed = fail(AppError::message("更新安装未接入 (the update install is not wired)"));
  if (env) {
    auto install = services::updates::install_app_update(*updates, *env,
                                                         updates->ready_update_version()->version);
    installed = co_await std::move(install);
  }
  if (!installed) {
    TLOG_ERROR(kTrayLogTarget, "托盘安装更新失败: {}", installed.error().display());
    request_tray_navigation(*app, {.section = "about"});
  }
}

// One overload per tray event, so std::visit does not compile if an event type is left without a
// handler. Both members are borrowed for the length of the visit; work that outlives it captures
// copies of the event's fields instead.
struct Dispatch {
  shell::Application& app;
  std::string_view id;

  void operator()(const ev::Quit&) const {
    TLOG_INFO(kTrayLogTarget, "退出应用");
    app.request_exit(0);
  }
  void operator()(const ev::ShowMain&) const { show_or_restore_main_window(app); }
  void operator()(const ev::PanelOpen&) const { show_panel_at_cursor(app); }
  void operator()(const ev::OpenWebsite&) const {
    auto runtime = app.state<tray::TrayRuntime>();
    // The address is copied out of the runtime. A missing runtime and an unset address both give
    // an empty string, which is logged and opens nothing.
    const std::string url = runtime ? runtime->website_url : std::string();
    if (url.empty()) {
      TLOG_ERROR(kTrayLogTarget, "打开官方网站失败: {}", "no product site address is configured");
      return;
    }
    if (Status opened = shell::open_with_default_handler(url); !opened) {
      TLOG_ERROR(kTrayLogTarget, "打开官方网站失败: {}", opened.error().display());
    }
  }
  void operator()(const ev::ToggleLightweight&) const { toggle_lightweight_mode(app); }
  void operator()(const ev::InstallUpdate&) const {
    auto updates = app.state<services::updates::UpdateService>();
    // While the install flag is set, another click is dropped here instead of spawning a second
    // install.
    if (updates && updates->install_flag.load()) {
      return;
    }
    app.runtime().spawn(install_update_from_tray(app.shared_from_this()));
  }
  void operator()(const ev::Navigate& n) const { request_tray_navigation(app, n.navigation); }
  void operator()(const ev::ClearProject& c) const {
    on_blocking(app, [scope = c.scope](shell::Application& a) { clear_project_from_tray(a, scope); });
  }
  void operator()(const ev::ApplyProject& p) const {
    TLOG_INFO(kTrayLogTarget, "应用项目: {}（{} 组）", p.profile_id, p.scope);
    // The event is captured by value because the parsed variant is gone once the menu handler
    // returns, which may be before the worker starts.
    on_blocking(app, [p](shell::Application& a) {
      apply_project_from_tray(a, p.profile_id, p.scope);
    });
  }
  void operator()(const ev::SwitchProvider& s) const {
    TLOG_INFO(kTrayLogTarget, "托盘切换 {} 到 {}", display(s.app), s.provider_id);
    on_blocking(app, [s](shell::Application& a) { tray_switch_worker(a, s.app, s.provider_id); });
  }
  void operator()(const ev::Unhandled& u) const {
    // The event brings its own format string with a place for the raw id. fmt::runtime is required
    // because that string is not a compile-time constant; a malformed one makes fmt throw.
    const std::string line = fmt::format(fmt::runtime(u.message), id);
    if (u.error) {
      TLOG_ERROR(kTrayLogTarget, "{}", line);
    } else {
      TLOG_WARN(kTrayLogTarget, "{}", line);
    }
  }
};

}  // namespace

void handle_tray_menu_event(shell::Application& app, std::string_view id) {
  TLOG_INFO(kTrayLogTarget, "处理托盘菜单事件: {}", id);
  std::visit(Dispatch{app, id}, tray::parse_tray_event(id));
}

void open_page_when_no_view(const std::function<std::size_t()>& view_count,
                            const std::function<std::string()>& fresh_url,
                            std::string_view failure_line) {
  // Empty functions are ruled out before view_count is called, since calling an empty
  // std::function throws. One connected view is enough to stop here.
  if (!view_count || !fresh_url || view_count() > 0) {
    return;
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as missing. With DISPLAY="" and
  // WAYLAND_DISPLAY="wayland-0" the second half is false and the page still opens; with both empty
  // it stops.
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    TLOG_INFO(kTrayLogTarget, "没有界面连接，也没有显示环境，不打开浏览器");
    return;
  }
  // The address is requested only now, after each reason to stop has been checked, so a one-time
  // address is not produced and then left unused.
  if (Status opened = shell::open_with_default_handler(fresh_url()); !opened) {
    TLOG_ERROR(kTrayLogTarget, "{}", fmt::format(fmt::runtime(failure_line),
                                                 opened.error().display()));
  }
}

namespace {

// The opener is managed only once the bridge runs, so a call before that returns without opening
// anything.
void open_a_view_when_none(shell::Application& app) {
  auto opener = app.state<MainViewOpener>();
  if (!opener) {
    return;
  }
  open_page_when_no_view(opener->view_count, opener->fresh_url, "打开主界面失败: {}");
}

}  // namespace

void show_or_restore_main_window(shell::Application& app) {
  // An existing window is shown and the lightweight check is skipped. Without a window, only
  // active lightweight mode leads to a rebuild; if the mode is off as well, the call has no
  // effect.
  if (auto main = app.window(shell::kMainWindow)) {
    show_main_window(app, *main);
    open_a_view_when_none(app);
    return;
  }
  if (lightweight_mode_active()) {
    if (Status left = exit_lightweight_mode(app); !left) {
      TLOG_ERROR(kTrayLogTarget, "退出轻量模式重建窗口失败: {}", left.error().display());
    }
  }
}

void request_tray_navigation(shell::Application& app, tray::TrayNavigation navigation) {
  // An id that does not parse to a known tool leaves the problems alone, but the request is still
  // stored and sent on below.
  if (navigation.app) {
    if (auto tool = models::parse_app_type(*navigation.app); tool && notices_of(app)) {
      notices_of(app)->clear_problems_for_app(*tool);
    }
  }
  // With neither app nor section there is no destination, so nothing is stored and no event is
  // sent. An intent or provider id alone does not count as one.
  if (!navigation.app && !navigation.section) {
    show_or_restore_main_window(app);
    commands::rebuild_tray_menu(&app);
    return;
  }
  // Stored before the window comes up and before the event goes out, because the event carries no
  // payload: whoever reacts to it has to read the request from the store, and would find an old
  // one or none if the order were reversed.
  takeover::store_tray_navigation(tray::tray_navigation_json(navigation));
  show_or_restore_main_window(app);
  if (Status sent = app.emit("tray-navigate"); !sent) {
    TLOG_ERROR(kTrayLogTarget, "发射 tray-navigate 事件失败: {}", sent.error().display());
  }
  commands::rebuild_tray_menu(&app);
}

// Picks one of two routes by the tool's route state. Additive tools are judged by what their
// configuration lists, the others by which provider is current. TRY hands a failed read or switch
// straight to the caller, so an outcome is returned only when each step before it succeeded.
Result<TraySwitchOutcome> tray_switch_provider(services::AppContext& context, AppType app,
                                               const std::string& provider_id) {
  using Kind = TraySwitchOutcome::Kind;
  const auto home = live::home_app_dir();
  const TrayRouteState route = tray::tray_route_state(context.db, home, app);
  if (route == TrayRouteState::Additive) {
    auto listed = TRY(database::dao::list_providers(context.db, app));
    // The listing below takes a plain vector, so the providers are moved out of the id pairs. The
    // iterator found next points into this vector and is read again for the name at the end, so
    // the vector must not change in between.
    std::vector<models::Provider> providers;
    for (auto& [pid, p] : listed) providers.push_back(std::move(p));
    const auto it = std::find_if(providers.begin(), providers.end(),
                                 [&](const models::Provider& p) { return p.id == provider_id; });
    if (it == providers.end()) {
      return fail(AppError::message(fmt::format("供应商 {} 不存在", provider_id)));
    }
    // A login card is not something to add, so a click on it ends as NoChange, before the
    // configuration is looked at.
    if (tray::is_login_card(app, *it)) return TraySwitchOutcome{};
    const auto listing = tray::tray_config_listing(context.db, app, providers);
    // No listing at all is treated like an already listed provider: the configuration is left as
    // it is. For a listing of a and b, clicking b gives NoChange, while clicking c goes on to the
    // add.
    if (!listing ||
        std::find(listing->begin(), listing->end(), provider_id) != listing->end()) {
      return TraySwitchOutcome{};
    }
    // These two tools get the provider through add_to_live; other additive tools go through the
    // general switch. Both paths report Switched.
    if (app == AppType::Kimi || app == AppType::Copilot) {
      TRY(services::provider::add_to_live(context, app, provider_id));
    } else {
      TRY(services::provider::switch_provider(context, app, provider_id));
    }
    return TraySwitchOutcome{Kind::Switched, it->name, route};
  }
  const auto current = TRY(mode::current_provider_id_for_app(context.db, home, app, true));
  // Checked before failover, so clicking the provider already in use ends quietly and without the
  // read-only log line.
  if (current == provider_id) return TraySwitchOutcome{};
  if (route == TrayRouteState::RoutingWithFailover) {
    TLOG_INFO(kTrayLogTarget, "{} 的故障转移开着，托盘只读，不切换", display(app));
    return TraySwitchOutcome{};
  }
  const models::Provider provider = TRY(stored_provider(context, app, provider_id));
  // Only Direct mode can answer NeedsRoute. Nothing has been written at this point, and the name
  // stays empty because the worker passes the provider id on instead.
  if (route == TrayRouteState::Direct && tray::provider_needs_route(app, provider)) {
    return TraySwitchOutcome{Kind::NeedsRoute, {}, route};
  }
  TRY(services::provider::switch_provider(context, app, provider_id));
  return TraySwitchOutcome{Kind::Switched, provider.name, route};
}

// Both events carry the same payload, built once. A failure to send the first is logged and does
// not hold back the second.
void emit_tray_switch_events(shell::Application& app, services::AppContext& context, AppType tool,
                             const std::string& provider_id) {
  const json::Value payload = commands::provider_switch_payload(context, tool, provider_id);
  if (Status sent = app.emit("proxy-flags-changed", payload); !sent) {
    TLOG_ERROR(kTrayLogTarget, "发射 proxy-flags-changed 事件失败: {}", sent.error().display());
  }
  if (Status sent = app.emit("provider-switched", payload); !sent) {
    TLOG_ERROR(kTrayLogTarget, "发射 provider-switched 事件失败: {}", sent.error().display());
  }
}

void tray_switch_worker(shell::Application& app, AppType tool, const std::string& provider_id) {
  auto context = app.state<services::AppContext>();
  tray::TrayNotices* notices = notices_of(app);
  // Starts as NoChange, so without an AppContext the worker goes through the switch below and only
  // rebuilds the menu.
  Result<TraySwitchOutcome> outcome = TraySwitchOutcome{};
  if (context) {
    outcome = tray_switch_provider(*context, tool, provider_id);
  }
  if (!outcome) {
    const std::string text = outcome.error().display();
    TLOG_ERROR(kTrayLogTarget, "托盘切换{}失败: {}", display(tool), text);
    if (notices) notices->record_switch_failure(tool, text);
    commands::rebuild_tray_menu(&app);
    return;
  }
  switch (outcome->kind) {
    case TraySwitchOutcome::Kind::Switched:
      if (notices) {
        // Old problems go before the new feedback is remembered, so a failure from an earlier
        // attempt does not stay beside a successful switch.
        notices->clear_problems_for_app(tool);
        if (auto feedback = tray::tray_switch_feedback(tool, outcome->route, outcome->provider_name)) {
          notices->remember_feedback(std::move(*feedback));
        }
      }
      // The context can be dereferenced without a test: Switched comes only from
      // tray_switch_provider, which ran only with a context present.
      emit_tray_switch_events(app, *context, tool, provider_id);
      commands::rebuild_tray_menu(&app);
      return;
    case TraySwitchOutcome::Kind::NoChange:
      commands::rebuild_tray_menu(&app);
      return;
    case TraySwitchOutcome::Kind::NeedsRoute:
      // No rebuild is called here because request_tray_navigation ends with one.
      request_tray_navigation(app, {.app = std::string(models::app_type_id(tool)),
                                    .intent = "needsRoute",
                                    .provider_id = provider_id});
      return;
  }
}

void apply_project_from_tray(shell::Application& app, const std::string& project_id,
                             const std::string& scope) {
  namespace profile = commands::profile;
  // Held until the function returns, so the snapshot, the notices and the applied event of one
  // project are finished before another job that takes this lock begins.
  std::lock_guard project(profile::profile_lock());
  auto context = app.state<services::AppContext>();
  auto parsed = profile::parse_profile_app(scope);
  if (!context || !parsed) {
    return;
  }
  // A scope names a group, while notices are kept per tool; this maps the group to the tool under
  // which success or failure is shown.
  const AppType tool = profile::scope_app(*parsed);
  auto warnings = profile::apply_profile_snapshot(*context, profile::profile_services_for(context),
                                                  project_id, *parsed);
  if (!warnings) {
    const std::string text = warnings.error().display();
    TLOG_ERROR(kTrayLogTarget, "应用项目 {} 失败: {}", project_id, text);
    if (auto* notices = notices_of(app)) notices->record_switch_failure(tool, text);
    commands::rebuild_tray_menu(&app);
    return;
  }
  // A successful result can still carry warnings. They go to the log only, and the project counts
  // as applied.
  for (const auto& warning : *warnings) {
    TLOG_WARN(kTrayLogTarget, "[Profile] 应用项目 {} 警告: {}", project_id, warning);
  }
  if (auto* notices = notices_of(app)) {
    notices->clear_problems_for_app(tool);
    // Two layers are tested: the read may fail, and a successful read may find no row. Either way
    // only the feedback line is left out, since the project is already applied.
    if (auto row = database::dao::get_profile(context->db, project_id); row && *row) {
      notices->remember_feedback({tray::FeedbackKind::ProjectApplied, tool, (*row)->name});
    }
  }
  profile::emit_profile_applied(&app, *context, project_id, *parsed);
}

void clear_project_from_tray(shell::Application& app, const std::string& scope) {
  // The same lock as for applying a project, so a clear cannot run in the middle of an apply.
  std::lock_guard project(commands::profile::profile_lock());
  if (auto context = app.state<services::AppContext>()) {
    if (Status cleared = database::dao::set_current_profile_id(context->db, scope, std::nullopt);
        !cleared) {
      TLOG_ERROR(kTrayLogTarget, "清除当前项目失败: {}", cleared.error().display());
    }
  }
  json::Value payload = json::Value::object();
  // A null profileId tells listeners that the scope now has no project, using the same event name
  // as an applied one.
  payload["profileId"] = nullptr;
  payload["scope"] = scope;
  if (Status sent = app.emit("profile-applied", payload); !sent) {
    TLOG_ERROR(kTrayLogTarget, "发射 profile-applied 事件失败: {}", sent.error().display());
  }
  commands::rebuild_tray_menu(&app);
}

void handle_tray_icon_event(shell::Application& app, const TrayIconEvent& event) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  auto runtime = app.state<tray::TrayRuntime>();
  // Acts on release only. The press of the same click skips this block and goes to the usage
  // refresh, whose time gate lets one of the two through when they fall close together.
  if (event.kind == Kind::Click && event.released) {
    switch (event.button) {
      case Button::Left:
        hide_tray_panel(app);
        show_or_restore_main_window(app);
        break;
      case Button::Right:
        if (!settings::settings_snapshot().native_tray_menu) {
          toggle_panel_at_icon(app, event.icon);
          // Returns before the refresh at the end because showing the panel starts its own
          // refresh, which begins with the same pass.
          return;
        }
        if (runtime) runtime->notices.dismiss_feedback();
        break;
      case Button::Middle:
        break;
    }
  }
  // These kinds stop here, so moving the pointer over the icon does not spawn a refresh coroutine
  // for each step.
  if (event.kind == Kind::DoubleClick || event.kind == Kind::Move || event.kind == Kind::Leave) {
    TLOG_DEBUG(kTrayLogTarget, "unhandled event {}", static_cast<int>(event.kind));
    return;
  }
  // The gate is tried last because passing it uses it up: only a real Enter with a runtime present
  // may take the turn.
  if (event.kind == Kind::Enter && runtime && runtime->hover.try_pass(tray::TrayClock::now())) {
    commands::schedule_tray_menu_refresh(&app);
  }
  app.runtime().spawn(refresh_tray_usage(app.shared_from_this()));
}

namespace {

// The default also covers None, but due_usage_items drops that kind before it asks for the
// mapping.
commands::TrayUsageKind usage_kind(tray::TrayQuotaSource::Kind kind) {
  using K = tray::TrayQuotaSource::Kind;
  switch (kind) {
    case K::CodexAccount:
      return commands::TrayUsageKind::CodexAccount;
    case K::ClaudeAccount:
      return commands::TrayUsageKind::ClaudeAccount;
    case K::XaiAccount:
      return commands::TrayUsageKind::XaiAccount;
    case K::AgyAccount:
      return commands::TrayUsageKind::AgyAccount;
    case K::Subscription:
      return commands::TrayUsageKind::Subscription;
    default:
      return commands::TrayUsageKind::ProviderUsage;
  }
}

// The jobs of the current-provider pass, read on a blocking worker.
std::vector<commands::TrayUsageItem> due_usage_items(services::AppContext& context) {
  // One snapshot serves the whole pass, so a settings change halfway cannot mix two tool orders or
  // visibility lists.
  const settings::AppSettings settings = settings::settings_snapshot();
  const auto home = live::home_app_dir();
  std::vector<commands::TrayUsageItem> items;
  // An xAI card bound to no account shows the xAI default's quota: the job queries the same one.
  const std::optional<std::string> xai_default =
      tray::load_tray_account_labels(settings::app_config_dir(), nullptr).xai.default_account_id;
  for (AppType app : tray::tray_visible_apps(settings.app_order, settings.visible_apps)) {
    // Additive tools are left out because this pass looks at one current provider per tool; the
    // panel pass covers their providers.
    if (models::app_type_info(app).additive_mode) continue;
    auto current = mode::current_provider_id_for_app(context.db, home, app, true);
    // A failed read costs this tool its turn and the loop goes on with the next.
    if (!current) {
      TLOG_WARN(kTrayLogTarget, "[Tray] 读取{}当前供应商失败: {}", display(app),
                current.error().display());
      continue;
    }
    // The outer Result succeeded; the inner optional is empty when the tool has no current
    // provider. After this test the double dereference below is valid.
    if (!*current) continue;
    auto provider = stored_provider(context, app, **current);
    if (!provider) continue;
    const tray::TrayQuotaSource source = tray::tray_quota_source(app, *provider, xai_default);
    if (source.kind == tray::TrayQuotaSource::Kind::None ||
        !tray::should_run_usage_script(settings.official_quota_manual_only, source, *provider)) {
      continue;
    }
    // The source marks "no account" with an empty string, while the job expects an absent
    // optional, so the two are converted here.
    items.push_back({.kind = usage_kind(source.kind),
                     .account_id = source.account_id.empty()
                                       ? std::nullopt
                                       : std::optional<std::string>(source.account_id),
                     .app_id = std::string(models::app_type_id(app)),
                     .provider_id = provider->id,
                     .app_display_name = display(app)});
  }
  return items;
}

// The jobs of the panel's provider-usage pass, read on a blocking worker: every provider of every
// listed tool (side-by-side tools included) whose own usage query is due.
std::vector<commands::TrayUsageItem> due_panel_usage_items(services::AppContext& context,
                                                           tray::TrayRuntime& runtime) {
  const settings::AppSettings settings = settings::settings_snapshot();
  const std::optional<std::string> xai_default =
      tray::load_tray_account_labels(settings::app_config_dir(), nullptr).xai.default_account_id;
  // Taken once, so each provider's interval is measured against the same moment however long the
  // database reads take.
  const auto now = tray::TrayClock::now();
  std::vector<commands::TrayUsageItem> items;
  for (AppType app : tray::tray_visible_apps(settings.app_order, settings.visible_apps)) {
    auto listed = database::dao::list_providers(context.db, app);
    if (!listed) {
      TLOG_WARN(kTrayLogTarget, "[Tray] 读取{}供应商失败: {}", display(app),
                listed.error().display());
      continue;
    }
    for (const auto& [id, provider] : *listed) {
      // Receives both the cached results and the runtime's record of queries, since due depends on
      // the provider's interval and not only on its settings.
      if (!tray::panel_usage_due(app, provider, settings.official_quota_manual_only, xai_default,
                                 *context.usage_cache, runtime.usage_queries, now)) {
        continue;
      }
      items.push_back({.kind = commands::TrayUsageKind::ProviderUsage,
                       .app_id = std::string(models::app_type_id(app)),
                       .provider_id = id,
                       .app_display_name = display(app)});
    }
  }
  return items;
}

// Parameters are taken by value on purpose: the coroutine may suspend after its caller's loop has
// moved on, and references to the loop's item would dangle. The returned bool carries no
// information; it gives the jobs the element type used for joining.
awaitable<bool> run_usage_item(std::shared_ptr<shell::Application> app,
                               std::shared_ptr<services::AppContext> context,
                               commands::TrayUsageItem item,
                               std::shared_ptr<const commands::TrayQuotaServices> services) {
  co_await commands::refresh_tray_usage_item(app.get(), *context, item, *services);
  co_return true;
}

// Runs the jobs side by side and returns when every one has finished; each stores its result
// and refreshes the titles itself.
awaitable<void> run_usage_items(std::shared_ptr<shell::Application> app,
                                std::shared_ptr<services::AppContext> context,
                                std::vector<commands::TrayUsageItem> items) {
  if (items.empty()) {
    co_return;
  }
  // Built once and shared by the jobs; the shared pointer keeps the services alive until the last
  // job lets go of it.
  auto quota_services = std::make_shared<const commands::TrayQuotaServices>(
      commands::tray_quota_services(
          context, app->state<services::accounts::agy_account::AgyAccountState>()));
  std::vector<awaitable<bool>> jobs;
  jobs.reserve(items.size());
  for (auto& item : items) {
    jobs.push_back(run_usage_item(app, context, std::move(item), quota_services));
  }
  co_await services::tools_install::join_all(std::move(jobs));
}

}  // namespace

awaitable<void> refresh_tray_usage(std::shared_ptr<shell::Application> app) {
  auto runtime = app->state<tray::TrayRuntime>();
  // The gate is used up even if nothing turns out to be due, so a call inside the interval ends
  // here without touching the database.
  if (!runtime || !runtime->usage.try_pass(tray::TrayClock::now())) {
    co_return;
  }
  auto context = app->state<services::AppContext>();
  if (!context) {
    co_return;
  }
  // Deciding what is due reads settings and the database, so it runs on a blocking worker. The
  // captured context keeps the database alive meanwhile.
  auto collect = runtime::erased_job([context] { return due_usage_items(*context); });
  auto items = co_await runtime::blocking(std::move(collect));
  if (!items) {
    co_return;
  }
  co_await run_usage_items(app, context, std::move(*items));
}

awaitable<void> refresh_tray_panel_usage(std::shared_ptr<shell::Application> app) {
  // Waits for the first pass and its queries to finish, so their results are in the usage cache
  // when the panel pass decides what is still due. If the gate is closed this returns quickly and
  // the panel pass still runs.
  co_await refresh_tray_usage(app);
  auto runtime = app->state<tray::TrayRuntime>();
  auto context = app->state<services::AppContext>();
  if (!runtime || !context) {
    co_return;
  }
  auto collect = runtime::erased_job(
      [context, runtime] { return due_panel_usage_items(*context, *runtime); });
  auto items = co_await runtime::blocking(std::move(collect));
  if (!items) {
    co_return;
  }
  co_await run_usage_items(app, context, std::move(*items));
}

}  // namespace tallowby::app
