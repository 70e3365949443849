#pragma once
// The Antigravity importer's outer loop: every transcript, and every conversation database
// without one, checked against its cursor (file time, size and the native database's
// fingerprint), the usage steps only the native database holds read in one read transaction and
// checked for changes during the read, then handed to `import_agy_session`.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "services/usage/session_import/agy/rows.hpp"
#include "services/usage/session_import/cursors.hpp"
#include "services/usage/session_import/driver.hpp"

namespace tallowby::services::usage::session_import::agy {

using Path = std::filesystem::path;
using AgySource = std::pair<std::string, Path>;  // session id, file

// The table's "Antigravity" entry over the stores the settings point at.
Result<SessionSyncResult> sync_agy_session_usage(const database::Database& db,
                                                 const CursorSnapshot& snapshot);
// The same over given sources (transcripts first, then databases).
SessionSyncResult sync_agy_sources(const database::Database& db, const CursorSnapshot& snapshot,
                                   const std::vector<AgySource>& transcripts,
                                   const std::vector<AgySource>& databases,
                                   const AgyStackRoutes& routes);

// The conversation database of a source: an error text, none, or the canonical path.
using NativeDbPath = std::variant<std::string, std::monostate, Path>;
NativeDbPath agy_native_db_path(const Path& source);
// "<mtime ns>:<size>:<wal mtime ns>:<wal size>", or "none".
std::string agy_native_fingerprint(const Path& source);

}  // namespace tallowby::services::usage::session_import::agy
