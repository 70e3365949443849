/*
 * Answers `plugin:` calls from pages. The handler strips the prefix and offers the rest first to
 * the window operations, then to the dialogs, and then walks its own chain; the first two return
 * false for a name they do not take and leave the responder unused, so a later stage can still
 * answer. Window and application calls are answered before the handler returns, while a dialog's
 * work is posted to the blocking pool with a copy of the responder. A missing or wrongly typed
 * argument becomes a default, except the zoom factor, which is required.
 */
#include "shell/operations.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {

namespace {

constexpr std::string_view kPrefix = "plugin:";

// Returns the fallback for a payload that is not an object, for a missing key and for a value of
// another type, so callers cannot tell these cases apart.
std::string text_arg(const json::Value& payload, const char* key, std::string fallback = {}) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return fallback;
}

std::optional<bool> bool_arg(const json::Value& payload, const char* key) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_boolean()) {
      return it->get<bool>();
    }
  }
  return std::nullopt;
}

std::optional<double> number_arg(const json::Value& payload, const char* key) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_number()) {
      return it->get<double>();
    }
  }
  return std::nullopt;
}

void answer(const Invocation& inv, const Status& st) {
  if (st) {
    inv.responder.resolve(json::Value());
  } else {
    inv.responder.reject(st.error().display());
  }
}

// A missing level counts as 3, and numbers without a case of their own fall to Info. The cast
// truncates, so 4.7 gives 4 and Warn.
log::Level page_level(const json::Value& payload) {
  // The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
  switch (static_cast<int>(number_arg(payload, "level").value_or(3))) {
    case 1:
      return log::Level::Trace;
    case 2:
      return log::Level::Debug;
    case 4:
      return log::Level::Warn;
    case 5:
      return log::Level::Error;
    default:
      return log::Level::Info;
  }
}

// Window operations on the calling window; false when `op` is not one of them.
bool window_operation(Application& app, std::string_view op, Invocation& inv) {
  // `w` may be empty here: closing and listing work from the label or the application alone, and
  // the later operations pass through `need` before they touch the window.
  auto w = app.window(inv.window_label);
  const json::Value& p = inv.payload;
  auto need = [&]() -> bool {
    if (!w) {
      inv.responder.reject(fmt::format("window not found: {}", inv.window_label));
      return false;
    }
    return true;
  };
  if (op == "window|close") {
    app.request_close(inv.window_label);
    inv.responder.resolve(json::Value());
    return true;
  }
  if (op == "window|get_all_windows") {
    json::Value labels = json::Value::array();
    for (auto& l : app.window_labels()) {
      labels.push_back(l);
    }
    inv.responder.resolve(labels);
    return true;
  }
  static constexpr std::string_view kKnown[] = {
      "window|minimize",       "window|toggle_maximize",  "window|internal_toggle_maximize",
      "window|start_dragging", "window|set_decorations",  "window|set_skip_taskbar",
      "window|is_maximized",   "window|is_minimized",     "window|is_visible",
      "window|is_focused",     "window|is_decorated",     "window|is_fullscreen",
      "window|is_resizable",   "window|is_maximizable",   "window|is_minimizable",
      "window|is_closable",    "window|is_enabled",       "window|is_always_on_top",
      "window|scale_factor",   "window|inner_size",       "window|outer_size",
      "window|inner_position", "window|outer_position",   "window|title",
      "window|theme",          "webview|set_webview_zoom"};
  // Checked before the window lookup result, so that an unknown name returns false and gets the
  // unsupported answer even when the window is gone. A new operation must be listed in `kKnown` as
  // well as handled below; one that is only listed ends in the final branch and resolves true.
  if (std::find(std::begin(kKnown), std::end(kKnown), op) == std::end(kKnown)) {
    return false;
  }
  if (!need()) {
    return true;
  }
  // One snapshot serves the maximized, size and position queries. Inner and outer values come from
  // the same fields and are therefore equal.
  const WindowGeometry g = w->geometry();
  if (op == "window|minimize") {
    answer(inv, w->minimize());
  } else if (op == "window|toggle_maximize" || op == "window|internal_toggle_maximize") {
    answer(inv, w->toggle_maximize());
  } else if (op == "window|start_dragging") {
    // A native view moves its window with the pointer; a browser tab has none of its own.
    answer(inv, w->start_dragging());
  } else if (op == "window|set_decorations") {
    answer(inv, w->set_decorations(bool_arg(p, "value").value_or(true)));
  } else if (op == "window|set_skip_taskbar") {
    answer(inv, w->set_skip_taskbar(bool_arg(p, "value").value_or(false)));
  } else if (op == "window|is_maximized") {
    inv.responder.resolve(g.maximized);
  } else if (op == "window|is_minimized") {
    inv.responder.resolve(w->is_minimized());
  } else if (op == "window|is_visible") {
    inv.responder.resolve(w->is_visible());
  } else if (op == "window|is_focused") {
    inv.responder.resolve(w->is_focused());
  } else if (op == "window|is_decorated") {
    inv.responder.resolve(w->decorations());
  } else if (op == "window|is_fullscreen") {
    inv.responder.resolve(false);
  } else if (op == "window|is_always_on_top") {
    inv.responder.resolve(w->style().always_on_top);
  } else if (op == "window|is_resizable") {
    inv.responder.resolve(w->style().resizable);
  } else if (op == "window|is_maximizable") {
    inv.responder.resolve(w->style().maximizable);
  } else if (op == "window|is_minimizable") {
    inv.responder.resolve(w->style().minimizable);
  } else if (op == "window|scale_factor") {
    inv.responder.resolve(1.0);
  } else if (op == "window|inner_size" || op == "window|outer_size") {
    inv.responder.resolve(json::Value{{"width", g.width}, {"height", g.height}});
  } else if (op == "window|inner_position" || op == "window|outer_position") {
    inv.responder.resolve(json::Value{{"x", g.x}, {"y", g.y}});
  } else if (op == "window|title") {
    inv.responder.resolve(w->title());
  } else if (op == "window|theme") {
    std::string theme = w->theme();
    inv.responder.resolve(theme.empty() ? std::string("light") : theme);
  } else if (op == "webview|set_webview_zoom") {
    // The one window argument without a default: a missing factor rejects the call and leaves the
    // zoom as it was.
    auto factor = number_arg(p, "value");
    if (!factor) {
      inv.responder.reject("invalid args `value` for command `set_webview_zoom`");
      return true;
    }
    auto st = w->set_zoom(*factor);
    // The event goes out only after the window accepted the factor, and before the call is
    // answered.
    if (st) {
      // The view applies the factor; a page reloads it from the window on attach.
      (void)app.emit_to(inv.window_label, kZoomEvent, json::Value{{"value", *factor}});
    }
    answer(inv, st);
  } else {
    // is_closable, is_enabled.
    inv.responder.resolve(true);
  }
  return true;
}

// Dialogs block until the user answers: they run on a blocking worker.
bool dialog_operation(Application& app, std::string_view op, Invocation& inv,
                      const ShellOperations& ops) {
  if (!op.starts_with("dialog|")) {
    return false;
  }
  const json::Value p = inv.payload;
  const std::string title = text_arg(p, "title", ops.app_name);
  const std::string body = text_arg(p, "message");
  FileDialogOptions file{.title = text_arg(p, "title"),
                         .default_path = text_arg(p, "defaultPath"),
                         .directory = bool_arg(p, "directory").value_or(false),
                         .multiple = bool_arg(p, "multiple").value_or(false)};
  // Each branch only builds the job. The closures copy the strings and options they need but hold
  // `ops` by reference, so `ops` must outlive each queued or open dialog.
  std::function<json::Value()> run;
  if (op == "dialog|message") {
    std::string kind = text_arg(p, "kind", "info");
    MessageKind k = kind == "error"     ? MessageKind::Error
                    : kind == "warning" ? MessageKind::Warning
                                        : MessageKind::Info;
    run = [&ops, title, body, k] {
      ops.dialogs.message(title, body, k);
      return json::Value();
    };
  } else if (op == "dialog|ask" || op == "dialog|confirm") {
    const bool ask = op == "dialog|ask";
    std::string ok = text_arg(p, "okLabel", ask ? "Yes" : "Ok");
    std::string cancel = text_arg(p, "cancelLabel", ask ? "No" : "Cancel");
    run = [&ops, title, body, ok, cancel] {
      return json::Value(ops.dialogs.question(title, body, ok, cancel));
    };
  } else if (op == "dialog|open") {
    run = [&ops, file] {
      auto paths = ops.dialogs.open(file);
      // No result resolves to null. With `multiple` unset the first path is returned as a plain
      // string, so a present result must hold at least one path; with it set, even a single path
      // comes back as an array.
      if (!paths) {
        return json::Value();
      }
      if (!file.multiple) {
        return json::Value(paths->front());
      }
      json::Value list = json::Value::array();
      for (auto& path : *paths) {
        list.push_back(path);
      }
      return list;
    };
  } else if (op == "dialog|save") {
    run = [&ops, file] {
      auto path = ops.dialogs.save(file);
      return path ? json::Value(*path) : json::Value();
    };
  } else {
    // Nothing has been posted or answered yet, so an unknown dialog name can still be rejected by
    // the caller.
    return false;
  }
  // The job may run after this function has returned, so it takes its own copy of the responder.
  // An exception from the dialog becomes a rejection, which keeps the page from waiting for an
  // answer that would not come.
  boost::asio::post(app.runtime().blocking_pool(),
                    [run = std::move(run), responder = inv.responder] {
                      try {
                        responder.resolve(run());
                      } catch (const std::exception& e) {
                        responder.reject(e.what());
                      }
                    });
  return true;
}

}  // namespace

bool handle_shell_operation(Application& app, Invocation&& inv, const ShellOperations& ops) {
  std::string_view name = inv.command;
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  // `name` and `op` are views into `inv.command`, so the invocation must not be moved from while
  // they are in use. For "plugin:app|name" `op` is "app|name".
  std::string_view op = name.substr(kPrefix.size());
  if (window_operation(app, op, inv) || dialog_operation(app, op, inv, ops)) {
    return true;
  }
  const json::Value& p = inv.payload;
  if (op == "channel|fetch") {
    // Channel messages travel on the event stream; nothing waits here.
    inv.responder.resolve(json::Value());
  } else if (op == "app|name") {
    inv.responder.resolve(ops.app_name);
  } else if (op == "app|version") {
    inv.responder.resolve(ops.version);
  } else if (op == "app|identifier") {
    inv.responder.resolve(ops.identifier);
  } else if (op == "path|resolve_directory" && text_arg(p, "directory") == "home" && ops.home_dir) {
    // Only "home" with a provider set gets here; other directories fall through to the unsupported
    // answer.
    inv.responder.resolve(ops.home_dir().string());
  } else if (op == "opener|open_url") {
    std::string url = text_arg(p, "url");
    if (ops.url_scope) {
      // The scope returns a text only to refuse; that text becomes the rejection and nothing is
      // launched.
      if (auto refusal = ops.url_scope(url)) {
        inv.responder.reject(*refusal);
        return true;
      }
    }
    answer(inv, open_with_default_handler(url, ops.launch));
  } else if (op == "opener|reveal_item_in_dir") {
    answer(inv, reveal_in_file_manager(text_arg(p, "path"), ops.launch));
  } else if (op == "process|exit") {
    app.request_exit(static_cast<int>(number_arg(p, "code").value_or(0)));
    inv.responder.resolve(json::Value());
  } else if (op == "process|restart") {
    inv.responder.resolve(json::Value());
    app.request_restart();
  } else if (op == "log|log") {
    // The page's text is an argument and not the format string, so braces in it are logged as they
    // are.
    TLOG_AT(page_level(p), kFrontendLogTarget, "{}", text_arg(p, "message"));
    inv.responder.resolve(json::Value());
  } else {
    inv.responder.reject(fmt::format("{} is not supported on this platform", name));
  }
  return true;
}

}  // namespace tallowby::shell
