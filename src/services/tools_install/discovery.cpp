/*
 * Finds the installed copies of a tool, works out which one the effective PATH runs, and reads
 * their versions. Vendor folders, version-manager folders and PATH folders form one ordered search
 * list. Each path found there goes through accept_tool_candidate, which may replace or refuse it,
 * before it is labelled or run. Copies are matched with the PATH default by resolved path, so a
 * link and its target count as one installation. Home, environment, PATH and process runs come
 * from ToolHost, while file checks go directly to the disk.
 */
#include "services/tools_install/discovery.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "services/tool_ops.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/version_text.hpp"
#include "settings/settings_store.hpp"
#include "tools/claude_desktop/paths.hpp"
#include "tools/codex/cli.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::tools_install {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a missing or unreadable path into false where the other overload
// would throw. Links are followed, so a link to a regular file passes.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The regular-file test is needed because folders commonly carry the execute bit too. stat follows
// links, so a link whose target is gone fails here.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A path that cannot be resolved is kept as given, so callers can still compare and list it.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Compares text after removing "." and ".." parts and does not look at the disk. Links are not
// followed, so callers pass resolved paths when two names may lead to one file.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal() ||
         a.lexically_normal().string() == b.lexically_normal().string();
}

// Insertion-ordered paths without empties or repeats.
struct OrderedPaths {
  std::vector<fs::path> items;
  // The normal form serves for comparison alone; the path is stored as given. After "/a/b", the
  // path "/a/./b" is dropped, and the first position is kept.
  void push(const fs::path& p) {
    if (p.empty()) {
      return;
    }
    const fs::path norm = p.lexically_normal();
    for (const auto& i : items) {
      if (i.lexically_normal() == norm) {
        return;
      }
    }
    items.push_back(p);
  }
  // Every entry of `dir` (files and folders), joined with `leaf` when given and then kept only
  // when it exists.
  void push_entries(const fs::path& dir, const char* leaf = nullptr) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      return;
    }
    std::vector<fs::path> entries;
    // A read error ends the loop without throwing, and the entries gathered so far are still used.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    // Directory order is unspecified, and the order of search folders decides which copy is found
    // first, so sorting makes the result repeatable. The order is by text, not by version:
    // "v18.0.0" comes before "v9.0.0".
    std::ranges::sort(entries);
    for (const auto& e : entries) {
      if (leaf == nullptr) {
        push(e);
      } else if (is_dir(e / leaf)) {
        push(e / leaf);
      }
    }
  }
};

// Gives one spelling for the marker searches below, which therefore have to be written in lower
// case with forward slashes.
std::string norm_lower(const fs::path& p) {
  std::string s = p.string();
  std::ranges::replace(s, '\\', '/');
  return core::ascii_lower(s);
}

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(core::trim_white_space(decode_process_output(bytes)));
}

}  // namespace

ToolHost real_tool_host() {
  ToolHost host;
  host.home = core::get_home_dir();
  host.env = [](std::string_view name) -> std::optional<std::string> {
    // The view may not end in a null byte, which getenv needs, so the name is copied into a string
    // first.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) {
      return std::nullopt;
    }
    return std::string(v);
  };
  // Stored as a function, so the PATH is worked out at each call and not fixed when the host is
  // built.
  host.effective_path = [] { return effective_path(); };
  host.qoder_config_dir = [](bool cn) { return tools::qoder::qoder_config_dir(cn); };
  host.claude_desktop_cli = [] {
    namespace cd = tools::claude_desktop;
    return cd::carried_claude_code_path(cd::claude_desktop_config_dir(
        settings::config_dir_override(models::AppType::ClaudeDesktop), live::home_app_dir()));
  };
  host.run = platform::run_captured;
  return host;
}

// The order of the list matters: vendor folders, then version managers, then the PATH, and
// first_usable_executable prefers earlier entries. Folders pushed by name need not exist, so
// callers must test each file they build from them.
std::vector<fs::path> tool_search_dirs(const ToolHost& host, std::string_view tool) {
  OrderedPaths dirs;
  const fs::path& home = host.home;
  // A variable that is set but empty counts as unset. Otherwise an empty prefix joined with "bin"
  // would add a relative folder.
  auto set = [&](std::string_view name) -> std::optional<std::string> {
    auto v = host.env ? host.env(name) : std::nullopt;
    if (v && v->empty()) {
      return std::nullopt;
    }
    return v;
  };
  // The vendors' own folders.
  if (tool == "kimi") {
    // The variable replaces the home default here. In the branches below, such as "grok", the
    // variable's folder is added in front of the default and both are searched.
    const fs::path root = set("KIMI_INSTALL_DIR").value_or((home / ".kimi-code").string());
    dirs.push(root);
    dirs.push(root / "bin");
  } else if (tool == "grok") {
    if (auto d = set("GROK_BIN_DIR")) {
      dirs.push(*d);
    }
    dirs.push(home / ".grok" / "bin");
  } else if (tool == "mcode") {
    if (auto d = set("MCODE_INSTALL_DIR")) {
      dirs.push(*d);
      dirs.push(fs::path(*d) / "bin");
    }
    dirs.push(home / ".minimax-code");
    dirs.push(home / ".minimax-code" / "bin");
  } else if ((tool == "qoder" || tool == "qodercn") && host.qoder_config_dir) {
    dirs.push(host.qoder_config_dir(tool == "qodercn") / "bin");
  } else if (tool == "pi") {
    if (auto d = set("PI_CODING_AGENT_DIR")) {
      dirs.push(fs::path(*d) / "bin");
    }
    dirs.push(home / ".pi" / "agent" / "bin");
  } else if (tool == "omp") {
    dirs.push(home / ".bun" / "bin");
  } else if (tool == "agy") {
    dirs.push(home / ".gemini" / "bin");
  } else if (tool == "opencode") {
    if (auto d = set("OPENCODE_INSTALL_DIR")) {
      dirs.push(*d);
    }
    if (auto d = set("XDG_BIN_DIR")) {
      dirs.push(*d);
    }
    dirs.push(home / "bin");
    dirs.push(home / ".opencode" / "bin");
    dirs.push(home / ".bun" / "bin");
    dirs.push(home / "go" / "bin");
    if (auto gopath = set("GOPATH")) {
      std::string_view list = *gopath;
      std::size_t start = 0;
      // The bound includes the end so that the last part is handled like the others; `start` then
      // becomes size + 1 and the loop stops. "/a::/b" adds "/a/bin" and "/b/bin", and the empty
      // part is skipped.
      while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string_view::npos) {
          end = list.size();
        }
        if (end > start) {
          dirs.push(fs::path(list.substr(start, end - start)) / "bin");
        }
        start = end + 1;
      }
    }
  }
  // Node and its version managers.
  dirs.push(home / ".local/bin");
  dirs.push(home / ".npm-global/bin");
  // Environment names are case-sensitive on Unix, so both spellings are read. When both name the
  // same folder, push keeps one.
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto d = set(name)) {
      dirs.push(fs::path(*d) / "bin");
    }
  }
  if (auto d = set("N_PREFIX")) {
    dirs.push(fs::path(*d) / "bin");
  }
  dirs.push(home / "n/bin");
  if (auto d = set("VOLTA_HOME")) {
    dirs.push(fs::path(*d) / "bin");
  }
  dirs.push(home / ".volta/bin");
  dirs.push(home / ".local/share/mise/shims");
  // These trees hold one folder per installed Node version, so "installs/node/22.1.0" contributes
  // its own "bin" if that exists.
  dirs.push_entries(home / ".local/share/mise/installs/node", "bin");
  dirs.push_entries(home / ".nvm/versions/node", "bin");
  if (auto d = set("NVM_DIR")) {
    dirs.push_entries(fs::path(*d) / "versions" / "node", "bin");
  }
  dirs.push_entries(home / ".local/state/fnm_multishells", "bin");
  for (const auto& d : fnm_default_dirs(set("FNM_DIR"), home)) {
    dirs.push(d);
  }
  if (auto d = set("PNPM_HOME")) {
    dirs.push(*d);
  }
  dirs.push(home / ".local/share/pnpm");
  dirs.push("/home/linuxbrew/.linuxbrew/bin");
  dirs.push(home / ".linuxbrew/bin");
  // Whatever the effective PATH adds.
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    // Relative parts such as "." are left out, because their meaning depends on the current
    // directory. A folder that is already listed above keeps its earlier place.
    if (end > start && path[start] == '/') {
      dirs.push(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return dirs.items;
}

// Returns the path to use, which may differ from the candidate, or nullopt to refuse it. It does
// not test that the candidate itself exists; callers do that.
std::optional<fs::path> accept_tool_candidate(std::string_view tool, const fs::path& candidate) {
  const fs::path dir = candidate.parent_path();
  if (tool == "opencode" && core::ascii_lower(candidate.filename().string()) == "opencode") {
    // The desktop application's executable: its command-line program sits beside it.
    if (is_file(dir / "opencode-cli")) {
      return dir / "opencode-cli";
    }
    if (is_file(dir / "resources" / "opencode-cli")) {
      return dir / "resources" / "opencode-cli";
    }
    // Reached when no opencode-cli was found in either place: the archive marks a desktop
    // application without a command-line program, so there is nothing here to run as the tool.
    if (is_file(dir / "resources" / "app.asar")) {
      return std::nullopt;
    }
    return candidate;
  }
  // The folder name is matched anywhere in the path, in any letter case, and with slashes around
  // it so that a longer folder name does not match.
  if (tool == "copilot" && norm_lower(candidate).find("/copilot-shim/") != std::string::npos) {
    return std::nullopt;
  }
  // A Python environment's `pi` is another program.
  if (tool == "pi" && is_file(dir / "activate")) {
    return std::nullopt;
  }
  return candidate;
}

// Gives at most one path, named by tool_command_name and not by the tool's own name. The path may
// not exist, which is why the loops over this result begin with a file check.
std::vector<fs::path> tool_candidates_in_dir(std::string_view tool, const fs::path& dir) {
  std::vector<fs::path> out;
  if (auto c = accept_tool_candidate(tool, dir / tool_command_name(tool))) {
    out.push_back(*c);
  }
  return out;
}

std::vector<fs::path> path_hits(std::string_view name, std::string_view path_list) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto end = path_list.find(':', start);
    if (end == std::string_view::npos) {
      end = path_list.size();
    }
    const std::string_view dir = path_list.substr(start, end - start);
    // Moved on before the checks, because the `continue` below would otherwise repeat the same
    // part forever.
    start = end + 1;
    if (dir.empty() || dir.front() != '/') {
      continue;
    }
    const fs::path candidate = fs::path(dir) / name;
    // The order of the list is kept, and a folder named twice gives two hits; the caller takes the
    // first one that is accepted.
    if (is_executable_file(candidate)) {
      out.push_back(candidate);
    }
  }
  return out;
}

// Chooses between "x.cmd" and "x.exe" in the same folder by their places in `pathext`. With
// ".EXE;.CMD" and the path "x.cmd", the ranks are 1 and 0, so "x.exe" is returned if it is a file.
// Without a list nothing is replaced.
std::optional<fs::path> preferred_sibling_path(const fs::path& path,
                                               const std::optional<std::string>& pathext) {
  if (!pathext) {
    return std::nullopt;
  }
  const std::string ext = core::ascii_lower(path.extension().string());
  if (ext != ".cmd" && ext != ".exe") {
    return std::nullopt;
  }
  const std::string other = ext == ".cmd" ? ".exe" : ".cmd";
  // The rank of an extension: its place in the ";"-separated list.
  auto rank = [&](std::string_view wanted) -> std::size_t {
    std::size_t index = 0;
    std::string_view rest = *pathext;
    while (true) {
      const auto semi = rest.find(';');
      // Parts are trimmed and lower-cased before comparison. For the last part `semi` is npos and
      // substr takes the rest, so the list needs no closing ";".
      if (core::ascii_lower(core::trim_white_space(rest.substr(0, semi))) == wanted) {
        return index;
      }
      if (semi == std::string_view::npos) {
        return std::string_view::npos;
      }
      rest.remove_prefix(semi + 1);
      ++index;
    }
  };
  const std::size_t mine = rank(ext);
  const std::size_t theirs = rank(other);
  // The sibling wins if it is listed and the path's own extension is either unlisted or later. The
  // explicit npos test states that an unlisted extension has no rank of its own.
  if (theirs == std::string_view::npos || (mine != std::string_view::npos && mine < theirs)) {
    return std::nullopt;
  }
  fs::path sibling = path;
  sibling.replace_extension(other);
  if (!is_file(sibling)) {
    return std::nullopt;
  }
  return sibling;
}

std::optional<fs::path> pick_where_result(std::string_view output,
                                          const std::optional<std::string>& pathext,
                                          std::string_view tool) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = core::trim_white_space(line);
    if (line.empty()) {
      continue;
    }
    const fs::path path{std::string(line)};
    // The sibling has priority, but if it is refused the line's own path is still tried, and after
    // that the next line.
    if (auto sibling = preferred_sibling_path(path, pathext)) {
      if (auto accepted = accept_tool_candidate(tool, *sibling)) {
        return accepted;
      }
    }
    if (auto accepted = accept_tool_candidate(tool, path)) {
      return accepted;
    }
  }
  return std::nullopt;
}

// The pair holds the path as the search found it, then the same file with links resolved. Callers
// compare by the second and can show the first.
std::optional<std::pair<fs::path, fs::path>> find_path_default(const ToolHost& host,
                                                               std::string_view tool) {
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  // The PATH search prints its hits the way where.exe does, one path a line.
  std::string listing;
  for (const auto& hit : path_hits(tool_command_name(tool), path)) {
    listing += hit.string();
    listing += '\n';
  }
  // Passing no extension list turns the sibling choice off, so the first accepted hit in PATH
  // order wins.
  auto hit = pick_where_result(listing, std::nullopt, tool);
  if (!hit) {
    return std::nullopt;
  }
  std::error_code ec;
  // The hit may have been swapped for a neighbouring program, so this resolves the final choice.
  // If it cannot be resolved there is no default, and later hits are not tried.
  auto real = fs::canonical(*hit, ec);
  if (ec) {
    return std::nullopt;
  }
  return std::pair{*hit, real};
}

// The first matching marker decides, so the order of the tests is part of the result.
// "/home/linuxbrew/.linuxbrew/bin/x" gives "homebrew", and "/usr/bin/x" matches nothing and gives
// "system". Slashes around most markers make them match whole folder names.
std::string classify_source_path(const fs::path& path) {
  const std::string n = norm_lower(path);
  auto has = [&](std::string_view m) { return n.find(m) != std::string::npos; };
  if (has("/.nvm/")) {
    return "nvm";
  }
  if (has("/homebrew/") || has("/cellar/") || has("/caskroom/") || has("/.linuxbrew/")) {
    return "homebrew";
  }
  if (has("/.volta/") || has("/volta/")) {
    return "volta";
  }
  if (has("fnm_multishells") || has("/fnm/")) {
    return "fnm";
  }
  if (has("/mise/")) {
    return "mise";
  }
  if (has("/.bun/")) {
    return "bun";
  }
  if (has("/pnpm/")) {
    return "pnpm";
  }
  if (has("/scoop/")) {
    return "scoop";
  }
  if (has("/library/python") || has("/scripts/") || has("/site-packages/")) {
    return "pip";
  }
  return "system";
}

std::string classify_tool_source(std::string_view tool, const fs::path& path,
                                 const fs::path& real_path) {
  // Recognises the layouts from which accept_tool_candidate picks opencode-cli: the application
  // beside it, or one level up when the program sits in "resources".
  if (tool == "opencode" && core::ascii_lower(path.filename().string()) == "opencode-cli") {
    const fs::path dir = path.parent_path();
    if (is_file(dir / "opencode") || (core::ascii_lower(dir.filename().string()) == "resources" &&
                                      is_file(dir.parent_path() / "opencode"))) {
      return "desktop";
    }
  }
  // Homebrew places links in a general folder, so the target is checked first: "/usr/local/bin/x"
  // pointing into "/usr/local/Cellar/" is "homebrew", although its own path would give "system".
  // Other labels come from the unresolved path.
  const std::string real = norm_lower(real_path);
  if (real.find("/cellar/") != std::string::npos || real.find("/caskroom/") != std::string::npos) {
    return "homebrew";
  }
  return classify_source_path(path);
}

Discovery discover_tool_installations(const ToolHost& host, std::string_view tool) {
  Discovery out;
  if (auto d = find_path_default(host, tool)) {
    out.path_default = d->second;
  }
  std::vector<fs::path> seen;
  for (const auto& dir : tool_search_dirs(host, tool)) {
    for (const auto& candidate : tool_candidates_in_dir(tool, dir)) {
      if (!is_file(candidate)) {
        continue;
      }
      const fs::path real = canonical_or_self(candidate);
      // Several links to one file give one installation. The first folder in search order supplies
      // the path and the source that are shown.
      if (std::ranges::find(seen, real) != seen.end()) {
        continue;
      }
      seen.push_back(real);
      out.installs.push_back({candidate, real, classify_tool_source(tool, candidate, real), false});
    }
  }
  // The default is marked by resolved path, so it is recognised even if the PATH reaches it
  // through another link than the one recorded here.
  for (auto& i : out.installs) {
    i.is_path_default = out.path_default && same_path(i.real_path, *out.path_default);
  }
  // Brings the default to the front; the stable form keeps the search order among the rest.
  std::ranges::stable_partition(out.installs, [](const auto& i) { return i.is_path_default; });
  return out;
}

std::vector<models::ToolInstallEntry> installation_entries(const ToolHost& host,
                                                           std::string_view tool) {
  const Discovery d = discover_tool_installations(host, tool);
  std::vector<models::ToolInstallEntry> out;
  // A default that the folder search did not list is still reported, ahead of the others. Its
  // entry shows the resolved path, since Discovery does not keep the path as found.
  if (d.path_default && is_file(*d.path_default) &&
      std::ranges::none_of(
          d.installs, [&](const auto& i) { return same_path(i.real_path, *d.path_default); })) {
    out.push_back({d.path_default->string(),
                   classify_tool_source(tool, *d.path_default, *d.path_default), true});
  }
  for (const auto& i : d.installs) {
    out.push_back({i.path.string(), i.source, i.is_path_default});
  }
  return out;
}

std::vector<InstallRecord> probe_installation_versions(const ToolHost& host,
                                                       std::string_view tool) {
  const Discovery d = discover_tool_installations(host, tool);
  std::vector<InstallRecord> out;
  if (d.installs.empty()) {
    return out;
  }
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  for (const auto& i : d.installs) {
    InstallRecord r;
    r.real_path = i.real_path;
    r.view.path = i.path.string();
    r.view.source = i.source;
    r.view.is_path_default = i.is_path_default;
    // A failure is stored in this copy's record and the loop goes on, so one broken copy does not
    // hide the versions of the others.
    auto run = run_version_bounded(host.run, i.path, path_with_folder_of(i.path, path));
    if (!run) {
      r.view.error = run.error();
    } else if (run->status != 0) {
      // For a failed run standard error is read first and standard output is the substitute; the
      // successful branch below uses the opposite order.
      const std::string err = decoded_trimmed(run->stderr_text);
      const std::string msg = err.empty() ? decoded_trimmed(run->stdout_text) : err;
      if (!msg.empty()) {
        // Keeps the end of the message, four lines at most, instead of a whole trace.
        r.view.error = last_lines(msg, 4);
      }
    } else {
      const std::string o = decoded_trimmed(run->stdout_text);
      r.view.version = extract_version_text(o.empty() ? decoded_trimmed(run->stderr_text) : o);
      r.view.runnable = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<fs::path> first_usable_executable(const ToolHost& host, std::string_view tool) {
  std::optional<fs::path> shim;
  for (const auto& dir : tool_search_dirs(host, tool)) {
    for (const auto& candidate : tool_candidates_in_dir(tool, dir)) {
      if (!is_file(candidate)) {
        continue;
      }
      // A copy in a folder named "shims" is held back and returned only when no other folder has
      // the tool. The mise shims come before the nvm folders in the list, yet a copy under nvm is
      // still preferred.
      if (dir.filename() == "shims") {
        if (!shim) {
          shim = candidate;
        }
        // Leaves the loop over this folder's candidates; the outer loop goes on looking for a copy
        // that is not a shim.
        break;
      }
      return candidate;
    }
  }
  return shim;
}

namespace {

// Reads a finished `--version` run: a version, broken output (last 4 lines), or a failure.
VersionProbeOutcome read_version_run(const platform::CapturedOutput& run, bool* is_failure) {
  const std::string o = decoded_trimmed(run.stdout_text);
  const std::string e = decoded_trimmed(run.stderr_text);
  *is_failure = false;
  if (run.status == 0) {
    // Some programs print their version on standard error, so that stream is used when standard
    // output is blank.
    const std::string& text = o.empty() ? e : o;
    if (!text.empty()) {
      return VersionFound{extract_version_text(text)};
    }
    *is_failure = true;
    return VersionBroken{"`--version` printed nothing"};
  }
  const std::string& text = e.empty() ? o : e;
  if (!text.empty()) {
    return VersionBroken{last_lines(text, 4)};
  }
  *is_failure = true;
  return VersionBroken{
      fmt::format("`--version` exited with code {} and printed nothing", run.status)};
}

}  // namespace

VersionProbeOutcome probe_path_default_version(const ToolHost& host, std::string_view tool) {
  auto d = find_path_default(host, tool);
  if (!d) {
    return VersionMissing{std::string(kNotInstalled)};
  }
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  // Runs the resolved file with the effective PATH unchanged, whereas probe_installed_version
  // passes a PATH adapted to each copy's folder.
  auto run = run_version_bounded(host.run, d->second, path);
  if (!run) {
    // A copy that hangs is there but broken; one that cannot start counts as not installed.
    if (run.error().starts_with("Command timed out")) {
      return VersionBroken{run.error()};
    }
    return VersionMissing{std::string(kNotInstalled)};
  }
  // The flag is required by the call but not used here, since both kinds of unsuccessful run are
  // returned as VersionBroken.
  bool failure = false;
  return read_version_run(*run, &failure);
}

VersionProbeOutcome probe_installed_version(const ToolHost& host, std::string_view tool) {
  VersionProbeOutcome first = probe_path_default_version(host, tool);
  // A default that exists but is broken ends the search. Its message is returned even if a working
  // copy lies in another folder, because the default is what the PATH would run.
  if (!std::holds_alternative<VersionMissing>(first)) {
    return first;
  }
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  std::optional<std::string> broken;
  std::optional<std::string> failure;
  for (const auto& dir : tool_search_dirs(host, tool)) {
    for (const auto& candidate : tool_candidates_in_dir(tool, dir)) {
      if (!is_file(candidate)) {
        continue;
      }
      auto run = run_version_bounded(host.run, candidate, path_with_folder_of(candidate, path));
      if (!run) {
        if (!failure) {
          // A timeout is recognised by how the error text begins, so that wording must stay in
          // step with run_version_bounded. Other errors do not name the program, so its path is
          // added.
          failure = run.error().starts_with("Command timed out")
                        ? run.error()
                        : fmt::format("failed to launch {}: {}", candidate.string(), run.error());
        }
        continue;
      }
      bool is_failure = false;
      auto outcome = read_version_run(*run, &is_failure);
      if (std::holds_alternative<VersionFound>(outcome)) {
        return outcome;
      }
      // read_version_run returns either a version or VersionBroken, which makes this std::get
      // valid. If it ever returned VersionMissing, this line would throw.
      const std::string& msg = std::get<VersionBroken>(outcome).message;
      if (is_failure) {
        // value_or puts back a message that is already there, so the first one in search order is
        // kept.
        failure = failure.value_or(msg);
      } else {
        broken = broken.value_or(msg);
      }
    }
  }
  // Output from a broken copy outranks a launch failure or a silent exit, even if the failure was
  // met earlier in the search.
  if (broken) {
    return VersionBroken{*broken};
  }
  if (failure) {
    return VersionBroken{*failure};
  }
  return VersionMissing{std::string(kNotInstalled)};
}

// Broken and missing installations both become nullopt; callers that need the reason use
// probe_installed_version.
std::optional<std::string> installed_tool_version(const ToolHost& host, std::string_view tool) {
  auto outcome = probe_installed_version(host, tool);
  if (auto* v = std::get_if<VersionFound>(&outcome)) {
    return v->text;
  }
  return std::nullopt;
}

std::optional<InstalledExecutable> codex_app_fallback(const ToolHost& host, std::string_view tool) {
  if (tool != "codex") {
    return std::nullopt;
  }
  // The lookup gets the host's environment and home, so it follows an injected host and not the
  // process's own settings.
  auto cli = tools::codex::find_codex_app_cli({.get = host.env, .home = host.home});
  if (!cli) {
    return std::nullopt;
  }
  return InstalledExecutable{*cli, classify_tool_source(tool, *cli, canonical_or_self(*cli))};
}

// Tries in turn the scanned copy that matches the PATH default, the PATH default itself, the Codex
// application, and a sole remaining copy. With no PATH default, one copy under nvm and another
// under volta give the "ambiguous" error.
std::expected<InstalledExecutable, std::string> resolve_default_installation(
    const ToolHost& host, std::string_view tool) {
  const auto d = find_path_default(host, tool);
  std::vector<std::pair<fs::path, InstalledExecutable>> remembered;
  for (const auto& dir : tool_search_dirs(host, tool)) {
    for (const auto& candidate : tool_candidates_in_dir(tool, dir)) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) {
        continue;
      }
      const fs::path cmp = canonical_or_self(candidate);
      const std::string source = classify_tool_source(tool, candidate, cmp);
      // Returns the path found by the folder search, which may be a different link to the same
      // file than the one the PATH gave.
      if (d && same_path(cmp, d->second)) {
        return InstalledExecutable{candidate, source};
      }
      // A copy counts as a repeat only if both the resolved file and the source agree. One file
      // reached under two sources is remembered twice and so counts as ambiguous.
      if (std::ranges::none_of(remembered, [&](const auto& r) {
            return r.first == cmp && r.second.source == source;
          })) {
        remembered.push_back({cmp, {candidate, source}});
      }
    }
  }
  // Reached when the PATH default matched no scanned copy; it still takes precedence over the
  // remembered ones.
  if (d) {
    return InstalledExecutable{d->first, classify_tool_source(tool, d->first, d->second)};
  }
  if (remembered.empty()) {
    if (auto app = codex_app_fallback(host, tool)) {
      return *app;
    }
    return std::unexpected(fmt::format("{} is not installed", tool));
  }
  if (remembered.size() == 1) {
    return remembered.front().second;
  }
  return std::unexpected(
      fmt::format("{} is installed but its default installation is ambiguous", tool));
}

}  // namespace tallowby::services::tools_install
