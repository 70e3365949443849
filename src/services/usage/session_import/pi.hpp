#pragma once
// The Pi and Oh My Pi importer (one implementation, two profiles): every entry of a session
// file that reports usage becomes one request-log row with ids derived from the entry (or a
// canonical hash of its content), once (receipts by request id and by content), in one
// transaction per file. A grown file whose old end is intact is read from that end; sub-agent
// results are expanded into rows where no child session file holds them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

inline constexpr std::string_view kPiLogTarget = "tallowby_lib::services::session_usage_pi";
inline constexpr std::size_t kPiMaxLineBytes = 134217728;
inline constexpr std::int64_t kPiMaxEntries = 500000;

// What tells the two tools apart.
struct PiFamilySyncProfile {
  std::optional<std::string_view> child_cutoff_key;
  std::string_view app_id;
  std::string_view data_source;
  std::string_view provider_id;
  std::string_view id_prefix;
  std::string_view hash_namespace;
  std::string_view display_name;
  Result<std::vector<std::filesystem::path>> (*discover)();
  bool reads_model_usage_entries = false;
  bool allows_title_before_header = false;
  bool expands_subagent_results = false;
};
extern const PiFamilySyncProfile kPiSyncProfile;
extern const PiFamilySyncProfile kOmpSyncProfile;

// One entry's row.
struct PiUsageRow {
  std::string request_id;
  std::string semantic_id;
  std::string provider_id;
  std::string model;
  std::string request_model;
  std::string session_id;
  std::optional<std::string> error_message;
  core::Decimal cost_input, cost_output, cost_cache_read, cost_cache_write, cost_total;
  std::int64_t latency_ms = 0;
  std::int64_t status_code = 200;
  std::int64_t created_at = 0;
  std::uint32_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  bool has_entry_id = false;
};

std::optional<PiUsageRow> parse_pi_usage_entry(const PiFamilySyncProfile& profile,
                                               const json::Value& entry,
                                               const std::string& session_id, bool header_valid,
                                               std::int64_t header_secs, std::int64_t file_secs);

struct PiEntryIds {
  std::string request_id;
  std::string semantic_id;
  bool has_entry_id = false;
};
PiEntryIds pi_entry_ids(const PiFamilySyncProfile& profile, const json::Value& entry,
                        std::string_view kind, const json::Value& usage,
                        const json::Value* message);

// The bytes preceded by their length, 8 bytes big-endian.
void sha256_put(core::crypto::Sha256& h, std::string_view bytes);
// The value in canonical form: object members by key, so member order does not matter.
void hash_json_value(core::crypto::Sha256& h, const json::Value& v);
// An RFC 3339 text, or an integer (seconds up to 10^11 in size, else milliseconds); only
// years 0 to 9999.
std::optional<std::int64_t> pi_timestamp_ms(const json::Value* v);
// The first four bytes, big-endian, of SHA-256 over the two length-prefixed texts.
std::uint32_t pi_tail_hash(std::string_view tail);

// The table's "Pi" and "Oh My Pi" entries.
Result<SessionSyncResult> sync_pi_session_usage(const database::Database& db,
                                                const CursorSnapshot& snapshot,
                                                const PiFamilySyncProfile& profile);
Result<SessionSyncResult> sync_pi_usage(const database::Database& db,
                                        const CursorSnapshot& snapshot);
Result<SessionSyncResult> sync_omp_usage(const database::Database& db,
                                         const CursorSnapshot& snapshot);
// The same over a given file list.
SessionSyncResult sync_pi_files(const database::Database& db, const CursorSnapshot& snapshot,
                                const PiFamilySyncProfile& profile,
                                const std::vector<std::filesystem::path>& files);

}  // namespace tallowby::services::usage::session_import
