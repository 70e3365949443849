// quillmark_tallowby_setup: installs or upgrades the program for the current user. One window
// "main" (760x520, no system frame) shows the embedded setup page; without a native window the
// page opens in a browser tab. The page reaches the twelve setup commands over the shell's
// bridge; the package archive and its manifest are carried inside this program.

#include <boost/asio/post.hpp>
#include <cstdio>
#include <memory>
#include <string_view>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/display.hpp"
#include "setup/commands.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/dialogs.hpp"
#include "shell/native_windows.hpp"
#include "shell/operations.hpp"
#include "ui/embedded_assets.hpp"
#include "ui/permissions.hpp"

extern "C" const char tallowby_setup_package[];
extern "C" const char tallowby_setup_package_end[];
extern "C" const char tallowby_setup_payload[];
extern "C" const char tallowby_setup_payload_end[];

namespace {

using namespace tallowby;

constexpr std::uint32_t kSetupWidth = 760;
constexpr std::uint32_t kSetupHeight = 520;

// The page's security policy; the shell adds the page script's hash to its script sources. The
// only connection the page opens is the bridge, its own origin.
constexpr std::string_view kSetupPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
    "connect-src 'self'";

int run_setup(int argc, char** argv) {
  const std::string_view payload_text(tallowby_setup_payload,
                                      tallowby_setup_payload_end - tallowby_setup_payload);
  auto payload = setup::parse_payload(payload_text);
  if (!payload) {
    std::fprintf(stderr, "payload.json\n");
    return 1;
  }
  runtime::Runtime rt;
  runtime::Runtime::set_global(&rt);
  auto app = std::make_shared<shell::Application>(rt);
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    headless = headless || std::string_view(argv[i]) == "--headless";
  }
  // With a display the page gets a window of its own; otherwise it opens in a browser tab.
  std::unique_ptr<shell::NativeWindows> native;
  if (!headless && shell::display_named() && shell::native_windows_built()) {
    shell::NativeWindowOptions options{.program_name = "quillmark_tallowby_setup"};
#if TALLOWBY_SETUP_WINDOWS
    options.linked_entry = tallowby_window_module_v1;
#endif
    if (auto opened = shell::NativeWindows::open(*app, std::move(options))) {
      native = std::move(*opened);
      app->manage<shell::Dialogs>(std::make_shared<shell::Dialogs>(native->dialogs()));
    } else {
      std::fprintf(stderr, "no window (%s): the page opens in a browser\n",
                   opened.error().display().c_str());
    }
  }

  auto ctx = std::make_shared<setup::SetupContext>();
  ctx->engine = setup::default_engine_env();
  ctx->payload = *payload;
  ctx->package =
      std::string_view(tallowby_setup_package, tallowby_setup_package_end - tallowby_setup_package);
  if (payload->test) {
    // Only a test build lets its work folder point the sites elsewhere (loopback test sites).
    if (auto work = setup::setup_work_dir(ctx->engine)) {
      ctx->sites = setup::apply_site_overrides(ctx->sites, (*work / "sites.json").string());
    }
  }
  ctx->shell_open = setup::xdg_open;
  ctx->pick_folder = [dialogs = shell::dialogs_of(*app)](const std::string& title,
                                                         const std::optional<std::string>& start) {
    auto chosen =
        dialogs.open({.title = title, .default_path = start.value_or(""), .directory = true});
    if (!chosen || chosen->empty()) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(chosen->front());
  };
  std::weak_ptr<shell::Application> weak = app;
  ctx->engine.emit = [weak](const setup::InstallEvent& e) {
    if (auto a = weak.lock()) {
      (void)a->emit(setup::kInstallEvent, *json::parse(setup::install_event_json(e)));
    }
  };
  ctx->minimize = [weak] {
    if (auto a = weak.lock()) {
      if (auto w = a->window("main")) {
        (void)w->minimize();
      }
    }
  };
  ctx->exit = [weak] {
    if (auto a = weak.lock()) {
      a->end_event_loop(0);
    }
  };
  ctx->spawn = [](std::function<void()> f) {
    boost::asio::post(runtime::Runtime::global().blocking_pool(), std::move(f));
  };
  app->manage(ctx->state);

  auto window = app->create_window("main");
  (void)window->set_title(payload->test ? "Quillmark Setup Test" : "Quillmark Tallowby 安装程序");
  (void)window->set_decorations(false);
  {
    // 760 x 520, in the middle of the primary monitor when there is one.
    shell::WindowGeometry g{0, 0, kSetupWidth, kSetupHeight, false};
    if (native) {
      if (auto monitor = platform::primary_monitor(native->display()->monitors())) {
        const platform::Rect& area = monitor->work_area;
        const auto width = static_cast<std::uint32_t>(kSetupWidth * monitor->scale_factor);
        const auto height = static_cast<std::uint32_t>(kSetupHeight * monitor->scale_factor);
        g = {area.x + static_cast<std::int32_t>(area.width > width ? (area.width - width) / 2 : 0),
             area.y +
                 static_cast<std::int32_t>(area.height > height ? (area.height - height) / 2 : 0),
             width, height, false};
      }
    }
    (void)window->set_geometry(g);
    (void)window->set_style({.resizable = false, .maximizable = false});
  }
  // The window shows once its page has loaded.
  app->set_page_load_handler([](shell::Application& a, std::string_view label, std::string_view) {
    if (auto w = a.window(label)) {
      (void)w->show();
      (void)w->set_focus();
    }
  });
  app->set_window_event_handler([ctx, weak](shell::Window&, shell::WindowEvent& ev) {
    if (ev.kind != shell::WindowEvent::Kind::CloseRequested) {
      return;
    }
    ev.prevent_close = setup::refuse_close(*ctx, [weak] {
      if (auto a = weak.lock()) {
        (void)a->emit(setup::kCloseBlockedEvent, json::Value(nullptr));
      }
    });
  });

  shell::BridgeOptions options;
  options.assets = ui::asset_provider(ui::embedded_assets());
  options.content_policy = std::string(kSetupPolicy);
  // Only the page files themselves: a path outside them is not served.
  options.asset_lookup = shell::assets::Lookup::Exact;
  options.call_gate =
      [acl = std::make_shared<const ui::AccessControl>(ui::build_setup_access_control())](
          std::string_view op, std::string_view label, bool local) {
        return ui::check_call(*acl, op, label, label, local);
      };
  if (auto work = setup::setup_work_dir(ctx->engine)) {
    options.app_dir = *work;
  }
  // The shell's own operations the grant lets through (window queries, the drag) run here; the
  // rest are the setup commands.
  auto operations = std::make_shared<const shell::ShellOperations>(
      shell::ShellOperations{.app_name = "Quillmark Tallowby Setup",
                             .version = "4.0.50",
                             .identifier = "com.quillmark.tallowby.setup"});
  auto bridge = shell::Bridge::start(
      *app,
      [ctx, operations](shell::Invocation&& inv) {
        if (inv.app && std::string_view(inv.command).starts_with(shell::kShellOperationPrefix)) {
          return shell::handle_shell_operation(*inv.app, std::move(inv), *operations);
        }
        return setup::dispatch_setup_command(ctx, std::move(inv));
      },
      options);
  if (!bridge) {
    std::fprintf(stderr, "error while running the setup\n");
    return 1;
  }
  int code = 0;
  if (native) {
    shell::Bridge* raw = bridge->get();
    native->serve(shell::PageSource{
        .origin = raw->origin(),
        .page_url = [raw](std::string_view label) { return raw->open_url(label); },
        .url_scope = [](std::string_view) { return std::optional<std::string>(); },
        .launch = shell::launch_detached});
    code = native->run([&app] { return app->run_event_loop(); });
    native.reset();
  } else {
    const std::string url = (*bridge)->open_url("main");
    std::printf("Open %s\n", url.c_str());
    std::fflush(stdout);
    bool open_browser = true;
    for (int i = 1; i < argc; ++i) {
      open_browser = open_browser && std::string_view(argv[i]) != "--no-browser";
    }
    if (open_browser) {
      (void)setup::xdg_open(url);
    }
    code = app->run_event_loop();
  }
  (*bridge)->stop();
  rt.stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run_setup(argc, argv); }
