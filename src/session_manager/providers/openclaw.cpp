/*
 * Lists, loads and deletes OpenClaw transcripts, which are JSONL files. A scan reads the head and
 * tail of each transcript and prefers the display names of the agent's index as titles. Loading
 * feeds the entries into one PiRenderState and turns that into messages at the end. Deletion finds
 * the session ID with the same reader as the scan, so it compares the ID that was listed, and then
 * edits the index before it removes the file.
 */
#include "session_manager/providers/openclaw.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "session_manager/providers/jsonl_sessions.hpp"
#include "session_manager/providers/pi/render.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

// Bounds the retries in remove_openclaw_index_entries: an index that keeps changing ends in an
// error, not an endless loop.
constexpr int kIndexRounds = 5;

std::string message_text(const json::Value& message) {
  const auto* content = message.is_object() ? json::find_member(message, "content") : nullptr;
  std::string text = content ? json_content_text(*content) : std::string();
  // Drops the marker line and what follows it: "Hi\n[message_id: 7]" becomes "Hi". A marker at the
  // very start, with no newline before it, stays.
  if (const auto cut = text.find("\n[message_id:"); cut != std::string::npos) {
    text.resize(cut);
  }
  return std::string(trim_white_space(text));
}

// Names are optional: an index that is missing, unreadable or not an object gives an empty map,
// and titles then come from the transcript. If two entries share a sessionId, the later one wins.
std::map<std::string, std::string> read_display_names(const fs::path& index) {
  std::map<std::string, std::string> out;
  auto bytes = core::fs::read_file_bytes(index);
  if (!bytes) {
    return out;
  }
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) {
    return out;
  }
  for (const auto& [key, entry] : doc->items()) {
    if (!entry.is_object()) {
      continue;
    }
    const auto* id = json::find_string(entry, "sessionId");
    const auto* name = json::find_nonempty_string(entry, "displayName");
    if (id != nullptr && name != nullptr) {
      out[*id] = *name;
    }
  }
  return out;
}

AppError index_error(const char* what, const fs::path& index, const std::string& detail) {
  return AppError::message(
      fmt::format("{} OpenClaw sessions index {}: {}", what, index.string(), detail));
}

}  // namespace

std::optional<SessionMeta> read_openclaw_session_meta(
    const fs::path& path, const std::map<std::string, std::string>* display_names,
    bool& incomplete) {
  auto lines = read_head_tail_lines(path, 10, 30);
  if (!lines) {
    mark_scan_incomplete(incomplete, lines.error().display());
    return std::nullopt;
  }
  std::optional<std::int64_t> created;
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::string> first_text;
  std::optional<std::string> first_user;
  for (const auto& line : lines->head) {
    // Stops early once all five values are known; if one stays missing, the whole head is read.
    // `created` comes from the first line with a usable timestamp, whatever its type.
    if (created && id && cwd && first_text && first_user) {
      break;
    }
    auto v = json::parse(line);
    if (!v || !v->is_object()) {
      continue;
    }
    const auto ts = core::json_timestamp_millis(json::find_member(*v, "timestamp"));
    if (!created) {
      created = ts;
    }
    const auto type = json_string_or_empty(*v, "type");
    if (type == "session") {
      if (const auto* s = json::find_string(*v, "id"); s && !id) {
        id = *s;
      }
      if (const auto* s = json::find_string(*v, "cwd"); s && !cwd) {
        cwd = *s;
      }
    } else if (type == "message") {
      const auto* message = json::find_member(*v, "message");
      if (message == nullptr) {
        continue;
      }
      auto text = message_text(*message);
      if (text.empty()) {
        continue;
      }
      // This copy must come before first_text moves the string away. Other roles can fill
      // first_text too, so title and summary may stem from different messages.
      if (!first_user && message->is_object() && json_string_or_empty(*message, "role") == "user") {
        first_user = text;
      }
      if (!first_text) {
        first_text = std::move(text);
      }
    }
  }
  std::optional<std::int64_t> last;
  // Goes backwards to the last line with a usable time, passing over lines that do not parse, such
  // as one only partly written.
  for (auto it = lines->tail.rbegin(); it != lines->tail.rend() && !last; ++it) {
    auto v = json::parse(*it);
    if (v && v->is_object()) {
      last = core::json_timestamp_millis(json::find_member(*v, "timestamp"));
    }
  }
  // Without an ID in the head, the file name serves: s1.jsonl gives "s1". A name that is not UTF-8
  // yields no session.
  if (!id) {
    const auto stem = path.stem().string();
    if (!is_valid_utf8(stem)) {
      return std::nullopt;
    }
    id = stem;
  }
  SessionMeta m;
  m.provider_id = "openclaw";
  m.session_id = *id;
  // The title is the index's name, else the first user text, else one made from cwd; each step
  // runs only while the title is unset.
  if (display_names != nullptr) {
    if (const auto at = display_names->find(*id); at != display_names->end()) {
      m.title = truncate_chars(at->second, 80);
    }
  }
  if (!m.title && first_user) {
    m.title = truncate_chars(*first_user, 80);
  }
  if (!m.title && cwd) {
    m.title = split_path_segments(*cwd);
  }
  if (first_text) {
    m.summary = truncate_chars(*first_text, 160);
  }
  m.project_dir = cwd;
  m.created_at = created;
  m.last_active_at = last;
  m.source_path = utf8_lossy(path.string());
  return m;
}

std::vector<SessionMeta> scan_openclaw_sessions(const fs::path& openclaw_dir, bool& incomplete) {
  std::vector<SessionMeta> out;
  for (const auto& agent : read_dir_for_scan(openclaw_dir / "agents", incomplete)) {
    if (!is_dir_for_scan(incomplete, agent.path())) {
      continue;
    }
    const auto sessions = agent.path() / "sessions";
    if (!is_dir_for_scan(incomplete, sessions)) {
      continue;
    }
    const auto entries = read_dir_for_scan(sessions, incomplete);
    const auto names = read_display_names(sessions / "sessions.json");
    for (const auto& e : entries) {
      // Compares the last extension, so sessions.json and a name such as a.jsonl.bak are both
      // passed over.
      if (e.path().extension() != ".jsonl") {
        continue;
      }
      if (auto m = read_openclaw_session_meta(e.path(), &names, incomplete)) {
        out.push_back(std::move(*m));
      }
    }
  }
  return out;
}

Result<std::vector<SessionMessage>> load_openclaw_messages(const fs::path& path) {
  PiRenderState state;
  TRY_VOID(read_openclaw_entries(path, [&](const json::Value& entry, std::uint64_t offset,
                                           std::uint32_t length,
                                           const std::optional<std::string>& id) {
    parse_pi_session_entry(state, entry, {offset, length}, id);
  }));
  return finish_pi_render_state(std::move(state));
}

Status remove_openclaw_index_entries(const fs::path& index, const std::string& session_id,
                                     const std::string& transcript_path,
                                     const OpenClawIndexHook& before_replace) {
  auto read = [&]() -> Result<std::string> {
    auto bytes = core::fs::read_file_bytes(index);
    if (!bytes) {
      return fail(index_error("Failed to read", index, os_error_text(bytes.error())));
    }
    return std::move(*bytes);
  };
  auto bytes = TRY(read());
  for (int round = 0; round < kIndexRounds; ++round) {
    auto doc = json::parse(bytes);
    if (!doc || !doc->is_object()) {
      return fail(index_error("Failed to parse", index,
                              doc ? std::string("not a JSON object") : doc.error().message));
    }
    json::Value kept = json::Value::object();
    for (const auto& [key, entry] : doc->items()) {
      // An entry goes when its ID or its sessionFile matches; the file is compared as exact text.
      // Entries that are not objects are kept.
      const bool same_id =
          entry.is_object() && json_string_or_empty(entry, "sessionId") == session_id;
      const auto* file = entry.is_object() ? json::find_string(entry, "sessionFile") : nullptr;
      if (same_id || (file != nullptr && *file == transcript_path)) {
        continue;
      }
      kept[key] = entry;
    }
    if (before_replace) {
      before_replace();
    }
    // OpenClaw may have written the index since it was read: its entries must not be lost.
    auto now = TRY(read());
    // `kept` is valid only for the bytes it was computed from. If they differ now, the new bytes
    // become the input of the next round and the removal is worked out again from them.
    if (now != bytes) {
      bytes = std::move(now);
      continue;
    }
    if (auto written = core::fs::write_json_file(index, kept); !written) {
      return fail(index_error("Failed to update", index, written.error().display()));
    }
    return {};
  }
  return fail(index_error("Failed to update", index, "the index kept changing"));
}

Result<bool> delete_openclaw_session(const fs::path& path, const std::string& session_id,
                                     const OpenClawIndexHook& before_replace) {
  // The flag is not needed, since a failed read is an error here anyway. No display names are
  // passed because only the ID is compared.
  bool ignored = false;
  const auto meta = read_openclaw_session_meta(path, nullptr, ignored);
  if (!meta) {
    return fail(AppError::message(
        fmt::format("Failed to parse OpenClaw session metadata: {}", path.string())));
  }
  if (meta->session_id != session_id) {
    return fail(AppError::message(fmt::format("OpenClaw session ID mismatch: expected {}, found {}",
                                              session_id, meta->session_id)));
  }
  const auto index = path.parent_path() / "sessions.json";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling sessions.json counts as present and its
  // failed read stops the deletion. With the index done first, such a failure leaves the
  // transcript in place and the deletion can be repeated.
  if (fs::exists(fs::symlink_status(index, ec))) {
    TRY_VOID(remove_openclaw_index_entries(index, session_id, path.string(), before_replace));
  }
  // remove returns false with no error code when the file does not exist, which is the "not found"
  // case.
  if (!fs::remove(path, ec) || ec) {
    return fail(AppError::message(fmt::format("Failed to delete OpenClaw session file {}: {}",
                                              path.string(),
                                              ec ? os_error_text(ec) : std::string("not found"))));
  }
  return true;
}

}  // namespace tallowby::session_manager::providers
