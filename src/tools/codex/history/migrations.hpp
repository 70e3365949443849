#pragma once
// The one-time migrations that move Codex's conversation history between provider buckets:
// vendor buckets into "custom" (driven by the stored Codex providers), the stored providers'
// templates onto "custom", the legacy official bucket back to "openai", and, when the user asks,
// the official history into "custom". Each records its marker in the settings' migration ledger
// when done, and none while a rollout it had to change was still being written, so the next
// start finishes the job.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tools/codex/history/rewrite.hpp"

namespace tallowby::database {
class Database;
}
namespace tallowby::toml {
class Document;
}

namespace tallowby::tools::codex::history {

// Where the migrations work: the user's home (for "~" in `sqlite_home`), the program's folder
// (backups) and Codex's configuration folder.
struct HistoryEnv {
  Path home;
  Path app_dir;
  Path codex_dir;
};

struct HistoryMigrationOutcome {
  std::vector<std::string> sources;  // ascending
  std::optional<std::string> status;
  std::uint64_t jsonl_files = 0;
  std::uint64_t state_rows = 0;
  // Rollouts left alone because a running Codex may still append to them.
  std::uint64_t files_in_use = 0;
};

struct ProviderTemplateOutcome {
  std::vector<std::string> providers;  // processing order
  std::optional<std::string> status;
};

// Serialises the legacy official migration, the unify migration, the restore and the backup
// manager's work on Codex backups.
std::mutex& codex_history_mutex();

bool is_known_third_party_provider_id(std::string_view id);
// Known vendor ids named by the top-level or a profile's `model_provider` that also have a
// `model_providers.<id>` table; trimmed, case as written.
IdSet third_party_ids_from_config(const toml::Document& doc);
void insert_known_provider_id(IdSet& set, std::string_view text);

Result<HistoryMigrationOutcome> run_codex_third_party_history_bucket_migration(
    const database::Database& db, const HistoryEnv& env);
Result<ProviderTemplateOutcome> run_codex_provider_template_migration(const database::Database& db,
                                                                      const HistoryEnv& env);
Result<HistoryMigrationOutcome> run_codex_history_bucket_migration(const HistoryEnv& env);
Result<HistoryMigrationOutcome> run_codex_official_history_unify(const HistoryEnv& env);

// The four in their start-up order, each logged with its ✓/○/✗ line; never fails.
void run_codex_history_startup_migrations(const database::Database& db, const HistoryEnv& env);

}  // namespace tallowby::tools::codex::history
