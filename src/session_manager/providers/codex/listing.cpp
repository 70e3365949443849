/*
 * Turns rollout logs into session entries and removes them on request. scan_codex_sessions gathers
 * the thread names, collects and dedupes the files, hands them to the cached scan with
 * parse_rollout_for_cache, and lays the names over the returned titles last. read_rollout_head
 * supplies a few lines of a log and parse_rollout_meta works on those alone, so a value outside
 * them stays empty or falls back to the file name or file time. Deletion runs the same parse, so
 * listing and deletion agree on a file's id.
 */
#include "session_manager/providers/codex/listing.hpp"

#include <chrono>
#include <fstream>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "database/sqlite.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/codex/patterns.hpp"
#include "session_manager/providers/codex/records.hpp"
#include "session_manager/text.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/rollout.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::session_manager::providers::codex {

namespace fs = std::filesystem;
namespace history = tools::codex::history;

namespace {

// Leaves out titles that merely repeat the first user message, as parse_rollout_meta finds the
// prompt by itself. The IS NULL test is needed because a comparison with NULL is not true in SQL,
// so without it a titled thread lacking a first message would be lost.
constexpr std::string_view kThreadTitles =
    "SELECT id, title FROM threads WHERE title <> '' AND (first_user_message IS NULL OR "
    "TRIM(title) <> TRIM(first_user_message))";

// Does not look at the role: the head loop of parse_rollout_meta checks for "user" itself, while
// the tail loop takes a message of any role as the summary.
bool is_prompt_candidate(const json::Value& line) {
  const auto* type = json::find_string(line, "type");
  const auto* payload = json::find_member(line, "payload");
  if (type == nullptr || *type != "response_item" || payload == nullptr || !payload->is_object()) {
    return false;
  }
  const auto* ptype = json::find_string(*payload, "type");
  return ptype != nullptr && *ptype == "message";
}

// Gives nothing for text that the program put into the user role, so the caller goes on to the
// next candidate line instead of titling the session with instructions.
std::optional<std::string> user_prompt(std::string_view text) {
  const auto t = trim_white_space(text);
  if (t.empty() || t.starts_with("# AGENTS.md") || t.starts_with("<environment_context>")) {
    return std::nullopt;
  }
  if (code_point_count(t) >= 28 && t.starts_with("# Context from my IDE setup:")) {
    return extract_ide_request(t);
  }
  return std::string(t);
}

std::optional<std::string> last_path_segment(const std::optional<std::string>& dir) {
  if (!dir) {
    return std::nullopt;
  }
  auto seg = split_path_segments(*dir);
  if (!seg || seg->empty()) {
    return std::nullopt;
  }
  return seg;
}

}  // namespace

// Takes up to 10 lines from the start and 30 from the end of a plain file. A compressed one yields
// only its start, because its end can be reached only by inflating everything before it; the
// modification time then stands in for the last activity.
Result<RolloutHead> read_rollout_head(const Path& path) {
  RolloutHead out;
  if (!history::is_jsonl_zst_path(path)) {
    auto ht = TRY(read_head_tail_lines(path, 10, 30));
    out.head = std::move(ht.head);
    out.tail = std::move(ht.tail);
    return out;
  }
  auto reader = history::RolloutReader::open(path);
  if (!reader) {
    return fail(AppError::io(path.string(), reader.error()));
  }
  while (out.head.size() < 10) {
    auto line = (*reader)->next_line();
    if (!line) {
      break;
    }
    out.head.push_back(is_valid_utf8(*line) ? std::move(*line) : utf8_lossy(*line));
  }
  // next_line returns nothing at the end of the log and on a failure alike, so the error has to be
  // asked for after the loop.
  if ((*reader)->error()) {
    return fail(AppError::io(path.string(), (*reader)->error()));
  }
  std::error_code ec;
  const auto mtime = fs::last_write_time(path, ec);
  if (!ec) {
    const auto sys = fs::file_time_type::clock::to_sys(mtime);
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(sys).time_since_epoch().count();
    if (ms >= 0) {
      out.file_time = ms;
    }
  }
  return out;
}

// Reads the head forwards, where the first value found wins, and the tail backwards, where the
// newest wins. The title comes from the thread name, then the first prompt, then the last segment
// of the working directory.
std::optional<SessionMeta> parse_rollout_meta(const Path& path, const RolloutHead& head,
                                              const std::map<std::string, std::string>& names) {
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::int64_t> created;
  std::optional<std::string> prompt;
  for (const auto& text : head.head) {
    if (id && cwd && created && prompt) {
      break;
    }
    auto line = json::parse(text);
    if (!line || !line->is_object()) {
      continue;
    }
    if (!created) {
      created = core::json_timestamp_millis(json::find_member(*line, "timestamp"));
    }
    const auto* type = json::find_string(*line, "type");
    const auto* payload = json::find_member(*line, "payload");
    if (type != nullptr && *type == "session_meta" && payload != nullptr && payload->is_object()) {
      const auto* source = json::find_member(*payload, "source");
      if (source != nullptr && source->is_object() && source->contains("subagent")) {
        return std::nullopt;
      }
      if (const auto* v = json::find_string(*payload, "id"); v && !id) {
        id = *v;
      }
      if (const auto* v = json::find_string(*payload, "cwd"); v && !cwd) {
        cwd = *v;
      }
      // Reached only if neither this line nor an earlier one had a usable time of its own; the
      // payload's time is the second choice.
      if (!created) {
        created = core::json_timestamp_millis(json::find_member(*payload, "timestamp"));
      }
    }
    if (!prompt && is_prompt_candidate(*line)) {
      const auto& p = (*line)["payload"];
      const auto* role = json::find_string(p, "role");
      const auto* content = json::find_member(p, "content");
      if (role != nullptr && *role == "user" && content != nullptr) {
        prompt = user_prompt(json_content_text(*content));
      }
    }
  }
  std::optional<std::int64_t> last_active;
  std::optional<std::string> latest;
  for (auto it = head.tail.rbegin(); it != head.tail.rend() && !(last_active && latest); ++it) {
    auto line = json::parse(*it);
    if (!line || !line->is_object()) {
      continue;
    }
    if (!last_active) {
      last_active = core::json_timestamp_millis(json::find_member(*line, "timestamp"));
    }
    if (!latest && is_prompt_candidate(*line)) {
      const auto* content = json::find_member((*line)["payload"], "content");
      if (content != nullptr) {
        auto text = json_content_text(*content);
        if (!trim_white_space(text).empty()) {
          latest = std::move(text);
        }
      }
    }
  }
  // A log whose first lines hold no usable id can still be identified by the UUID in its file
  // name.
  if (!id) {
    id = find_codex_uuid(path.filename().string());
    if (!id) {
      return std::nullopt;
    }
  }
  SessionMeta m;
  m.provider_id = "codex";
  m.session_id = *id;
  if (auto name = names.find(*id); name != names.end()) {
    m.title = truncate_chars(name->second, 80);
  } else if (prompt) {
    m.title = truncate_chars(*prompt, 80);
  } else {
    m.title = last_path_segment(cwd);
  }
  if (latest) {
    m.summary = truncate_chars(*latest, 160);
  }
  m.project_dir = cwd;
  m.created_at = created;
  // A plain file without a time in its tail has no file_time either, so the field then stays
  // empty.
  m.last_active_at = last_active ? last_active : head.file_time;
  m.source_path = path.string();
  m.resume_command = "codex resume " + resume_id_argument(m.session_id);
  return m;
}

// Passes no names on purpose: the result goes into the cache, and a thread can be renamed without
// its rollout file changing. scan_codex_sessions applies the current names after each scan.
Result<std::optional<SessionMeta>> parse_rollout_for_cache(const Path& path) {
  auto head = TRY(read_rollout_head(path));
  return parse_rollout_meta(path, head, {});
}

// A source that cannot be opened or queried is logged and passed over, so the listing still works
// with the names from the others. Within the index file a later line for the same id replaces an
// earlier one.
std::map<std::string, std::string> read_codex_thread_names(const Path& codex_dir,
                                                           std::string_view config_text,
                                                           const Path& home) {
  std::map<std::string, std::string> names;
  const auto index = codex_dir / "session_index.jsonl";
  std::error_code ec;
  if (fs::exists(index, ec)) {
    std::ifstream in;
    if (const auto open_ec = core::fs::open_regular_stream(index, in)) {
      TLOG_WARN(kCodexLogTarget, "Failed to open Codex session index {}: {}", index.string(),
                os_error_text(open_ec));
    } else {
      std::string line;
      LineArena arena;
      while (std::getline(in, line)) {
        arena.strings.clear();
        auto entry = parse_session_index_entry(line, arena);
        if (!entry) {
          continue;
        }
        const auto id = trim_white_space(entry->id);
        const auto name = trim_white_space(entry->thread_name);
        if (!id.empty() && !name.empty()) {
          names[std::string(id)] = std::string(name);
        }
      }
    }
  }
  for (const auto& db : history::codex_state_db_candidates(codex_dir, config_text, home)) {
    if (!fs::exists(db, ec) || !history::keep_codex_state_db_candidate(db)) {
      continue;
    }
    auto conn = database::Connection::open(db, {.read_only = true, .busy_timeout_ms = 2000});
    if (!conn) {
      TLOG_WARN(kCodexLogTarget, "Failed to open Codex state database {}: {}", db.string(),
                conn.error().display());
      continue;
    }
    auto stmt = conn->prepare(kThreadTitles);
    if (!stmt) {
      TLOG_WARN(kCodexLogTarget, "Failed to prepare Codex thread title query for {}: {}",
                db.string(), stmt.error().display());
      continue;
    }
    // Rows are gathered apart and merged only after the query has run through, so a database that
    // fails halfway contributes nothing instead of a partial set.
    std::map<std::string, std::string> rows;
    auto done = stmt->for_each([&](const database::Row& row) {
      auto id = row.get_text(0);
      auto title = row.get_text(1);
      if (!id || !title) {
        return;
      }
      const auto i = trim_white_space(*id);
      const auto t = trim_white_space(*title);
      if (!i.empty() && !t.empty()) {
        rows[std::string(i)] = std::string(t);
      }
    });
    if (!done) {
      TLOG_WARN(kCodexLogTarget, "Failed to query Codex thread titles from {}: {}", db.string(),
                done.error().display());
      continue;
    }
    for (auto& [k, v] : rows) {
      names[k] = std::move(v);
    }
  }
  return names;
}

std::vector<Path> codex_session_roots(const Path& codex_dir) {
  return {codex_dir / "sessions", codex_dir / "archived_sessions"};
}

ScanCache& codex_scan_cache() {
  static ScanCache cache;
  return cache;
}

std::vector<SessionMeta> scan_codex_sessions(const Path& codex_dir, const Path& home,
                                             ScanCache& cache, bool& incomplete) {
  const auto config = tools::codex::read_codex_config_text(codex_dir);
  const auto names = read_codex_thread_names(codex_dir, config ? *config : std::string(), home);
  std::vector<Path> files;
  for (const auto& root : codex_session_roots(codex_dir)) {
    collect_files_recursive(root, incomplete, history::is_rollout_file_path, files);
  }
  // A session can exist both plain and compressed; without this step it could be listed twice.
  files = history::dedupe_compressed_rollouts(std::move(files));
  auto sessions = scan_files_cached(cache, files, incomplete, parse_rollout_for_cache);
  for (auto& s : sessions) {
    if (auto name = names.find(s.session_id); name != names.end()) {
      s.title = truncate_chars(name->second, 80);
    }
  }
  return sessions;
}

// Parses the file again before touching it, so a path that no longer belongs to the expected
// session is refused. A source that is already gone counts as a failure, while a missing twin does
// not.
Result<bool> delete_codex_session(const Path& source, const std::string& session_id) {
  auto parse_error = [&] {
    return fail(AppError::message(
        fmt::format("Failed to parse Codex session metadata: {}", source.string())));
  };
  auto head = read_rollout_head(source);
  if (!head) {
    return parse_error();
  }
  auto meta = parse_rollout_meta(source, *head, {});
  if (!meta) {
    return parse_error();
  }
  if (meta->session_id != session_id) {
    return fail(AppError::message(fmt::format("Codex session ID mismatch: expected {}, found {}",
                                              session_id, meta->session_id)));
  }
  std::error_code ec;
  if (!fs::remove(source, ec) || ec) {
    return fail(AppError::message(fmt::format("Failed to delete Codex session file {}: {}",
                                              source.string(), os_error_text(ec))));
  }
  // The twin of "x.jsonl" is "x.jsonl.zst" and the other way round. If it stayed behind, the next
  // scan could list the deleted session again.
  const auto twin = history::is_jsonl_zst_path(source) ? history::plain_twin(source)
                                                       : Path(source.string() + ".zst");
  fs::remove(twin, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::message(fmt::format("Failed to delete Codex session file {}: {}",
                                              twin.string(), os_error_text(ec))));
  }
  return true;
}

}  // namespace tallowby::session_manager::providers::codex
