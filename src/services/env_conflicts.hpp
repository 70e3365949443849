#pragma once
// The environment-variable conflict scan: for one tool, the persistent variables whose
// names belong to that tool's vendor and could override what the program writes. On
// Linux the persistent environment is the user's environment files and shell profiles,
// then /etc/environment (see platform/env_sources.hpp). Reached through the inline
// command `check_env_conflicts`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/env_sources.hpp"

namespace tallowby::services {

struct EnvConflict {
  std::string var_name;
  std::string var_value;
  std::string source_type;  // "file"
  std::string source_path;  // the file the assignment was found in
};

// {"varName", "varValue", "sourceType", "sourcePath"}, in this order.
json::Value to_json(const EnvConflict& c);

// One entry of a tool's list of variable names: an upper-case name, or the start of one.
struct EnvVarPattern {
  enum class Kind : std::uint8_t { Exact, Prefix };
  Kind kind = Kind::Exact;
  std::string text;
};

// The tool's list (id compared after lower-casing); empty for a tool without one.
const std::vector<EnvVarPattern>& env_var_patterns(std::string_view app);
// Whether the name, upper-cased by the Unicode rules, equals an exact pattern or begins with a
// prefix pattern; the patterns are compared as they are.
bool env_name_matches(std::string_view name, const std::vector<EnvVarPattern>& patterns);
// Whether the variable name belongs to the tool.
bool env_var_matches_app(std::string_view app, std::string_view var_name);

// The user's entries first, then the system's, each in file and line order. A variable
// assigned more than once is listed once per assignment. Never fails.
std::vector<EnvConflict> check_env_conflicts(std::string_view app,
                                             const platform::EnvSource& source);
std::vector<EnvConflict> check_env_conflicts(std::string_view app);

// What a removal wrote before touching anything: {"backupPath", "timestamp", "conflicts"}.
struct EnvBackupInfo {
  std::string backup_path;
  std::string timestamp;  // local "%Y%m%d_%H%M%S"
  std::vector<EnvConflict> conflicts;
};
json::Value to_json(const EnvBackupInfo& info);

struct EnvRemoval {
  const platform::EnvSource& source;  // scanned again: only entries it still reports are removed
  std::filesystem::path backups_dir;
  std::function<std::string()> stamp;  // the local time as "%Y%m%d_%H%M%S"
};

// Backs the conflicts up ("env-backup-<stamp>.json", 0600 in a 0700 folder, never replacing an
// earlier backup: "-1", "-2"... are added), then removes each listed assignment line from its
// file, other lines and comments kept. An entry the fresh scan does not report with the same
// name, file and value stops the run, as does a file that cannot be written; what was removed
// before stays removed and the text names the backup.
Result<EnvBackupInfo> delete_env_vars(const std::vector<EnvConflict>& conflicts,
                                      const EnvRemoval& removal);
// Over the real files, the backups folder below the home and the local clock.
Result<EnvBackupInfo> delete_env_vars(const std::vector<EnvConflict>& conflicts);

}  // namespace tallowby::services
