#pragma once
// The Grok Build importer: finds the "updates.jsonl" of every session below the tool's current
// and archived session folders, reads each from its byte cursor, and turns every model's usage
// of a finished turn into one request-log row, priced locally and reconciled with the cost the
// CLI reports. A turn the proxy itself saw (Grok Build traffic through the proxy within ten
// minutes) is skipped; a turn younger than a minute is left for the next run.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

inline constexpr std::string_view kGrokLogTarget =
    "tallowby_lib::services::session_usage_grokbuild";
inline constexpr int kGrokMaxDepth = 16;
inline constexpr std::size_t kGrokMaxLineBytes = 8u * 1024 * 1024;
// A turn logged this many seconds ago or less may still be written to: the log waits.
inline constexpr std::int64_t kGrokSettleSecs = 59;

// The table's "Grok Build" entry over the two session roots. Never fails.
Result<SessionSyncResult> sync_grokbuild_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot);
// The same over given roots.
SessionSyncResult sync_grokbuild_roots(const database::Database& db, const CursorSnapshot& snapshot,
                                       const std::vector<std::filesystem::path>& roots);

// Appends the update logs at most 16 levels below `dir`, depth first in listing order,
// following no links.
void collect_grok_update_files(const std::filesystem::path& dir,
                               std::vector<std::filesystem::path>& out, int depth);

// One model's counters of a turn.
struct GrokModelUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_read_tokens = 0;
  std::uint64_t api_duration_ms = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t cost_usd_ticks = 0;  // 10^-10 US dollars
  bool cost_is_partial = false;
  friend bool operator==(const GrokModelUsage&, const GrokModelUsage&) = default;
};
// Zeros and false for anything but an object.
GrokModelUsage grok_model_usage_fields(const json::Value& v);

}  // namespace tallowby::services::usage::session_import
