/*
 * Opens, places, hides and refreshes the tray panel window. Opening is an exchange with the page:
 * a numbered placement is stored and sent, the page answers with a layout carrying that number,
 * and only then are bounds and region set on the main thread and the pending window revealed.
 * Hiding cancels the pending state, and model changes reach an open panel as rate-limited events.
 * The shared PanelState is guarded piece by piece, with a separate mutex for placement, rectangle,
 * theme, focus and change timing, plus atomics for the number and the pending flag. The commands
 * at the end let the page take part in this.
 */
#include "app/tray_panel.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/lightweight_mode.hpp"
#include "app/tray_actions.hpp"
#include "app/window_display.hpp"
#include "commands/tray.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/dao/providers.hpp"
#include "platform/display.hpp"
#include "services/app_context.hpp"
#include "services/tray/panel_state.hpp"
#include "services/tray/runtime.hpp"
#include "settings/ui_language.hpp"
#include "shell/application.hpp"
#include "shell/tray_panel_placement.hpp"

namespace tallowby::app {

namespace {

using Clock = std::chrono::steady_clock;
// How long after a focus loss hid the panel a click on the icon is taken as the click that caused
// it.
constexpr auto kFocusGuard = std::chrono::milliseconds(300);
// Least spacing between two changed events.
constexpr auto kChangeInterval = std::chrono::milliseconds(250);
constexpr auto kRevealWatch = std::chrono::milliseconds(600);
constexpr std::string_view kShowEvent = "tray-panel-show";
constexpr std::string_view kHideEvent = "tray-panel-hide";
constexpr std::string_view kChangedEvent = "tray-panel-changed";

shell::PanelState& state_of(shell::Application& app) { return shell::panel_state(app); }

std::vector<PanelMonitor> current_monitors(shell::Application& app) {
  auto hooks = app.state<TrayPanelHooks>();
  std::vector<PanelMonitor> monitors = hooks && hooks->monitors
                                           ? hooks->monitors()
                                           : panel_monitors(app_display(app)->monitors());
  if (monitors.empty()) {
    monitors.push_back(stand_in_panel_monitor());
  }
  return monitors;
}

// The timer lives in the coroutine frame and so survives the suspension. With use_awaitable a
// cancelled wait throws, and the code after the call does not run.
awaitable<void> sleep_for(Clock::duration delay) {
  runtime::asio::steady_timer timer(co_await runtime::asio::this_coro::executor, delay);
  co_await timer.async_wait(runtime::asio::use_awaitable);
}

// Only logs. If show 4 is followed by show 5 after 200 ms, the watch for 4 wakes at 600 ms, sees
// number 5 and stays silent; the watch for 5 judges its own show.
awaitable<void> watch_panel_reveal(std::shared_ptr<shell::Application> app, std::uint64_t seq) {
  co_await sleep_for(kRevealWatch);
  auto& state = state_of(*app);
  if (state.seq.load() == seq && state.show_pending.load()) {
    TLOG_DEBUG(kTrayPanelLogTarget, "[TrayPanel] 等待 Windows 面板区域就绪");
  }
}

void emit_changed(shell::Application& app) { (void)app.emit(kChangedEvent); }

awaitable<void> emit_panel_changed_later(std::shared_ptr<shell::Application> app,
                                         Clock::duration delay) {
  co_await sleep_for(delay);
  auto& state = state_of(*app);
  {
    // The flag is cleared whether or not the panel is still open. Left set, it would make
    // notify_panel_changed drop each later change.
    std::lock_guard lk(state.change_mu);
    state.last_change = Clock::now();
    state.change_scheduled = false;
  }
  if (panel_is_open(*app)) {
    emit_changed(*app);
  }
}

// The bounds and the region on the window, then the reveal once the region is set.
void apply_panel_window_changes(shell::Application& app, shell::Window& panel,
                                const std::optional<shell::PanelRect>& rect, double scale,
                                const std::vector<models::CardRect>& cards) {
  // An empty rectangle means the bounds are the ones already applied, so the window is not moved.
  if (rect) {
    (void)panel.set_geometry(panel_physical_bounds(*rect, scale));
  }
  // Without a usable region the function stops short of the reveal, leaving a pending panel
  // hidden. The region is set before the reveal so the window does not appear in its old shape.
  const auto region = panel_region(cards, scale);
  if (!region) {
    return;
  }
  (void)panel.set_region(*region);
  shell::reveal_pending_panel(panel, state_of(app));
}

// Entries whose effect can be seen in the panel itself leave it open; for others tray_panel_action
// hides it first.
bool keeps_panel_open(std::string_view id) {
  return id.starts_with("prov:") || id.starts_with("profile_") || id == "lightweight_mode";
}

std::string theme_name(shell::PanelTheme theme) {
  switch (theme) {
    case shell::PanelTheme::Dark:
      return "dark";
    case shell::PanelTheme::Light:
      return "light";
    case shell::PanelTheme::System:
      break;
  }
  return {};
}

}  // namespace

// Gives code that holds only the TrayRuntime a way to reach the panel. Call it after the runtime
// is managed, or nothing is connected. The lambdas capture nothing and take the application as an
// argument, so they do not keep it alive.
void connect_tray_panel(shell::Application& app) {
  auto tray = app.state<services::tray::TrayRuntime>();
  if (!tray) {
    return;
  }
  tray->notify_panel_changed = [](shell::Application& a) { notify_panel_changed(a); };
  tray->hide_panel = [](shell::Application& a) { hide_tray_panel(a); };
}

std::shared_ptr<shell::Window> ensure_panel_window(shell::Application& app) {
  if (auto existing = app.window(shell::kTrayPanelWindow)) {
    return existing;
  }
  auto& state = state_of(app);
  {
    // A new window has had no theme set. If the remembered one stayed, apply_panel_layout could
    // find it equal to the wanted theme and skip setting it.
    std::lock_guard lk(state.theme_mu);
    state.theme.reset();
  }
  auto panel = app.create_window(shell::kTrayPanelWindow);
  if (!panel) {
    TLOG_ERROR(kTrayPanelLogTarget, "[TrayPanel] 创建面板窗口失败: {}", "the shell built no window");
    return nullptr;
  }
  (void)panel->set_title("Tallowby");
  (void)panel->set_geometry({0, 0, 320, 420, false});
  (void)panel->set_decorations(false);
  (void)panel->set_skip_taskbar(true);
  (void)panel->set_shadow(false);
  (void)panel->set_style({.transparent = true,
                          .always_on_top = true,
                          .resizable = false,
                          .minimizable = false,
                          .maximizable = false,
                          .focused_at_creation = false,
                          .visible_on_all_workspaces = true});
  // The window must stay hidden until a layout has given it bounds and a region.
  if (panel->is_visible()) {
    (void)panel->hide();
  }
  return panel;
}

void handle_panel_window_event(shell::Application& app, shell::Window& window,
                               shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::FocusLost:
      // Only a visible panel records the time; a focus loss while hidden would otherwise make the
      // next icon click do nothing.
      if (window.is_visible()) {
        auto& state = state_of(app);
        {
          std::lock_guard lk(state.focus_mu);
          state.focus_hide_at = Clock::now();
        }
        hide_panel_window(app, window);
      }
      return;
    case shell::WindowEvent::Kind::CloseRequested:
      // The close becomes a hide, so the window remains available for the next show.
      event.prevent_close = true;
      hide_panel_window(app, window);
      return;
  }
}

void toggle_panel_at_icon(shell::Application& app, const PanelScreenRect& icon,
                          Clock::time_point now) {
  if (auto panel = app.window(shell::kTrayPanelWindow); panel && panel->is_visible()) {
    hide_panel_window(app, *panel);
    return;
  }
  auto& state = state_of(app);
  std::optional<Clock::time_point> hidden_at;
  {
    std::lock_guard lk(state.focus_mu);
    // Taking the time out makes it count for one click. With focus lost at 1000 ms, a click at
    // 1120 ms is 120 ms later and ignored; another at 1200 ms finds no time and opens the panel. A
    // first click at 1400 ms is past the 300 ms guard and opens it too.
    hidden_at = std::exchange(state.focus_hide_at, std::nullopt);
  }
  // The click that took the focus away from the panel closed it; it does not open it again.
  if (hidden_at && now - *hidden_at < kFocusGuard) {
    return;
  }
  auto panel = ensure_panel_window(app);
  if (!panel) {
    return;
  }
  show_panel(app, *panel, icon);
}

void show_panel_at_cursor(shell::Application& app) {
  auto panel = ensure_panel_window(app);
  if (!panel) {
    return;
  }
  // The logical shell has no pointer to ask; the panel then opens at the screen's origin.
  show_panel(app, *panel, {0, 0, 1, 1});
}

// Does not make the window visible itself; it prepares one show and waits for the page's layout.
// Without a matching monitor it returns before any state changes.
void show_panel(shell::Application& app, shell::Window& panel, const PanelScreenRect& anchor) {
  auto monitor = choose_panel_monitor(current_monitors(app), anchor);
  if (!monitor) {
    TLOG_WARN(kTrayPanelLogTarget, "[TrayPanel] 找不到图标所在的显示器");
    return;
  }
  auto& state = state_of(app);
  // A difference means the reported scale was unusable and was replaced. The static flag keeps the
  // warning to one per process, since each show would repeat it.
  if (usable_scale_factor(monitor->scale_factor) != monitor->scale_factor) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      TLOG_WARN(kTrayPanelLogTarget, "[TrayPanel] 显示器缩放比例无效 ({})，按 1 计算",
                monitor->scale_factor);
    }
  }
  // fetch_add returns the old value, so one is added to get this show's number: a counter at 6
  // gives 7 and stands at 7 afterwards.
  const std::uint64_t seq = state.seq.fetch_add(1) + 1;
  const auto texts = services::tray::panel_texts_for(settings::effective_ui_language());
  const PanelGeometry geometry = compute_panel_geometry(*monitor, anchor);
  json::Value placement = panel_placement_json(seq, geometry, texts);
  {
    // Placement and anchor change under one lock, so a layout cannot be matched to the new number
    // and then placed by the old anchor.
    std::lock_guard lk(state.placement_mu);
    state.placement = placement;
    state.anchor = geometry.anchor;
  }
  // Set before the event goes out, because the page may answer at once and the panel must already
  // count as pending.
  state.show_pending.store(true);
  {
    // Forgetting the last rectangle makes the first layout of this show set the bounds even if
    // they equal the previous ones.
    std::lock_guard lk(state.rect_mu);
    state.applied_rect.reset();
  }
  (void)app.emit_to(panel.label(), kShowEvent, std::move(placement));
  if (auto hooks = app.state<TrayPanelHooks>()) {
    open_page_when_no_view(hooks->view_count, hooks->fresh_url, "打开托盘面板页面失败: {}");
  }
  auto shared = app.shared_from_this();
  app.runtime().spawn(watch_panel_reveal(shared, seq));
  app.runtime().spawn(refresh_tray_panel_usage(shared));
}

void hide_panel_window(shell::Application& app, shell::Window& panel) {
  // Cleared before the window is hidden, so the panel no longer counts as waiting for a layout.
  state_of(app).show_pending.store(false);
  (void)panel.hide();
  (void)app.emit_to(panel.label(), kHideEvent);
  if (auto tray = app.state<services::tray::TrayRuntime>()) {
    tray->notices.dismiss_feedback();
  }
  // Locking the weak pointer gives null where shared_from_this would throw, so hiding also works
  // while the application is being torn down. The mode is passed as a function so that it is read
  // when asked for, not now.
  if (auto shared = app.weak_from_this().lock()) {
    shell::schedule_panel_release(shared, [] { return lightweight_mode_active(); });
  }
}

void hide_tray_panel(shell::Application& app) {
  if (auto panel = app.window(shell::kTrayPanelWindow)) {
    hide_panel_window(app, *panel);
  }
}

bool panel_is_open(shell::Application& app) {
  auto panel = app.window(shell::kTrayPanelWindow);
  if (!panel) {
    return false;
  }
  // A pending panel counts as open, so changes that arrive before the reveal still reach the page.
  return state_of(app).show_pending.load() || panel->is_visible();
}

// Sends the first change at once and merges those that follow closely. After a send at 0 ms, a
// change at 100 ms schedules one for 150 ms later, a change at 180 ms finds it scheduled and
// returns, and the event at 250 ms covers both.
void notify_panel_changed(shell::Application& app) {
  if (!panel_is_open(app)) {
    return;
  }
  auto& state = state_of(app);
  std::optional<Clock::duration> wait;
  {
    std::lock_guard lk(state.change_mu);
    if (state.change_scheduled) {
      return;
    }
    const auto now = Clock::now();
    if (state.last_change) {
      const auto since = std::max(now - *state.last_change, Clock::duration::zero());
      if (since < kChangeInterval) {
        state.change_scheduled = true;
        wait = kChangeInterval - since;
      }
    }
    // Only an immediate send records its time here; a delayed one records it when it wakes, so the
    // next interval starts from the actual send.
    if (!wait) {
      state.last_change = now;
    }
  }
  if (wait) {
    app.runtime().spawn(emit_panel_changed_later(app.shared_from_this(), *wait));
    return;
  }
  emit_changed(app);
}

void apply_panel_layout(shell::Application& app, const models::PanelLayout& layout) {
  auto& state = state_of(app);
  std::optional<std::uint64_t> seq;
  shell::PanelAnchor anchor;
  {
    std::lock_guard lk(state.placement_mu);
    if (!state.placement) {
      return;
    }
    seq = state.placement->value("seq", std::uint64_t{0});
    anchor = state.anchor;
  }
  // A layout computed for an earlier show is dropped: with placement 8 stored, one numbered 7 does
  // nothing. Repeated layouts with the current number are accepted, so the page can resize while
  // open.
  if (layout.seq != *seq) {
    return;
  }
  // Refuses zero and negative sizes; the negated form would refuse a NaN as well, which a plain
  // "<= 0" lets through.
  if (!(layout.width > 0) || !(layout.height > 0)) {
    return;
  }
  auto panel = app.window(shell::kTrayPanelWindow);
  if (!panel) {
    return;
  }
  {
    // Three states from an optional bool: absent follows the system, true is dark, false is light.
    const shell::PanelTheme wanted = !layout.dark  ? shell::PanelTheme::System
                                     : *layout.dark ? shell::PanelTheme::Dark
                                                    : shell::PanelTheme::Light;
    std::lock_guard lk(state.theme_mu);
    if (state.theme != wanted) {
      state.theme = wanted;
      (void)panel->set_theme(theme_name(wanted));
    }
  }
  const shell::PanelRect rect = panel_window_rect(layout, anchor);
  bool changed = false;
  {
    // Comparing and recording happen under one lock, so two layouts arriving together cannot both
    // be judged against the same old rectangle.
    std::lock_guard lk(state.rect_mu);
    changed = state.applied_rect != rect;
    state.applied_rect = rect;
  }
  std::optional<shell::PanelRect> move;
  if (changed) {
    move = rect;
  }
  // Window changes belong on the main thread, so this is posted with copies and owning pointers.
  // The cards go along even when the rectangle is unchanged, because the region can change inside
  // the same bounds.
  app.runtime().post_main([shared = app.shared_from_this(), panel, move, scale = anchor.scale,
                           cards = layout.cards] {
    apply_panel_window_changes(*shared, *panel, move, scale, cards);
  });
}

awaitable<Result<json::Value>> tray_panel_state(const commands::CommandContext& ctx,
                                                std::shared_ptr<services::AppContext> state) {
  auto app = ctx.app;
  // The job owns the application and the context, so the raw usage cache pointer taken from the
  // context stays valid while the state is built. The provider callback captures by reference and
  // may be called only during that build.
  auto build = runtime::erased_job([app, state]() -> Result<json::Value> {
    const auto now = TRY(commands::current_tray_model(*app));
    services::tray::PanelStateInputs inputs{
        .texts = now.texts,
        .model = now.model,
        .lightweight = lightweight_mode_active(),
        .providers = [&](models::AppType tool) -> Result<std::vector<models::Provider>> {
          auto listed = TRY(database::dao::list_providers(state->db, tool));
          std::vector<models::Provider> out;
          for (auto& [id, provider] : listed) out.push_back(std::move(provider));
          return out;
        },
        .usage_cache = state->usage_cache.get(),
        .xai_default = now.xai_default};
    return services::tray::build_tray_panel_state(inputs);
  });
  auto built = co_await runtime::blocking_try(std::move(build));
  co_return built;
}

awaitable<Status> tray_panel_action(const commands::CommandContext& ctx, std::string id) {
  if (!keeps_panel_open(id)) {
    hide_tray_panel(*ctx.app);
  }
  auto app = ctx.app;
  // The command answers before the action has run, so a failure of the action appears in the log
  // or the notices and not in this Status.
  app->runtime().post_main([app, id = std::move(id)] { handle_tray_menu_event(*app, id); });
  co_return Status{};
}

Status tray_panel_hide(const commands::CommandContext& ctx) {
  hide_tray_panel(*ctx.app);
  return {};
}

Result<json::Value> tray_panel_placement(const commands::CommandContext& ctx) {
  auto placement = shell::current_panel_placement(*ctx.app);
  // Before any placement exists the page gets JSON null, not an error.
  return placement ? std::move(*placement) : json::Value(nullptr);
}

// Reports success even for a layout that was dropped as outdated or unusable.
Status tray_panel_layout(const commands::CommandContext& ctx, models::PanelLayout layout) {
  apply_panel_layout(*ctx.app, layout);
  return {};
}

}  // namespace tallowby::app

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::app::tray_panel_state, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::app::tray_panel_action, "id");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::app::tray_panel_hide);
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::app::tray_panel_placement);
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::app::tray_panel_layout, "layout");
