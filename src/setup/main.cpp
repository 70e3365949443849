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
#include "setup/commands.hpp"
#include "shell/application.hpp"
#include "shell/bridge.hpp"
#include "shell/dialogs.hpp"
#include "ui/embedded_assets.hpp"

extern "C" const char tallowby_setup_package[];
extern "C" const char tallowby_setup_package_end[];
extern "C" const char tallowby_setup_payload[];
extern "C" const char tallowby_setup_payload_end[];

namespace {

using namespace tallowby;

// The page may move its window and read the shell's defaults; nothing else of the shell.
std::optional<std::string> setup_call_gate(std::string_view op, std::string_view, bool) {
  if (op == "plugin:window|start_dragging" || op == "plugin:app|version" ||
      op == "plugin:app|name" || op == "plugin:event|listen" || op == "plugin:event|unlisten") {
    return std::nullopt;
  }
  return std::string("not allowed: ") + std::string(op);
}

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
  ctx->pick_folder = [](const std::string& title, const std::optional<std::string>& start) {
    auto chosen = shell::show_open_dialog(
        {.title = title, .default_path = start.value_or(""), .directory = true});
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
  options.content_policy =
      "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; "
      "font-src 'self'";
  options.call_gate = setup_call_gate;
  if (auto work = setup::setup_work_dir(ctx->engine)) {
    options.app_dir = *work;
  }
  auto bridge = shell::Bridge::start(
      *app,
      [ctx](shell::Invocation&& inv) { return setup::dispatch_setup_command(ctx, std::move(inv)); },
      options);
  if (!bridge) {
    std::fprintf(stderr, "error while running the setup\n");
    return 1;
  }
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
  const int code = app->run_event_loop();
  (*bridge)->stop();
  rt.stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run_setup(argc, argv); }
