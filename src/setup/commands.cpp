/*
 * Answers the setup page's calls: dispatch picks a branch by command name, checks the arguments
 * and replies through the call's responder. Folder picking and site checks are handed to
 * `ctx->spawn` and answer from there, while the other branches answer before dispatch returns.
 * Installation, detection and closing of the app are left to the engine, and links, files and
 * programs are opened through `ctx->shell_open`. The shared `State` connects the calls: its
 * `installing` flag blocks closing, and its folder and log path, read under their own mutexes,
 * serve the launch and log commands.
 */
#include "setup/commands.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/spawn.hpp"
#include "setup/handover.hpp"

namespace tallowby::setup {

namespace {

// Callers treat nullptr as a missing key. Work that runs after dispatch returns captures copies of
// the text, not this pointer.
const std::string* text_arg(const shell::Invocation& inv, std::string_view key) {
  return json::find_string(inv.payload, key);
}

std::string open_failure(int code) { return fmt::format("打开失败（{}）", code); }

// pick_dir's answer for the chosen folder.
std::string with_install_folder(std::string chosen, const Payload& p) {
  // Stops at one character so that the root "/" survives.
  while (chosen.size() > 1 && chosen.back() == '/') {
    chosen.pop_back();
  }
  std::string lower = chosen;
  std::string folder = p.install_folder;
  for (auto* s : {&lower, &folder}) {
    for (char& c : *s) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // The folder name is added unless the choice already ends with it in any ASCII case. With the
  // install folder "Tallowby", "/opt/" becomes "/opt/Tallowby/", "/opt/tallowby/" comes back
  // unchanged, and "/" becomes "/Tallowby/" without a doubled slash.
  if (!lower.ends_with(folder)) {
    chosen += (chosen == "/" ? "" : "/") + p.install_folder;
  }
  return chosen + "/";
}

// Where pick_dir's picker opens: the parent of `current`, with or without its closing "/",
// when that exists on disk; a root, an empty text or a bare name has none.
std::optional<std::string> pick_dir_start(std::string current) {
  // Closing slashes must go first: the parent of "/home/u/App/" as a path is "/home/u/App", while
  // the picker should open in "/home/u".
  while (current.size() > 1 && current.back() == '/') {
    current.pop_back();
  }
  const Path parent = Path(current).parent_path();
  std::error_code ec;
  // The root is its own parent and a bare name has an empty one, so neither gives a start folder.
  // The status is taken with an error code, so an unreadable parent reads as not existing instead
  // of throwing.
  if (current.empty() || parent.empty() || parent == Path(current) ||
      !std::filesystem::exists(std::filesystem::symlink_status(parent, ec))) {
    return std::nullopt;
  }
  return parent.string();
}

json::Value setup_info(const SetupContext& ctx) {
  const auto existing = detect_existing_install(ctx.engine, ctx.payload);
  json::Value v = json::Value::object();
  v["product"] = ctx.payload.product_name;
  v["version"] = ctx.payload.display_version;
  v["test"] = ctx.payload.test;
  json::Value e = json::Value::object();
  e["state"] = std::string(verdict_name(existing.verdict));
  // The key is present even without a known folder; the page then gets null.
  e["dir"] = existing.dir ? json::Value(*existing.dir) : json::Value(nullptr);
  v["existing"] = std::move(e);
  v["default_dir"] = default_install_dir(ctx.engine, ctx.payload);
  v["app_running"] = is_app_running(ctx.engine, ctx.payload);
  return v;
}

void answer_status(const shell::Responder& r, const Status& st) {
  if (st) {
    r.resolve(nullptr);
  } else {
    r.reject(st.error().display());
  }
}

Status open_target(const SetupContext& ctx, const std::string& target) {
  // Without an opener the code is 127, the same as `xdg_open` gives when the program is not found,
  // so both end in the same error text.
  const int code = ctx.shell_open ? ctx.shell_open(target) : 127;
  if (code != 0) {
    return fail(AppError::message(open_failure(code)));
  }
  return {};
}

}  // namespace

int xdg_open(const std::string& target) {
  auto program = platform::find_program("xdg-open");
  if (!program) {
    return 127;
  }
  // The argument list begins with the program's own name, as argv[0]. A failed start is folded
  // into 127 as well.
  auto rc = platform::run_and_wait(*program, {"xdg-open", target});
  return rc ? *rc : 127;
}

// Reads the same flag as the `win_close` command, so the window's close request and the page's
// close button agree. The callback may be empty; the refusal stands without it.
bool refuse_close(const SetupContext& ctx, const std::function<void()>& emit_close_blocked) {
  if (!ctx.state->installing.load()) {
    return false;
  }
  if (emit_close_blocked) {
    emit_close_blocked();
  }
  return true;
}

// True means the name was recognised, even when the call was rejected for a bad argument. On false
// the responder has not been used, which leaves the answer to the caller.
bool dispatch_setup_command(const std::shared_ptr<SetupContext>& ctx, shell::Invocation&& inv) {
  const std::string& name = inv.command;
  // A copy, because spawned work answers after `inv` may be gone.
  const shell::Responder r = inv.responder;
  auto missing = [&r](std::string_view key) {
    r.reject(fmt::format("missing required key {}", key));
  };
  if (name == "setup_info") {
    r.resolve(setup_info(*ctx));
  } else if (name == "pick_dir") {
    const std::string* current = text_arg(inv, "current");
    if (current == nullptr) {
      missing("current");
      return true;
    }
    std::optional<std::string> start = pick_dir_start(*current);
    // The captured `ctx` keeps the context alive until the picker returns. A cancelled picker and
    // an absent one both resolve to null, not to an error.
    ctx->spawn([ctx, r, start] {
      auto chosen = ctx->pick_folder ? ctx->pick_folder("选择安装位置", start) : std::nullopt;
      if (!chosen) {
        r.resolve(nullptr);
      } else {
        r.resolve(with_install_folder(*chosen, ctx->payload));
      }
    });
  } else if (name == "start_install") {
    const auto* dir = json::find_member(inv.payload, "dir");
    const auto* desktop = json::find_member(inv.payload, "desktop");
    // `desktop` must be a real boolean, whereas a missing or non-text `dir` just means that no
    // folder was chosen.
    if (desktop == nullptr || !desktop->is_boolean()) {
      missing("desktop");
      return true;
    }
    std::optional<std::string> folder;
    if (dir != nullptr && dir->is_string()) {
      folder = dir->get<std::string>();
    }
    // Success here means that the install has started; its outcome arrives later through the
    // engine's events.
    answer_status(r, begin_install(ctx->engine, *ctx->state, ctx->payload, ctx->package, folder,
                                   desktop->get<bool>()));
  } else if (name == "probe_site" || name == "check_key") {
    const std::string* site_id = text_arg(inv, "site");
    const std::string* key = text_arg(inv, "key");
    // `key` is required for `check_key` alone; a probe runs without one.
    if (site_id == nullptr || (name == "check_key" && key == nullptr)) {
      missing(site_id == nullptr ? "site" : "key");
      return true;
    }
    const Site* site = find_site(ctx->sites, *site_id);
    if (site == nullptr) {
      r.reject("unknown site");
      return true;
    }
    const bool probe = name == "probe_site";
    // Holding `ctx` also keeps the site table that `site` was looked up in.
    ctx->spawn([ctx, r, site, probe, key = key ? *key : std::string()] {
      if (probe) {
        r.resolve_raw(probe_json(probe_site(ctx->sites, *site)));
      } else {
        r.resolve_raw(key_check_json(check_key(ctx->sites, *site, key)));
      }
    });
  } else if (name == "open_link") {
    const std::string* url = text_arg(inv, "url");
    if (url == nullptr) {
      missing("url");
      return true;
    }
    // The "/" added to a site's address marks where the address ends, so a longer host name that
    // merely begins with the same text does not match. `docs_root` is compared as it is and has to
    // bring its own closing slash.
    bool allowed = url->starts_with(ctx->docs_root);
    for (const auto& s : ctx->sites.sites) {
      allowed = allowed || url->starts_with(s.address + "/");
    }
    if (!allowed) {
      r.reject("不支持的链接");
      return true;
    }
    answer_status(r, open_target(*ctx, *url));
  } else if (name == "import_provider") {
    const std::string* tool = text_arg(inv, "tool");
    const std::string* site_id = text_arg(inv, "site");
    const std::string* key = text_arg(inv, "key");
    if (tool == nullptr || site_id == nullptr || key == nullptr) {
      // With several keys missing, the first in the order tool, site, key is reported.
      missing(tool == nullptr ? "tool" : site_id == nullptr ? "site" : "key");
      return true;
    }
    const Site* site = find_site(ctx->sites, *site_id);
    if (site == nullptr) {
      r.reject("unknown site");
      return true;
    }
    auto link = build_handover_link(*tool, *site, *key);
    if (!link) {
      r.reject(link.error().display());
      return true;
    }
    if (ctx->payload.test) {
      // A test build hands nothing to an installed program: the link goes to a file.
      auto work = setup_work_dir(ctx->engine);
      // The link carries the key: owner-only.
      Status st = work ? core::fs::write_file_atomic(*work / ("import-" + *tool + ".txt"), *link,
                                                     {.secret = true})
                       : Status(fail(std::move(work.error())));
      answer_status(r, st);
    } else {
      answer_status(r, open_target(*ctx, *link));
    }
  } else if (name == "launch_app") {
    // The folder of an install finished in this run comes first, then the recorded one, then the
    // default. The lock covers just the copy, so it is not held while the opener runs.
    std::optional<std::string> dir;
    {
      std::lock_guard lock(ctx->state->dir_mu);
      dir = ctx->state->install_dir;
    }
    if (!dir) {
      dir = installer::read_install_dir(ctx->engine.installer, ctx->payload.registry_key);
    }
    const std::string folder = dir.value_or(default_install_dir(ctx->engine, ctx->payload));
    answer_status(r, open_target(*ctx, (Path(folder) / ctx->payload.exe_name).string()));
  } else if (name == "open_log") {
    std::optional<Path> log;
    {
      std::lock_guard lock(ctx->state->log_mu);
      log = ctx->state->log_path;
    }
    // `begin_install` sets the path before its worker starts, so the log can be opened during a
    // run and after a failed one.
    if (!log) {
      r.reject("还没有日志");
      return true;
    }
    answer_status(r, open_target(*ctx, log->string()));
  } else if (name == "close_running_app") {
    r.resolve(close_running_app(ctx->engine, ctx->payload));
  } else if (name == "win_minimize") {
    if (ctx->minimize) {
      ctx->minimize();
    }
    r.resolve(nullptr);
  } else if (name == "win_close") {
    if (ctx->state->installing.load()) {
      r.resolve(false);
      return true;
    }
    // The answer has to go out before `exit`, which ends the program.
    r.resolve(true);
    if (ctx->exit) {
      ctx->exit();
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace tallowby::setup
