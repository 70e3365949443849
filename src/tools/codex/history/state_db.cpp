#include "tools/codex/history/state_db.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "database/sqlite.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::tools::codex::history {

namespace {

// "~" and "~/rest" expand against the home folder; anything else is a path as written.
Path expand_override(std::string_view value, const Path& home) {
  if (value == "~") {
    return home;
  }
  if (value.size() >= 2 && value[0] == '~' && (value[1] == '/' || value[1] == '\\')) {
    return home / Path(std::string(value.substr(2)));
  }
  return Path(std::string(value));
}

std::optional<std::string> sqlite_home_override(std::string_view config_text) {
  if (auto doc = toml::parse(config_text)) {
    if (auto v = toml_nonempty_string(doc->root().get("sqlite_home"))) {
      return v;
    }
  }
  if (const char* env = std::getenv("CODEX_SQLITE_HOME")) {
    std::string_view t = core::trim_white_space(env);
    if (!t.empty()) {
      return std::string(t);
    }
  }
  return std::nullopt;
}

bool same_path(const Path& a, const Path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::vector<Path> codex_state_db_candidates(const Path& codex_dir, std::string_view config_text,
                                            const Path& home) {
  std::vector<Path> out;
  auto add = [&](Path p) {
    if (std::none_of(out.begin(), out.end(), [&](const Path& q) { return same_path(p, q); })) {
      out.push_back(std::move(p));
    }
  };
  add(codex_dir / kStateDbFile);
  add(codex_dir / "sqlite" / kStateDbFile);
  if (auto override_dir = sqlite_home_override(config_text)) {
    Path last = expand_override(*override_dir, home) / kStateDbFile;
    std::erase_if(out, [&](const Path& q) { return same_path(last, q); });
    out.push_back(std::move(last));
  }
  return out;
}

bool state_db_path_usable(const Path& path) { return true; }

bool keep_codex_state_db_candidate(const Path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec && state_db_path_usable(path);
}

std::optional<std::uint64_t> count_codex_threads_for_provider(const Path& codex_dir,
                                                              std::string_view config_text,
                                                              std::string_view bucket,
                                                              const Path& home) {
  std::optional<std::uint64_t> total;
  for (const Path& candidate : codex_state_db_candidates(codex_dir, config_text, home)) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec) || !state_db_path_usable(candidate)) {
      continue;
    }
    auto conn = database::Connection::open(candidate, {.read_only = true});
    if (!conn) {
      continue;
    }
    conn->set_busy_timeout(kCountBusyTimeoutMs);
    auto n = conn->query_i64("SELECT COUNT(*) FROM threads WHERE model_provider = ?1",
                             {std::string(bucket)});
    if (!n) {
      continue;
    }
    total = total.value_or(0) + static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }
  return total;
}

}  // namespace tallowby::tools::codex::history
