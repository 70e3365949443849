/*
 * Reads MCode sessions from its SQLite database, opened read-only for each call. A scan resolves
 * the data directory, checks the database file and maps each listed row to a SessionMeta whose
 * source is "mcode:" plus the session ID; loading strips that prefix again and binds the ID to the
 * message query. A scan that fails returns an empty list and reports through `incomplete`, whereas
 * loading returns its errors to the caller.
 */
#include "session_manager/providers/mcode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/log.hpp"
#include "database/sqlite.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"
#include "tools/mcode/mcode_config.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;
using database::Connection;
using database::Row;

namespace {

// read_sessions reads these columns by position, 0 to 4, so the two must change together. In SQL a
// NULL visibility, archived or session_kind does not pass its test, so such a row is left out as
// well.
constexpr std::string_view kListing =
    "SELECT session_id, title, workspace_dir, created_at_ms, updated_at_ms FROM "
    "local_runtime_sessions WHERE visibility <> 'hidden' AND archived = 0 AND parent_session_id "
    "IS NULL AND session_kind NOT IN ('peek', 'channel', 'cron') ORDER BY updated_at_ms DESC";
// A migration record for the session selects the message rows, ordered by id. Without one, the
// elements of display_messages_json are used, ordered by array index and with a NULL time. The two
// EXISTS tests exclude each other, so a message stored in both places is not listed twice.
constexpr std::string_view kMessages =
    "WITH migrated AS ( SELECT 1 FROM local_runtime_message_row_migrations WHERE session_id = ?1 "
    "), display AS ( SELECT role, data_json, created_at_ms, id AS sequence FROM "
    "local_runtime_message_rows WHERE session_id = ?1 AND EXISTS (SELECT 1 FROM migrated) UNION "
    "ALL SELECT json_extract(message.value, '$.role'), message.value, NULL, message.key FROM "
    "local_runtime_messages, json_each(display_messages_json) AS message WHERE session_id = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM migrated) ) SELECT role, data_json, created_at_ms FROM display "
    "WHERE role IN ('user', 'assistant') ORDER BY sequence";

std::optional<std::int64_t> floor_ms(double v) {
  if (!std::isfinite(v)) {
    return std::nullopt;
  }
  const double f = std::floor(v);
  // The bound is 2^63, one past INT64_MAX, and casting a double that large is undefined, so values
  // out of range are clamped. 1700000000123.9 gives 1700000000123, and -0.5 gives -1.
  return f >= 9.2233720368547758e18    ? INT64_MAX
         : f <= -9.2233720368547758e18 ? INT64_MIN
                                       : static_cast<std::int64_t>(f);
}

std::optional<std::int64_t> object_time(const json::Value& data) {
  if (!data.is_object()) {
    return std::nullopt;
  }
  const auto* v = json::find_member(data, "timestamp");
  // A missing or null "timestamp" falls back to "created_at"; one of another type, or a string
  // that is no number, does not.
  if (v == nullptr || v->is_null()) {
    v = json::find_member(data, "created_at");
  }
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number()) {
    return floor_ms(v->get<double>());
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole string must be a number: "1500.7" gives 1500, while "1500ms" gives no time.
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) {
      return floor_ms(d);
    }
  }
  return std::nullopt;
}

Result<std::vector<SessionMeta>> read_sessions(const fs::path& db, const fs::path& data_dir) {
  auto conn = TRY(Connection::open(db, {.read_only = true, .uri = false}));
  return conn.query_map(kListing, {}, [&](const Row& r) -> Result<SessionMeta> {
    SessionMeta m;
    m.provider_id = "mcode";
    m.session_id = TRY(r.get_text(0));
    m.title = TRY(r.get_opt_text(1));
    m.project_dir = TRY(r.get_opt_text(2));
    m.created_at = TRY(r.get_opt_i64(3));
    m.last_active_at = TRY(r.get_opt_i64(4));
    m.source_path = "mcode:" + m.session_id;
    m.resume_command = mcode_resume_command(data_dir, m.session_id);
    return m;
  });
}

}  // namespace

std::optional<std::string> mcode_resume_command(const fs::path& data_dir, std::string_view id) {
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    // Without the cast, a negative char from a non-ASCII byte would be undefined behaviour in
    // isalnum. The ID must be plain because it enters the command unquoted.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!plain) {
    return std::nullopt;
  }
  return fmt::format("MINIMAX_DATA_DIR={} mcode --session {}",
                     shell_single_quote(utf8_lossy(data_dir.string())), id);
}

std::vector<SessionMeta> scan_mcode_sessions(const fs::path& data_dir, bool& incomplete) {
  if (data_dir.empty()) {
    mark_scan_incomplete(incomplete, "MCode data directory is empty");
    return {};
  }
  std::error_code ec;
  // The resume command carries this path, so it has to be absolute to work from another working
  // directory.
  const auto absolute = fs::absolute(data_dir, ec);
  if (ec) {
    mark_scan_incomplete(incomplete, ec.message());
    return {};
  }
  const auto db = tools::mcode::mcode_runtime_db_path(absolute);
  if (!metadata_for_scan(db, incomplete)) {
    return {};
  }
  auto list = read_sessions(db, absolute);
  if (!list) {
    TLOG_WARN(kMcodeLogTarget, "Cannot read MCode sessions: {}", list.error().display());
    mark_scan_incomplete(incomplete, list.error().display());
    return {};
  }
  return std::move(*list);
}

Result<std::vector<SessionMessage>> load_mcode_messages(const fs::path& data_dir,
                                                        const std::string& source) {
  if (source.size() < 6 || !source.starts_with("mcode:")) {
    return fail(AppError::message("Invalid MCode session source"));
  }
  const auto id = source.substr(6);
  auto conn = TRY(Connection::open(tools::mcode::mcode_runtime_db_path(data_dir),
                                   {.read_only = true, .uri = false}));
  auto out = TRY(conn.query_map(kMessages, {id}, [](const Row& r) -> Result<SessionMessage> {
    auto role = TRY(r.get_text(0));
    auto data_text = TRY(r.get_text(1));
    auto created = TRY(r.get_opt_i64(2));
    auto parsed = json::parse(data_text);
    // Data that does not parse becomes null: the message keeps its role and row time but has no
    // blocks.
    const json::Value data = parsed ? std::move(*parsed) : json::Value();
    // The row's own time wins. Elements of the display array have NULL there, so their time comes
    // from the JSON.
    std::optional<std::int64_t> ts = created ? created : object_time(data);
    const auto* content = data.is_object() ? json::find_member(data, "msg_content") : nullptr;
    const auto text = content != nullptr ? json_content_text(*content) : std::string();
    std::vector<MessageBlock> blocks;
    if (!trim_white_space(text).empty()) {
      blocks.push_back(TextBlock{text, std::nullopt});
    }
    return new_session_message(std::move(role), ts, std::move(blocks));
  }));
  count_user_turns(out);
  return out;
}

}  // namespace tallowby::session_manager::providers
