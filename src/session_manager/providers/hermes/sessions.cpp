/*
 * Reads Hermes sessions from the SQLite database state.db and from the JSON files in the sessions
 * folder, and merges them into one list in which the database wins on equal ids. A database at a
 * WSL path is queried through a reader that answers in JSON, while others are opened directly;
 * both routes end in the same row shapes, so the conversion to metadata and messages is shared.
 * Database sessions carry a source of the form "sqlite:path#id", which loading and deletion parse
 * back. Loading drops model-only rows, then collapses copies, then builds messages, and counts
 * user turns last.
 */
#include "session_manager/providers/hermes/sessions.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/session_text.hpp"
#include "database/sqlite.hpp"
#include "session_manager/content.hpp"
#include "session_manager/hermes_wsl.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/jsonl_sessions.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers::hermes {

namespace fs = std::filesystem;
using database::Connection;
using database::Row;
using database::StorageClass;

namespace {

// Caps the session list and also the subquery in first_last_messages. Both use the same order and
// limit, so the texts are looked up for the sessions that get listed.
constexpr int kListLimit = 500;
// The length is given explicitly because the marker starts with a NUL byte, at which a plain C
// string would end. One NUL plus the five characters "json:" makes 6.
constexpr std::string_view kMarker{"\0json:", 6};

AppError text_error(std::string text) { return AppError::message(std::move(text)); }

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// Points back into the messages table. Callers pass an empty pointer for a column used as plain
// text, and a path such as "/0/function/arguments" for one value inside a JSON cell.
ContentRef cell_ref(std::int64_t id, std::string column, std::string pointer) {
  return SqliteRef{"messages", std::to_string(id), std::move(column), std::move(pointer)};
}

// Pairs names with values by position, so columns must be in the order of the SELECT * result. The
// shorter of the two lengths bounds the loop.
json::Value row_to_json(const Row& r, const std::vector<std::string>& columns) {
  json::Value out = json::Value::object();
  for (int i = 0; i < static_cast<int>(columns.size()) && i < r.column_count(); ++i) {
    switch (r.type(i)) {
      case StorageClass::Text:
        out[columns[i]] = std::string(r.text(i));
        break;
      case StorageClass::Integer:
        out[columns[i]] = r.int64(i);
        break;
      case StorageClass::Real:
        // JSON has no infinity or NaN, so such a value is left out altogether and a lookup then
        // moves on to its fallback key. NULL and blob cells, by contrast, become null members.
        if (std::isfinite(r.real(i))) {
          out[columns[i]] = r.real(i);
        }
        break;
      default:
        out[columns[i]] = nullptr;
    }
  }
  return out;
}

// Serves both the native rows and the WSL reply, so it looks members up by name and tolerates
// absent ones. Only a text id is required; a row without it is dropped.
std::optional<SessionMeta> session_from_row(const json::Value& row, const std::string& prefix) {
  const auto* id = json::find_string(row, "id");
  if (id == nullptr) {
    return std::nullopt;
  }
  SessionMeta m;
  m.provider_id = "hermes";
  m.session_id = *id;
  // An empty title stays unset so that fill_texts can put the first user message in its place.
  if (const auto* t = json::find_string(row, "title"); t != nullptr && !t->empty()) {
    m.title = truncate_chars(*t, 80);
  }
  const auto* dir = json::find_member(row, "cwd");
  if (dir == nullptr) {
    dir = json::find_member(row, "directory");
  }
  if (dir != nullptr && dir->is_string() && !dir->get_ref<const std::string&>().empty()) {
    m.project_dir = dir->get<std::string>();
  }
  if (const auto* v = json::find_member(row, "started_at")) {
    m.created_at = core::json_timestamp_millis(*v);
  } else if (const auto* c = json::find_member(row, "created_at")) {
    m.created_at = core::json_timestamp_millis(*c);
  }
  const json::Value* last = nullptr;
  // A NULL column arrives as a null member, so null has to be tested here for ended_at to get its
  // turn. The later fallbacks go by presence alone.
  if (const auto* v = json::find_member(row, "last_activity_at"); v != nullptr && !v->is_null()) {
    last = v;
  } else if (const auto* e = json::find_member(row, "ended_at")) {
    last = e;
  } else {
    last = json::find_member(row, "updated_at");
  }
  m.last_active_at = core::json_timestamp_millis(last);
  // Covers a row whose chosen time is missing or unreadable, for example a NULL ended_at: the
  // session then counts as last active when it was created.
  if (!m.last_active_at) {
    m.last_active_at = m.created_at;
  }
  m.source_path = fmt::format("{}#{}", prefix, *id);
  return m;
}

using TextMap = std::unordered_map<std::string, std::string>;

// The subquery picks one message id per session with the aggregate, and the join fetches that
// message's content. With MIN and user messages 4 and 9 in a session, edge_id is 4 and the text of
// message 4 is returned. Aggregate and condition go into the statement text as they are, so they
// must be fixed fragments and not data. Failures give a smaller or empty map, because sessions can
// be listed without these texts.
TextMap first_last_messages(Connection& conn, std::string_view aggregate,
                            std::string_view condition) {
  TextMap out;
  // A local flag, so trouble with the messages table does not mark the session scan as incomplete.
  bool own_flag = false;
  const auto columns = sqlite_table_columns(conn, "messages", own_flag);
  if (columns.empty()) {
    return out;
  }
  const auto sql = fmt::format(
      "SELECT m.session_id, m.content FROM messages m JOIN (SELECT session_id, {}(id) AS edge_id "
      "FROM messages WHERE {}{} AND session_id IN (SELECT id FROM sessions ORDER BY rowid DESC "
      "LIMIT {}) GROUP BY session_id) f ON m.id = f.edge_id",
      aggregate, condition, hermes_visibility_filter(columns), kListLimit);
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    return out;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) {
      break;
    }
    const auto r = stmt->row();
    auto id = r.get_text(0);
    auto content = r.get_opt_text(1);
    if (!id || !content || !*content) {
      continue;
    }
    auto text = hermes_content_text(**content);
    if (!blank(text)) {
      out[*id] = std::move(text);
    }
  }
  return out;
}

// The stored title has priority and is only filled when unset. The summary comes from the last
// message and falls back to the first user message; with neither, it stays unset.
void fill_texts(SessionMeta& m, const TextMap& first, const TextMap& last) {
  const auto f = first.find(m.session_id);
  if (!m.title && f != first.end()) {
    m.title = truncate_chars(f->second, 80);
  }
  if (const auto l = last.find(m.session_id); l != last.end()) {
    m.summary = truncate_chars(l->second, 160);
  } else if (f != first.end()) {
    m.summary = truncate_chars(f->second, 160);
  }
}

std::vector<SessionMeta> scan_native(const Path& db, bool& incomplete) {
  std::vector<SessionMeta> out;
  if (!metadata_for_scan(db, incomplete)) {
    return out;
  }
  auto conn = Connection::open(db, {.read_only = true, .uri = false});
  if (!conn) {
    mark_scan_incomplete(incomplete, conn.error().display());
    return out;
  }
  // Asking sqlite_master first tells a database without a sessions table, which is a normal empty
  // result, from a query that fails, which marks the scan incomplete.
  auto has = conn->query_i64(
      "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='sessions'");
  if (!has) {
    mark_scan_incomplete(incomplete, has.error().display());
    return out;
  }
  if (*has == 0) {
    return out;
  }
  const auto columns = sqlite_table_columns(*conn, "sessions", incomplete);
  if (columns.empty()) {
    mark_scan_incomplete(incomplete, "Hermes sessions table has no columns");
    return out;
  }
  auto stmt =
      conn->prepare(fmt::format("SELECT * FROM sessions ORDER BY rowid DESC LIMIT {}", kListLimit));
  if (!stmt) {
    mark_scan_incomplete(incomplete, stmt.error().display());
    return out;
  }
  const auto first = first_last_messages(*conn, "MIN", "role = 'user'");
  // Empty contents are excluded inside the query because MAX yields a single id per session. With
  // message 7 "done" and message 8 empty, 7 is chosen; filtering afterwards would leave the
  // session without a last text.
  const auto last = first_last_messages(
      *conn, "MAX", "role IN ('user', 'assistant') AND content IS NOT NULL AND content != ''");
  const auto prefix = "sqlite:" + db.string();
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      // The sessions read before the error are kept, and the flag tells the caller that the list
      // may be short.
      mark_scan_incomplete(incomplete, more.error().display());
      break;
    }
    if (!*more) {
      break;
    }
    if (auto m = session_from_row(row_to_json(stmt->row(), columns), prefix)) {
      fill_texts(*m, first, last);
      out.push_back(std::move(*m));
    }
  }
  return out;
}

// The reply must be an object with a sessions array; otherwise the scan is marked incomplete and
// nothing is returned. Missing "first" or "last" arrays only cost the titles and summaries derived
// from them.
std::vector<SessionMeta> scan_wsl(const Path& db, bool& incomplete) {
  std::vector<SessionMeta> out;
  json::Value request = json::Value::object();
  request["operation"] = "scan";
  auto reply = run_hermes_wsl_reader(db.string(), request);
  const json::Value* sessions = reply ? json::find_member(*reply, "sessions") : nullptr;
  if (!reply || sessions == nullptr || !sessions->is_array()) {
    const auto error =
        reply ? std::string("Invalid Hermes session response") : reply.error().display();
    TLOG_WARN(kLogTarget, "Failed to scan Hermes WSL database: {}", error);
    mark_scan_incomplete(incomplete, error);
    return out;
  }
  // Applies the same decoding and blank test as first_last_messages, so a session gets the same
  // texts by either route.
  auto map_of = [&](std::string_view key) {
    TextMap m;
    const auto* arr = json::find_member(*reply, key);
    if (arr == nullptr || !arr->is_array()) {
      return m;
    }
    for (const auto& e : *arr) {
      const auto* content = e.is_object() ? json::find_string(e, "content") : nullptr;
      if (content == nullptr) {
        continue;
      }
      auto text = hermes_content_text(*content);
      if (!blank(text)) {
        const auto* id = json::find_string(e, "session_id");
        m[id != nullptr ? *id : ""] = std::move(text);
      }
    }
    return m;
  };
  const auto first = map_of("first");
  const auto last = map_of("last");
  const auto prefix = "sqlite:" + db.string();
  for (const auto& row : *sessions) {
    if (!row.is_object()) {
      continue;
    }
    if (auto m = session_from_row(row, prefix)) {
      fill_texts(*m, first, last);
      out.push_back(std::move(*m));
    }
  }
  return out;
}

// Accepts role and content at the top level or inside a "message" object. The two are looked up
// separately, so one may come from each level. Blank text gives none, which makes callers pass
// over the record and try another.
std::optional<std::pair<std::string, std::string>> role_and_text(const json::Value& rec) {
  const auto* message = json::find_member(rec, "message");
  const json::Value* role = json::find_member(rec, "role");
  if (role == nullptr && message != nullptr && message->is_object()) {
    role = json::find_member(*message, "role");
  }
  if (role == nullptr || !role->is_string()) {
    return std::nullopt;
  }
  const json::Value* content = json::find_member(rec, "content");
  if (content == nullptr && message != nullptr && message->is_object()) {
    content = json::find_member(*message, "content");
  }
  auto text = content != nullptr ? json_content_text(*content) : std::string();
  if (blank(text)) {
    return std::nullopt;
  }
  return std::pair{role->get<std::string>(), std::move(text)};
}

// A "timestamp" member decides the result even if it gives no time; "ts" is read only in its
// absence.
std::optional<std::int64_t> record_time(const json::Value& rec) {
  if (const auto* t = json::find_member(rec, "timestamp")) {
    return core::json_timestamp_millis(*t);
  }
  return core::json_timestamp_millis(json::find_member(rec, "ts"));
}

// Builds the entry from the first and last lines alone, without reading the messages between them.
// The head gives the creation time, id, title, directory and first user text; the tail gives the
// latest time and message. Nothing here fails: each missing piece has a fallback or stays unset.
SessionMeta scan_file(const Path& file, const HeadTailLines& lines) {
  SessionMeta m;
  m.provider_id = "hermes";
  std::optional<std::string> id;
  std::optional<std::string> first_user;
  std::optional<std::int64_t> head_last;
  for (const auto& line : lines.head) {
    if (blank(line)) {
      continue;
    }
    // Lines that are not a whole JSON object are skipped. An indented .json file has lines such as
    // a lone brace, so it may yield no records and be listed under its file name.
    auto v = json::parse(line);
    if (!v || !v->is_object()) {
      continue;
    }
    if (auto t = record_time(*v)) {
      if (!m.created_at) {
        m.created_at = t;
      }
      // Overwritten by each later head line that has a time, so it ends as the last one in file
      // order and can stand in when the tail has none.
      head_last = t;
    }
    const auto* type = json::find_string(*v, "type");
    if (type != nullptr && (*type == "init" || *type == "session")) {
      if (!id) {
        // The first id found is kept. sessionId is read only from a record that has no id member.
        if (const auto* i = json::find_member(*v, "id")) {
          if (i->is_string()) {
            id = i->get<std::string>();
          }
        } else if (const auto* s = json::find_string(*v, "sessionId")) {
          id = *s;
        }
      }
      if (const auto* t = json::find_string(*v, "title"); t != nullptr && !t->empty() && !m.title) {
        m.title = *t;
      }
      const auto* dir = json::find_member(*v, "cwd");
      if (dir == nullptr) {
        dir = json::find_member(*v, "directory");
      }
      if (dir != nullptr && dir->is_string() && !dir->get_ref<const std::string&>().empty() &&
          !m.project_dir) {
        m.project_dir = dir->get<std::string>();
      }
    }
    if (!first_user) {
      if (auto rt = role_and_text(*v); rt && rt->first == "user") {
        first_user = truncate_chars(rt->second, 80);
      }
    }
  }
  std::optional<std::int64_t> tail_time;
  std::optional<std::string> last_message;
  // Walks backwards and stops once both values are found, which may be on different lines. If the
  // last line is a timed tool record and the one before it an assistant message, the time comes
  // from the former and the text from the latter.
  for (auto it = lines.tail.rbegin(); it != lines.tail.rend() && !(tail_time && last_message);
       ++it) {
    if (blank(*it)) {
      continue;
    }
    auto v = json::parse(*it);
    if (!v || !v->is_object()) {
      continue;
    }
    if (!tail_time) {
      tail_time = record_time(*v);
    }
    if (!last_message) {
      if (auto rt = role_and_text(*v); rt && (rt->first == "assistant" || rt->first == "user")) {
        last_message = truncate_chars(rt->second, 160);
      }
    }
  }
  // Falls back to the file name without its extension, so abc.jsonl becomes "abc". A name that is
  // not valid UTF-8 becomes "unknown".
  if (!id) {
    const auto stem = file.stem().string();
    id = stem.empty() || !is_valid_utf8(stem) ? std::string("unknown") : stem;
  }
  m.session_id = *id;
  if (!m.title) {
    m.title = first_user;
  }
  // first_user was already cut to 80 characters, so a summary taken from it is at most that long
  // rather than 160.
  m.summary = last_message ? last_message : first_user;
  m.last_active_at = tail_time ? tail_time : head_last;
  m.source_path = utf8_lossy(file.string());
  return m;
}

// Integers are widened to double, so 12 and 12.0 read alike. Text and NULL give none rather than a
// converted 0.
std::optional<double> opt_number(const Row& r, int i) {
  const auto t = r.type(i);
  return t == StorageClass::Integer || t == StorageClass::Real ? std::optional(r.real(i))
                                                               : std::nullopt;
}
// Testing the storage class first keeps SQLite from converting a number to text on access.
std::optional<std::string> opt_text(const Row& r, int i) {
  return r.type(i) == StorageClass::Text ? std::optional(std::string(r.text(i))) : std::nullopt;
}

// The fields that make two rows copies of one message.
std::string dedup_key(const HermesMessageRow& r) {
  // Builds one string in which the fields cannot run into each other: a present value is "1", its
  // length, a colon and its bytes, an absent one "0". So "ab" becomes "12:ab" and an empty string
  // "10:", distinct from absent. The id, active, display_metadata and reasoning fields are left
  // out, so rows that differ only there count as copies.
  std::string k;
  auto add = [&](const std::optional<std::string>& s) {
    k += s ? "1" + std::to_string(s->size()) + ":" + *s : "0";
  };
  if (r.timestamp) {
    std::uint64_t bits = 0;
    // Uses the exact bit pattern, since std::to_string keeps six decimals and could make two
    // nearby times equal.
    std::memcpy(&bits, &*r.timestamp, sizeof bits);
    k += "1" + std::to_string(bits);
  } else {
    k += "0";
  }
  // The bar ends the timestamp digits; without it they would merge with the digits of the role's
  // length.
  k += "|" + std::to_string(r.role.size()) + ":" + r.role;
  add(r.content);
  add(r.tool_call_id);
  add(r.tool_calls);
  add(r.tool_name);
  return k;
}

Result<std::vector<HermesMessageRow>> native_rows(const std::string& db, const std::string& id) {
  auto conn = Connection::open(db, {.read_only = true, .uri = false});
  if (!conn) {
    return fail(
        text_error(fmt::format("Failed to open Hermes database: {}", conn.error().display())));
  }
  bool own_flag = false;
  const auto columns = sqlite_table_columns(*conn, "messages", own_flag);
  std::vector<std::string> exprs;
  // These columns may be absent from a database. Selecting NULL under the missing name keeps the
  // result positions fixed, so this order must match the indexes 3 to 9 read below.
  for (const char* c : {"timestamp", "tool_call_id", "tool_calls", "tool_name", "active",
                        "display_metadata", "reasoning"}) {
    const bool present = std::find(columns.begin(), columns.end(), c) != columns.end();
    exprs.push_back(present ? std::string(c) : fmt::format("NULL AS {}", c));
  }
  const auto sql = fmt::format(
      "SELECT id, role, content, {} FROM messages WHERE session_id = ?1{} ORDER BY id ASC",
      fmt::join(exprs, ", "), hermes_visibility_filter(columns));
  auto stmt = conn->prepare(sql);
  if (!stmt) {
    return fail(
        text_error(fmt::format("Failed to prepare messages query: {}", stmt.error().display())));
  }
  if (auto st = stmt->bind(1, id); !st) {
    return fail(text_error(fmt::format("Failed to query messages: {}", st.error().display())));
  }
  std::vector<HermesMessageRow> out;
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) {
      break;
    }
    const auto r = stmt->row();
    if (r.type(0) != StorageClass::Integer || r.type(1) != StorageClass::Text) {
      continue;
    }
    HermesMessageRow row;
    row.id = r.int64(0);
    row.role = std::string(r.text(1));
    row.content = opt_text(r, 2);
    row.timestamp = opt_number(r, 3);
    row.tool_call_id = opt_text(r, 4);
    row.tool_calls = opt_text(r, 5);
    row.tool_name = opt_text(r, 6);
    // Without a usable active value the row counts as active, so it is not ranked below its copies
    // when duplicates are resolved.
    row.active = r.type(7) == StorageClass::Integer ? r.int64(7) : 1;
    row.display_metadata = opt_text(r, 8);
    row.reasoning = opt_text(r, 9);
    out.push_back(std::move(row));
  }
  return out;
}

// Asks the reader for one session's rows and converts them to the struct native_rows produces.
// Entries that are no valid row are dropped singly; a reply that is not an array fails the load.
Result<std::vector<HermesMessageRow>> wsl_rows(const std::string& db, const std::string& id) {
  json::Value request = json::Value::object();
  request["operation"] = "messages";
  request["session_id"] = id;
  const auto reply = TRY(run_hermes_wsl_reader(db, request));
  if (!reply.is_array()) {
    return fail(text_error("Invalid Hermes message response"));
  }
  std::vector<HermesMessageRow> out;
  for (const auto& e : reply) {
    if (auto r = hermes_message_row_from_json(e)) {
      out.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> sqlite_table_columns(Connection& conn, std::string_view table,
                                              bool& incomplete) {
  std::vector<std::string> out;
  // Only the fixed table names of this reader reach the statement text.
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) {
    mark_scan_incomplete(incomplete, stmt.error().display());
    return out;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      mark_scan_incomplete(incomplete, more.error().display());
      return out;
    }
    if (!*more) {
      return out;
    }
    // Index 1 of a table_info row holds the column name; index 0 is its position.
    auto name = stmt->row().get_text(1);
    if (!name) {
      mark_scan_incomplete(incomplete, name.error().display());
      continue;
    }
    out.push_back(std::move(*name));
  }
}

// The result starts with " AND", so it must follow an existing condition. Without an active column
// there is no filter; with active alone, inactive rows are hidden; with compacted too, a row with
// active 0 and compacted 1 still shows.
std::string hermes_visibility_filter(const std::vector<std::string>& columns) {
  const auto has = [&](std::string_view c) {
    return std::find(columns.begin(), columns.end(), c) != columns.end();
  };
  if (!has("active")) {
    return "";
  }
  return has("compacted") ? " AND (active = 1 OR compacted = 1)" : " AND active = 1";
}

std::string hermes_content_text(std::string_view cell) {
  // A marked cell holds JSON after the prefix. If that part does not parse, control falls through
  // and the whole cell is returned, marker included, so the content is not lost.
  if (cell.size() >= kMarker.size() && cell.substr(0, kMarker.size()) == kMarker) {
    if (auto v = json::parse(cell.substr(kMarker.size()))) {
      return json_content_text(*v);
    }
  }
  return std::string(cell);
}

// Turns one stored row into a message with its blocks in the order reasoning, text, tool calls.
// Returns none when there is neither a block nor visible text.
std::optional<SessionMessage> hermes_message_from_row(const HermesMessageRow& row) {
  std::optional<std::int64_t> ts;
  if (row.timestamp && std::isfinite(*row.timestamp) && *row.timestamp > 0) {
    // The column holds seconds, so 1.5 becomes 1500 ms. The bound is two to the power 63, one
    // above INT64_MAX; converting a double that large to int64 is undefined, hence the clamp.
    const double ms = std::round(*row.timestamp * 1000);
    ts = ms >= 9.2233720368547758e18 ? INT64_MAX : static_cast<std::int64_t>(ms);
  }
  const std::string cell = row.content.value_or("");
  const auto text = hermes_content_text(cell);
  const bool plain = cell.size() < kMarker.size() || cell.substr(0, kMarker.size()) != kMarker;
  std::vector<MessageBlock> blocks;
  if (row.role == "assistant") {
    if (row.reasoning && !blank(*row.reasoning)) {
      blocks.push_back(thinking_block(*row.reasoning, cell_ref(row.id, "reasoning", "")));
    }
    if (!blank(text)) {
      blocks.push_back(TextBlock{text, std::nullopt});
    }
    if (row.tool_calls) {
      // A tool_calls cell that does not parse, or is not an array, adds no call blocks, while
      // reasoning and text are kept.
      if (auto calls = json::parse(*row.tool_calls); calls && calls->is_array()) {
        for (std::size_t i = 0; i < calls->size(); ++i) {
          const auto& e = (*calls)[i];
          std::string name = "unknown";
          if (const auto* f = e.is_object() ? json_at_pointer(e, "/function/name") : nullptr) {
            name = f->is_string() ? f->get<std::string>() : "unknown";
          } else if (const auto* n = e.is_object() ? json::find_string(e, "name") : nullptr) {
            name = *n;
          }
          const auto* idv = e.is_object() ? json::find_string(e, "id") : nullptr;
          json::Value input;
          std::string pointer;
          // Calls come nested under "function" or flat. The pointer must name the place the input
          // came from, within the cell's array: the second call in nested form gives
          // "/1/function/arguments". When neither form has arguments, input stays null and the
          // flat path is used.
          if (const auto* a = e.is_object() ? json_at_pointer(e, "/function/arguments") : nullptr) {
            input = *a;
            pointer = fmt::format("/{}/function/arguments", i);
          } else {
            if (const auto* a2 = e.is_object() ? json::find_member(e, "arguments") : nullptr) {
              input = *a2;
            }
            pointer = fmt::format("/{}/arguments", i);
          }
          blocks.push_back(tool_call_block(ToolVocabulary::Generic, idv != nullptr ? *idv : "",
                                           name, parse_json_arguments(input),
                                           cell_ref(row.id, "tool_calls", pointer)));
        }
      }
    }
  } else if (row.role == "tool") {
    std::optional<ContentRef> ref;
    // Only an unmarked cell is identical to the text shown. For a marked one the text was
    // extracted from JSON, so a reference to the whole cell would lead to something else.
    if (plain) {
      ref = cell_ref(row.id, "content", "");
    }
    blocks.push_back(tool_result_block(row.tool_call_id.value_or(""), ToolResultStatus::Unknown,
                                       text, std::move(ref)));
  } else if (!blank(text)) {
    blocks.push_back(TextBlock{text, std::nullopt});
  }
  auto m = new_session_message(row.role, ts, std::move(blocks));
  if (m.blocks.empty() && blank(m.content)) {
    return std::nullopt;
  }
  m.id = std::to_string(row.id);
  return m;
}

// Unreadable or missing metadata counts as not model-only, so in doubt the message is shown.
bool is_hermes_model_only(const std::optional<std::string>& display_metadata) {
  if (!display_metadata) {
    return false;
  }
  auto v = json::parse(*display_metadata);
  if (!v) {
    return false;
  }
  // The metadata may be encoded twice, as a JSON string that itself contains the object; one such
  // layer is unwrapped.
  if (v->is_string()) {
    v = json::parse(v->get<std::string>());
    if (!v) {
      return false;
    }
  }
  if (!v->is_object()) {
    return false;
  }
  const auto* flag = json::find_member(*v, "model_only");
  if (flag == nullptr) {
    return false;
  }
  // Accepts the flag in several types: true, a number other than zero, or a non-empty string,
  // which includes "0". Null, arrays and objects count as unset.
  if (flag->is_boolean()) {
    return flag->get<bool>();
  }
  if (flag->is_number()) {
    return flag->get<double>() != 0;
  }
  return flag->is_string() && !flag->get_ref<const std::string&>().empty();
}

std::optional<HermesMessageRow> hermes_message_row_from_json(const json::Value& v) {
  if (!v.is_object()) {
    return std::nullopt;
  }
  const auto* id = json::find_member(v, "id");
  const auto* role = json::find_string(v, "role");
  if (id == nullptr || !id->is_number_integer() || role == nullptr ||
      (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX)) {
    return std::nullopt;
  }
  HermesMessageRow r;
  r.id = id->get<std::int64_t>();
  r.role = *role;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* s = json::find_string(v, key);
    return s != nullptr ? std::optional(*s) : std::nullopt;
  };
  r.content = text("content");
  r.tool_call_id = text("tool_call_id");
  r.tool_calls = text("tool_calls");
  r.tool_name = text("tool_name");
  r.display_metadata = text("display_metadata");
  r.reasoning = text("reasoning");
  if (const auto* t = json::find_member(v, "timestamp"); t != nullptr && t->is_number()) {
    r.timestamp = t->get<double>();
  }
  if (const auto* a = json::find_member(v, "active"); a != nullptr && a->is_number_integer()) {
    r.active =
        a->is_number_unsigned() && a->get<std::uint64_t>() > INT64_MAX ? 1 : a->get<std::int64_t>();
  }
  return r;
}

// Lists database sessions first, followed by the files whose id the database does not have. A file
// that cannot be read marks the scan incomplete and the rest are still listed.
std::vector<SessionMeta> scan_hermes_sessions(const Path& home, bool& incomplete) {
  const auto db = home / "state.db";
  auto db_list =
      is_hermes_wsl_db_path(db.string()) ? scan_wsl(db, incomplete) : scan_native(db, incomplete);
  std::vector<SessionMeta> files;
  for (const auto& e : read_dir_for_scan(home / "sessions", incomplete)) {
    const auto ext = e.path().extension();
    if (ext != ".json" && ext != ".jsonl") {
      continue;
    }
    auto lines = read_head_tail_lines(e.path(), 30, 10);
    if (!lines) {
      mark_scan_incomplete(incomplete, lines.error().display());
      continue;
    }
    files.push_back(scan_file(e.path(), *lines));
  }
  if (db_list.empty()) {
    return files;
  }
  std::unordered_set<std::string> ids;
  for (const auto& m : db_list) {
    ids.insert(m.session_id);
  }
  // The set holds database ids only, so two files that share an id both stay in the list.
  for (auto& m : files) {
    if (!ids.contains(m.session_id)) {
      db_list.push_back(std::move(m));
    }
  }
  return db_list;
}

Result<std::vector<SessionMessage>> load_hermes_sqlite_messages(const std::string& source) {
  const auto parsed = parse_hermes_sqlite_source(source);
  if (!parsed) {
    return fail(text_error(fmt::format("Invalid SQLite source reference: {}", source)));
  }
  const auto db = parsed->database.string();
  auto rows = TRY(is_hermes_wsl_db_path(db) ? wsl_rows(db, parsed->session_id)
                                            : native_rows(db, parsed->session_id));
  std::vector<HermesMessageRow> kept;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& r : rows) {
    // Runs before the duplicate check, so that a hidden row cannot take the place of a visible
    // copy.
    if (is_hermes_model_only(r.display_metadata)) {
      continue;
    }
    auto key = dedup_key(r);
    const auto it = at.find(key);
    if (it == at.end()) {
      // kept.size() is the index the row is about to get, so the entry must be made before the
      // push_back.
      at.emplace(std::move(key), kept.size());
      kept.push_back(std::move(r));
    } else if (std::pair(r.active, r.id) >
               std::pair(kept[it->second].active, kept[it->second].id)) {
      kept[it->second] = std::move(r);
    }
  }
  std::vector<SessionMessage> out;
  for (const auto& r : kept) {
    if (auto m = hermes_message_from_row(r)) {
      out.push_back(std::move(*m));
    }
  }
  count_user_turns(out);
  return out;
}

// The route for sessions stored as files, which applies neither the model-only filter nor the
// removal of copies.
Result<std::vector<SessionMessage>> load_hermes_messages(const Path& file) {
  std::vector<SessionMessage> out;
  TRY_VOID(parse_hermes_jsonl_session(file, out));
  count_user_turns(out);
  return out;
}

// Both paths are made canonical before they are compared, so a link or another spelling of the
// same file still matches. Path and session id must both agree before the database is opened for
// writing.
Result<bool> delete_hermes_sqlite_session(const std::string& session_id, const std::string& source,
                                          const Path& expected_db) {
  const auto parsed = parse_hermes_sqlite_source(source);
  if (!parsed) {
    return fail(text_error(fmt::format("Invalid SQLite source reference: {}", source)));
  }
  std::error_code ec;
  const auto db = fs::canonical(parsed->database, ec);
  if (ec) {
    return fail(
        text_error(fmt::format("Failed to canonicalize Hermes database path: {}", ec.message())));
  }
  const auto expected = fs::canonical(expected_db, ec);
  if (ec) {
    return fail(text_error(
        fmt::format("Failed to canonicalize expected Hermes database path: {}", ec.message())));
  }
  if (session_id != parsed->session_id) {
    return fail(text_error(fmt::format("Hermes SQLite session ID mismatch: expected {}, found {}",
                                       session_id, parsed->session_id)));
  }
  if (db != expected) {
    return fail(text_error("SQLite path does not match expected Hermes database"));
  }
  // Opened for writing, with a wait of up to 5 seconds for a lock that another process holds.
  auto conn = Connection::open(db, {.busy_timeout_ms = 5000});
  if (!conn) {
    return fail(
        text_error(fmt::format("Failed to open Hermes database: {}", conn.error().display())));
  }
  auto tx = database::Transaction::begin(*conn);
  if (!tx) {
    return fail(text_error(fmt::format("Failed to begin transaction: {}", tx.error().display())));
  }
  (void)conn->execute("DELETE FROM messages WHERE session_id = ?1", {session_id});
  auto n = conn->execute("DELETE FROM sessions WHERE id = ?1", {session_id});
  if (!n) {
    return fail(
        text_error(fmt::format("Failed to delete Hermes session: {}", n.error().display())));
  }
  if (auto st = tx->commit(); !st) {
    return fail(
        text_error(fmt::format("Failed to commit session deletion: {}", st.error().display())));
  }
  // Counts rows of the sessions table only, so false means that no session had this id.
  return *n > 0;
}

// A file that is already gone sets no error in fs::remove, so it also gives true.
Result<bool> delete_hermes_session_file(const Path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) {
    return fail(text_error(
        fmt::format("Failed to delete Hermes session file {}: {}", file.string(), ec.message())));
  }
  return true;
}

}  // namespace tallowby::session_manager::providers::hermes
