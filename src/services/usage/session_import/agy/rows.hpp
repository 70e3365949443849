#pragma once
// One Antigravity conversation into request rows: every completed planner step of the
// transcript, and every usage step only the native database holds, becomes at most one
// "agy_session" row with a de-duplication receipt; later runs only correct a transcript step's
// row (a better model, tokens, timing). The model is chosen in a fixed order: the step's own
// model, the one the user selected, the native generation's, a row of an earlier run; stack
// route names resolve to their member's model and provider. Rows, receipts and the source's
// cursor go in one transaction.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import::agy {

inline constexpr std::string_view kAgyLogTarget = "tallowby_lib::services::session_usage_agy";

// A usage step read from the native `steps` table.
struct NativeStepRecord {
  bool has_timing = false;
  std::int64_t latency_ms = 0;
  std::int64_t first_token_ms = 0;
  std::optional<std::string> model;
  std::int64_t step_index = 0;
  std::int64_t created_ms = 0;
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// What the source's cursor becomes once the conversation is in.
struct AgyCursorUpdate {
  std::string key;
  std::string parser_state;
  std::int64_t modified_ns = 0;
  std::int64_t size = 0;
};

// Stack route key to provider id (the stack state of app "agy").
using AgyStackRoutes = std::map<std::string, std::string>;

struct AgyImportCounts {
  std::uint32_t imported = 0;
  std::uint32_t skipped = 0;
};

Result<AgyImportCounts> import_agy_session(const database::Database& db,
                                           const std::string& session_id,
                                           const std::vector<json::Value>& lines,
                                           const std::optional<std::filesystem::path>& transcript,
                                           const std::vector<NativeStepRecord>& native_steps,
                                           const std::optional<AgyCursorUpdate>& cursor,
                                           const AgyStackRoutes& routes);

}  // namespace tallowby::services::usage::session_import::agy
