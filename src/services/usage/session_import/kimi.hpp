#pragma once
// The Kimi Code importer: each agent's "wire.jsonl" of every session is replayed; a model call
// (the "step.end" of a step, paired with the usage record that came before it, or an assistant
// message of the main agent) becomes one request-log row, once (receipts), and a known call's
// row follows when the log learns its model or timing later.

#include <array>
#include <cstdint>
#include <filesystem>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

inline constexpr std::string_view kKimiParserState = "step-usage-v2";

// The table's "Kimi Code" entry. Never fails.
Result<SessionSyncResult> sync_kimi_code_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot);
// The same over a given sessions folder.
SessionSyncResult sync_kimi_session_usage(const database::Database& db,
                                          const std::filesystem::path& sessions_dir,
                                          const CursorSnapshot& snapshot);

// inputOther, output, inputCacheRead, inputCacheCreation; zeros for anything but an object.
std::array<std::uint64_t, 4> kimi_usage_tokens(const json::Value& usage);

}  // namespace tallowby::services::usage::session_import
