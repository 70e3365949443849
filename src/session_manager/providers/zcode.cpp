/*
 * Reads sessions and their messages from ZCode's SQLite database over read-only connections opened
 * per call. The listing gives each session a "zcode:<id>" source, and the loader takes the id back
 * out of that text to query the messages, then the parts of each message. A listing that fails is
 * logged and comes back empty, while a failed load is returned as an error.
 */
#include "session_manager/providers/zcode.hpp"

#include "core/log.hpp"
#include "database/sqlite.hpp"
#include "session_manager/providers/opencode/opencode_blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"

namespace tallowby::session_manager::providers {

namespace {

using database::Connection;
using database::Row;

// How long SQLite waits on a database locked by another connection before a query fails: 5
// seconds.
constexpr int kBusyTimeoutMs = 5000;

// Sessions with a parent appear only as forks or workflow parents; an interactive one must have no
// parent. The column order is what read_sessions indexes as 0 to 4.
constexpr std::string_view kListing =
    "SELECT id, title, directory, time_created, time_updated\n"
    "         FROM session\n"
    "         WHERE time_deleted IS NULL\n"
    "           AND ((parent_id IS NULL AND task_type = 'interactive')\n"
    "                OR task_type IN ('fork', 'workflow_parent'))\n"
    "         ORDER BY time_updated DESC";
// json_extract raises an error on malformed JSON, so json_valid screens the rows. `data` is column
// 2 for the loader, after `sequence`.
constexpr std::string_view kMessages =
    "SELECT id, sequence, data FROM message\n"
    "         WHERE session_id = ?1 AND json_valid(data)\n"
    "           AND json_extract(data, '$.role') IN ('user', 'assistant')\n"
    "         ORDER BY sequence";
constexpr std::string_view kParts =
    "SELECT id, data FROM part WHERE message_id = ?1 AND session_id = ?2 ORDER BY sequence";

Result<std::vector<SessionMeta>> read_sessions(const std::filesystem::path& db) {
  auto conn = TRY(Connection::open(db, {.read_only = true, .busy_timeout_ms = kBusyTimeoutMs}));
  return conn.query_map(kListing, {}, [](const Row& r) -> Result<SessionMeta> {
    SessionMeta m;
    m.provider_id = "zcode";
    m.session_id = TRY(r.get_text(0));
    m.title = TRY(r.get_opt_text(1));
    m.project_dir = TRY(r.get_opt_text(2));
    m.created_at = TRY(r.get_opt_i64(3));
    m.last_active_at = TRY(r.get_opt_i64(4));
    m.source_path = "zcode:" + m.session_id;
    return m;
  });
}

// Turns unparsable text into a JSON null, so one damaged part does not fail the whole
// conversation.
json::Value json_or_null(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

std::vector<SessionMeta> scan_zcode_sessions(const std::filesystem::path& db) {
  std::error_code ec;
  // A missing database means no sessions and is not worth a warning; only a failed read is logged.
  if (!std::filesystem::exists(db, ec) || ec) {
    return {};
  }
  auto list = read_sessions(db);
  if (!list) {
    TLOG_WARN(kZcodeLogTarget, "Cannot read ZCode sessions: {}", list.error().display());
    return {};
  }
  return std::move(*list);
}

Result<std::vector<SessionMessage>> load_zcode_messages(const std::filesystem::path& db,
                                                        const std::string& source) {
  constexpr std::string_view kPrefix = "zcode:";
  // The bare prefix is refused as well: "zcode:" has 6 characters and names no id, while "zcode:a"
  // yields "a".
  if (source.size() <= kPrefix.size() || !source.starts_with(kPrefix)) {
    return fail(AppError::message("Invalid ZCode session source"));
  }
  const auto id = source.substr(kPrefix.size());
  auto conn = TRY(Connection::open(db, {.read_only = true, .busy_timeout_ms = kBusyTimeoutMs}));
  struct Row3 {
    std::string id;
    std::string data;
  };
  const auto rows = TRY(conn.query_map(kMessages, {id}, [](const Row& r) -> Result<Row3> {
    return Row3{TRY(r.get_text(0)), TRY(r.get_text(2))};
  }));
  std::vector<SessionMessage> out;
  for (const auto& row : rows) {
    const auto data = json_or_null(row.data);
    const auto* role = data.is_object() ? json::find_string(data, "role") : nullptr;
    std::optional<std::int64_t> ts;
    const auto* created = data.is_object() ? json_at_pointer(data, "/time/created") : nullptr;
    // Unsigned values count as integers too, and one above INT64_MAX would turn negative when read
    // as int64. Such a time is left unset.
    if (created != nullptr && created->is_number_integer() &&
        (!created->is_number_unsigned() || created->get<std::uint64_t>() <= INT64_MAX)) {
      ts = created->get<std::int64_t>();
    }
    // One query per message, bound to both message and session id. An error here ends the load, so
    // no partial conversation is returned.
    auto parts = TRY(
        conn.query_map(kParts, {row.id, id}, [](const Row& r) -> Result<opencode::OpenCodePart> {
          return opencode::OpenCodePart{opencode::PartRow{"part", TRY(r.get_text(0)), ""},
                                        json_or_null(TRY(r.get_text(1)))};
        }));
    out.push_back(opencode::opencode_message_from_parts(role != nullptr ? *role : "user", row.id,
                                                        ts, data, parts));
  }
  count_user_turns(out);
  return out;
}

}  // namespace tallowby::session_manager::providers
