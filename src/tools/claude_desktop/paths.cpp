/*
 * Works out which folders and files belong to Claude Desktop and picks the `claude` executable
 * kept in them. An override is classified by its last component without touching the disk, while
 * the default location is searched; both ways end in `paths_from_folders`, which derives the file
 * paths from one 1p and one 3p folder. The executable search starts from such a resolved record
 * and ranks its finds with `compare_claude_code_candidates`. Probing uses the `error_code` forms
 * of the filesystem calls, so an unreadable folder yields no entries instead of an exception.
 */
#include "tools/claude_desktop/paths.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <tuple>

#include "core/unicode.hpp"
#include "platform/xdg.hpp"

namespace tallowby::tools::claude_desktop {

namespace stdfs = std::filesystem;

namespace {

// The last component as text; empty when there is none or it is not UTF-8.
std::string last_name(const Path& p) {
  std::string name = p.filename().string();
  if (name.empty()) {
    name = p.parent_path().filename().string();  // a trailing separator
  }
  return core::is_valid_utf8(name) ? name : std::string();
}

// Steps over a trailing separator first: `a/b/` and `a/b` both give `a`. A bare relative name such
// as `Claude` has no parent and gives none.
std::optional<Path> non_empty_parent(const Path& p) {
  Path parent = p.filename().empty() ? p.parent_path().parent_path() : p.parent_path();
  if (parent.empty()) {
    return std::nullopt;
  }
  return parent;
}

Path sibling(const Path& p, const std::string& name) {
  auto parent = non_empty_parent(p);
  return parent ? *parent / name : Path(name);
}

bool exists_no_throw(const Path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace

ClaudeDesktopPaths paths_from_folders(const Path& one_p, const Path& three_p,
                                      const Path& state_dir) {
  ClaudeDesktopPaths out;
  out.one_p_config = one_p / "claude_desktop_config.json";
  out.three_p_config = three_p / "claude_desktop_config.json";
  out.config_library_dir = three_p / "configLibrary";
  out.profile_path = out.config_library_dir / (std::string(kProfileId) + ".json");
  out.meta_path = out.config_library_dir / "_meta.json";
  out.state_dir = state_dir;
  return out;
}

Path local_app_data_dir() { return platform::config_home(); }

std::vector<Path> list_dir_entries(const Path& dir) {
  std::vector<Path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // A failed open leaves `ec` set and skips the loop; a failed step ends it, keeping the entries
  // gathered so far.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// The marker may stand anywhere in the name: `Claude-3p-old` is a 3p folder, `Claude-old` a 1p
// one.
bool is_claude_config_dir_name(std::string_view name, bool three_p) {
  if (!core::is_valid_utf8(name) || name.size() <= 5 || !name.starts_with("Claude")) {
    return false;
  }
  return (name.find("-3p") != std::string_view::npos) == three_p;
}

std::optional<Path> find_claude_profile_folder(const Path& base, bool three_p) {
  Path exact = base / (three_p ? "Claude-3p" : "Claude");
  if (exists_no_throw(exact)) {
    return exact;
  }
  std::vector<Path> kept;
  for (const Path& entry : list_dir_entries(base)) {
    std::error_code ec;
    if (!stdfs::is_directory(entry, ec)) {
      continue;
    }
    if (is_claude_config_dir_name(entry.filename().string(), three_p)) {
      kept.push_back(entry);
    }
  }
  if (kept.empty()) {
    return std::nullopt;
  }
  // Directory order is unspecified, so the smallest path is taken to keep the choice stable:
  // `Claude-a` wins over `Claude-b`.
  return *std::min_element(kept.begin(), kept.end());
}

Path claude_desktop_one_p_sibling(const Path& three_p_folder) {
  std::string name = last_name(three_p_folder);
  std::string one_p = "Claude";
  // `Work-3p` gives `Work`. A name that is only `-3p` would leave nothing, so it falls back to
  // `Claude`, as does a name without the suffix.
  if (core::code_point_count(name) >= 3 && name.ends_with("-3p") && name.size() > 3) {
    one_p = name.substr(0, name.size() - 3);
  }
  return sibling(three_p_folder, one_p);
}

ClaudeDesktopPaths claude_desktop_default_paths(const Path& base, const Path& state_dir) {
  // Each folder is looked up on its own, so a found variant may be paired with a standard name
  // that does not exist yet.
  Path one_p = find_claude_profile_folder(base, false).value_or(base / "Claude");
  Path three_p = find_claude_profile_folder(base, true).value_or(base / "Claude-3p");
  return paths_from_folders(one_p, three_p, state_dir);
}

ClaudeDesktopPaths claude_desktop_config_dir(const std::optional<Path>& override_dir,
                                             const Path& state_dir) {
  if (!override_dir) {
    return claude_desktop_default_paths(local_app_data_dir(), state_dir);
  }
  const Path& d = *override_dir;
  const std::string n = last_name(d);
  // `/x/Claude-3p/configLibrary` resolves to the 3p folder `/x/Claude-3p` and the 1p folder
  // `/x/Claude`. A bare `configLibrary` has no parent and falls through to the last case.
  if (n == "configLibrary") {
    if (auto parent = non_empty_parent(d)) {
      return paths_from_folders(claude_desktop_one_p_sibling(*parent), *parent, state_dir);
    }
  }
  // Must come before the `Claude` test, as `Claude-3p` meets both; the other order would pair it
  // with `Claude-3p-3p`.
  if (n.ends_with("-3p")) {
    return paths_from_folders(claude_desktop_one_p_sibling(d), d, state_dir);
  }
  if (n.starts_with("Claude")) {
    return paths_from_folders(d, sibling(d, n + "-3p"), state_dir);
  }
  return paths_from_folders(d / "Claude", d / "Claude-3p", state_dir);
}

std::strong_ordering compare_claude_code_candidates(const ClaudeCodeCandidate& a,
                                                    const ClaudeCodeCandidate& b) {
  if (auto c = a.version <=> b.version; c != 0) {
    return c;
  }
  if (auto c = a.time <=> b.time; c != 0) {
    return c;
  }
  const int p = a.path.compare(b.path);
  return p < 0 ? std::strong_ordering::less
               : p > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::vector<std::vector<std::string>> enterprise_config_paths(
    const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) {
    out.push_back({"enterpriseConfig", k});
  }
  return out;
}

std::optional<Path> carried_claude_code_path(const ClaudeDesktopPaths& resolved) {
  std::vector<Path> roots;
  // The default folders are searched too, so an override does not hide a copy kept there. Where
  // both records name the same folders, the second pass only repeats equal candidates.
  for (const ClaudeDesktopPaths& p :
       {resolved, claude_desktop_default_paths(local_app_data_dir(), resolved.state_dir)}) {
    roots.push_back(p.three_p_config.parent_path());
    roots.push_back(p.one_p_config.parent_path());
  }
  std::optional<ClaudeCodeCandidate> best;
  for (const Path& root : roots) {
    for (const Path& v : list_dir_entries(root / "claude-code")) {
      std::string name = last_name(v);
      std::vector<std::uint64_t> version;
      bool ok = !name.empty();
      // Each dot-separated part must be a whole decimal number that fits 64 bits: `1.10.2` becomes
      // {1, 10, 2} and so ranks above `1.9.9`, while `v1.2`, `1..2` and `1.2.` are refused.
      for (std::size_t start = 0; ok;) {
        std::size_t dot = name.find('.', start);
        std::string_view part =
            std::string_view(name).substr(start, dot == std::string::npos ? dot : dot - start);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        ok = !part.empty() && ec == std::errc() && end == part.data() + part.size();
        version.push_back(n);
        if (dot == std::string::npos) {
          break;
        }
        start = dot + 1;
      }
      if (!ok) {
        continue;
      }
      // The executable may lie in the version folder itself or one level below it; nothing deeper
      // is looked at.
      std::vector<Path> folders{v};
      for (const Path& inner : list_dir_entries(v)) {
        folders.push_back(inner);
      }
      for (const Path& c : folders) {
        Path exe = c / "claude";
        std::error_code ec;
        // Examines a link itself, not its target, so a symlink named `claude` fails the
        // regular-file test below. One execute bit of the three is enough.
        auto st = stdfs::symlink_status(exe, ec);
        constexpr auto kExec =
            stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec;
        if (ec || !stdfs::is_regular_file(st) || (st.permissions() & kExec) == stdfs::perms::none) {
          continue;
        }
        auto written = stdfs::last_write_time(exe, ec);
        const std::int64_t time =
            ec ? 0
               : std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch())
                     .count();
        ClaudeCodeCandidate cand{version, time, exe};
        // Of equal candidates the one found later wins.
        if (!best || compare_claude_code_candidates(cand, *best) >= 0) {
          best = std::move(cand);
        }
      }
    }
  }
  return best ? std::optional<Path>(best->path) : std::nullopt;
}

}  // namespace tallowby::tools::claude_desktop
