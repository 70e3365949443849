/*
 * Works out how an installed tool can be removed, shows that as a preview and later carries out
 * the confirmed plan. identify_installation makes a plan for each installation found.
 * run_uninstall_plan probes and plans again, and goes on only if the new plan equals the confirmed
 * one. A plan is either a package manager or uninstaller command, run as a script, or a list of
 * files deleted directly. A final look at the path decides whether the removal worked. Plans must
 * therefore come out the same whenever the disk is unchanged.
 */
#include "services/tools_install/uninstall.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/toml_doc.hpp"
#include "core/toml_json.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/version_text.hpp"
#include "tools/grok/config.hpp"
#include "core/fs.hpp"

namespace tallowby::services::tools_install {

namespace fs = std::filesystem;

namespace {

// Used both when the confirmed path is no longer among the installations and when its new plan
// differs.
constexpr std::string_view kChanged =
    "Installation changed since the uninstall preview. Check installations and confirm again.";

// Changes separators but keeps the case, because the Homebrew markers and package names are
// compared case-sensitively.
std::string norm(std::string_view p) {
  std::string s(p);
  std::ranges::replace(s, '\\', '/');
  return s;
}
std::string norm_lower(std::string_view p) { return core::ascii_lower(norm(p)); }

// Follows links, so a link to a regular file counts; a missing or unreadable path is just false.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Gives nothing for an empty path or one with a control character, such as a newline that would
// break up the command line. The callers then leave their command unset or unchanged.
std::optional<std::string> sh_quoted(std::string_view path) {
  if (path.empty() || std::ranges::any_of(path, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return std::nullopt;
  }
  return platform::shell_single_quote(path);
}

// A Homebrew package allowed to own a tool: the folder that marks a cask or formula, and the
// package name below it.
struct Owner {
  std::string_view marker;
  std::string_view name;
};

// A fixed list, so a package that merely contains the tool's file is not uninstalled. A tool
// without an entry gets an empty list, and each Homebrew path for it is refused.
std::vector<Owner> homebrew_owners(std::string_view tool) {
  if (tool == "claude") {
    return {{"/Caskroom/", "claude-code"}, {"/Caskroom/", "claude-code@latest"}};
  }
  if (tool == "codex") {
    return {{"/Caskroom/", "codex"}};
  }
  if (tool == "gemini") {
    return {{"/Cellar/", "gemini-cli"}};
  }
  if (tool == "copilot") {
    return {{"/Caskroom/", "copilot-cli"}};
  }
  if (tool == "agy") {
    return {{"/Caskroom/", "antigravity-cli"}};
  }
  if (tool == "opencode") {
    return {{"/Cellar/", "opencode"}, {"/Cellar/", "opencode-v2"}};
  }
  return {};
}

// Letters are allowed for versions such as "0.1.5-beta.1". The underscore is not, so
// "linux-x86_64" is no version word.
bool is_version_word(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

bool is_grok_platform(std::string_view s) {
  for (std::string_view p : {"macos-aarch64", "macos-x86_64", "linux-aarch64", "linux-x86_64",
                             "windows-aarch64.exe", "windows-x86_64.exe"}) {
    if (s == p) {
      return true;
    }
  }
  return false;
}

// Expects both names in lower case. In "bin" it takes grok, grok.exe and grok-VERSION with or
// without ".exe"; in "downloads" it takes grok-PLATFORM and grok-VERSION-PLATFORM.
bool grok_name_ok(std::string_view d, std::string_view f) {
  if (f.starts_with("grok-")) {
    std::string_view rest = f.substr(5);
    if (d == "bin") {
      if (rest.ends_with(".exe")) {
        rest.remove_suffix(4);
      }
      return is_version_word(rest);
    }
    if (d == "downloads") {
      if (is_grok_platform(rest)) {
        return true;
      }
      // Both the version and the platform may contain dashes, so each dash is tried as the border.
      // For "0.1.5-beta-macos-aarch64" the dash at index 5 fails, since "beta-macos-aarch64" is no
      // platform; the one at 10 splits it into "0.1.5-beta" and "macos-aarch64".
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '-' && is_version_word(rest.substr(0, i)) &&
            is_grok_platform(rest.substr(i + 1))) {
          return true;
        }
      }
    }
    return false;
  }
  return d == "bin" && (f == "grok.exe" || f == "grok");
}

// Compares in lower case but returns the folder as it is spelled on disk.
// "/home/u/.grok/downloads/grok-0.1.5-linux-x86_64" gives "/home/u/.grok"; another folder depth
// gives none.
std::optional<fs::path> grok_root(const fs::path& p) {
  const std::string f = core::ascii_lower(p.filename().string());
  const std::string d = core::ascii_lower(p.parent_path().filename().string());
  const fs::path above = p.parent_path().parent_path();
  if (core::ascii_lower(above.filename().string()) == ".grok" && grok_name_ok(d, f)) {
    return above;
  }
  return std::nullopt;
}

bool qoder_name_ok(std::string_view tool, std::string_view name) {
  const std::string e = tool == "qodercn" ? "qoderclicn" : "qodercli";
  // Both suffixes are four characters long, and one at most is removed.
  if (name.ends_with(".exe") || name.ends_with(".bin")) {
    name.remove_suffix(4);
  }
  if (name == e) {
    return true;
  }
  // The part after the dash must parse as a version, so "qodercli-1.2.3" passes and
  // "qodercli-backup" does not.
  return name.starts_with(e + "-") && parse_tool_version(name.substr(e.size() + 1)).has_value();
}

// Returns the folder holding the executables, not the one above "bin" as grok_root does:
// "/home/u/.qoder/bin/qodercli/qodercli-1.2.3" gives "/home/u/.qoder/bin/qodercli".
std::optional<fs::path> qoder_root(std::string_view tool, const fs::path& p) {
  const std::string e = tool == "qodercn" ? "qoderclicn" : "qodercli";
  const std::string home = tool == "qodercn" ? ".qoder-cn" : ".qoder";
  const fs::path folder = p.parent_path();
  if (qoder_name_ok(tool, p.filename().string()) && folder.filename() == e &&
      folder.parent_path().filename() == "bin" &&
      folder.parent_path().parent_path().filename() == home) {
    return folder;
  }
  return std::nullopt;
}

// Directory order is unspecified, and these entries end up in the plan's command text. Sorting
// keeps the preview and the later plan equal. A folder that cannot be opened gives an empty list.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  std::ranges::sort(out);
  return out;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto text = core::fs::read_file_bytes(p);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

// Only `a` is resolved; `b` is compared as it stands and must already be canonical.
bool same_canonical(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto c = fs::canonical(a, ec);
  return !ec && c == b;
}

// Whether Grok Build's own updater installs through npm (its config.toml says so).
bool grok_updater_uses_npm(const ToolHost& host) {
  auto text = read_text(
      tools::grok::grok_config_toml_path(tools::grok::grok_config_dir(std::nullopt, host.home)));
  // A missing or unparsable file means no, so the preview then carries no warning about
  // reinstallation.
  if (!text) {
    return false;
  }
  auto doc = toml::parse(*text);
  if (!doc) {
    return false;
  }
  const json::Value v = toml::to_json(*doc);
  // Each level's type is tested before it is indexed, so a config of another shape gives false. It
  // takes installer = "npm" in the [cli] table to give true.
  return v.is_object() && v.contains("cli") && v["cli"].is_object() &&
         v["cli"].contains("installer") && v["cli"]["installer"] == "npm";
}

// A normalised, lower-cased path below a standalone Codex release, split at the first "/" after
// the releases folder into the release folder's name and the rest ("0.41.2", "bin/codex"); none
// outside that layout or without a "/" there.
std::optional<std::pair<std::string, std::string>> codex_release_parts(std::string_view n) {
  constexpr std::string_view kReleases = "/packages/standalone/releases/";
  const auto at = n.find(kReleases);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = n.substr(at + kReleases.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// The wrappers an OpenCode install leaves beside its executable, with their exact texts.
constexpr std::pair<std::string_view, std::string_view> kOpencodeWrappers[] = {
    {"opencode2", "#!/bin/sh\nexec \"$(dirname \"$0\")/opencode\" \"$@\"\n"},
    {"opencode2.cmd", "@echo off\n\"%~dp0opencode.exe\" %*\nexit /b %errorlevel%\n"},
};

std::optional<json::Value> parse_json_opt(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace

bool is_standalone_installation(std::string_view tool, const InstallRecord& record) {
  // Lower-cased because the layouts below are written in lower case. The three general conditions
  // come first: a file owned by npm, or a script, must not be deleted as if it were the whole
  // installation.
  const std::string n = norm_lower(record.real_path.string());
  if (record.view.source != "system" || n.find("/node_modules/") != std::string::npos ||
      !is_native_executable(record.real_path)) {
    return false;
  }
  if (tool == "agy") {
    return n.ends_with("/.local/bin/agy");
  }
  if (tool == "omp") {
    return n.ends_with("/.local/bin/omp");
  }
  if (tool == "claude") {
    // Claude Code matches either inside its versions folder or as an executable lying directly in
    // ".local/bin".
    return n.find("/.local/share/claude/versions/") != std::string::npos ||
           n.ends_with("/.local/bin/claude");
  }
  if (tool == "codex") {
    return live::is_codex_executable(codex_release_parts(n));
  }
  if (tool == "opencode") {
    return n.ends_with("/.opencode/bin/opencode");
  }
  if (tool == "grok") {
    return grok_root(record.real_path).has_value();
  }
  if (tool == "qoder" || tool == "qodercn") {
    return qoder_root(tool, record.real_path).has_value();
  }
  // A tool without a known layout is not standalone, so it can be removed only through a command.
  return false;
}

// Tries the owners in a fixed order: Homebrew, Hermes' own uninstaller, npm, and last the deletion
// of a standalone installation's files. The last step is reached only while no command has been
// set. If nothing fits, the error text tells the user to go back to the original installer.
std::expected<UninstallPlan, std::string> plan_native_uninstall(const ToolHost& host,
                                                                std::string_view tool,
                                                                const InstallRecord& record) {
  const ToolSpec& spec = tool_spec_or_fallback(tool);
  const std::string p = record.view.path;
  const std::string r = record.real_path.string();
  UninstallPlan out;
  std::optional<std::string> command;
  bool native = false;
  const std::string nr = norm(r);
  bool brewed = false;
  // For "/opt/homebrew/Caskroom/codex/0.41.0/codex" the prefix is "/opt/homebrew" and the name
  // "codex", which leads to "/opt/homebrew/bin/brew uninstall --cask codex" with path and name
  // quoted.
  for (auto [marker, flag] :
       {std::pair{"/Caskroom/", "--cask"}, std::pair{"/Cellar/", "--formula"}}) {
    const auto at = nr.find(marker);
    if (at == std::string::npos) {
      continue;
    }
    // Keeps the Hermes and npm branches from claiming a file that lies in a Homebrew folder.
    brewed = true;
    const std::string prefix = nr.substr(0, at);
    const std::string rest = nr.substr(at + std::string_view(marker).size());
    const std::string name = rest.substr(0, rest.find('/'));
    const auto owners = homebrew_owners(tool);
    // The name found must be a listed owner for this same marker. A tool installed through a
    // Homebrew Node.js may resolve below "/Cellar/node/"; uninstalling "node" would remove far
    // more than the tool, so this is an error.
    if (std::ranges::none_of(
            owners, [&](const Owner& o) { return o.marker == marker && o.name == name; })) {
      return std::unexpected(fmt::format(
          "Cannot automatically uninstall {}: Homebrew package {} is not a verified owner. Use "
          "the original installer or package manager.",
          spec.display_name, name));
    }
    // Taken from the package's own prefix and not from PATH, since a machine can have more than
    // one Homebrew.
    const std::string brew = prefix + "/bin/brew";
    if (!is_file(brew)) {
      return std::unexpected(fmt::format(
          "Cannot find the Homebrew executable at {}. Use the original package manager to "
          "uninstall this application.",
          brew));
    }
    auto qb = sh_quoted(brew);
    auto qn = sh_quoted(name);
    if (qb && qn) {
      command = fmt::format("{} uninstall {} {}", *qb, flag, *qn);
    }
    break;
  }
  if (!brewed && tool == "hermes") {
    if (auto q = sh_quoted(p)) {
      command = *q + " uninstall --yes";
    }
  } else if (!brewed) {
    const std::string& src = record.view.source;
    // Another source gets no npm command. As the standalone test demands "system", it ends in the
    // refusal below.
    if (src == "nvm" || src == "fnm" || src == "mise" || src == "system" || src == "homebrew") {
      bool skip = false;
      // A MiniMax Code copy below ".minimax-code" is not treated as an npm install. It has no
      // standalone layout either, so it is refused.
      if (tool == "mcode") {
        const std::string np = norm_lower(p);
        skip = np.find("/.minimax-code/") != std::string::npos ||
               norm_lower(r).find("/.minimax-code/") != std::string::npos;
      }
      std::vector<std::string> candidates;
      if (spec.npm_package) {
        candidates.emplace_back(*spec.npm_package);
      }
      // Either of the two OpenCode packages may own the executable, so both are tried, the table's
      // first.
      if (tool == "opencode") {
        candidates.emplace_back(kOpenCodeCliPackage);
      }
      for (const auto& n : skip ? std::vector<std::string>{} : candidates) {
        // npm's layout: PREFIX/bin/<tool> links into PREFIX/lib/node_modules/<package>/.
        const fs::path bin = fs::path(p).parent_path();
        const fs::path prefix = bin.parent_path();
        if (bin.filename() != "bin") {
          continue;
        }
        // For "/home/u/node/bin/codex" the prefix is "/home/u/node" and this becomes
        // "/home/u/node/lib/node_modules/@openai/codex".
        const fs::path pkg_dir = prefix / "lib" / "node_modules" / n;
        auto manifest = read_text(pkg_dir / "package.json");
        auto v = manifest ? parse_json_opt(*manifest) : std::nullopt;
        // The folder alone proves little; its manifest must carry the package's name.
        if (!v || !v->is_object() || !v->contains("name") || (*v)["name"] != n) {
          continue;
        }
        std::error_code ec;
        const auto canon_pkg = fs::canonical(pkg_dir, ec);
        const std::string rs = record.real_path.string();
        // The executable must lie inside this package; otherwise npm would remove the package and
        // leave the executable behind. The added "/" keeps a sibling such as "codex-extra" from
        // matching "codex".
        if (ec || !(rs.starts_with(canon_pkg.string() + "/") || rs == canon_pkg.string())) {
          continue;
        }
        std::optional<std::string> npm;
        // The npm beside the tool comes from the same Node.js installation, so it is preferred to
        // the one PATH would find.
        if (is_file(bin / "npm")) {
          npm = (bin / "npm").string();
        } else if (auto d = find_path_default(host, "npm"); d && is_file(d->second)) {
          npm = d->second.string();
        }
        auto qn = npm ? sh_quoted(*npm) : std::nullopt;
        auto qp = sh_quoted(prefix.string());
        if (qn && qp) {
          // The prefix is given explicitly because npm's configured global folder may be a
          // different one. The package name needs no quoting, as it comes from the compiled-in
          // names and not from the disk.
          command = fmt::format("{} uninstall -g --prefix {} {}", *qn, *qp, n);
        }
        break;
      }
    }
  }
  if (!command) {
    if (!is_standalone_installation(tool, record)) {
      return std::unexpected(fmt::format(
          "Cannot automatically uninstall {} at {}. Use the original installer or package "
          "manager to uninstall it.",
          spec.display_name, p));
    }
    native = true;
    std::vector<fs::path> files;
    // Keeps the first place of a repeated path. The order is the order of deletion and part of the
    // command text, so changing it changes the plan.
    auto add = [&](const fs::path& f) {
      if (std::ranges::find(files, f) == files.end()) {
        files.push_back(f);
      }
    };
    add(p);
    for (const auto& dir : tool_search_dirs(host, tool)) {
      for (const auto& c : tool_candidates_in_dir(tool, dir)) {
        std::error_code ec;
        // Links elsewhere on the search path that lead to this executable would be left dangling,
        // so they go too. A separate copy is not a link and stays.
        if (fs::is_symlink(c, ec) && same_canonical(c, record.real_path)) {
          add(c);
        }
      }
    }
    add(record.real_path);
    if (tool == "qoder" || tool == "qodercn") {
      if (auto root = qoder_root(tool, record.real_path)) {
        // Several versions can lie side by side in this folder, and all the native executables
        // with a fitting name are removed. Other files stay.
        for (const auto& e : sorted_entries(*root)) {
          if (qoder_name_ok(tool, e.filename().string()) && is_native_executable(e)) {
            add(e);
          }
        }
      }
    }
    if (tool == "grok") {
      if (auto root = grok_root(record.real_path)) {
        std::vector<fs::path> links, regular;
        for (const auto& e : sorted_entries(*root / "bin")) {
          const std::string name = core::ascii_lower(e.filename().string());
          std::error_code ec;
          if (fs::is_symlink(e, ec) &&
              (name == "grok" || name == "agent" || name == "grok.exe" || name == "agent.exe")) {
            std::error_code ec2;
            const auto target = fs::canonical(e, ec2);
            // A link is taken only if its target is a known executable below the same root. A
            // dangling link, or an "agent" that leads elsewhere, is left alone.
            if (!ec2 && grok_root(target) == root) {
              links.push_back(e);
            }
          }
        }
        for (const char* sub : {"bin", "downloads"}) {
          for (const auto& e : sorted_entries(*root / sub)) {
            std::error_code ec;
            // The link test is needed because is_file follows links. Files with other names, such
            // as the configuration, are not collected.
            if (!fs::is_symlink(e, ec) && is_file(e) &&
                grok_name_ok(sub, core::ascii_lower(e.filename().string())) &&
                is_native_executable(e)) {
              regular.push_back(e);
            }
          }
        }
        std::ranges::sort(links);
        std::ranges::sort(regular);
        for (const auto& f : links) {
          add(f);
        }
        for (const auto& f : regular) {
          add(f);
        }
      }
    }
    if (tool == "opencode") {
      for (const auto& [name, text] : kOpencodeWrappers) {
        const fs::path wrapper = record.real_path.parent_path() / name;
        // The whole text must match, so a script of the same name that the user wrote or changed
        // is kept.
        if (live::file_text_equals(wrapper, text)) {
          add(wrapper);
        }
      }
    }
    std::string listed;
    for (const auto& f : files) {
      listed += " " + platform::shell_single_quote(f.string());
    }
    // For a native plan this text is what the user confirms, while run_uninstall_plan deletes the
    // files itself. It lists them all, so comparing the commands also compares the file lists. The
    // "--" ends the options.
    command = "rm -f --" + listed;
    out.files = std::move(files);
  }
  if (tool == "openclaw") {
    if (auto q = sh_quoted(p)) {
      // The service has to be removed while the executable still exists, and a failure there stops
      // the rest. OpenClaw has no Homebrew owner and no standalone layout, so its plan is always a
      // script and this first step is run.
      command = fmt::format("{} uninstall --service --yes --non-interactive && {}", *q, *command);
    }
  }
  out.plan = models::ToolUninstallPlan{std::string(tool), p, r, *command, native, std::nullopt};
  return out;
}

std::expected<std::vector<models::ToolUninstallPreview>, std::string> identify_installation(
    const ToolHost& host, std::string_view tool) {
  const auto records = probe_installation_versions(host, tool);
  if (records.empty()) {
    return std::unexpected(fmt::format(
        "Cannot identify the installation of {} to uninstall. Check installations and try again.",
        tool_spec_or_fallback(tool).display_name));
  }
  // Worked out once for all records, and the config is read only if a standalone Grok Build is
  // present, since it is that copy's updater that could bring an npm copy back.
  bool npm_updater = false;
  if (tool == "grok" && std::ranges::any_of(records, [&](const InstallRecord& r) {
        return is_standalone_installation(tool, r);
      })) {
    npm_updater = grok_updater_uses_npm(host);
  }
  std::vector<models::ToolUninstallPreview> out;
  for (const auto& r : records) {
    models::ToolUninstallPreview p;
    p.path = r.view.path;
    p.version = r.view.version;
    p.runnable = r.view.runnable;
    p.error = r.view.error;
    p.source = r.view.source;
    p.is_path_default = r.view.is_path_default;
    auto plan = plan_native_uninstall(host, tool, r);
    // A record that cannot be planned still appears, with the reason, and does not spoil the
    // previews of the others.
    if (plan) {
      p.plan = plan->plan;
      // With a standalone copy, an npm copy and installer = "npm", the npm copy is marked and the
      // standalone one is not.
      p.reinstalled_by_updater =
          npm_updater && !plan->plan.native &&
          norm(r.real_path.string()).find("/node_modules/") != std::string::npos;
    } else {
      p.unavailable_reason = plan.error();
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Trusts nothing from the preview but the path used to find the record; the rest is worked out
// again and must match.
std::expected<void, std::string> run_uninstall_plan(const ScriptRunEnv& env, std::string_view tool,
                                                    const models::ToolUninstallPlan& confirmed,
                                                    const ProgressReporter& reporter) {
  const ToolSpec& spec = tool_spec_or_fallback(tool);
  const auto records = probe_installation_versions(env.host, tool);
  const auto record = std::ranges::find_if(
      records, [&](const InstallRecord& r) { return r.view.path == confirmed.path; });
  if (record == records.end()) {
    return std::unexpected(std::string(kChanged));
  }
  auto fresh = plan_native_uninstall(env.host, tool, *record);
  if (!fresh) {
    return std::unexpected(fresh.error());
  }
  // The command is part of the comparison, so a version file added since the preview is enough to
  // refuse.
  if (!(fresh->plan == confirmed)) {
    return std::unexpected(std::string(kChanged));
  }
  if (fresh->plan.native) {
    std::error_code ec;
    // Resolved once more just before deletion, in case the path was pointed at another file after
    // the probe.
    const auto canon = fs::canonical(record->view.path, ec);
    if (ec) {
      return std::unexpected(ec.message());
    }
    if (canon != record->real_path) {
      return std::unexpected(
          "Installation changed during uninstall. Check installations and try again.");
    }
    for (const auto& f : fresh->files) {
      struct stat st {};
      if (::lstat(f.c_str(), &st) != 0) {
        // A file already gone is fine. This happens when the path runs through a linked folder: it
        // and the real path are then two names for one file, and the first removal takes both
        // away.
        if (errno == ENOENT) {
          continue;
        }
        return std::unexpected(std::error_code(errno, std::generic_category()).message());
      }
      // lstat does not follow links, so a link to a directory passes this test and only the link
      // is removed.
      if (S_ISDIR(st.st_mode)) {
        return std::unexpected(fmt::format("Refusing to remove directory {}", f.string()));
      }
      // remove also returns false when the file has vanished meanwhile; only a set error code is a
      // failure. Files deleted before a failure are not restored.
      if (!fs::remove(f, ec) && ec) {
        return std::unexpected(fmt::format("Cannot remove {}: {}", f.string(), ec.message()));
      }
    }
  } else {
    // "&&" and "||" group from the left, so for OpenClaw's two-part command the exit applies
    // whichever part fails.
    auto ran = run_lifecycle_script(env, fresh->plan.command + " || exit $?\n", "tool_uninstall",
                                    reporter);
    if (!ran) {
      return ran;
    }
  }
  struct stat st {};
  // Success of the command is not taken as proof. lstat also finds a dangling link, which counts
  // as still installed.
  if (::lstat(confirmed.path.c_str(), &st) == 0) {
    return std::unexpected(fmt::format(
        "{} is still installed at {}. Use the original installer or package manager to uninstall "
        "it.",
        spec.display_name, confirmed.path));
  }
  // Reads errno from the lstat above, so no other call may come in between. Only "no such file"
  // proves the removal; a permission error, for example, leaves it open.
  if (errno != ENOENT) {
    return std::unexpected(fmt::format("Cannot verify removal of {}: {}", confirmed.path,
                                       std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

std::expected<void, std::string> run_uninstall_plans(
    const std::vector<std::string>& tools, const models::ToolUninstallPlan& confirmed,
    const ProgressReporter& reporter,
    const std::function<std::expected<void, std::string>(std::string_view tool,
                                                         const models::ToolUninstallPlan&,
                                                         const ProgressReporter&)>& uninstall_one) {
  // Reported once, before the first tool. The loop stops at the first failure without undoing
  // earlier removals, and an empty list succeeds.
  reporter.report(LifecycleStage::Running);
  for (const auto& tool : tools) {
    auto done = uninstall_one(tool, confirmed, reporter);
    if (!done) {
      return done;
    }
  }
  return {};
}

}  // namespace tallowby::services::tools_install
