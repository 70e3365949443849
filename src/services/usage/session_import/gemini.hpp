#pragma once
// The Gemini CLI importer: the chat files of every project's "chats" folder below the CLI's
// "tmp" folder, in either of their forms; each model turn with tokens becomes one request-log
// row in a transaction of its own, once (its receipt outlives a row the user deletes), and a
// turn the proxy logged already gets a receipt and no row. A changed file is read whole, to
// at most 256 MiB.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/result.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::services::usage::session_import {

inline constexpr std::size_t kMaxGeminiChatBytes = 256u * 1024 * 1024;

// The table's "Gemini" entry. Never fails.
Result<SessionSyncResult> sync_gemini_session_usage(const database::Database& db,
                                                    const CursorSnapshot& snapshot);
// The same over a given "tmp" folder, with the largest chat file it reads.
SessionSyncResult sync_gemini_tmp_dir(const database::Database& db, const CursorSnapshot& snapshot,
                                      const std::filesystem::path& tmp_dir,
                                      std::size_t max_chat_bytes = kMaxGeminiChatBytes);

// The chat files: "session-*" entries of each "<tmp>/<project>/chats" that are chats.
std::vector<std::filesystem::path> gemini_chat_files(const std::filesystem::path& tmp_dir);

}  // namespace tallowby::services::usage::session_import
