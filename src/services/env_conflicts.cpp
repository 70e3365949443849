/*
 * Finds persistent environment variables whose names belong to a tool's vendor, and removes
 * requested ones from the files that assign them. The scan filters the entries of an EnvSource
 * through the tool's name patterns. A removal first writes the whole request to a JSON backup,
 * then scans again and pairs each requested entry with one unused fresh entry before its line is
 * cut. The backup has to come first, because a failure partway does not put back lines already
 * removed.
 */
#include "services/env_conflicts.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "database/backup_support.hpp"
#include "live/engine.hpp"

namespace tallowby::services {

using Kind = EnvVarPattern::Kind;

// The lists are function statics, so callers may keep the reference. A new pattern has to be
// written in upper case, since env_name_matches upper-cases only the variable name and a
// lower-case pattern would never match.
const std::vector<EnvVarPattern>& env_var_patterns(std::string_view app) {
  static const std::vector<EnvVarPattern> kClaude = {{Kind::Prefix, "ANTHROPIC"}};
  static const std::vector<EnvVarPattern> kCodex = {{Kind::Prefix, "OPENAI"}};
  // Both prefixes are needed because a prefix is tested only at the start of the name:
  // GOOGLE_GEMINI_BASE_URL does not begin with GEMINI.
  static const std::vector<EnvVarPattern> kGemini = {{Kind::Prefix, "GEMINI"},
                                                     {Kind::Prefix, "GOOGLE_GEMINI"}};
  static const std::vector<EnvVarPattern> kGrok = {{Kind::Exact, "XAI_API_KEY"},
                                                   {Kind::Exact, "GROK_DEFAULT_MODEL"}};
  static const std::vector<EnvVarPattern> kNone;
  const std::string id = core::ascii_lower(app);
  if (id == "claude") {
    return kClaude;
  }
  if (id == "codex") {
    return kCodex;
  }
  if (id == "gemini") {
    return kGemini;
  }
  if (id == "grok" || id == "grokbuild") {
    return kGrok;
  }
  return kNone;
}

// With the codex list, "openai_api_key" becomes "OPENAI_API_KEY" and matches, while
// "MY_OPENAI_KEY" does not. An exact pattern such as XAI_API_KEY rejects "XAI_API_KEY_2". An empty
// list matches nothing, so an unknown tool has no conflicts.
bool env_name_matches(std::string_view name, const std::vector<EnvVarPattern>& patterns) {
  const std::string upper = core::unicode_upper(name);
  return std::any_of(patterns.begin(), patterns.end(), [&](const EnvVarPattern& p) {
    return p.kind == Kind::Prefix ? std::string_view(upper).starts_with(p.text) : upper == p.text;
  });
}

json::Value to_json(const EnvConflict& c) {
  json::Value v = json::Value::object();
  v["varName"] = c.var_name;
  v["varValue"] = c.var_value;
  v["sourceType"] = c.source_type;
  v["sourcePath"] = c.source_path;
  return v;
}

bool env_var_matches_app(std::string_view app, std::string_view var_name) {
  return env_name_matches(var_name, env_var_patterns(app));
}

std::vector<EnvConflict> check_env_conflicts(std::string_view app,
                                             const platform::EnvSource& source) {
  const std::vector<EnvVarPattern>& patterns = env_var_patterns(app);
  std::vector<EnvConflict> out;
  auto scan = [&](const std::vector<platform::EnvVarEntry>& entries) {
    for (const auto& e : entries) {
      if (env_name_matches(e.name, patterns)) {
        // System entries are marked "file" as well, so a conflict does not show which group it
        // came from; fresh_scan records that separately for the removal.
        out.push_back(EnvConflict{e.name, e.value, "file", e.source_path});
      }
    }
  };
  scan(source.user_entries());
  scan(source.system_entries());
  return out;
}

std::vector<EnvConflict> check_env_conflicts(std::string_view app) {
  return check_env_conflicts(app, *platform::default_env_source());
}

json::Value to_json(const EnvBackupInfo& info) {
  json::Value v = json::Value::object();
  v["backupPath"] = info.backup_path;
  v["timestamp"] = info.timestamp;
  // Made an array before the loop, so an empty request is still written as [].
  json::Value list = json::Value::array();
  for (const auto& c : info.conflicts) {
    list.push_back(to_json(c));
  }
  v["conflicts"] = std::move(list);
  return v;
}

namespace {

// The tools whose variables the scan reports.
constexpr std::string_view kScannedApps[] = {"claude", "codex", "gemini", "grokbuild"};

// One entry of the scan made for a removal. `system` decides whether write permission is asked
// about beforehand, and `used` keeps one entry from answering two requested conflicts.
struct FreshEntry {
  platform::EnvVarEntry entry;
  bool system = false;
  bool used = false;
};

// A removal request names no tool, so entries of every scanned tool are gathered in one pass. A
// name that matched several tools would still be added once.
std::vector<FreshEntry> fresh_scan(const platform::EnvSource& source) {
  std::vector<FreshEntry> out;
  auto add = [&](const std::vector<platform::EnvVarEntry>& entries, bool system) {
    for (const auto& e : entries) {
      const bool reported = std::any_of(std::begin(kScannedApps), std::end(kScannedApps),
                                        [&](std::string_view app) {
                                          return env_var_matches_app(app, e.name);
                                        });
      if (reported) {
        out.push_back({e, system, false});
      }
    }
  };
  add(source.user_entries(), false);
  add(source.system_entries(), true);
  return out;
}

// The text without the first line that assigns `name` = `value`; none when no line does.
std::optional<std::string> without_assignment(std::string_view text, const EnvConflict& c) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // `end` lies just past the newline, so the line break goes with its line; a last line without
    // one ends at the text's size. Removing B=2 from "A=1\nB=2\nC=3" has start 4 and end 8,
    // leaving "A=1\nC=3".
    end = end == std::string_view::npos ? text.size() : end + 1;
    const auto parsed = platform::parse_env_file(text.substr(start, end - start), c.source_path);
    // Name and value are compared after parsing, not as raw text. Lines that yield no entry, or
    // more than one, are passed over and kept.
    if (parsed.size() == 1 && parsed[0].name == c.var_name && parsed[0].value == c.var_value) {
      std::string out(text.substr(0, start));
      out.append(text.substr(end));
      return out;
    }
    start = end;
  }
  return std::nullopt;
}

// Every variable here lives in a file (a shell profile or a system environment file): the stop
// text names the file the line could not be removed from.
std::string removal_failed(const EnvConflict& c, std::string_view detail) {
  return fmt::format("从文件 {} 删除 {} 失败: {}", c.source_path, c.var_name, detail);
}

std::string no_longer_there(const EnvConflict& c) {
  return removal_failed(c, "该变量已不在文件里");
}

// Removes one assignment line with one guarded write of its file; the failure is the stop text.
std::optional<std::string> remove_assignment(const EnvConflict& c, bool system) {
  const std::filesystem::path path = c.source_path;
  // Asked only for system files, so that missing rights get their own message before the file is
  // read.
  if (const int refused = system ? core::fs::write_refusal(path) : 0; refused != 0) {
    return fmt::format("无法写入系统环境文件 {} (需要管理员权限): {}", c.source_path,
                       std::strerror(refused));
  }
  // Read again for each conflict, so lines removed earlier from the same file are already gone
  // from the text being edited.
  auto snapshot = core::fs::read_file_snapshot(path);
  if (!snapshot) {
    return removal_failed(c, snapshot.error().display());
  }
  if (!*snapshot) {
    return no_longer_there(c);
  }
  auto next = without_assignment(**snapshot, c);
  if (!next) {
    return no_longer_there(c);
  }
  Status written = core::fs::guarded_config_write(
      path, [&] { return core::fs::write_file_atomic(path, *next); }, [] { return Status{}; });
  if (!written) {
    return removal_failed(c, written.error().display());
  }
  return std::nullopt;
}

// Writes a new backup that never replaces one: staged in full, then linked in under `path` only
// when that name is free. False (nothing written) when the name is taken.
Result<bool> write_backup_if_absent(const std::filesystem::path& path, std::string_view bytes) {
  auto staged = TRY(core::fs::atomic_write_file(path, bytes, {.secret = true}));
  std::error_code ec;
  // A hard link fails when the target name exists, where a rename would replace the file. That
  // failure is how a taken name is noticed without a separate check that another process could
  // race.
  std::filesystem::create_hard_link(staged.temp_path(), path, ec);
  // The staged name is dropped on every outcome, before `ec` is examined; after a successful link
  // the content lives on under `path`.
  core::fs::discard_temp_file(std::move(staged));
  if (ec == std::errc::file_exists) {
    return false;
  }
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  return true;
}

}  // namespace

// An empty request still leaves a backup and returns its description. Errors up to the backup
// loop's end mean no environment file has been touched.
Result<EnvBackupInfo> delete_env_vars(const std::vector<EnvConflict>& conflicts,
                                      const EnvRemoval& removal) {
  if (auto made = core::fs::create_dir_all_checked(removal.backups_dir, 0700); !made) {
    return fail(AppError::message(fmt::format("创建备份目录失败: {}", made.error().display())));
  }
  std::error_code ec;
  // Applies the mode to a folder that already existed too. The result in `ec` is not examined, so
  // a refusal here does not end the removal.
  std::filesystem::permissions(removal.backups_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  EnvBackupInfo info{.timestamp = removal.stamp(), .conflicts = conflicts};
  bool written = false;
  // Tries up to 1000 names: the plain stamp for n = 0, then "-1" to "-999". Only a taken name
  // leads to another round; other failures return at once.
  for (int n = 0; n < 1000 && !written; ++n) {
    const std::string name = n == 0 ? fmt::format("env-backup-{}.json", info.timestamp)
                                    : fmt::format("env-backup-{}-{}.json", info.timestamp, n);
    info.backup_path = core::utf8_lossy((removal.backups_dir / name).string());
    std::string text;
    try {
      // Serialized anew in each round because the JSON contains backupPath, which changes with the
      // name tried.
      text = to_json(info).dump(2);
    } catch (const std::exception& e) {
      return fail(AppError::message(fmt::format("序列化备份数据失败: {}", e.what())));
    }
    auto put = write_backup_if_absent(removal.backups_dir / name, text);
    if (!put) {
      return fail(AppError::message(fmt::format("写入备份文件失败: {}", put.error().display())));
    }
    written = *put;
  }
  if (!written) {
    return fail(AppError::message(
        fmt::format("写入备份文件失败: every backup name of {} is taken", info.timestamp)));
  }
  // One scan serves the whole loop, so entries removed along the way stay in `fresh` and are told
  // apart by `used`.
  auto fresh = fresh_scan(removal.source);
  for (const auto& c : conflicts) {
    std::optional<std::string> stop;
    if (c.source_type != "file" && c.source_type != "system") {
      stop = fmt::format("未知的环境变量来源类型: {}", c.source_type);
    } else {
      // Identical assignments need one fresh entry each. If a file holds the same line twice, two
      // equal conflicts remove both, and a third finds no unused entry and stops the run.
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const FreshEntry& f) {
        return !f.used && c.source_type == "file" && f.entry.name == c.var_name &&
               f.entry.value == c.var_value && f.entry.source_path == c.source_path;
      });
      if (it == fresh.end()) {
        stop = no_longer_there(c);
      } else {
        stop = remove_assignment(c, it->system);
        it->used = true;
      }
    }
    if (stop) {
      return fail(AppError::message(
          fmt::format("删除环境变量失败: {}. 备份已保存到: {}", *stop, info.backup_path)));
    }
  }
  return info;
}

Result<EnvBackupInfo> delete_env_vars(const std::vector<EnvConflict>& conflicts) {
  // Kept in a local because EnvRemoval holds only a reference, and the source must outlive the
  // call below.
  auto source = platform::default_env_source();
  auto stamp = [] { return database::local_time_text("%Y%m%d_%H%M%S"); };
  return delete_env_vars(conflicts, EnvRemoval{.source = *source,
                                               .backups_dir = live::home_app_dir() / "backups",
                                               .stamp = stamp});
}

}  // namespace tallowby::services
