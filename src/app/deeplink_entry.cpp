/*
 * Takes link texts from a second start's arguments or from the shell's open-url event and leaves
 * one result in the pending slot, either the parsed request or an error. Both roads leave
 * lightweight mode first, so that a main window can exist to be shown, then try the texts in order
 * and stop at the first deep link. The slot lives on the application and is filled before the
 * interface is told. Links are written to the log only in redacted form.
 */
#include "app/deeplink_entry.hpp"

#include <mutex>

#include "app/log_target.hpp"
#include "app/lightweight_mode.hpp"
#include "app/window_display.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "services/deeplink/parse.hpp"
#include "services/deeplink/pending_deeplink.hpp"
#include "shell/application.hpp"

namespace tallowby::app {

namespace {


std::mutex g_second_instance_mu;  // serialises the handling of second starts

std::string for_log(std::string_view url) { return core::link_for_log(url); }

// A member of the parsed request as the log shows it; a name may carry an escaped "&apiKey=".
std::string member_text(const std::optional<std::string>& v, std::string_view url) {
  return v ? core::redact_link_secrets(*v, url) : std::string("(none)");
}

void leave_lightweight_mode_if_active(shell::Application& app) {
  if (!lightweight_mode_active()) {
    return;
  }
  // A failure is only logged: the callers go on and still park the link, even if there is no
  // window to show.
  if (auto st = exit_lightweight_mode(app); !st) {
    TLOG_ERROR(kAppLog, "退出轻量模式重建窗口失败: {}", st.error().display());
  }
}

}  // namespace

bool is_deep_link(std::string_view text) {
  for (auto prefix : kDeepLinkPrefixes) {
    if (text.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<services::deeplink::PendingDeepLinkSlot> pending_deeplinks(
    shell::Application& app) {
  if (auto slot = app.state<services::deeplink::PendingDeepLinkSlot>()) {
    return slot;
  }
  // A slot made by a concurrent caller first stays; this one is then dropped.
  app.manage(std::make_shared<services::deeplink::PendingDeepLinkSlot>());
  // Asks again instead of returning the slot just made, because the kept one may be another
  // caller's; this way concurrent callers end up sharing one slot.
  return app.state<services::deeplink::PendingDeepLinkSlot>();
}

// Each step is tried even if an earlier one failed, since the results are dropped on purpose.
void show_main_window(shell::Application& app, shell::Window& window) {
  (void)window.set_skip_taskbar(false);
  (void)window.unminimize();
  // Fitted before it is shown, so the window does not appear at its old size or place and then
  // jump.
  fit_to_monitor(app, window);
  (void)window.show();
  (void)window.set_focus();
}

bool handle_deep_link_url(shell::Application& app, std::string_view url, bool show_window,
                          std::string_view source) {
  // Any other text is turned away before the log, the slot or the window is touched, so callers
  // can pass every argument through here.
  if (!is_deep_link(url)) {
    return false;
  }
  TLOG_INFO(kAppLog, "✓ Deep link URL detected from {}: {}", source, for_log(url));
  auto parsed = services::deeplink::parse_deep_link_url(url);
  auto slot = pending_deeplinks(app);
  if (parsed) {
    TLOG_INFO(kAppLog, "✓ Successfully parsed deep link: resource={}, app={}, name={}",
              parsed->resource, member_text(parsed->app, url), member_text(parsed->name, url));
    // The move comes after the log line above, which still reads the parsed fields.
    slot->set(services::deeplink::PendingDeepLinkImport{std::move(*parsed)});
  } else {
    // The parser's message is already free of keys; the link as received is shown with its
    // credential values hidden, as every other text made from it.
    std::string text = parsed.error().display();
    TLOG_ERROR(kAppLog, "✗ Failed to parse deep link URL: {}", text);
    slot->set(services::deeplink::PendingDeepLinkError{core::redact_link_secrets(url, url),
                                                       std::move(text)});
  }
  // The slot is already filled, so a listener that looks there on hearing the event finds the
  // link. If the event cannot be sent, the link stays parked.
  if (auto st = app.emit(kDeepLinkPendingEvent); !st) {
    TLOG_ERROR(kAppLog, "✗ Failed to emit deeplink-pending event: {}", st.error().display());
  }
  if (show_window) {
    if (auto main = app.window(shell::kMainWindow)) {
      show_main_window(app, *main);
      TLOG_INFO(kAppLog, "✓ Window shown and focused");
    }
  }
  // Also true for a link that failed to parse: its error is parked, and the callers stop looking.
  return true;
}

void on_second_instance(std::shared_ptr<shell::Application> app, std::vector<std::string> args,
                        std::filesystem::path /*cwd*/) {
  TLOG_INFO(kAppLog, "=== Single Instance Callback Triggered ===");
  auto& rt = app->runtime();
  // The application and the arguments are coroutine parameters, not captures, so they live in its
  // frame until the work ends, after this callback has returned.
  rt.spawn([](std::shared_ptr<shell::Application> a,
              std::vector<std::string> argv) -> boost::asio::awaitable<void> {
    handle_second_instance(*a, argv);
    co_return;
  }(std::move(app), std::move(args)));
}

void handle_second_instance(shell::Application& app, const std::vector<std::string>& args) {
  // Held for the whole call, so two second starts cannot mix their links and window steps. The
  // mutex is not recursive: nothing called below may come back here on the same thread.
  std::lock_guard lk(g_second_instance_mu);
  TLOG_DEBUG(kAppLog, "Args count: {}", args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    TLOG_DEBUG(kAppLog, "  arg[{}]: {}", i, for_log(args[i]));
  }
  leave_lightweight_mode_if_active(app);
  bool handled = false;
  for (const auto& arg : args) {
    if (handle_deep_link_url(app, arg, false, "single_instance args")) {
      handled = true;
      break;
    }
  }
  if (!handled) {
    TLOG_INFO(kAppLog,
              "ℹ No deep link URL found in args (this is expected on macOS when launched via "
              "system)");
  }
  if (auto main = app.window(shell::kMainWindow)) {
    show_main_window(app, *main);
  }
}

void handle_open_url_event(shell::Application& app, const shell::EventMessage& event) {
  if (!event.payload || !event.payload->is_array()) {
    return;
  }
  std::vector<std::string> urls;
  for (const auto& item : *event.payload) {
    if (!item.is_string()) {
      return;
    }
    urls.push_back(item.get<std::string>());
  }
  TLOG_INFO(kAppLog, "=== Deep Link Event Received (on_open_url) ===");
  TLOG_INFO(kAppLog, "Received {} URL(s)", urls.size());
  leave_lightweight_mode_if_active(app);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    TLOG_DEBUG(kAppLog, "  URL[{}]: {}", i, for_log(urls[i]));
    // Here the window is shown by the link itself, so an event without a deep link does not bring
    // it forward.
    if (handle_deep_link_url(app, urls[i], true, "on_open_url")) {
      break;
    }
  }
}

}  // namespace tallowby::app
