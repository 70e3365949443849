/*
 * Finds copies of the `codex` program and asks them for their bundled model list. Candidate paths
 * are collected in search order, reduced to one per real file, ranked by the version each reports,
 * and then tried until one prints a usable list. A failing copy leaves a message behind and the
 * next one gets its turn. Environment lookups and program runs go through the caller's functions,
 * while file checks go straight to the file system. The version helpers share one validity test
 * and one ordering with the ranking.
 */
#include "tools/codex/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"

namespace tallowby::tools::codex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCliLog = "tallowby_lib::codex_config";
constexpr std::string_view kBareName = "codex";

// "Exists" as the search means it: the path's metadata can be read.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  // The error_code overload keeps a folder that may not be searched from throwing; such a path
  // counts as absent.
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// stat follows links, so a link to a program passes. The regular file test is needed because
// folders commonly carry the execute bit too.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// An ordered list plus the set of keys already taken. The first path with a given key wins and
// keeps its place and spelling. Keys are plain text, so links to one file are still listed
// separately here and are merged later by drop_same_files.
class Candidates {
 public:
  void add(fs::path p) {
    std::string key = core::ascii_lower(core::utf8_lossy(p.string()));
    if (seen_.insert(key).second) {
      list_.push_back(std::move(p));
    }
  }
  void add_if_exists(const fs::path& p) {
    if (metadata_readable(p)) {
      add(p);
    }
  }
  // Each "<folder>/<entry>/<sub>" that exists, the greatest version folder first.
  void add_node_versions(const fs::path& folder, const fs::path& sub) {
    std::error_code ec;
    std::vector<fs::path> found;
    // One error code covers opening and stepping: a missing folder gives no rounds at all, and a
    // failed step ends the loop but keeps what was found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path p = it->path() / sub;
      if (metadata_readable(p)) {
        found.push_back(std::move(p));
      }
    }
    std::ranges::sort(found, std::greater<>());
    for (auto& p : found) {
      add(std::move(p));
    }
  }
  std::vector<fs::path> take() { return std::move(list_); }

 private:
  std::vector<fs::path> list_;
  std::set<std::string> seen_;
};

// The parts are views into `list`, whose text must outlive them. Empty parts, which a shell would
// read as the current folder, are dropped. For "/a::/b" the start moves 0, 3, 4, giving "/a",
// nothing and "/b"; it then becomes 7, past the size of 6, and the loop ends.
std::vector<std::string_view> split_path_list(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) {
      out.push_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

// The first PATH folder holding an executable "codex".
std::optional<fs::path> bare_name_target(const CliEnvironment& env) {
  auto path = env.get("PATH");
  if (!path) {
    return std::nullopt;
  }
  for (std::string_view dir : split_path_list(*path)) {
    fs::path p = fs::path(dir) / kBareName;
    if (is_executable_file(p)) {
      return p;
    }
  }
  return std::nullopt;
}

bool is_bare(const fs::path& p) { return p == fs::path(kBareName); }

// Drops copies that resolve to the same file; unresolvable candidates stay.
std::vector<fs::path> drop_same_files(const CliEnvironment& env, std::vector<fs::path> list) {
  // The bare name is compared through its PATH target, but the candidate itself is what stays in
  // the list. With /usr/local/bin on PATH and a copy there, that path is kept, while the bare
  // "codex" and the fixed /usr/local/bin/codex are dropped as the same file. A path that cannot be
  // resolved is not entered in `seen`, so it cannot displace another.
  std::vector<fs::path> out;
  std::set<std::string> seen;
  auto bare_target = bare_name_target(env);
  for (auto& candidate : list) {
    fs::path compared = is_bare(candidate) && bare_target ? *bare_target : candidate;
    std::error_code ec;
    fs::path canonical = fs::canonical(compared, ec);
    if (!ec && !seen.insert(core::ascii_lower(canonical.string())).second) {
      continue;
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

// An empty version means the copy was not asked, failed to answer, or printed nothing that parses
// as a version.
struct Probe {
  fs::path path;
  std::optional<std::string> version;
};

// The argv-0 the runner gets: the PATH lookup result for the bare name.
std::optional<fs::path> runnable(const CliEnvironment& env, const fs::path& candidate) {
  return is_bare(candidate) ? bare_name_target(env) : std::optional<fs::path>(candidate);
}

bool not_found(const AppError& e) { return e.is_not_found(); }

}  // namespace

CliEnvironment process_cli_environment(fs::path home) {
  return CliEnvironment{[](std::string_view name) -> std::optional<std::string> {
                          // getenv needs a terminated string, which a view does not promise, hence
                          // the temporary. The value is copied out because a later change to the
                          // environment may invalidate the pointer.
                          const char* v = std::getenv(std::string(name).c_str());
                          return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
                        },
                        std::move(home)};
}

std::vector<fs::path> codex_cli_candidates(const CliEnvironment& env) {
  // The order in which paths are added matters beyond the search itself: copies with equal or
  // unknown versions are later tried in this order, so those on PATH come first.
  Candidates c;
  if (auto path = env.get("PATH")) {
    for (std::string_view dir : split_path_list(*path)) {
      fs::path p = fs::path(dir) / kBareName;
      if (is_executable_file(p)) {
        c.add(p);
      }
    }
  }
  // Added without a check, so the list is not empty even when PATH is unset or holds no copy.
  c.add(fs::path(kBareName));
  for (const char* fixed : {"/opt/homebrew/bin/codex", "/usr/local/bin/codex",
                            "/home/linuxbrew/.linuxbrew/bin/codex"}) {
    // These are also added unchecked; paths that do not exist are sorted out when the copies are
    // probed or run.
    c.add(fixed);
  }
  const std::pair<const char*, const char*> by_variable[] = {{"NPM_CONFIG_PREFIX", "bin/codex"},
                                                             {"VOLTA_HOME", "bin/codex"},
                                                             {"ASDF_DATA_DIR", "shims/codex"},
                                                             {"MISE_DATA_DIR", "shims/codex"},
                                                             {"PNPM_HOME", "codex"}};
  for (const auto& [name, sub] : by_variable) {
    if (auto v = env.get(name)) {
      c.add_if_exists(fs::path(*v) / sub);
    }
  }
  if (auto v = env.get("NVM_DIR")) {
    c.add_node_versions(fs::path(*v) / "versions/node", "bin/codex");
  }
  if (auto v = env.get("FNM_DIR")) {
    c.add_node_versions(fs::path(*v) / "node-versions", "installation/bin/codex");
  }
  for (const char* sub : {".nvm/current/bin/codex", ".volta/bin/codex", ".asdf/shims/codex",
                          ".local/share/mise/shims/codex", ".config/mise/shims/codex",
                          ".local/bin/codex", ".npm-global/bin/codex", ".npm-packages/bin/codex",
                          ".local/share/pnpm/codex", "Library/pnpm/codex"}) {
    c.add_if_exists(env.home / sub);
  }
  // The default home folders are searched even when the variables above are set. If NVM_DIR is the
  // home's .nvm, both searches find the same texts and the second adds nothing.
  c.add_node_versions(env.home / ".nvm/versions/node", "bin/codex");
  c.add_node_versions(env.home / ".local/share/fnm/node-versions", "installation/bin/codex");
  c.add_node_versions(env.home / "Library/Application Support/fnm/node-versions",
                      "installation/bin/codex");
  return c.take();
}

std::optional<std::string> parse_cli_version_output(std::string_view text) {
  // Blank lines cost nothing, but a line starting with a brace or bracket uses up a turn although
  // it is skipped, so a long JSON output ends the search early.
  int turns = 5;
  std::size_t start = 0;
  while (start <= text.size() && turns > 0) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = core::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) {
      continue;
    }
    --turns;
    if (line.front() == '{' || line.front() == '[') {
      continue;
    }
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t tok_end = line.find_first_of(" \t\r\f\v", pos);
      if (tok_end == std::string_view::npos) {
        tok_end = line.size();
      }
      std::string_view tok = line.substr(pos, tok_end - pos);
      pos = tok_end + 1;
      // Punctuation is stripped before the leading "v", which would otherwise not be in front. In
      // "codex-cli (v0.41.0)" the first token has no dot and is passed over; the second becomes
      // "v0.41.0" and then "0.41.0". The cast is needed because isalnum is undefined for negative
      // char values.
      auto keep = [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '+' || ch == '-' ||
               ch == '.';
      };
      while (!tok.empty() && !keep(tok.front())) {
        tok.remove_prefix(1);
      }
      while (!tok.empty() && !keep(tok.back())) {
        tok.remove_suffix(1);
      }
      while (!tok.empty() && (tok.front() == 'v' || tok.front() == 'V')) {
        tok.remove_prefix(1);
      }
      if (tok.find('.') != std::string_view::npos && live::is_valid_client_version(tok)) {
        return std::string(tok);
      }
    }
  }
  return std::nullopt;
}

std::string pick_latest_client_version(std::string best, std::string_view candidate) {
  std::string_view trimmed = core::trim_white_space(candidate);
  if (!live::is_valid_client_version(trimmed)) {
    return best;
  }
  if (live::compare_client_versions(best, trimmed) <= 0) {
    return std::string(trimmed);
  }
  return best;
}

std::string newest_client_version(std::string start, std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    start = pick_latest_client_version(std::move(start), candidate);
  }
  return start;
}

// Copies are run one after another on the calling thread. With the default limits, three copies
// that hang in both runs can hold the caller for about 3 × (10 + 60) = 210 seconds.
std::expected<json::Value, CliModelsFailure> read_codex_cli_models(const CliEnvironment& env,
                                                                   const CliRunner& runner,
                                                                   CliProbeLimits limits) {
  std::vector<fs::path> candidates = drop_same_files(env, codex_cli_candidates(env));
  // A path of one component is the bare name, which stands for a PATH lookup, so checking it as a
  // file in the current folder would be meaningless.
  auto worth_probing = [](const fs::path& p) {
    return std::distance(p.begin(), p.end()) == 1 || metadata_readable(p);
  };
  std::vector<Probe> probes;
  // With fewer than two copies there is nothing to rank, so the version runs are saved. Missing
  // paths are passed on as well; the run below skips them as not found.
  if (std::ranges::count_if(candidates, worth_probing) < 2) {
    for (auto& p : candidates) {
      probes.push_back({std::move(p), std::nullopt});
    }
  } else {
    for (auto& p : candidates) {
      if (!worth_probing(p)) {
        continue;
      }
      auto program = runnable(env, p);
      if (!program) {
        continue;
      }
      auto out = runner({.program = *program, .args = {"--version"}, .timeout = limits.version});
      // Just "not found" removes a copy here. One that times out or exits with an error stays
      // without a version and is still asked for its models.
      if (!out && not_found(out.error())) {
        continue;
      }
      Probe probe{std::move(p), std::nullopt};
      if (out && out->status == 0) {
        probe.version = parse_cli_version_output(core::utf8_lossy(out->stdout_text));
      }
      probes.push_back(std::move(probe));
    }
    // Copies with a version come first, the highest leading: none, 0.40.0, 0.41.0 becomes 0.41.0,
    // 0.40.0, none. The stable sort keeps the search order among equals. Past the first test both
    // versions are present or both absent, so checking `a` also covers reading `b`.
    std::ranges::stable_sort(probes, [](const Probe& a, const Probe& b) {
      if (a.version.has_value() != b.version.has_value()) {
        return a.version.has_value();
      }
      return a.version && live::compare_client_versions(*a.version, *b.version) > 0;
    });
  }

  std::optional<std::string> last_error;
  for (const Probe& probe : probes) {
    const std::string shown = probe.path.string();
    auto program = runnable(env, probe.path);
    if (!program) {
      continue;
    }
    auto out = runner(
        {.program = *program, .args = {"debug", "models", "--bundled"}, .timeout = limits.models});
    if (!out) {
      // A missing program leaves last_error alone, so the final message is empty if no candidate
      // could be started, and an earlier real failure is not hidden by a later missing path.
      if (not_found(out.error())) {
        continue;
      }
      TLOG_DEBUG(kCliLog, "failed to run `{} debug models --bundled`: {}", shown,
                 out.error().display());
      last_error = fmt::format("`{}` 启动失败: {}", shown, out.error().display());
      continue;
    }
    std::string stderr_text = core::utf8_lossy(out->stderr_text);
    if (out->status != 0) {
      TLOG_DEBUG(kCliLog, "`{} debug models --bundled` failed: {}", shown, stderr_text);
      last_error = fmt::format("`{} debug models --bundled` 失败（exit status: {}）: {}", shown,
                               out->status, core::trim_white_space(stderr_text));
      continue;
    }
    auto parsed = json::parse(core::utf8_lossy(out->stdout_text));
    if (!parsed) {
      TLOG_DEBUG(kCliLog, "Failed to parse `{} debug models --bundled` output: {}", shown,
                 parsed.error().display());
      last_error = fmt::format("`{} debug models --bundled` 的输出不是 JSON: {}", shown,
                               parsed.error().display());
      continue;
    }
    if (parsed->is_object()) {
      auto models = parsed->find("models");
      if (models != parsed->end() && models->is_array() && !models->empty()) {
        TLOG_DEBUG(kCliLog, "Loaded Codex bundled catalog from `{}` (version={})", shown,
                   probe.version.value_or("unknown"));
        // The caller receives the bare array, not the object around it.
        return *models;
      }
    }
    last_error = fmt::format("`{} debug models --bundled` 的输出里没有模型", shown);
  }
  return std::unexpected(CliModelsFailure{last_error});
}

std::vector<std::string> installed_codex_app_versions() { return {}; }

std::optional<fs::path> find_codex_app_cli(const CliEnvironment& env) {
  fs::path data = env.home / ".local" / "share";
  // An unset `get` is tolerated here, whereas codex_cli_candidates calls it directly and needs it
  // set. A relative XDG_DATA_HOME is ignored in favour of the home folder.
  if (auto xdg = env.get ? env.get("XDG_DATA_HOME") : std::nullopt;
      xdg && fs::path(*xdg).is_absolute()) {
    data = *xdg;
  }
  const fs::path cli = data / "OpenAI" / "Codex" / "bin" / "codex";
  struct stat st {};
  if (::stat(cli.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(cli.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return cli;
}

}  // namespace tallowby::tools::codex
