/*
 * Lists Kimi sessions and deletes single ones. A scan walks the group folders and their entries,
 * and keeps an entry when its state parses, it is neither archived nor a child, and its main log
 * exists. Deletion takes the path of such a log, checks it against the root and the session ID,
 * and removes the session folder before it writes the index line and the dirty marker. Both sides
 * use is_safe_kimi_session_id: a session whose ID fails it is still listed, but without a resume
 * command, and cannot be deleted.
 */
#include "session_manager/providers/kimi/sessions.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/session_text.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKimiLog = "tallowby_lib::session_manager::providers::kimi";

std::optional<json::Value> read_state(const fs::path& session_dir) {
  // The first file that both reads and parses wins, so a damaged state.json falls through to
  // session-meta/state.json.
  for (const auto& p : {session_dir / "state.json", session_dir / "session-meta" / "state.json"}) {
    auto bytes = core::fs::read_file_bytes(p);
    if (!bytes) {
      continue;
    }
    // Bytes that are not UTF-8 read as U+FFFD rather than hiding the session.
    std::string lossy;
    if (auto v = json::parse(utf8_lossy_view(*bytes, lossy))) {
      return std::move(*v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> project_dir_of(const json::Value& state) {
  // The first key present decides: a "cwd" that is not a string gives no directory, and neither
  // "workDir" nor /custom/cwd is tried after it.
  for (const char* key : {"cwd", "workDir"}) {
    if (const auto* v = json::find_member(state, key)) {
      return v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
    }
  }
  const auto* v = json_at_pointer(state, "/custom/cwd");
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<SessionMeta> kimi_session_meta(const fs::path& home, const fs::path& dir) {
  const auto state = read_state(dir);
  if (!state) {
    return std::nullopt;
  }
  // A state that is valid JSON but not an object skips these filters and is still listed, without
  // title, summary, times or directory.
  if (state->is_object()) {
    const auto* archived = json::find_member(*state, "archived");
    if (archived != nullptr && archived->is_boolean() && archived->get<bool>()) {
      return std::nullopt;
    }
    const auto* kind = json_at_pointer(*state, "/custom/session_kind");
    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "child") {
      return std::nullopt;
    }
  }
  const auto wire = dir / "agents" / "main" / "wire.jsonl";
  std::error_code ec;
  if (!fs::is_regular_file(wire, ec)) {
    return std::nullopt;
  }
  SessionMeta m;
  m.provider_id = "kimi";
  m.session_id = utf8_lossy(dir.filename().string());
  if (state->is_object()) {
    if (const auto* t = json::find_string(*state, "title")) {
      m.title = *t;
    }
    if (const auto* p = json::find_string(*state, "lastPrompt")) {
      m.summary = std::string(p->substr(0, byte_offset_of_char(*p, 200)));
    }
    m.project_dir = project_dir_of(*state);
    m.created_at = core::json_timestamp_millis(json::find_member(*state, "createdAt"));
    m.last_active_at = core::json_timestamp_millis(json::find_member(*state, "updatedAt"));
  }
  m.source_path = wire.string();
  // The ID goes into the command unquoted, so it must need no shell quoting; the home path can
  // hold anything and is quoted.
  if (is_safe_kimi_session_id(m.session_id)) {
    m.resume_command = fmt::format("KIMI_CODE_HOME={} kimi --session {}",
                                   shell_single_quote(home.string()), m.session_id);
  }
  return m;
}

}  // namespace

bool is_safe_kimi_session_id(std::string_view id) {
  if (id.empty()) {
    return false;
  }
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::vector<fs::path> kimi_session_roots(const fs::path& kimi_home) {
  return {kimi_home / "sessions"};
}

std::vector<SessionMeta> scan_kimi_sessions(const fs::path& kimi_home) {
  std::vector<SessionMeta> out;
  std::error_code ec;
  for (fs::directory_iterator groups(kimi_home / "sessions", ec), end; !ec && groups != end;
       groups.increment(ec)) {
    // A group has its own error code: a plain file or unreadable folder here ends just the inner
    // loop, while an error in ec ends the scan with the sessions found so far.
    std::error_code inner;
    for (fs::directory_iterator sessions(groups->path(), inner); !inner && sessions != end;
         sessions.increment(inner)) {
      if (auto m = kimi_session_meta(kimi_home, sessions->path())) {
        out.push_back(std::move(*m));
      }
    }
  }
  return out;
}

Result<bool> delete_kimi_session(const fs::path& root, const fs::path& source,
                                 const std::string& session_id) {
  if (!is_safe_kimi_session_id(session_id)) {
    return fail(AppError::message("Invalid Kimi session ID"));
  }
  // Works on the path text without touching the disk. With root /k/sessions, the source
  // /k/sessions/g/s1/agents/main/wire.jsonl gives five parts: g, s1, agents, main, wire.jsonl. A
  // source outside root starts with "..", and an absolute path against a relative one gives an
  // empty result.
  const auto rel = source.lexically_relative(root);
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    parts.push_back(c.string());
  }
  if (rel.empty() || parts.size() != 5 || parts[0] == ".." || parts[2] != "agents" ||
      parts[3] != "main" || parts[4] != "wire.jsonl") {
    return fail(AppError::message(
        fmt::format("Unexpected Kimi session source: {}", source.string())));
  }
  // Three levels above wire.jsonl is the session folder, s1 in the example. Its name must equal
  // the given ID, so a mismatched pair deletes nothing.
  const auto dir = source.parent_path().parent_path().parent_path();
  if (dir.filename().string() != session_id) {
    return fail(AppError::message(
        fmt::format("Kimi session directory does not match session ID: {}", dir.string())));
  }
  if (const auto ec = remove_path_no_follow(dir)) {
    return fail(AppError::message(fmt::format("Failed to delete Kimi session directory {}: {}",
                                              dir.string(), os_error_text(ec))));
  }
  // The folder is gone by now, so later failures are logged and the call still returns true. The
  // index file lies beside root, the markers inside it.
  if (root.has_parent_path()) {
    const std::string line =
        json::dump_compact(json::Value{{"sessionId", session_id}, {"deleted", true}}) + "\n";
    // Kimi Code appends to this file too: one O_APPEND write keeps both lines whole.
    if (const auto ec = core::fs::append_file_once(root.parent_path() / "session_index.jsonl", line)) {
      TLOG_WARN(kKimiLog, "Failed to record Kimi session deletion in session_index.jsonl: {}",
                os_error_text(ec));
    }
  }
  const auto marker_dir = root / ".index-dirty";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto marked = core::fs::create_dir_all_checked(marker_dir);
  if (marked) {
    marked = core::fs::write_file_atomic(marker_dir / fmt::format("{}.{}", session_id, now), "");
  }
  if (!marked) {
    TLOG_WARN(kKimiLog, "Failed to mark Kimi session index dirty: {}", marked.error().display());
  }
  return true;
}

}  // namespace tallowby::session_manager::providers
