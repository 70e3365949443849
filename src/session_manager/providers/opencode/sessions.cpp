/*
 * Lists, loads and deletes OpenCode sessions, which are kept as JSON files below a storage folder
 * or as rows of a SQLite database with a v1 or a v2 set of tables. A scan merges the stores into
 * one SessionMeta list, whose source_path holds a message folder or a "sqlite:" reference for
 * later loading. The loaders gather parts per message, pass them to opencode_message_from_parts,
 * drop messages with nothing to show and count user turns last. Scans keep what they found and
 * raise the shared `incomplete` flag on trouble, while loads and deletions return errors.
 */
#include "session_manager/providers/opencode/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/session_text.hpp"
#include "database/sqlite.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/opencode/opencode_blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"
#include "tools/opencode/opencode_config.hpp"

namespace tallowby::session_manager::providers::opencode {

namespace fs = std::filesystem;
using database::Connection;
using database::Row;

namespace {

// Milliseconds to wait on a database that another connection has locked. Scans, loads and
// deletions share this limit.
constexpr int kBusyTimeoutMs = 5000;

AppError text_error(std::string text) { return AppError::message(std::move(text)); }

std::string resume_command(std::string_view id) {
  return fmt::format("opencode -s {}", resume_id_argument(id));
}

// Gives nullopt for an unreadable file and for invalid JSON alike, so callers skip both in the
// same way. The scan of session files does not use it, because there a read failure has to raise
// the flag while bad JSON must not.
std::optional<json::Value> read_json_file(const Path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return std::nullopt;
  }
  auto doc = json::parse(*bytes);
  if (!doc) {
    return std::nullopt;
  }
  return std::move(*doc);
}

// Tests for an object first, so callers can pass whatever a file or row parsed to. The pointer
// leads into `v` and must not outlive it.
const std::string* string_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find_string(v, key) : nullptr;
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path counts as
// no folder.
bool is_dir(const Path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Runs a query and hands each row to `f`; a failure to prepare, bind or step marks the flag
// and ends the rows (those before it are kept).
template <class F>
void each_row(Connection& conn, std::string_view sql, database::Params params, bool& incomplete,
              F&& f) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    mark_scan_incomplete(incomplete, stmt.error().display());
    return;
  }
  if (auto st = stmt->bind_all(params); !st) {
    mark_scan_incomplete(incomplete, st.error().display());
    return;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      mark_scan_incomplete(incomplete, more.error().display());
      return;
    }
    if (!*more) {
      return;
    }
    f(stmt->row());
  }
}

// Reads columns by position, so each query given to map_rows must select id, title, directory,
// created time and last active time in this order. A column that can't be read fails the whole
// row, and map_rows then flags the scan.
Result<SessionMeta> meta_from_row(const Row& row, const std::string& db_text) {
  SessionMeta m;
  m.provider_id = "opencode";
  m.session_id = TRY(row.get_text(0));
  const auto title = TRY(row.get_text(1));
  // A session without a folder is stored with NULL; it simply has no project folder.
  const auto directory = TRY(row.get_opt_text(2)).value_or("");
  m.created_at = TRY(row.get_i64(3));
  m.last_active_at = TRY(row.get_i64(4));
  // A title of nothing but white space counts as missing, and the name is then taken from the
  // folder path. scan_database relies on this same fallback to recognise a title that was not
  // stored.
  if (!trim_white_space(title).empty()) {
    m.title = title;
  } else {
    m.title = split_path_segments(directory);
  }
  m.summary = m.title;
  if (!directory.empty()) {
    m.project_dir = directory;
  }
  // The form that parse_opencode_sqlite_source takes apart again, for example
  // "sqlite:/home/u/opencode.db:ses_1". Changing it here means changing the parser too.
  m.source_path = fmt::format("sqlite:{}:{}", db_text, m.session_id);
  m.resume_command = resume_command(m.session_id);
  return m;
}

// Builds a summary for an untitled session from the parts of its earliest user message. It looks
// at that one message alone: if it has no usable part, the result is nullopt and later messages
// are not tried.
std::optional<std::string> first_prompt_summary(const Path& storage, const std::string& id) {
  const auto message_dir = storage / "message" / id;
  if (!is_dir(message_dir)) {
    return std::nullopt;
  }
  // A private flag: trouble while looking for a summary costs the summary alone and does not mark
  // the whole scan as incomplete.
  bool own_flag = false;
  struct UserMessage {
    std::string id;
    std::int64_t created;
  };
  std::vector<UserMessage> users;
  for (const auto& file : list_json_files_recursive(message_dir, own_flag)) {
    auto doc = read_json_file(file);
    if (!doc || !doc->is_object()) {
      continue;
    }
    const auto* role = string_member(*doc, "role");
    const auto* mid = string_member(*doc, "id");
    if (role == nullptr || *role != "user" || mid == nullptr) {
      continue;
    }
    // A message without a usable time gets 0 and therefore sorts before those with a real time.
    users.push_back(
        {*mid, core::json_timestamp_millis(json_at_pointer(*doc, "/time/created")).value_or(0)});
  }
  std::stable_sort(users.begin(), users.end(),
                   [](const auto& a, const auto& b) { return a.created < b.created; });
  if (users.empty()) {
    return std::nullopt;
  }
  const auto part_dir = storage / "part" / users.front().id;
  if (!is_dir(part_dir)) {
    return std::nullopt;
  }
  std::string joined;
  bool first = true;
  for (const auto& file : list_json_files_recursive(part_dir, own_flag)) {
    auto doc = read_json_file(file);
    if (!doc || !doc->is_object()) {
      continue;
    }
    const auto* type = string_member(*doc, "type");
    // Stays empty for parts that are neither text nor tool, and for blank text, so they add no
    // line. A text "Fix it" followed by a tool "bash" gives "Fix it" and "[Tool: bash]" on two
    // lines.
    std::optional<std::string> piece;
    if (type != nullptr && *type == "text") {
      const auto* text = string_member(*doc, "text");
      if (text != nullptr && !trim_white_space(*text).empty()) {
        piece = *text;
      }
    } else if (type != nullptr && *type == "tool") {
      const auto* v = json::find_member(*doc, "tool");
      if (v == nullptr) {
        v = json::find_member(*doc, "name");
      }
      piece = fmt::format("[Tool: {}]", v != nullptr && v->is_string()
                                            ? v->get_ref<const std::string&>()
                                            : std::string("unknown"));
    }
    if (piece) {
      joined += first ? *piece : "\n" + *piece;
      first = false;
    }
  }
  if (trim_white_space(joined).empty()) {
    return std::nullopt;
  }
  return truncate_chars(joined, 160);
}

// Reads one session per JSON file below "session". A file that can't be read raises the flag,
// whereas one that is not a JSON object or has no string "id" is passed over silently.
std::vector<SessionMeta> scan_json_store(const Path& storage, bool& incomplete) {
  std::vector<SessionMeta> out;
  for (const auto& file : list_json_files_recursive(storage / "session", incomplete)) {
    auto bytes = core::fs::read_file_bytes(file);
    if (!bytes) {
      mark_scan_incomplete(incomplete, AppError::io(file.string(), bytes.error()).display());
      continue;
    }
    auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object()) {
      continue;
    }
    const auto* id = string_member(*doc, "id");
    if (id == nullptr) {
      continue;
    }
    SessionMeta m;
    m.provider_id = "opencode";
    m.session_id = *id;
    const auto* title = string_member(*doc, "title");
    const auto* directory = string_member(*doc, "directory");
    if (title != nullptr && !title->empty()) {
      m.title = *title;
      m.summary = *title;
    } else {
      // Without a title the folder names the session, and the summary comes from the first prompt.
      // This fallback reads the message and part files, so it is kept for sessions that need it.
      if (directory != nullptr) {
        m.title = split_path_segments(*directory);
      }
      m.summary = first_prompt_summary(storage, *id);
    }
    if (directory != nullptr) {
      m.project_dir = *directory;
    }
    m.created_at = core::json_timestamp_millis(json_at_pointer(*doc, "/time/created"));
    m.last_active_at = core::json_timestamp_millis(json_at_pointer(*doc, "/time/updated"));
    // A session never updated still needs a last active time, so the creation time stands in. Both
    // can stay empty.
    if (!m.last_active_at) {
      m.last_active_at = m.created_at;
    }
    // Points at the message folder, not at the session file just read. load_opencode_messages
    // works back from this path to the storage folder, and delete_opencode_file_session compares
    // its last component with the session id.
    m.source_path = (storage / "message" / *id).string();
    m.resume_command = resume_command(*id);
    out.push_back(std::move(m));
  }
  return out;
}

// Appends to `out` in row order. A row that can't be converted raises the flag and is left out,
// and the rows after it are still read.
void map_rows(Connection& conn, std::string_view sql, database::Params params,
              const std::string& db_text, bool& incomplete, std::vector<SessionMeta>& out) {
  each_row(conn, sql, params, incomplete, [&](const Row& row) {
    auto m = meta_from_row(row, db_text);
    if (!m) {
      mark_scan_incomplete(incomplete, m.error().display());
      return;
    }
    out.push_back(std::move(*m));
  });
}

// Gives the time of the completed v1 to v2 migration, or 0 when there is none on record.
// scan_database leaves out v1 sessions not updated after this time; with 0, every v1 row with a
// positive update time passes.
std::int64_t migration_cutoff(Connection& conn, bool& incomplete) {
  if (!sqlite_table_exists(conn, "kv", incomplete)) {
    return 0;
  }
  std::int64_t cutoff = 0;
  // With two arguments, SQLite's max compares values within one row and is no aggregate. It yields
  // the later of the row's two times, with NULL counted as 0: created 100 and updated NULL gives
  // 100.
  each_row(conn,
           "SELECT value, max(coalesce(time_created, 0), coalesce(time_updated, 0)) FROM kv "
           "WHERE key = 'migration.v1-v2'",
           {}, incomplete, [&](const Row& row) {
             auto value = row.get_opt_text(0);
             auto time = row.get_i64(1);
             if (!value || !time || !*value) {
               return;
             }
             auto doc = json::parse(**value);
             if (doc && doc->is_object()) {
               const auto* phase = json::find_string(*doc, "phase");
               if (phase != nullptr && *phase == "completed") {
                 cutoff = *time;
               }
             }
           });
  return cutoff;
}

// Lists the sessions of the database, newest first. With v1 tables alone, one query is enough.
// With v2 tables, the v2 sessions form the base, and v1 sessions changed since the migration are
// added or replace their v2 entry when they are newer.
std::vector<SessionMeta> scan_database(const Path& db_path, bool& incomplete) {
  std::vector<SessionMeta> list;
  if (!metadata_for_scan(db_path, incomplete)) {
    return list;
  }
  auto conn = Connection::open(db_path, {.read_only = true, .busy_timeout_ms = kBusyTimeoutMs});
  if (!conn) {
    mark_scan_incomplete(incomplete, conn.error().display());
    return list;
  }
  const std::string db_text = db_path.string();
  constexpr std::string_view kV1 =
      "SELECT id, COALESCE(title, ''), directory, time_created, time_updated FROM session";
  if (!opencode_has_v2_tables(*conn, incomplete)) {
    map_rows(*conn, std::string(kV1) + " ORDER BY time_updated DESC", {}, db_text, incomplete,
             list);
    return list;
  }
  // The last active time is the later of the session's own update and that of its newest message.
  // The LEFT JOIN keeps sessions without messages; the COALESCE then falls back to the session's
  // time, since SQLite's two-argument MAX returns NULL if either argument is NULL.
  map_rows(*conn,
           "SELECT s.id, COALESCE(s.title, ''), s.directory, s.time_created, MAX(s.time_updated, "
           "COALESCE(MAX(m.time_updated), s.time_updated)) AS last_active_at FROM session_v2 s "
           "LEFT JOIN session_message m ON m.session_id = s.id GROUP BY s.id ORDER BY "
           "last_active_at DESC",
           {}, db_text, incomplete, list);
  if (!sqlite_table_exists(*conn, "session", incomplete)) {
    return list;
  }
  const auto cutoff = migration_cutoff(*conn, incomplete);
  std::vector<SessionMeta> legacy;
  map_rows(*conn, std::string(kV1) + " WHERE time_updated > ?1 ORDER BY time_updated DESC",
           {cutoff}, db_text, incomplete, legacy);
  // Maps a session id to its position in `list`. Entries are replaced in place or appended, never
  // removed, so the positions hold until the final sort, after which the map is no longer used.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < list.size(); ++i) {
    at.emplace(list[i].session_id, i);
  }
  for (auto& r : legacy) {
    const auto it = at.find(r.session_id);
    if (it == at.end()) {
      // The id is stored before `r` is moved from, and list.size() is the slot the next push_back
      // fills.
      at.emplace(r.session_id, list.size());
      list.push_back(std::move(r));
      continue;
    }
    auto& e = list[it->second];
    // The v2 entry wins a tie: with 100 in v2, a v1 time of 100 changes nothing, while 150
    // replaces the entry.
    if (!r.last_active_at || (e.last_active_at && *e.last_active_at >= *r.last_active_at)) {
      continue;
    }
    // True when the v1 title is missing or equals the name derived from the folder, which is what
    // meta_from_row falls back to. The v2 title and summary are then carried over, so newer v1
    // data does not hide a better name.
    const bool folder_title =
        !r.title || (r.project_dir && r.title == split_path_segments(*r.project_dir));
    if (folder_title && e.title) {
      r.title = e.title;
      r.summary = e.summary;
    }
    e = std::move(r);
  }
  // Appended and replaced entries have broken the order of the query, so the list is sorted again,
  // newest first. Sessions without a time go last, and equal ones keep their relative order.
  std::stable_sort(list.begin(), list.end(), [](const SessionMeta& a, const SessionMeta& b) {
    if (a.last_active_at && b.last_active_at) {
      return *a.last_active_at > *b.last_active_at;
    }
    return a.last_active_at.has_value() && !b.last_active_at.has_value();
  });
  return list;
}

// A message is worth showing if it has a block or any text besides white space. The three loaders
// apply this before user turns are counted.
bool keep_message(const SessionMessage& m) {
  return !m.blocks.empty() || !trim_white_space(m.content).empty();
}

Result<Connection> open_read_only(const std::string& db) {
  auto conn = Connection::open(db, {.read_only = true, .busy_timeout_ms = kBusyTimeoutMs});
  if (!conn) {
    return fail(
        text_error(fmt::format("Failed to open OpenCode database: {}", conn.error().display())));
  }
  return std::move(*conn);
}

// MAX over no rows yields one row holding NULL, so the inner value is optional as well. A failed
// query, no row and NULL all end as nullopt, which use_v1 treats as no time known.
std::optional<std::int64_t> query_max(Connection& conn, std::string_view sql,
                                      const std::string& id) {
  auto v = conn.query_row_optional(sql, {id}, [](const Row& r) { return r.get_opt_i64(0); });
  if (!v || !*v) {
    return std::nullopt;
  }
  return **v;
}

// Chooses the table set to load a session from, as the same id may be in both. Missing v2 tables,
// or an id not found in session_v2 while a message table exists, lead to v1. If both sets qualify,
// the one with the later activity is used.
bool use_v1(Connection& conn, const std::string& id) {
  bool ignored = false;
  if (!opencode_has_v2_tables(conn, ignored)) {
    return true;
  }
  const bool has_message = sqlite_table_exists(conn, "message", ignored);
  auto in_v2 = conn.query_row_optional("SELECT EXISTS(SELECT 1 FROM session_v2 WHERE id = ?1)",
                                       {id}, [](const Row& r) { return r.get_i64(0); });
  // A failed lookup is handled like an id that is not in session_v2.
  if (!in_v2 || !*in_v2 || **in_v2 == 0) {
    return has_message;
  }
  if (!has_message) {
    return false;
  }
  const auto v1_last =
      sqlite_table_exists(conn, "part", ignored)
          ? query_max(conn,
                      "SELECT MAX(ts) FROM ( SELECT MAX(time_created) AS ts FROM message WHERE "
                      "session_id = ?1 UNION ALL SELECT MAX(time_created) AS ts FROM part WHERE "
                      "session_id = ?1 )",
                      id)
          : query_max(conn, "SELECT MAX(time_created) FROM message WHERE session_id = ?1", id);
  std::optional<std::int64_t> v2_last;
  if (sqlite_table_exists(conn, "session_message", ignored)) {
    v2_last = query_max(conn,
                        "SELECT MAX(ts) FROM ( SELECT MAX(time_updated) AS ts FROM session_message "
                        "WHERE session_id = ?1 UNION ALL SELECT MAX(time_created) AS ts FROM "
                        "session_message WHERE session_id = ?1 )",
                        id);
  }
  // v1 must be strictly newer. With v1 at 200 and v2 at 150 the result is v1; equal times give v2,
  // and so does a v1 side without any time.
  return v1_last && (!v2_last || *v2_last < *v1_last);
}

// Prepares and binds; the errors name the step.
Result<database::Statement> start_query(Connection& conn, std::string_view sql,
                                        const std::string& id, std::string_view prepare_text,
                                        std::string_view query_text) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    // The message templates arrive as arguments, so fmt can't check them at compile time and needs
    // fmt::runtime. Each template passed in has one placeholder for the database error.
    return fail(text_error(fmt::format(fmt::runtime(prepare_text), stmt.error().display())));
  }
  if (auto st = stmt->bind(1, id); !st) {
    return fail(text_error(fmt::format(fmt::runtime(query_text), st.error().display())));
  }
  return std::move(*stmt);
}

// Steps through the rows; an error while stepping ends them without failing the load.
template <class F>
void rows_of(database::Statement& stmt, F&& f) {
  for (;;) {
    auto more = stmt.step();
    if (!more || !*more) {
      return;
    }
    f(stmt.row());
  }
}

// Wraps a plain string of a v2 message as a text part, so that it takes the same way through
// opencode_message_from_parts as stored parts do. The source names the message row, because the
// text has no row of its own.
OpenCodePart text_part(const std::string& message_id, const std::string& text) {
  json::Value data = json::Value::object();
  data["type"] = "text";
  data["text"] = text;
  return {PartRow{"session_message", message_id, ""}, std::move(data)};
}

// Must hold before an id read from a file is joined to the "part" folder. "msg_1" passes; "", ".",
// "..", "a/b" and a name containing a NUL do not, as they could lead somewhere other than a direct
// child of that folder.
bool plain_path_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

AppError removal_error(std::string_view what, const Path& path, std::error_code ec) {
  return text_error(
      fmt::format("Failed to delete OpenCode {} {}: {}", what, path.string(), ec.message()));
}

}  // namespace

Path opencode_storage_dir(const Path& home) { return tools::opencode::data_dir(home) / "storage"; }

// Compares the extension exactly, so "a.JSON" is not listed. The order of the result is left to
// the file walk; callers that need an order sort for themselves.
std::vector<Path> list_json_files_recursive(const Path& dir, bool& incomplete) {
  std::vector<Path> out;
  collect_files_recursive(
      dir, incomplete, [](const Path& p) { return p.extension() == ".json"; }, out);
  return out;
}

// Asks sqlite_master for a table of exactly this name; a view does not count. A failed query
// raises the flag and reads as absent, so callers go on without that table.
bool sqlite_table_exists(Connection& conn, std::string_view name, bool& incomplete) {
  auto v = conn.query_row_optional(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", {name},
      [](const Row& r) { return r.get_i64(0); });
  if (!v) {
    mark_scan_incomplete(incomplete, v.error().display());
    return false;
  }
  return *v && **v != 0;
}

bool opencode_has_v2_tables(Connection& conn, bool& incomplete) {
  return sqlite_table_exists(conn, "session_v2", incomplete) &&
         sqlite_table_exists(conn, "session_message", incomplete);
}

// Splits "sqlite:/x/opencode.db:ses_1" into "/x/opencode.db" and "ses_1". Searching for ":ses_"
// from the end lets the database path contain colons itself, as in "C:/x.db". An id that does not
// start with "ses_" can't be parsed.
std::optional<std::pair<std::string, std::string>> parse_opencode_sqlite_source(
    std::string_view source) {
  if (source.size() < 7 || !source.starts_with("sqlite:")) {
    return std::nullopt;
  }
  const auto rest = source.substr(7);
  const auto cut = rest.rfind(":ses_");
  if (cut == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(rest.substr(0, cut)), std::string(rest.substr(cut + 1))};
}

// Joins the two stores, with the database taking precedence: a JSON session whose id is also in
// the database is dropped. The remaining JSON sessions follow the database ones, and the joined
// list is not sorted again.
std::vector<SessionMeta> scan_opencode_sessions(const Path& storage_dir, const Path& db_path,
                                                bool& incomplete) {
  auto json_list = scan_json_store(storage_dir, incomplete);
  auto db_list = scan_database(db_path, incomplete);
  if (db_list.empty()) {
    return json_list;
  }
  if (json_list.empty()) {
    return db_list;
  }
  std::unordered_map<std::string, bool> in_db;
  for (const auto& m : db_list) {
    in_db.emplace(m.session_id, true);
  }
  for (auto& m : json_list) {
    if (!in_db.contains(m.session_id)) {
      db_list.push_back(std::move(m));
    }
  }
  return db_list;
}

Result<std::vector<SessionMessage>> load_opencode_messages(const Path& message_dir) {
  if (!is_dir(message_dir)) {
    return fail(text_error(fmt::format("Message directory not found: {}", message_dir.string())));
  }
  // The folder has the form storage/message/id, so the storage folder is two levels up:
  // "/s/message/ses_1" gives "/s". The part files are found from there, hence a path too short for
  // this is refused.
  const auto parent = message_dir.parent_path();
  if (parent.empty() || parent == message_dir || parent.parent_path().empty()) {
    return fail(text_error("Cannot determine storage root from message path"));
  }
  const auto storage = parent.parent_path();
  std::error_code ec;
  // The resolved storage path is what part files are checked against below. If it can't be
  // resolved it stays empty, and the messages load without parts.
  const auto storage_canon = fs::canonical(storage, ec);
  bool own_flag = false;
  struct Loaded {
    SessionMessage message;
    std::int64_t created;
    std::string id;
  };
  std::vector<Loaded> loaded;
  for (const auto& file : list_json_files_recursive(message_dir, own_flag)) {
    auto keyed = read_keyed_json_file(storage, file);
    if (!keyed || !keyed->second.is_object()) {
      continue;
    }
    const json::Value* doc = &keyed->second;
    const auto* id = string_member(*doc, "id");
    if (id == nullptr) {
      continue;
    }
    const auto* role = string_member(*doc, "role");
    const auto created =
        core::json_timestamp_millis(json_at_pointer(*doc, "/time/created")).value_or(0);
    std::vector<Path> part_files;
    // The id comes from the file's content, so it is checked before it becomes part of a path. A
    // message whose id fails the check still loads, but without parts.
    if (plain_path_component(*id)) {
      part_files = list_json_files_recursive(storage / "part" / *id, own_flag);
    }
    if (part_files.size() > 1) {
      // The order of the part files decides the order of the blocks, so sorting by path makes it
      // the same on every load.
      std::sort(part_files.begin(), part_files.end());
    }
    std::vector<OpenCodePart> parts;
    for (const auto& pf : part_files) {
      const auto canon = fs::canonical(pf, ec);
      // Resolving the path first catches a link inside the part folder that leads out of the
      // storage folder. Such a part is skipped.
      if (ec || storage_canon.empty() || !core::fs::is_path_within(storage_canon, canon)) {
        continue;
      }
      // Each part is known by its path below the storage folder.
      auto part = read_keyed_json_file(storage, pf);
      if (!part) {
        continue;
      }
      parts.push_back({PartFile{std::move(part->first)}, std::move(part->second)});
    }
    auto m = opencode_message_from_parts(role != nullptr ? *role : "unknown", *id,
                                         created > 0 ? std::optional(created) : std::nullopt, *doc,
                                         parts);
    if (keep_message(m)) {
      loaded.push_back({std::move(m), created, *id});
    }
  }
  // The id breaks ties between messages of the same millisecond, so the order does not depend on
  // how the files were listed.
  std::sort(loaded.begin(), loaded.end(), [](const Loaded& a, const Loaded& b) {
    return a.created != b.created ? a.created < b.created : a.id < b.id;
  });
  std::vector<SessionMessage> out;
  for (auto& l : loaded) {
    out.push_back(std::move(l.message));
  }
  // Runs when the order is final and empty messages are gone, because it works on the whole
  // conversation at once.
  count_user_turns(out);
  return out;
}

Result<std::vector<SessionMessage>> load_opencode_sqlite_messages(const std::string& source) {
  const auto parsed = parse_opencode_sqlite_source(source);
  if (!parsed) {
    return fail(text_error(fmt::format("Invalid SQLite source reference: {}", source)));
  }
  // A read-only connection is enough for loading, and it stays open until the chosen loader has
  // returned its messages.
  auto conn = TRY(open_read_only(parsed->first));
  return use_v1(conn, parsed->second) ? load_opencode_v1_messages(conn, parsed->second)
                                      : load_opencode_v2_messages(conn, parsed->second);
}

Result<std::vector<SessionMessage>> load_opencode_v1_messages(Connection& conn,
                                                              const std::string& session_id) {
  // Both queries are prepared and bound before any row is read, so a missing message or part table
  // fails the load. A single unreadable row further down is just skipped.
  auto messages = TRY(start_query(
      conn,
      "SELECT id, time_created, data FROM message WHERE session_id = ?1 ORDER BY time_created "
      "ASC, id ASC",
      session_id, "Failed to prepare message query: {}", "Failed to query messages: {}"));
  auto parts_stmt = TRY(start_query(
      conn,
      "SELECT id, message_id, data FROM part WHERE session_id = ?1 ORDER BY time_created ASC, "
      "id ASC",
      session_id, "Failed to prepare part query: {}", "Failed to query parts: {}"));
  // Groups the parts by message id in one pass, which saves a query per message. Rows arrive by
  // creation time and then id, and push_back keeps that order within each group.
  std::unordered_map<std::string, std::vector<OpenCodePart>> parts;
  rows_of(parts_stmt, [&](const Row& r) {
    auto id = r.get_text(0);
    auto mid = r.get_text(1);
    auto data = r.get_text(2);
    if (!id || !mid || !data) {
      return;
    }
    auto doc = json::parse(*data);
    if (!doc) {
      return;
    }
    parts[*mid].push_back({PartRow{"part", *id, ""}, std::move(*doc)});
  });
  std::vector<SessionMessage> out;
  // Shared empty list for messages without parts. It also lets the conditional below yield a
  // reference, so the parts found in the map are not copied.
  static const std::vector<OpenCodePart> kNone;
  rows_of(messages, [&](const Row& r) {
    auto id = r.get_text(0);
    auto created = r.get_i64(1);
    auto data = r.get_text(2);
    if (!id || !created || !data) {
      return;
    }
    auto doc = json::parse(*data);
    if (!doc) {
      return;
    }
    const auto* role = string_member(*doc, "role");
    const auto it = parts.find(*id);
    auto m = opencode_message_from_parts(role != nullptr ? *role : "unknown", *id, *created, *doc,
                                         it == parts.end() ? kNone : it->second);
    if (keep_message(m)) {
      out.push_back(std::move(m));
    }
  });
  count_user_turns(out);
  return out;
}

Result<std::vector<SessionMessage>> load_opencode_v2_messages(Connection& conn,
                                                              const std::string& session_id) {
  auto messages = TRY(start_query(
      conn,
      "SELECT id, type, time_created, data FROM session_message WHERE session_id = ?1 ORDER BY "
      "seq ASC, rowid ASC",
      session_id, "Failed to prepare V2 message query: {}", "Failed to query V2 messages: {}"));
  std::unordered_map<std::string, std::vector<OpenCodePart>> row_parts;
  bool ignored = false;
  // This table is optional: if it is absent or its query can't be prepared or bound, messages are
  // built from their own data alone.
  if (sqlite_table_exists(conn, "session_part", ignored)) {
    auto stmt = conn.prepare(
        "SELECT message_id, ordinal, type, data FROM session_part WHERE session_id = ?1 ORDER BY "
        "message_id ASC, ordinal ASC");
    if (stmt && stmt->bind(1, session_id)) {
      rows_of(*stmt, [&](const Row& r) {
        auto mid = r.get_text(0);
        auto ordinal = r.get_i64(1);
        auto type = r.get_text(2);
        auto data = r.get_text(3);
        if (!mid || !ordinal || !type || !data) {
          return;
        }
        auto doc = json::parse(*data);
        if (!doc) {
          return;
        }
        // The type is a column of its own here, so it is written into the JSON, where parts from
        // other stores carry it. It replaces a "type" already present in the data.
        if (doc->is_object()) {
          (*doc)["type"] = *type;
        }
        // The row id joins message id and ordinal: "msg_1" with ordinal 2 becomes "msg_1:2".
        row_parts[*mid].push_back(
            {PartRow{"session_part", fmt::format("{}:{}", *mid, *ordinal), ""}, std::move(*doc)});
      });
    }
  }
  std::vector<SessionMessage> out;
  rows_of(messages, [&](const Row& r) {
    auto id = r.get_text(0);
    auto type = r.get_text(1);
    auto created = r.get_i64(2);
    auto data = r.get_text(3);
    if (!id || !type || !created || !data) {
      return;
    }
    // Rows of types other than user, system and assistant are not shown as messages.
    auto doc = json::parse(*data);
    if (!doc || (*type != "user" && *type != "system" && *type != "assistant")) {
      return;
    }
    std::vector<OpenCodePart> parts;
    bool content_array = false;
    if (doc->is_object()) {
      const auto* text = string_member(*doc, "text");
      const auto* content = json::find_member(*doc, "content");
      content_array = content != nullptr && content->is_array();
      // The branches are tried in order. For user and system messages "text" wins over "content";
      // an assistant message prefers a content array and uses "text" only without one.
      if (text != nullptr && (*type == "user" || *type == "system")) {
        parts.push_back(text_part(*id, *text));
      } else if (content != nullptr && content->is_string() && *type == "user") {
        parts.push_back(text_part(*id, content->get<std::string>()));
      } else if (content_array && *type != "system") {
        for (std::size_t i = 0; i < content->size(); ++i) {
          // The pointer locates the element inside the row's data column, so the second element of
          // "content" is recorded as "/content/1". A reference to its full text can then be
          // resolved from the row.
          parts.push_back(
              {PartRow{"session_message", *id, fmt::format("/content/{}", i)}, (*content)[i]});
        }
      } else if (text != nullptr) {
        parts.push_back(text_part(*id, *text));
      }
    }
    if (*type == "assistant") {
      if (auto it = row_parts.find(*id); it != row_parts.end()) {
        // Parts from session_part come first, and elements of a content array follow them. Without
        // such an array they replace the parts built so far, so a plain "text" is not shown beside
        // them. The copy leaves the map entry intact.
        auto merged = it->second;
        if (content_array) {
          std::move(parts.begin(), parts.end(), std::back_inserter(merged));
        }
        parts = std::move(merged);
      }
    }
    auto m = opencode_message_from_parts(*type, *id, *created, *doc, parts);
    if (keep_message(m)) {
      out.push_back(std::move(m));
    }
  });
  count_user_turns(out);
  return out;
}

// Deletes a session of the JSON store in steps: part folders, diff, message folder, session file.
// The first failure ends it with an error, and what was already removed stays removed.
Result<bool> delete_opencode_file_session(const Path& storage_dir, const std::string& session_id,
                                          const Path& source) {
  const auto name = source.filename().string();
  // The last component of the path must be the session id, so a path belonging to another session
  // can't be deleted under this id.
  if (!is_valid_utf8(name) || name != session_id) {
    return fail(text_error(
        fmt::format("OpenCode session path does not match session ID: expected {}, found {}",
                    session_id, source.string())));
  }
  bool own_flag = false;
  // The message files are the link from the session to its part folders, so the ids are collected
  // before anything is removed. As the message folder goes after the part folders, a failure among
  // those leaves the ids available for another attempt.
  std::vector<std::string> message_ids;
  for (const auto& file : list_json_files_recursive(source, own_flag)) {
    auto doc = read_json_file(file);
    if (!doc) {
      continue;
    }
    if (const auto* id = string_member(*doc, "id")) {
      message_ids.push_back(*id);
    }
  }
  for (const auto& id : message_ids) {
    // An id that is not one plain name ("", "..", "a/b") would name the whole part folder or a
    // folder outside the store: such an id has no part folder of its own.
    if (!plain_path_component(id)) {
      TLOG_WARN(kLogTarget, "Skipping OpenCode message id that is not a plain name: \"{}\"", id);
      continue;
    }
    const auto dir = storage_dir / "part" / id;
    if (auto ec = remove_path_no_follow(dir)) {
      return fail(removal_error("part directory", dir, ec));
    }
  }
  const auto diff = storage_dir / "session_diff" / fmt::format("{}.json", session_id);
  if (auto ec = remove_path_no_follow(diff)) {
    return fail(removal_error("session diff", diff, ec));
  }
  if (auto ec = remove_path_no_follow(source)) {
    return fail(removal_error("message directory", source, ec));
  }
  const auto wanted = session_id + ".json";
  // Session files may lie at any depth below "session", so the file is searched for by name, and
  // the search ends at the first match. Finding none is no error.
  for (const auto& file : list_json_files_recursive(storage_dir / "session", own_flag)) {
    if (file.filename() == wanted) {
      if (auto ec = remove_path_no_follow(file)) {
        return fail(removal_error("session file", file, ec));
      }
      break;
    }
  }
  return true;
}

// Deletes a session's rows after checking that the reference names both this session and the
// expected database. The result is false if no session row was deleted, even though leftover
// message rows may have been.
Result<bool> delete_opencode_sqlite_session(const std::string& session_id,
                                            const std::string& source, const Path& expected_db) {
  const auto parsed = parse_opencode_sqlite_source(source);
  if (!parsed) {
    return fail(text_error(fmt::format("Invalid SQLite source reference: {}", source)));
  }
  std::error_code ec;
  // Both paths are resolved before they are compared, so links and ".." don't make the same file
  // look different. A database that does not exist fails here already.
  const auto db = fs::canonical(parsed->first, ec);
  if (ec) {
    return fail(
        text_error(fmt::format("Failed to canonicalize SQLite database path: {}", ec.message())));
  }
  const auto expected = fs::canonical(expected_db, ec);
  if (ec) {
    return fail(text_error(
        fmt::format("Failed to canonicalize expected OpenCode database path: {}", ec.message())));
  }
  if (session_id != parsed->second) {
    return fail(text_error(fmt::format("OpenCode SQLite session ID mismatch: expected {}, found {}",
                                       session_id, parsed->second)));
  }
  if (db != expected) {
    return fail(text_error("SQLite path does not match expected OpenCode database"));
  }
  // Unlike the loaders this needs write access, but it must not create a database if the file has
  // vanished since the check above.
  auto opened = Connection::open(db, {.create = false, .busy_timeout_ms = kBusyTimeoutMs});
  if (!opened) {
    return fail(
        text_error(fmt::format("Failed to open OpenCode database: {}", opened.error().display())));
  }
  auto& conn = *opened;
  bool ignored = false;
  const bool v2 = opencode_has_v2_tables(conn, ignored);
  auto tx = database::Transaction::begin(conn);
  if (!tx) {
    return fail(text_error(fmt::format("Failed to begin transaction: {}", tx.error().display())));
  }
  // Runs one statement with the session id as its parameter. The count it returns matters for the
  // session tables, since that is what decides the final result.
  auto run = [&](std::string_view sql, std::string_view failure) -> Result<std::int64_t> {
    auto n = conn.execute(sql, {session_id});
    if (!n) {
      return fail(text_error(fmt::format(fmt::runtime(failure), n.error().display())));
    }
    return *n;
  };
  auto has = [&](std::string_view t) { return sqlite_table_exists(conn, t, ignored); };
  std::int64_t deleted = 0;
  // Clears the v1 tables, children before the session row. The part and message tables may be
  // absent, but the session table must exist, which is why the v2 branch tests for it before
  // calling this.
  auto legacy_rows = [&](std::string_view session_failure) -> Result<std::int64_t> {
    if (has("part")) {
      TRY(run("DELETE FROM part WHERE session_id = ?1", "Failed to delete OpenCode parts: {}"));
    }
    if (has("message")) {
      TRY(run("DELETE FROM message WHERE session_id = ?1",
              "Failed to delete OpenCode messages: {}"));
    }
    return run("DELETE FROM session WHERE id = ?1", session_failure);
  };
  if (v2) {
    TRY(run("DELETE FROM session_message WHERE session_id = ?1",
            "Failed to delete OpenCode V2 messages: {}"));
    // Side tables that not every database has. Errors here are dropped, so they don't stop the
    // session itself from being deleted.
    for (const char* t : {"session_part", "session_pending", "session_inbox", "instruction_entry",
                          "instruction_state"}) {
      if (has(t)) {
        // The table names come from the list above, never from the request.
        (void)conn.execute(fmt::format("DELETE FROM {} WHERE session_id = ?1", t), {session_id});
      }
    }
    if (has("event_sequence")) {
      (void)conn.execute("DELETE FROM event_sequence WHERE aggregate_id = ?1", {session_id});
    }
    deleted = TRY(
        run("DELETE FROM session_v2 WHERE id = ?1", "Failed to delete OpenCode V2 session: {}"));
    if (has("session")) {
      // The session may exist in both table sets, and one left in v1 could show up again in the
      // next scan. One row in each gives 2, which still means deleted.
      deleted += TRY(legacy_rows("Failed to delete OpenCode legacy session: {}"));
    }
  } else {
    deleted = TRY(legacy_rows("Failed to delete OpenCode session: {}"));
  }
  // The deletions take effect together here; the error returns above leave before this point.
  if (auto st = tx->commit(); !st) {
    return fail(
        text_error(fmt::format("Failed to commit session deletion: {}", st.error().display())));
  }
  return deleted != 0;
}

}  // namespace tallowby::session_manager::providers::opencode
