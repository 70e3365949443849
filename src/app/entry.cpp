#include "app/entry.hpp"

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "app/log_target.hpp"
#include "app/deeplink_entry.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_settings.hpp"
#include "app/shutdown.hpp"
#include "app/tray_actions.hpp"
#include "app/tray_panel.hpp"
#include "app/startup.hpp"
#include "app/startup_dialogs.hpp"
#include "core/crash.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/supervised_lane.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/display.hpp"
#include "platform/malloc_arenas.hpp"
#include "services/terminal/launch_channel.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/native_windows.hpp"
#include "shell/operations.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_fit.hpp"
#include "shell/window_state.hpp"
#include "ui/context.hpp"
#include "ui/embedded_assets.hpp"
#include "ui/permissions.hpp"

namespace tallowby::app {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Builds the context on its own thread with an 8 MiB stack and waits for it.
Result<ui::AppContext> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<ui::AppContext>> out;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        pthread_setname_np(pthread_self(), "context-build");
        auto* j = static_cast<Job*>(arg);
        try {
          j->out = ui::generate_context(ui::embedded_assets());
        } catch (const std::exception& e) {
          j->out = fail(AppError::message(e.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  return std::move(*job.out);
}

// A configured window: its size, minimum, title and frame from the context's record, then the
// saved geometry when there is one.
void create_configured_window(shell::Application& app, const ui::WindowRecord& record) {
  auto window = app.create_window(record.label);
  (void)window->set_title(record.title);
  (void)window->set_min_size(static_cast<std::uint32_t>(record.min_width),
                             static_cast<std::uint32_t>(record.min_height));
  shell::WindowGeometry g = window->geometry();
  g.width = static_cast<std::uint32_t>(record.width);
  g.height = static_cast<std::uint32_t>(record.height);
  g.maximized = record.maximized;
  (void)window->set_geometry(g);
  (void)window->set_decorations(record.decorations);
  (void)window->set_shadow(record.shadow);
  shell::restore(*window);
}

std::shared_ptr<shell::ShellOperations> make_shell_operations(const ui::AppContext& ctx,
                                                              const shell::Dialogs& dialogs) {
  auto ops = std::make_shared<shell::ShellOperations>();
  ops->dialogs = dialogs;
  ops->app_name = ctx.identity.product_name;
  ops->version = ctx.package.version_text;
  ops->identifier = ctx.identity.identifier;
  ops->url_scope = [acl = ctx.access_control](std::string_view url) {
    return ui::check_open_url(*acl, url);
  };
  ops->home_dir = [] { return core::get_home_dir(); };
  return ops;
}

// The single-instance callback reaches the application through this cell: the
// listener may report a second start before the application is fully set up.
struct SecondStartTarget {
  std::mutex mu;  // guards app
  std::weak_ptr<shell::Application> app;

  std::shared_ptr<shell::Application> application() {
    std::lock_guard lk(mu);
    return app.lock();
  }
};

// How long the process may take to end once an exit began (a termination signal, the user's
// exit or restart, the system ending the loop): the forced clean-up's own limit and a second for
// the loop to come back from it. An operation stuck in the kernel (a file on a dead mount, a
// device that never answers) holds the thread it runs on, and the clean-up, or the runtime's
// stop that joins that thread, may wait behind it.
constexpr auto kExitCleanupLimit = kForcedExitCleanupLimit + std::chrono::seconds(1);

// The user's exit waits for its clean-up without a limit of the clean-up's own: each step is
// bounded (a switch lock an earlier operation keeps is given up after kLockWaitLimit, the proxy
// stop has its limit), and a switch still in progress may take its time, since cutting the
// clean-up short leaves a taken-over tool pointing at a proxy that is gone. Only a clean-up held
// in the kernel past all of that is cut.
constexpr std::chrono::milliseconds kUserExitCleanupLimit{45000};

// How long the end waits for the runtime's threads once the loop is over. Past it, a worker is
// held in the kernel: joining it would wait as long as the kernel holds it.
constexpr std::chrono::milliseconds kRuntimeStopLimit{2000};

// Stops the runtime on a thread of its own and waits up to `limit` for it; false when it has
// not stopped by then (that thread then goes on waiting for the held worker).
bool stop_runtime_within(runtime::Runtime& rt, std::chrono::milliseconds limit) {
  struct Stopped {
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  auto stopped = std::make_shared<Stopped>();
  std::thread stopper([&rt, stopped] {
    rt.stop();
    std::lock_guard lk(stopped->mu);
    stopped->done = true;
    stopped->cv.notify_all();
  });
  std::unique_lock lk(stopped->mu);
  if (stopped->cv.wait_for(lk, limit, [&] { return stopped->done; })) {
    lk.unlock();
    stopper.join();
    return true;
  }
  stopper.detach();
  return false;
}

// Ends the process when it has not ended within kExitCleanupLimit of the start of its exit, or
// at once on a second termination signal. The bridge file goes first: it holds the launch
// secret.
class ExitWatchdog {
 public:
  explicit ExitWatchdog(std::filesystem::path bridge_file) : bridge_file_(std::move(bridge_file)) {}
  ~ExitWatchdog() { loop_ended(); }
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

  // Each road out sets a bound from the time it begins; the earliest one holds (a signal during
  // the user's longer exit brings the end forward, the loop's end after it does not delay it).
  void arm(std::chrono::milliseconds limit = kExitCleanupLimit) {
    std::lock_guard lk(mu_);
    if (ended_) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (armed_ && deadline >= deadline_) {
      return;
    }
    deadline_ = deadline;
    limit_ = limit;
    if (armed_) {
      cv_.notify_all();
      return;
    }
    armed_ = true;
    thread_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!ended_) {
        const auto deadline = deadline_;
        if (cv_.wait_until(lk, deadline, [&] { return ended_ || deadline_ != deadline; })) {
          continue;
        }
        const auto limit = limit_;
        lk.unlock();
        force_exit(fmt::format(
            "退出清理在 {} 秒内没有完成，直接结束进程",
            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      }
    });
  }
  void force_exit(std::string_view why) {
    TLOG_ERROR(kAppLog, "{}", why);
    std::error_code ec;
    std::filesystem::remove(bridge_file_, ec);
    log::shutdown();
    std::_Exit(1);
  }
  void loop_ended() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::filesystem::path bridge_file_;
  std::mutex mu_;  // guards armed_, ended_, deadline_ and limit_
  std::condition_variable cv_;
  bool armed_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds limit_{0};
  std::thread thread_;
};

}  // namespace

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == kHeadlessFlag) {
      cl.headless = true;
    }
    cl.args.push_back(std::move(arg));
  }
  return cl;
}

int run(int argc, char** argv) {
  core::install_crash_handler();
  // Started inside a terminal to run one tool: no window, no single-instance check.
  if (argc == 3 && argv[1] == services::terminal::kTerminalLaunchFlag) {
    return services::terminal::run_launcher_mode(argv[2]);
  }
  platform::limit_malloc_arenas();
  platform::steady_malloc_thresholds();
  // The bridge holds a descriptor per connection: allow as many as the system lets us.
  if (auto limit = platform::raise_descriptor_limit(); !limit) {
    TLOG_WARN(kAppLog, "raising the open-file limit failed: {}", limit.error().display());
  }
  const CommandLine cl = parse_command_line(argc, argv);
  std::vector<std::string> full_argv(argv, argv + argc);

  try {
    // The context comes first: a failure ends the process before any window.
    auto context = build_context_on_large_stack();
    if (!context) {
      std::fputs("error while creating the generated application context\n", stderr);
      return 101;
    }

    runtime::Runtime rt;
    runtime::Runtime::set_global(&rt);
    auto app = std::make_shared<shell::Application>(rt);

    // A second start hands its arguments to the running program and ends.
    auto target = std::make_shared<SecondStartTarget>();
    shell::SingleInstanceOptions instance_options;
    // A start without a link, while the interface lives in browser tabs, gets a fresh one-time
    // address to print: the one the first start printed works once only.
    instance_options.answer = [target](const std::vector<std::string>& args) -> std::string {
      if (std::ranges::any_of(args, [](const std::string& a) { return is_deep_link(a); })) {
        return {};
      }
      auto a = target->application();
      auto opener = a ? a->state<MainViewOpener>() : nullptr;
      if (!opener || !opener->fresh_url) {
        return {};
      }
      return std::string(kOpenUrlLine) + opener->fresh_url() + "\n";
    };
    auto instance = shell::SingleInstance::acquire(
        full_argv,
        [target](std::vector<std::string> args, std::string cwd) {
          if (auto a = target->application()) {
            on_second_instance(std::move(a), std::move(args), std::move(cwd));
          }
        },
        std::move(instance_options));
    if (instance && (*instance)->role() == shell::SingleInstance::Role::Secondary) {
      if (const std::string& line = (*instance)->answer(); !line.empty()) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
      rt.stop();
      return 0;
    }
    if (!instance) {
      TLOG_WARN(kAppLog, "单实例检查失败，按首个实例继续: {}", instance.error().display());
    }

    // With a display and without --headless the views are native windows; otherwise the
    // interface opens in a browser tab. The windows open once the bridge is published (see
    // start_bridge below): nothing of the toolkit is loaded before.
    std::unique_ptr<shell::NativeWindows> native;
    if (!cl.headless && shell::display_named() && shell::native_windows_built()) {
      native = shell::NativeWindows::deferred(*app);
    }
    // Whether the windows opened; known from the bridge's start on.
    bool windows_open = false;

    for (const auto& w : context->windows) {
      create_configured_window(*app, w);
    }

    // Inline commands run here, so that one held in the kernel by a file that does not answer
    // keeps none of the others (nor the interface thread) waiting.
    std::shared_ptr<runtime::SupervisedLane> inline_lane = make_inline_lane();
    std::unique_ptr<shell::Bridge> bridge;
    StartupOptions options;
    options.start_args = cl.args;
    options.url_schemes = context->deep_link_schemes;
    // An update closes the single-instance socket before it starts the new program.
    options.release_single_instance = [&instance] {
      instance = fail(AppError::message("released"));
    };
    // Made once the windows' outcome is known: their dialogs, or the default ones.
    std::shared_ptr<const shell::ShellOperations> shell_operations;
    // The two Retry/Exit dialogs of start-up as native dialogs too.
    options.hooks.migration_dialog = [&windows_open, &shell_operations,
                                      fallback = options.hooks.migration_dialog](
                                         const std::string& text) {
      if (!windows_open) {
        return fallback(text);
      }
      auto t = migration_failure_texts(text, locale_prefers_chinese());
      return shell_operations->dialogs.question(t.title, t.body, t.retry_label, t.exit_label);
    };
    options.hooks.database_dialog = [&windows_open, &shell_operations,
                                     fallback = options.hooks.database_dialog](
                                        const std::string& text, const std::string& path) {
      if (!windows_open) {
        return fallback(text, path);
      }
      auto t = database_failure_texts(text, path, locale_prefers_chinese());
      return shell_operations->dialogs.question(t.title, t.body, t.retry_label, t.exit_label);
    };
    options.hooks.start_bridge = [&bridge, &cl, &context, &native, &windows_open,
                                  &shell_operations,
                                  &inline_lane](shell::Application& a) -> Status {
      shell::BridgeOptions bo;
      bo.app_dir = settings::app_config_dir();
      bo.assets = context->assets;
      bo.content_policy = context->security.content_policy;
      bo.call_gate = [acl = context->access_control](std::string_view op, std::string_view label,
                                                     bool local) {
        return ui::check_call(*acl, op, label, label, local);
      };
      // The dialogs are the windows' once they opened; no command runs before (commands wait
      // on the main executor, which runs this start-up).
      auto operations = make_shell_operations(*context, shell::dialogs_of(a));
      shell_operations = operations;
      // Handlers find the application context on the application once start-up built it.
      commands::CommandSetup setup{
          .exit_cleanup =
              [](std::shared_ptr<shell::Application> app) { return exit_cleanup(std::move(app)); },
          .save_window_state = [](shell::Application& a) { save_window_state_before_exit(a); },
          .shell_operations = shell_operations,
          .inline_lane = inline_lane};
      auto started = shell::Bridge::start(a, make_invoke_handler(std::move(setup)), bo);
      if (!started) {
        return fail(std::move(started.error()));
      }
      bridge = std::move(*started);
      shell::Bridge* raw = bridge.get();
      // "bridge.json" is out: the windows' set-up, which may wait on the desktop's services
      // (the accessibility bus), holds nothing of it back.
      if (native) {
        if (Status opened = native->wait_open(); opened) {
          windows_open = true;
        } else {
          TLOG_WARN(kAppLog, "无法打开原生窗口，请在浏览器中打开界面: {}", opened.error().display());
        }
      }
      if (windows_open) {
        operations->dialogs = native->dialogs();
        a.manage<shell::Dialogs>(std::make_shared<shell::Dialogs>(operations->dialogs));
        a.manage<const platform::Display>(native->display());
        // Every window has its view: nothing is ever opened in a browser.
        native->serve(shell::PageSource{
            .origin = raw->origin(),
            .page_url = [raw](std::string_view label) { return raw->open_url(label); },
            .url_scope = operations->url_scope,
            .launch = operations->launch});
        a.manage(std::make_shared<MainViewOpener>(
            MainViewOpener{.view_count = [] { return std::size_t{1}; }, .fresh_url = {}}));
        a.manage(std::make_shared<TrayPanelHooks>(
            TrayPanelHooks{.view_count = [] { return std::size_t{1}; }, .fresh_url = {}}));
        return {};
      }
      a.manage(std::make_shared<MainViewOpener>(MainViewOpener{
          .view_count = [raw] { return raw->view_count(); },
          .fresh_url = [raw] { return raw->open_url(shell::kMainWindow); }}));
      a.manage(std::make_shared<TrayPanelHooks>(TrayPanelHooks{
          .view_count = [raw] { return raw->view_count(shell::kTrayPanelWindow); },
          .fresh_url = [raw] { return raw->open_url(shell::kTrayPanelWindow); }}));
      if (!cl.headless && !native) {
        TLOG_INFO(kAppLog, "此版本没有原生窗口，请在浏览器中打开界面");
      }
      std::string line = std::string(kOpenUrlLine) + bridge->open_url(shell::kMainWindow) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return {};
    };
    // A failed start ends the process from inside set-up, past every destructor here:
    // the bridge (and its "bridge.json" with the secret) goes first.
    options.hooks.exit_process = [&bridge, exit = options.hooks.exit_process](int code) {
      if (bridge) {
        bridge->stop();
      }
      exit(code);
    };

    std::weak_ptr<shell::Application> weak = app;
    app->set_page_load_handler(
        [](shell::Application& a, std::string_view label, std::string_view url) {
          show_main_window_on_page_load(a, label, url, PageLoadStage::Finished);
        });
    app->set_window_event_handler([weak](shell::Window& w, shell::WindowEvent& ev) {
      auto a = weak.lock();
      if (a && w.label() == shell::kTrayPanelWindow) {
        handle_panel_window_event(*a, w, ev);
        return;
      }
      if (a && ev.kind == shell::WindowEvent::Kind::CloseRequested) {
        ev.prevent_close = handle_window_close(*a, w);
      }
    });
    // Every road out arms the watchdog as it begins: a user's exit or restart (the tray's quit,
    // the interface's exit, closing the window), the loop's end and a termination signal below.
    // An exit request without a code is refused (the tray stays) and arms nothing.
    auto watchdog =
        std::make_shared<ExitWatchdog>(settings::app_config_dir() / shell::Bridge::kBridgeFile);
    app->set_run_event_handler([watchdog](shell::Application& a, shell::RunEvent& event) {
      if (event.kind == shell::RunEvent::Kind::ExitRequested && event.exit_code) {
        watchdog->arm(*event.exit_code == shell::kRestartExitCode ? kExitCleanupLimit
                                                                  : kUserExitCleanupLimit);
      } else if (event.kind == shell::RunEvent::Kind::Exit) {
        watchdog->arm();
      }
      handle_run_event(a, event);
    });
    app->set_setup_hook([&options](shell::Application& a) { return setup_app(a, options); });
    set_process_exit_hook([weak](int code) {
      if (auto a = weak.lock()) {
        a->end_event_loop(code);
      }
    });
    {
      std::lock_guard lk(target->mu);
      target->app = app;
    }

    // SIGTERM and SIGINT end the loop; its Exit event runs the forced clean-up. The watchdog
    // ends the process when that does not come back in time, or on a second signal.
    boost::asio::signal_set signals(rt.io(), SIGTERM, SIGINT);
    std::function<void(const boost::system::error_code&, int)> on_signal;
    bool signalled = false;  // touched only by the signal handler, one at a time
    on_signal = [weak, &watchdog = *watchdog, &signals, &on_signal, &signalled](
                    const boost::system::error_code& ec, int sig) {
      if (ec) {
        return;
      }
      const char* name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
      if (std::exchange(signalled, true)) {
        watchdog.force_exit(fmt::format("再次收到终止信号 {}，直接结束进程", name));
      }
      TLOG_INFO(kAppLog, "收到终止信号 {}，开始退出", name);
      watchdog.arm();
      signals.async_wait(on_signal);
      if (auto a = weak.lock()) {
        a->end_event_loop(0);
      }
    };
    signals.async_wait(on_signal);

    int code =
        native ? native->run([&app] { return app->run_event_loop(); }) : app->run_event_loop();
    // The loop may also end on a road that passed none of the above (a start-up that gave up).
    watchdog->arm();
    native.reset();

    // A command still running now is held in the kernel: its thread goes on, holding objects
    // of this scope, so the process then ends without destroying them.
    const std::size_t commands_left = inline_lane->stop(kInlineStallLimit);
    if (commands_left > 0) {
      TLOG_WARN(kAppLog, "退出时仍有 {} 个命令没有结束，不再等待", commands_left);
    }
    // Joining the runtime waits for every worker; one held in the kernel (a task's file that
    // does not answer) is not waited for past kRuntimeStopLimit: its thread, like a left-behind
    // command's, holds objects of this scope, so the process then ends without destroying them.
    // The log stays open until then, for the watchdog's own line.
    const auto finish = [&rt, &watchdog = *watchdog, commands_left](int exit_code) {
      const bool stopped = stop_runtime_within(rt, kRuntimeStopLimit);
      if (!stopped) {
        TLOG_WARN(kAppLog, "退出时仍有后台任务在 {} 秒内没有结束，不再等待",
                  std::chrono::duration_cast<std::chrono::seconds>(kRuntimeStopLimit).count());
      }
      watchdog.loop_ended();
      log::shutdown();
      if (commands_left > 0 || !stopped) {
        std::fflush(nullptr);
        std::_Exit(exit_code);
      }
      return exit_code;
    };

    boost::system::error_code ignored;
    signals.cancel(ignored);
    if (bridge) {
      bridge->stop();
    }
    instance = fail(AppError::message("released"));  // closes the single-instance socket
    if (code == shell::kRestartExitCode) {
      TLOG_INFO(kAppLog, "重新启动程序");
      log::shutdown();
      auto st = shell::restart_process(full_argv);
      // Only a failed exec returns here: the log file is opened again to say so, and the
      // process still ends normally (the user asked it to go away).
      std::fprintf(stderr, "restart failed: %s\n", st.error().display().c_str());
      if (log::add_file_sink(settings::app_config_dir() / "logs", "tallowby", kLogFileMaxBytes,
                             kLogFileCount)) {
        TLOG_ERROR(kAppLog, "重新启动程序失败: {}", st.error().display());
      }
      return finish(0);
    }
    return finish(code);
  } catch (const std::exception& e) {
    core::write_crash_log(e.what(), __FILE__, __LINE__, 0);
    log::shutdown();
    return 101;
  }
}

}  // namespace tallowby::app
