/*
 * Builds the shell commands that install or update the tools, picks the one that fits the copy
 * found on the machine, and runs the result as one `/bin/sh` script. For an update, the probed
 * copies go through `plan_native_update`, which answers with a command for that very copy, a
 * general command, or a reason to stop. `run_install_or_update` first has the whole script built,
 * so a tool that cannot be handled stops the action before any command has run.
 * `run_lifecycle_action` wraps such work in locks: a tool takes part in one action at a time, and
 * actions on different tools wait their turn on one global lock.
 */
#include "services/tools_install/lifecycle.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/bom.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "platform/private_temp.hpp"
#include "proxy/child_proxy_env.hpp"
#include "services/tool_ops.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/version_text.hpp"

namespace tallowby::services::tools_install {

namespace fs = std::filesystem;

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there,
// compare below 0x20, and make every non-ASCII path count as having a control character.
bool has_control(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// A path that may enter a script: single-quoted, and never one with a line break or another
// control character.
std::optional<std::string> quoted_path(std::string_view path) {
  if (path.empty() || has_control(path)) {
    return std::nullopt;
  }
  return platform::shell_single_quote(path);
}

// For comparisons only. The result has lost its letter case, so commands are built from the
// untouched path.
std::string lifecycle_norm_lower(std::string_view p) {
  std::string s(p);
  std::ranges::replace(s, '\\', '/');
  return core::ascii_lower(s);
}

// Follows links, and a missing or unreadable path gives false instead of an exception.
bool lifecycle_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> read_text(const fs::path& p) {
  auto text = core::fs::read_file_bytes(p);
  if (!text) {
    return std::nullopt;
  }
  core::erase_utf8_bom(*text);
  return std::move(*text);
}

std::optional<std::string> qoder_install_script(const core::ServiceEndpoints& ep,
                                                std::string_view tool) {
  // `shell_script_runner` is called only for its check of the url; its text is dropped because
  // this script needs an extra `--force`. Both texts put the url bare inside `bash -c '...'`, so
  // both need the same check.
  const std::string& url = tool == "qodercn" ? ep.qodercn_install_script : ep.qoder_install_script;
  if (!shell_script_runner(url)) {
    return std::nullopt;
  }
  return fmt::format(
      "bash -c 'tmp=$(mktemp) && curl -fsSL --proto =https {} -o \"$tmp\" && bash \"$tmp\" "
      "--force; status=$?; rm -f \"$tmp\"; exit $status'",
      url);
}

// None means either that the tool has no vendor script here or that its url was refused; callers
// treat the two alike.
std::optional<std::string> vendor_installer(const core::ServiceEndpoints& ep,
                                            std::string_view tool) {
  if (tool == "omp") {
    return shell_script_runner(ep.omp_install_script, "sh");
  }
  if (tool == "agy") {
    return shell_script_runner(ep.agy_install_script);
  }
  if (tool == "kimi") {
    return shell_script_runner(ep.kimi_install_script);
  }
  if (tool == "hermes") {
    return shell_script_runner(ep.hermes_install_script);
  }
  if (tool == "qoder" || tool == "qodercn") {
    return qoder_install_script(ep, tool);
  }
  if (tool == "grok") {
    return shell_script_runner(ep.grok_install_script);
  }
  if (tool == "mcode") {
    return shell_script_runner(ep.mcode_install_script);
  }
  if (tool == "claude") {
    return shell_script_runner(ep.claude_install_script);
  }
  if (tool == "opencode") {
    return shell_script_runner(ep.opencode_install_script);
  }
  return std::nullopt;
}

std::optional<std::string> npm_command(std::string_view tool) {
  return manual_npm_install_command(tool_spec_or_fallback(tool));
}

// "<VAR>='<dir>' <installer>": the vendor's installer told where the copy lives.
std::optional<std::string> installer_into(const core::ServiceEndpoints& ep, std::string_view tool,
                                          std::string_view var, const std::string& dir) {
  auto installer = vendor_installer(ep, tool);
  auto q = quoted_path(dir);
  if (!installer || !q) {
    return std::nullopt;
  }
  // An assignment in front of a command reaches that command and its children only. In
  // "GROK_INSTALL_DIR='/home/u/.grok' bash -c '...'" the downloaded script sees the variable,
  // while a command chained after it does not.
  return fmt::format("{}={} {}", var, *q, *installer);
}

// The folder that holds `path`; without `keep_bin`, a last "bin" is dropped too. "/opt/x/bin/tool"
// gives "/opt/x/bin" with it and "/opt/x" without it. A bare file name has no folder and gives
// none.
std::optional<std::string> install_root(const std::string& path, bool keep_bin) {
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) {
    return std::nullopt;
  }
  if (!keep_bin && core::ascii_lower(folder.filename().string()) == "bin") {
    folder = folder.parent_path();
  }
  return folder.string();
}

// The `prefix` recorded in the "install.json" beside the program, accepted only when the file
// describes the folder it lies in.
std::optional<std::string> read_mcode_install_json(const std::string& path) {
  auto root = install_root(path, true);
  if (!root) {
    return std::nullopt;
  }
  auto text = read_text(fs::path(*root) / "install.json");
  if (!text) {
    return std::nullopt;
  }
  auto v = json::parse(*text);
  if (!v || !v->is_object()) {
    return std::nullopt;
  }
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = v->find(k);
    if (it == v->end() || !it->is_string()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  auto prefix = str("prefix");
  // A missing or non-string field is an empty optional, which never equals the expected text, so
  // it is refused here like a wrong value.
  if (str("product") != "minimax-code" || str("updateOwner") != "npm-prefix" || !prefix) {
    return std::nullopt;
  }
  // Both sides are resolved first, so a prefix written through a link still matches. A record
  // copied in from another folder fails the comparison, and the installer is not pointed at that
  // other folder.
  std::error_code e1, e2;
  const auto a = fs::canonical(*prefix, e1);
  const auto b = fs::canonical(*root, e2);
  if (e1 || e2 || a != b) {
    return std::nullopt;
  }
  return prefix;
}

// Goes by the folder's name alone, the path as found before the real path. Letter case is ignored
// in the test, but the returned folder keeps its own spelling.
std::optional<std::string> find_mcode_root(const std::string& p, const std::string& r) {
  for (const auto& path : {p, r}) {
    if (auto root = install_root(path, true);
        root && core::ascii_lower(fs::path(*root).filename().string()) == ".minimax-code") {
      return root;
    }
  }
  return std::nullopt;
}

// The ".grok" folder above "bin/grok" or "downloads/grok-...".
std::optional<std::string> grok_root(const std::string& path) {
  const fs::path p(path);
  const fs::path above = p.parent_path().parent_path();
  if (core::ascii_lower(above.filename().string()) == ".grok") {
    return above.string();
  }
  return std::nullopt;
}

std::optional<json::Value> parse_json_opt(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace

// ---- command texts --------------------------------------------------------------------------

std::optional<std::string> shell_script_runner(std::string_view url, std::string_view runner) {
  // The url is placed unquoted within single-quoted shell text: a quote would end that text, and a
  // space, `$` or `;` would be read by the shell. Such a url gives no command at all rather than
  // an escaped one.
  if (!url.starts_with("https://") || has_control(url) ||
      url.find_first_of(" '\"\\`$;&|<>") != std::string_view::npos) {
    return std::nullopt;
  }
  // The script is saved before it is run, so a download that curl reports as failed never starts
  // it. `status` is taken before `rm`, so the temporary file goes away on success and failure
  // alike, and the caller sees the exit code of the download or the script, not that of `rm`.
  return fmt::format(
      "bash -c 'tmp=$(mktemp) && curl -fsSL --proto =https {} -o $tmp && {} $tmp; status=$?; "
      "rm -f $tmp; exit $status'",
      url, runner);
}

std::string chain_fallback(std::string_view first, std::string_view second) {
  // A blank second command must not be joined: "a || " with nothing behind it is a shell syntax
  // error.
  if (core::trim_white_space(second).empty()) {
    return std::string(first);
  }
  return fmt::format("{} || {}", first, second);
}

// Uses the bare command name, so the shell's PATH decides which copy updates itself;
// `path_self_update_command` names one exact copy.
std::optional<std::string> self_update_command(std::string_view tool) {
  const ToolSpec& spec = tool_spec_or_fallback(tool);
  if (!spec.self_update_args) {
    return std::nullopt;
  }
  return tool_command_name(tool) + " " + std::string(*spec.self_update_args);
}

std::optional<std::string> path_self_update_command(std::string_view tool,
                                                    const std::string& path) {
  const ToolSpec& spec = tool_spec_or_fallback(tool);
  auto q = quoted_path(path);
  if (!spec.self_update_args || !q) {
    return std::nullopt;
  }
  return *q + " " + std::string(*spec.self_update_args);
}

bool prefers_self_update(std::string_view tool) {
  return tool == "claude" || tool == "openclaw" || tool == "codebuddy" || tool == "kimi" ||
         tool == "omp" || tool == "opencode";
}

// The general command, not tied to any one copy. `plan_native_update` falls back to it when no
// rule fits the default copy or when there is no default copy.
std::optional<std::string> tool_action_command(const core::ServiceEndpoints& ep,
                                               std::string_view tool, bool update) {
  if (!update) {
    return install_command(ep, tool);
  }
  const auto self = self_update_command(tool);
  // These tools fall back to the vendor's script and never to npm. If the script's url was
  // refused, `chain_fallback` leaves the tool's own update command standing alone.
  if (tool == "omp" || tool == "kimi" || tool == "qoder" || tool == "qodercn") {
    auto installer = vendor_installer(ep, tool);
    if (!self) {
      return std::nullopt;
    }
    return chain_fallback(*self, installer.value_or(""));
  }
  if (tool == "agy") {
    return std::string("agy update");
  }
  if (tool == "hermes") {
    auto installer = vendor_installer(ep, tool);
    return installer ? "hermes update || " + *installer : std::string("hermes update");
  }
  auto npm = npm_command(tool);
  if (!npm) {
    return std::nullopt;
  }
  // With both at hand the text reads "<own update> || <npm install>", so npm runs only after the
  // tool's own update has failed. A tool that is not in the preferred list gets npm alone.
  if (prefers_self_update(tool) && self) {
    return chain_fallback(*self, *npm);
  }
  return npm;
}

std::optional<std::string> install_command(const core::ServiceEndpoints& ep,
                                           std::string_view tool) {
  // For these tools a refused url means no install command, with no turn to npm.
  if (tool == "omp" || tool == "agy" || tool == "kimi" || tool == "hermes" || tool == "qoder" ||
      tool == "qodercn") {
    return vendor_installer(ep, tool);
  }
  auto npm = npm_command(tool);
  // The vendor's script goes first and npm second; when the url is refused, control drops through
  // to npm alone.
  if (tool == "grok" || tool == "mcode" || tool == "claude" || tool == "opencode") {
    auto runner = vendor_installer(ep, tool);
    if (runner) {
      return npm ? chain_fallback(*runner, *npm) : *runner;
    }
  }
  return npm;
}

// ---- update planning ------------------------------------------------------------------------

bool is_native_executable(const fs::path& file) {
  auto opened = core::fs::open_regular_file(file);
  unsigned char b[4] = {};
  if (!opened || !*opened) {
    return false;
  }
  if (auto got = (*opened)->read_at(reinterpret_cast<char*>(b), 4, 0); !got || *got != 4) {
    return false;
  }
  auto is = [&](unsigned char a0, unsigned char a1, unsigned char a2, unsigned char a3) {
    return b[0] == a0 && b[1] == a1 && b[2] == a2 && b[3] == a3;
  };
  return is(0x7f, 'E', 'L', 'F') || is(0xca, 0xfe, 0xba, 0xbe) || is(0xce, 0xfa, 0xed, 0xfe) ||
         is(0xcf, 0xfa, 0xed, 0xfe) || is(0xfe, 0xed, 0xfa, 0xce) || is(0xfe, 0xed, 0xfa, 0xcf) ||
         (b[0] == 'M' && b[1] == 'Z');
}

// Looks for another program in the folder of `path`, one extension after the other; an empty
// extension means the bare name. With base "npm", "/a/bin/codex" leads to "/a/bin/npm". A path
// with no folder, or directly under "/", gives none.
std::optional<std::string> sibling_executable(const std::string& path, std::string_view base,
                                              const std::vector<std::string_view>& exts) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) {
    return std::nullopt;
  }
  const std::string folder = path.substr(0, cut);
  for (auto ext : exts) {
    const std::string candidate =
        folder + "/" + std::string(base) + (ext.empty() ? "" : "." + std::string(ext));
    if (lifecycle_is_file(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Copies conflict when their versions differ or when some run and others do not. Comparing each
// with the first is enough, since any difference shows against it. Two working copies of 1.2.0 do
// not conflict; 1.2.0 beside a copy with no version does.
bool installations_conflict(const std::vector<InstallRecord>& records) {
  if (records.size() < 2) {
    return false;
  }
  const auto& first = records.front().view;
  bool any_runnable = false;
  bool any_broken = false;
  bool versions_differ = false;
  for (const auto& r : records) {
    versions_differ = versions_differ || r.view.version != first.version;
    any_runnable = any_runnable || r.view.runnable;
    any_broken = any_broken || !r.view.runnable;
  }
  return versions_differ || (any_runnable && any_broken);
}

// The result points into `records`, which must outlive it. With two or more copies and no PATH
// default there is no safe guess, so it is null and planning ends in the general command.
const InstallRecord* default_copy(const std::vector<InstallRecord>& records) {
  for (const auto& r : records) {
    if (r.view.is_path_default) {
      return &r;
    }
  }
  return records.size() == 1 ? &records.front() : nullptr;
}

// Three answers: none when the copy does not belong to a package manager this code can drive, an
// error when it does but must not be updated from here, otherwise the command.
std::optional<std::expected<std::string, std::string>> npm_family_update_command(
    std::string_view tool, const InstallRecord& copy) {
  if (tool == "omp") {
    return std::nullopt;
  }
  const std::string& p = copy.view.path;
  const NpmTarget target = npm_target_for_installation(tool, p);
  if (!target.package) {
    return std::nullopt;
  }
  const std::string manager = classify_source_path(p);
  // The pnpm in the copy's own folder is used, so the update goes through the installation that
  // owns the copy. Without it the answer is none; npm is not tried in its place, as it would write
  // to a different layout.
  if (manager == "pnpm") {
    auto pnpm = sibling_executable(p, "pnpm", {""});
    auto q = pnpm ? quoted_path(*pnpm) : std::nullopt;
    if (!q) {
      return std::nullopt;
    }
    return fmt::format("{} add -g {}@latest", *q, *target.package);
  }
  if (manager == "volta") {
    auto volta = sibling_executable(p, "volta", {""});
    auto q = volta ? quoted_path(*volta) : std::nullopt;
    if (!q) {
      return std::nullopt;
    }
    return fmt::format("{} install {}", *q, *target.package);
  }
  // npm's layout: PREFIX/bin/<tool> links into PREFIX/lib/node_modules/<package>/.
  const std::string real = copy.real_path.string();
  // For a package "pkg" and the real path "/usr/local/lib/node_modules/pkg/cli.js" the prefix is
  // "/usr/local". The slash at the end keeps "pkg" from matching a neighbour called "pkg-extra".
  const std::string marker = "/lib/node_modules/" + *target.package + "/";
  const auto at = real.find(marker);
  if (at == std::string::npos || at == 0) {
    return std::nullopt;
  }
  const std::string prefix = real.substr(0, at);
  // The copy must be npm's own link in that prefix, here "/usr/local/bin/<tool>". A link from some
  // other folder into the same package is not taken for it.
  if (fs::path(p).lexically_normal() !=
      (fs::path(prefix) / "bin" / tool_command_name(tool)).lexically_normal()) {
    return std::nullopt;
  }
  auto qprefix = quoted_path(prefix);
  if (!qprefix) {
    return std::nullopt;
  }
  // npm has to write both the package folder and the links. Checking now turns a failure halfway
  // through a script into a message, and the plan becomes Refused.
  if (::access((prefix + "/lib/node_modules").c_str(), W_OK) != 0 ||
      ::access((prefix + "/bin").c_str(), W_OK) != 0) {
    return std::unexpected(fmt::format(
        "{} at {} is installed under {}, which this user cannot write. npm does not run with "
        "sudo here; update it the way it was installed.",
        tool_spec_or_fallback(tool).display_name, p, prefix));
  }
  std::string npm = "npm";
  // The npm beside the copy is preferred to the one on PATH. Whichever runs, `--prefix` fixes the
  // target folder, and as a command-line option it outranks the `npm_config_prefix` variable that
  // `build_lifecycle_script` may set.
  if (auto sibling = sibling_executable(p, "npm", {""})) {
    npm = quoted_path(*sibling).value_or("npm");
  }
  // `install_args` is joined on without a space, so a non-empty value has to begin with one.
  return fmt::format("{} i -g --prefix {} {}@latest{}", npm, *qprefix, *target.package,
                     target.install_args);
}

// Rules run from the most specific to the least: a desktop-bundled copy, the tool's own layout,
// the copy's package manager, a native program nobody here manages, then the general command. A
// tool rule that yields nothing leaves `anchored` empty and lets the later ones try. In a Refused
// plan, `command` holds the message for the user, not a command.
UpdatePlan plan_native_update(const core::ServiceEndpoints& ep, std::string_view tool,
                              const std::vector<InstallRecord>& records) {
  const InstallRecord* d = default_copy(records);
  if (tool == "opencode" && d != nullptr && d->view.source == "desktop") {
    return {PlanKind::Unmanaged, {}};
  }
  if (d != nullptr) {
    const std::string& p = d->view.path;
    const std::string r = d->real_path.string();
    const std::string nr = lifecycle_norm_lower(r);
    std::optional<std::string> anchored;
    if (tool == "mcode") {
      // The install record is stronger evidence than a folder name, so it is looked for beside
      // both paths before `find_mcode_root` is asked.
      auto root = read_mcode_install_json(p);
      if (!root) {
        root = read_mcode_install_json(r);
      }
      if (!root) {
        root = find_mcode_root(p, r);
      }
      if (root) {
        anchored = installer_into(ep, tool, "MCODE_INSTALL_DIR", *root);
      }
    } else if (tool == "pi") {
      // A managed copy needs both signs: for "/x/bin/pi" these are "/x/bin/pi-launcher.js" and an
      // "/x/install/managed-install.json" of the right kind. Otherwise the package-manager rule
      // below decides.
      for (const auto& path : {p, r}) {
        const fs::path folder = fs::path(path).parent_path();
        if (!lifecycle_is_file(folder / "pi-launcher.js")) {
          continue;
        }
        auto text = read_text(folder.parent_path() / "install" / "managed-install.json");
        auto v = text ? parse_json_opt(*text) : std::nullopt;
        if (v && v->is_object() && v->contains("kind") && (*v)["kind"] == "pi-managed-install") {
          anchored = path_self_update_command("pi", p);
          break;
        }
      }
    } else if (tool == "kimi" && d->view.version && version_less(*d->view.version, "0.43.0")) {
      // Reached by 0.42.9 but not by 0.43.0, so these older copies are not asked to update
      // themselves first. A refusal is not lost here: its real path contains "/node_modules/", the
      // branch below is skipped, and the package-manager rule asks again and returns it.
      auto npm = npm_family_update_command(tool, *d);
      if (npm && *npm) {
        anchored = **npm;
      } else if (nr.find("/node_modules/") == std::string::npos) {
        // The real path goes first. For a link at "/home/u/.local/bin/kimi" the link's own path
        // would name "/home/u/.local" as the install folder instead of the folder that holds the
        // program.
        for (const auto& path : {r, p}) {
          const fs::path fp(path);
          const std::string name = core::ascii_lower(fp.filename().string());
          if ((name == "kimi") &&
              core::ascii_lower(fp.parent_path().filename().string()) == "bin") {
            anchored = installer_into(ep, tool, "KIMI_INSTALL_DIR",
                                      fp.parent_path().parent_path().string());
            break;
          }
        }
      }
    } else if (tool == "agy" || tool == "hermes") {
      anchored = path_self_update_command(tool, p);
    } else if ((tool == "qoder" || tool == "qodercn") &&
               nr.find("/node_modules/") == std::string::npos && is_native_executable(r)) {
      anchored = path_self_update_command(tool, p);
    } else if (tool == "grok") {
      const std::string np = lifecycle_norm_lower(p);
      auto standalone = [](const std::string& n) {
        return n.find("/.grok/bin/") != std::string::npos ||
               n.find("/.grok/downloads/grok-") != std::string::npos;
      };
      if (standalone(np) || standalone(nr)) {
        auto self = path_self_update_command("grok", p);
        // The root is taken from whichever path matched, because only that one is known to lie
        // under ".grok"; the other may be a link in an unrelated folder.
        auto root = grok_root(standalone(np) ? p : r);
        auto installer = root ? installer_into(ep, tool, "GROK_INSTALL_DIR", *root) : std::nullopt;
        if (self) {
          anchored = installer ? *self + " || " + *installer : *self;
        }
      }
    }
    if (!anchored) {
      // Rule h: the copy's own package manager, after its own update command where preferred.
      auto npm = npm_family_update_command(tool, *d);
      // A refusal ends the plan even for tools that prefer their own update command.
      if (npm && !*npm) {
        return {PlanKind::Refused, npm->error()};
      }
      // The copy's own update, named by its full path, comes first, with its package manager as
      // the second try. If the path cannot be quoted, the package manager is used alone.
      if (prefers_self_update(tool)) {
        auto self = path_self_update_command(tool, p);
        if (self) {
          anchored = npm ? chain_fallback(*self, **npm) : *self;
        } else if (npm) {
          anchored = **npm;
        }
      } else if (npm) {
        anchored = **npm;
      }
    }
    if (anchored) {
      return {PlanKind::Anchored, *anchored};
    }
    // A native program outside "node_modules" that no rule recognised. The general command is not
    // tied to this copy, so the user is told to update it the way it was installed.
    if (nr.find("/node_modules/") == std::string::npos && is_native_executable(r)) {
      return {PlanKind::Unmanaged, {}};
    }
  }
  // May be empty when the tool has no general command; `build_lifecycle_script` turns that into an
  // error.
  return {PlanKind::Fallback, tool_action_command(ep, tool, true).value_or("")};
}

models::ToolInstallProbe probe_tool_installation(const ToolHost& host,
                                                 const core::ServiceEndpoints& ep,
                                                 std::string_view tool) {
  const auto records = probe_installation_versions(host, tool);
  models::ToolInstallProbe out;
  out.tool = std::string(tool);
  const UpdatePlan plan = plan_native_update(ep, tool, records);
  // In a Refused plan this field carries an error message, which must not be shown as a command.
  if (plan.kind == PlanKind::Anchored || plan.kind == PlanKind::Fallback) {
    out.command = plan.command;
  }
  out.anchored = plan.kind == PlanKind::Anchored;
  out.unmanaged = plan.kind == PlanKind::Unmanaged;
  // More than one copy is enough to ask, even when their versions agree; `is_conflict` is the
  // stricter test.
  out.needs_confirmation = records.size() > 1;
  out.is_conflict = installations_conflict(records);
  for (const auto& r : records) {
    out.installs.push_back(r.view);
  }
  return out;
}

// ---- the script and its run -----------------------------------------------------------------

std::optional<std::string> npm_install_prefix_override(const ToolHost& host) {
  // Asks npm for its global prefix and offers a folder in the home only when that prefix cannot be
  // written. If npm is missing, fails or prints nothing, there is no override and npm keeps its
  // own setting.
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  auto out = host.run({.program = "npm",
                       .args = {"prefix", "-g"},
                       .env = {{"PATH", path}},
                       .timeout = kProbeTimeout});
  if (!out || out->status != 0) {
    return std::nullopt;
  }
  const std::string prefix(core::trim_white_space(decode_process_output(out->stdout_text)));
  if (prefix.empty()) {
    return std::nullopt;
  }
  // A prefix that does not exist yet is made by npm inside the nearest folder that does.
  fs::path probe = prefix;
  std::error_code ec;
  // With prefix "/opt/a/b" and only "/opt" present, "/opt" is the folder tested. The comparison
  // with the parent stops the climb at "/", which is its own parent.
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path()) {
    probe = probe.parent_path();
  }
  if (::access(probe.c_str(), W_OK) == 0) {
    return std::nullopt;
  }
  return (host.home / ".npm-global").string();
}

std::expected<LifecycleScript, std::string> build_lifecycle_script(
    const ToolHost& host, const core::ServiceEndpoints& ep, const std::vector<std::string>& tools,
    bool update) {
  LifecycleScript script;
  // An error for one tool drops the whole script, so a batch is never started in part because of a
  // tool that could not be planned.
  for (const auto& tool : tools) {
    const ToolSpec& spec = tool_spec_or_fallback(tool);
    script.text += fmt::format("echo {}\n", platform::shell_single_quote(fmt::format(
                                                "========== {} ==========", spec.display_name)));
    std::optional<std::string> command;
    if (update) {
      const auto records = probe_installation_versions(host, tool);
      const UpdatePlan plan = plan_native_update(ep, tool, records);
      const InstallRecord* d = default_copy(records);
      const std::string where = d != nullptr ? d->view.path : std::string();
      if (plan.kind == PlanKind::Unmanaged) {
        if (tool == "opencode" && d != nullptr && d->view.source == "desktop") {
          return std::unexpected(fmt::format(
              "{} at {} is bundled with OpenCode Desktop; update it with the Desktop app",
              spec.display_name, where));
        }
        return std::unexpected(fmt::format(
            "{} at {} was not installed by npm or a recognized installer; update it the way it "
            "was installed",
            spec.display_name, where));
      }
      if (plan.kind == PlanKind::Refused) {
        return std::unexpected(plan.command);
      }
      command = plan.command;
    } else {
      command = install_command(ep, tool);
    }
    if (!command || command->empty()) {
      return std::unexpected(fmt::format("Unsupported tool action target: {}", tool));
    }
    // `||` groups from the left, so "a || b || exit $?" leaves only when both a and b have failed,
    // with the status of b. A failure therefore ends the script before the next tool's commands.
    script.text += *command + " || exit $?\n";
  }
  // Set once for the whole script; it serves the npm commands that carry no `--prefix` of their
  // own.
  if (auto prefix = npm_install_prefix_override(host)) {
    script.env.emplace_back("npm_config_prefix", *prefix);
  }
  return script;
}

std::expected<void, std::string> run_lifecycle_script(
    const ScriptRunEnv& env, std::string_view text, std::string_view name,
    const ProgressReporter& reporter,
    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  auto folder = platform::make_private_temp_subdir("tallowby_lifecycle_");
  if (!folder) {
    return std::unexpected(fmt::format("创建批处理目录失败: {}", folder.error().display()));
  }
  // Removes the folder on every way out. It is set up before the script is written, so a failed
  // write leaves nothing behind either.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*folder};
  const fs::path script = *folder / fmt::format("{}.sh", name);
  // Needs no execute permission, since `/bin/sh` reads the file as its argument.
  if (auto written = core::fs::write_file_atomic(script, text, {.new_file_mode = 0600}); !written) {
    return std::unexpected(fmt::format("写入批处理文件失败: {}", written.error().display()));
  }
  platform::CapturedRun run;
  run.program = "/bin/sh";
  run.args = {script.string()};
  run.env.emplace_back("TALLOWBY_LIFECYCLE_SCRIPT", script.string());
  // The same PATH discovery searched, so bare names such as `npm` in the script resolve against
  // the folders the plan was based on.
  run.env.emplace_back("PATH", env.host.effective_path ? env.host.effective_path() : "");
  if (env.proxy_url) {
    std::map<std::string, std::string> child;
    for (auto& [k, v] : ::tallowby::proxy::proxy_env_for_child(
             *env.proxy_url, true, child, ::tallowby::proxy::own_env_has_no_proxy())) {
      run.env.emplace_back(std::move(k), std::move(v));
    }
  }
  for (const auto& e : extra_env) {
    run.env.push_back(e);
  }
  auto out = run_with_progress(env.host.run, std::move(run), reporter);
  if (!out) {
    return std::unexpected(fmt::format("启动安装进程失败: {}", out.error().display()));
  }
  if (auto failure = describe_command_failure(*out)) {
    return std::unexpected(*failure);
  }
  return {};
}

std::expected<void, std::string> run_install_or_update(const ScriptRunEnv& env,
                                                       const core::ServiceEndpoints& ep,
                                                       const std::vector<std::string>& tools,
                                                       bool update,
                                                       const ProgressReporter& reporter) {
  // Reported before the build, because building already takes time: it asks npm for its prefix
  // and, for an update, runs the version probe of each copy.
  reporter.report(LifecycleStage::Running);
  auto script = build_lifecycle_script(env.host, ep, tools, update);
  if (!script) {
    return std::unexpected(script.error());
  }
  return run_lifecycle_script(env, script->text, update ? "tool_update" : "tool_install", reporter,
                              script->env);
}

// ---- locks ----------------------------------------------------------------------------------

struct LifecycleLocks::ToolGuards {
  std::vector<runtime::AsyncMutex::Guard> guards;
};

LifecycleLocks::LifecycleLocks() : global_(std::make_unique<runtime::AsyncMutex>()) {
  // The map is filled here and only searched afterwards, so a tool id outside the table has no
  // lock and is refused by `acquire_tool_locks`.
  for (const auto& row : tool_table()) {
    per_tool_.emplace(std::string(row.id), std::make_unique<runtime::AsyncMutex>());
  }
}

LifecycleLocks::~LifecycleLocks() = default;

// Takes all the locks or none: on an early return `held` is destroyed and frees those already
// taken. It never waits, so two actions naming the same tools in opposite order cannot block each
// other. A tool listed twice fails on its second entry as being in progress.
std::expected<std::shared_ptr<LifecycleLocks::ToolGuards>, std::string>
LifecycleLocks::acquire_tool_locks(const std::vector<std::string>& tools) {
  auto held = std::make_shared<ToolGuards>();
  for (const auto& tool : tools) {
    auto it = per_tool_.find(tool);
    if (it == per_tool_.end()) {
      return std::unexpected(fmt::format("Unsupported tool action target: {}", tool));
    }
    auto guard = it->second->try_lock();
    if (!guard) {
      return std::unexpected("TOOL_ACTION_IN_PROGRESS");
    }
    held->guards.push_back(std::move(*guard));
  }
  return held;
}

runtime::AsyncMutex& LifecycleLocks::global() { return *global_; }

// One set for the whole process, since separate sets would not exclude each other; the first call
// creates it, and C++ makes that creation thread-safe.
LifecycleLocks& lifecycle_locks() {
  static LifecycleLocks locks;
  return locks;
}

// `locks`, `tools` and `reporter` are held by reference and must live until the coroutine has
// finished.
awaitable<std::expected<void, std::string>> run_lifecycle_action(
    LifecycleLocks& locks, const std::vector<std::string>& tools, const ProgressReporter& reporter,
    std::function<std::expected<void, std::string>()> work) {
  // The tool locks come before the global one and stay held while waiting for it, so a second
  // action on the same tool is turned away at once instead of joining the queue.
  auto guards = locks.acquire_tool_locks(tools);
  if (!guards) {
    co_return std::unexpected(guards.error());
  }
  runtime::AsyncMutex::Guard global;
  // Trying first lets Queued be reported only when another action really is in the way.
  auto now = locks.global().try_lock();
  if (now) {
    global = std::move(*now);
  } else {
    reporter.report(LifecycleStage::Queued);
    global = co_await locks.global().lock();
  }
  // Both guards live in the coroutine's frame, so they stay held until the work has ended. The
  // outer result tells whether the blocking call itself came through; the inner one is the work's
  // own answer and is passed on unchanged.
  auto result = co_await runtime::blocking(std::move(work));
  if (!result) {
    co_return std::unexpected(
        fmt::format("tool lifecycle task join error: {}", result.error().display()));
  }
  co_return std::move(*result);
}

}  // namespace tallowby::services::tools_install
