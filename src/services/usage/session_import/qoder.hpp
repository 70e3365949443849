#pragma once
// The Qoder CLI importer over both editions, international first: the assistant records of the
// logs under each edition's "projects" (four levels down, no links) are folded per request to
// the largest counts, and a request seen before raises its stored row, never lowers it. A
// changed log is read again from its start; the receipts and the stored rows decide what is
// written.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

// One edition as the importer reads it.
struct QoderEdition {
  std::string_view label;  // "qoder" or "qoder-cn"
  std::string_view data_source;
  std::string_view default_provider_id;
  std::filesystem::path projects_dir;
  std::function<Result<json::Value>()> providers;  // Qoder's configured providers
};

// The table's "Qoder CLI" entry. Never fails.
Result<SessionSyncResult> sync_qoder_session_usage(const database::Database& db,
                                                   const CursorSnapshot& snapshot);
// The same over given editions, in order.
SessionSyncResult sync_qoder_editions(const database::Database& db, const CursorSnapshot& snapshot,
                                      const std::vector<QoderEdition>& editions);

// Regular "*.jsonl" files of `dir` and of its folders up to four levels down, links left out.
void collect_qoder_jsonl_files(const std::filesystem::path& dir, int depth,
                               std::vector<std::filesystem::path>& out);

}  // namespace tallowby::services::usage::session_import
