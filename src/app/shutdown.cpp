#include "app/shutdown.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/log_target.hpp"
#include "app/shell_settings.hpp"
#include "app/window_display.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "database/schema_utils.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/app_context.hpp"
#include "services/proxy/service.hpp"
#include "services/startup_records.hpp"
#include "shell/tray.hpp"
#include "shell/tray_host.hpp"
#include "shell/window_state.hpp"
#include "takeover/batch.hpp"

namespace tallowby::app {

namespace asio = boost::asio;

namespace {

constexpr const char* kModeTarget = "tallowby_lib::mode::controller";
constexpr const char* kTrayIconId = "tallowby";

std::atomic<bool> g_restart_in_progress{false};
std::atomic<bool> g_page_handled{false};
std::atomic<bool> g_shutdown_completed{false};

std::mutex g_hooks_mu;  // guards the two hooks below
std::function<void(int)> g_exit_hook;
CleanupFn g_cleanup_override;

void end_process(int code) {
  std::function<void(int)> hook;
  {
    std::lock_guard lk(g_hooks_mu);
    hook = g_exit_hook;
  }
  g_shutdown_completed.store(true);
  if (hook) {
    hook(code);
    return;
  }
  log::shutdown();
  std::_Exit(code);
}

asio::awaitable<void> run_cleanup(std::shared_ptr<shell::Application> app) {
  CleanupFn fn;
  {
    std::lock_guard lk(g_hooks_mu);
    fn = g_cleanup_override;
  }
  // The awaitables are made before co_await: g++ 12 destroys non-trivial
  // temporaries of a co_await expression twice.
  asio::awaitable<void> work = fn ? fn(std::move(app)) : exit_cleanup(std::move(app));
  co_await std::move(work);
}

// Ends the pending Antigravity sign-in flows and restores the sign-in that was
// active before each.
asio::awaitable<void> restore_agy_logins_on_exit(shell::Application& app) {
  auto state = app.state<services::accounts::agy_account::AgyAccountState>();
  if (!state) {
    co_return;
  }
  asio::awaitable<void> restore = services::accounts::agy_account::restore_all_agy_logins(*state);
  co_await std::move(restore);
}

// The tools with a routing mode (except claude-desktop), proxy-capable ones first.
std::vector<models::AppType> tools_with_mode_state() {
  std::vector<models::AppType> out;
  for (models::AppType tool : takeover::mode_tool_order()) {
    if (tool != models::AppType::ClaudeDesktop) {
      out.push_back(tool);
    }
  }
  return out;
}

void minimize_to_tray_on_close(shell::Application& app, shell::Window& window) {
  save_window_state_before_exit(app);
  if (auto st = window.hide(); !st) {
    TLOG_WARN(kAppLog, "主窗口隐藏失败: {}", st.error().display());
    return;
  }
  (void)app.emit(kVisibilityEvent);
  (void)window.set_skip_taskbar(true);
  TLOG_INFO(kAppLog, "关闭请求已处理：最小化到托盘");
}

// The local proxy's service, when the application context exists.
std::shared_ptr<services::proxy::ProxyService> proxy_service_of(shell::Application& app) {
  auto context = app.state<services::AppContext>();
  return context ? context->proxy_service : nullptr;
}

// "PRAGMA wal_checkpoint(TRUNCATE)" on the database of AppState.
Status database_wal_checkpoint(shell::Application& app) {
  auto state = app.state<store::AppState>();
  if (!state || !state->db) {
    return {};
  }
  return database::checkpoint_wal(*state->db);
}

}  // namespace

bool restart_in_progress() { return g_restart_in_progress.load(); }
bool shutdown_completed() { return g_shutdown_completed.load(); }

void set_process_exit_hook(std::function<void(int code)> hook) {
  std::lock_guard lk(g_hooks_mu);
  g_exit_hook = std::move(hook);
}

void set_exit_cleanup_for_test(CleanupFn fn) {
  std::lock_guard lk(g_hooks_mu);
  g_cleanup_override = std::move(fn);
}

void reset_shutdown_state_for_test() {
  g_restart_in_progress.store(false);
  g_page_handled.store(false);
  g_shutdown_completed.store(false);
}

void show_main_window_on_page_load(shell::Application& app, std::string_view window_label,
                                   std::string_view url, PageLoadStage stage) {
  if (window_label != shell::kMainWindow || stage != PageLoadStage::Finished ||
      url.starts_with("about:")) {
    return;
  }
  if (g_page_handled.exchange(true)) {
    return;
  }
  if (shell_settings_snapshot().silent_startup) {
    return;
  }
  auto window = app.window(shell::kMainWindow);
  if (!window) {
    return;
  }
  fit_to_monitor(app, *window);
  if (window->show()) {
    (void)app.emit(kVisibilityEvent);
  }
  TLOG_INFO(kAppLog, "主页面加载完成，主窗口已显示");
}

bool handle_window_close(shell::Application& app, shell::Window& window) {
  if (window.label() == shell::kTrayPanelWindow) {
    return false;
  }
  TLOG_INFO(kAppLog, "收到窗口关闭请求: label={}", window.label());
  auto init_error = services::read_init_error();
  if (init_error && init_error->kind == "db_version_too_new") {
    app.request_exit(0);
    return true;
  }
  if (shell_settings_snapshot().minimize_to_tray_on_close) {
    minimize_to_tray_on_close(app, window);
    return true;
  }
  TLOG_INFO(kAppLog, "关闭请求已处理：退出应用");
  save_window_state_before_exit(app);
  (void)window.hide();
  app.request_exit(0);
  return true;
}

void handle_run_event(shell::Application& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      if (!event.exit_code) {
        TLOG_INFO(kAppLog, "运行时触发退出请求（无存活窗口），阻止退出以保持托盘后台运行");
        event.prevent_exit = true;
        return;
      }
      if (*event.exit_code == shell::kRestartExitCode) {
        TLOG_INFO(kAppLog, "收到重启退出请求 (code={})，交给默认重启流程重新启动程序",
                  *event.exit_code);
        g_restart_in_progress.store(true);
        return;
      }
      TLOG_INFO(kAppLog, "收到用户主动退出请求 (code={})，开始清理...", *event.exit_code);
      event.prevent_exit = true;
      app.runtime().spawn(exit_cleanup_task(app.shared_from_this()));
      return;
    case shell::RunEvent::Kind::Exit:
      if (g_restart_in_progress.load()) {
        // The entry then releases the single-instance socket and starts the program again.
        checkpoint_database_wal(app);
        remove_tray_icon(app);
      } else if (!g_shutdown_completed.load()) {
        forced_exit_cleanup(app);
      }
      return;
    case shell::RunEvent::Kind::Ready:
      return;
  }
}

asio::awaitable<void> exit_cleanup_task(std::shared_ptr<shell::Application> app) {
  save_window_state_before_exit(*app);
  asio::awaitable<void> cleanup = run_cleanup(app);
  co_await std::move(cleanup);
  remove_tray_icon(*app);
  TLOG_INFO(kAppLog, "清理完成，退出应用");
  asio::steady_timer pause(co_await asio::this_coro::executor, kExitPause);
  co_await pause.async_wait(asio::use_awaitable);
  end_process(0);
}

asio::awaitable<void> exit_cleanup(std::shared_ptr<shell::Application> app) {
  asio::awaitable<void> agy_restore = restore_agy_logins_on_exit(*app);
  co_await std::move(agy_restore);
  if (!app->state<store::AppState>()) {
    co_return;
  }
  // Each taken-over tool's client points back to direct; its mode is kept for the next start.
  if (auto context = app->state<services::AppContext>(); context && context->proxy_service) {
    for (models::AppType tool : tools_with_mode_state()) {
      auto detach = takeover::detach_for_exit(*context, tool);
      Status st = co_await std::move(detach);
      if (!st) {
        TLOG_ERROR(kModeTarget, "退出时把 {} 指回直连失败: {}", models::app_type_id(tool),
                   st.error().display());
      }
    }
  }
  // The server's stop waits at most 5 s for its accept loop.
  if (auto proxy = proxy_service_of(*app)) {
    const bool running = co_await proxy->proxy_service_is_running();
    if (running) {
      Status stopped = co_await proxy->stop_proxy_service();
      if (!stopped) {
        TLOG_WARN(kModeTarget, "退出时停止代理服务失败: {}", stopped.error().display());
      }
    }
  }
  // Entries the tools' writes left for later (Claude Code's blanked entries), once the proxy
  // is stopped; the exit waits for them.
  if (auto ctx = app->state<services::AppContext>()) {
    services::AppContext* context = ctx.get();
    std::function sweep = [context]() -> Status {
      for (const auto& [tool_app, tool] : context->tool_writers) {
        if (tool.before_exit) {
          tool.before_exit();
        }
      }
      return {};
    };
    (void)co_await runtime::blocking_try(sweep);
  }
  // A named job holding a plain pointer (the frame keeps `app` alive), for the
  // same reason.
  shell::Application* raw = app.get();
  std::function job = [raw]() -> Status { return database_wal_checkpoint(*raw); };
  auto checkpoint = co_await runtime::blocking_try(job);
  if (!checkpoint) {
    TLOG_WARN(kAppLog, "退出时 WAL checkpoint 失败: {}", checkpoint.error().display());
  }
  TLOG_INFO(kAppLog, "退出清理完成：客户端已指回直连，代理已停止");
}

void forced_exit_cleanup(shell::Application& app, std::chrono::milliseconds limit) {
  TLOG_INFO(kAppLog, "系统终止应用，开始退出清理...");
  struct Done {
    std::mutex mu;  // guards finished
    std::condition_variable cv;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  auto self = app.shared_from_this();
  app.runtime().spawn(
      [](std::shared_ptr<shell::Application> a, std::shared_ptr<Done> d) -> asio::awaitable<void> {
        struct Signal {
          std::shared_ptr<Done> d;
          ~Signal() {
            std::lock_guard lk(d->mu);
            d->finished = true;
            d->cv.notify_all();
          }
        } signal{d};
        asio::awaitable<void> cleanup = run_cleanup(std::move(a));
        co_await std::move(cleanup);
      }(self, done));
  std::unique_lock lk(done->mu);
  if (!done->cv.wait_for(lk, limit, [&]() { return done->finished; })) {
    TLOG_WARN(kAppLog, "退出清理 {} 秒内没做完，直接退出",
              std::chrono::duration_cast<std::chrono::seconds>(kForcedExitCleanupLimit).count());
  }
  g_shutdown_completed.store(true);
}

void save_window_state_before_exit(shell::Application& app) {
  if (auto main = app.window(shell::kMainWindow)) {
    if (!main->is_visible() && !main->is_minimized()) {
      TLOG_INFO(kAppLog, "主窗口处于隐藏状态，跳过保存窗口状态");
      return;
    }
  }
  if (auto st = shell::save_all(app); st) {
    TLOG_INFO(kAppLog, "已在退出前保存窗口状态");
  } else {
    TLOG_ERROR(kAppLog, "退出前保存窗口状态失败: {}", st.error().display());
  }
}

void remove_tray_icon(shell::Application& app) {
  // The desktop's copy goes first: the item leaves the session bus with the icon.
  if (auto desktop = app.state<shell::DesktopTray>()) {
    desktop->detach();
  }
  auto tray = app.state<shell::TrayRegistry>();
  if (!tray) {
    return;
  }
  if (auto icon = tray->remove(kTrayIconId)) {
    // Out of the registry the icon is no longer shown; hiding cannot fail.
    icon->visible = false;
    TLOG_INFO(kAppLog, "已显式从系统托盘移除图标");
  }
}

void checkpoint_database_wal(shell::Application& app) {
  if (!app.state<store::AppState>()) {
    return;
  }
  if (auto st = database_wal_checkpoint(app); !st) {
    TLOG_WARN(kAppLog, "重启时 WAL checkpoint 失败: {}", st.error().display());
  }
}

}  // namespace tallowby::app
