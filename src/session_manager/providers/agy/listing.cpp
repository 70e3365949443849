/*
 * Builds the session list store by store, then merges by session id. Within a store, index rows
 * are first turned into sessions keyed by id, and the transcript folders are then matched against
 * them, each match being moved out of the map. What remains in the map afterwards are
 * conversations without a listed transcript, which are appended last. The database paths seen on
 * the way are collected so that the trajectory cache can be pruned at the end.
 */
#include "session_manager/providers/agy/listing.hpp"

#include <map>
#include <set>
#include <unordered_map>

#include "core/hex.hpp"
#include "core/session_text.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers::agy {

namespace fs = std::filesystem;
using tools::antigravity::AgyStoreRoot;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The first string in the JSON array decides. If its URL is not a usable local one the result is
// none, and later entries are not tried.
std::optional<std::string> project_dir_of(const std::string& uris) {
  auto doc = json::parse(uris);
  if (!doc || !doc->is_array()) {
    return std::nullopt;
  }
  for (const auto& v : *doc) {
    if (v.is_string()) {
      return local_path_of_file_url(v.get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

// A blank title falls back to the first 80 characters of the user's request, and the summary takes
// up to 160. With neither present, the title stays unset for list_store to fill from the
// transcript or a fallback.
SessionMeta meta_from_row(const tools::antigravity::AgySummaryRow& row, const AgyStoreRoot& store) {
  SessionMeta m;
  m.provider_id = "agy";
  m.session_id = row.id;
  const auto title = trim_white_space(row.title);
  const auto request = std::string(
      trim_white_space(tools::antigravity::strip_user_request(trim_white_space(row.preview))));
  if (!title.empty()) {
    m.title = std::string(title);
  } else if (!request.empty()) {
    m.title = truncate_chars(request, 80);
  }
  if (!request.empty()) {
    m.summary = truncate_chars(request, 160);
  }
  m.project_dir = project_dir_of(row.workspace_uris);
  // A zero or negative time is treated as unknown, which makes list_store look for one in the
  // transcript.
  if (auto t = agy_index_time(row.last_modified_time); t && *t > 0) {
    m.last_active_at = t;
  }
  m.resume_command = tools::antigravity::agy_resume_command(store, row.id);
  return m;
}

std::vector<SessionMeta> list_store(const AgyStoreRoot& store) {
  namespace ag = tools::antigravity;
  std::vector<SessionMeta> out;
  const auto& brain = store.brain;
  const auto base = brain.has_parent_path() ? brain.parent_path() : brain;
  const auto conversations = base / "conversations";
  const bool has_conversations = is_dir(conversations);
  const auto canon_brain = ag::canonical_or_none(brain);
  const auto canon_base = ag::canonical_or_none(base);
  std::set<std::string> hidden;
  std::set<fs::path> met;
  std::map<std::string, SessionMeta> indexed;
  const auto index = ag::read_agy_index(base);
  for (const auto& row : index.rows) {
    if (!ag::is_valid_agy_id(row.id)) {
      continue;
    }
    if (row.nesting_depth > 0 || !row.agent_name.empty()) {
      // Remembered, not just skipped, so that the transcript pass below leaves the same
      // conversation out.
      hidden.insert(row.id);
      continue;
    }
    // Not added to hidden: if the index is incomplete, the transcript pass may still list this
    // conversation.
    if (row.step_count <= 0) {
      continue;
    }
    const auto db = ag::agy_conversation_db_path(conversations, canon_base, row.id);
    // With a conversations folder, a row needs a database or at least a transcript to count.
    // Without the folder and without a database there is nothing to check against, so the row is
    // accepted as it stands.
    if (has_conversations || db) {
      if (!db) {
        if (!ag::agy_transcript_path(brain, canon_brain, row.id)) {
          continue;
        }
      } else {
        // Recorded before the hidden test, so that hidden conversations are also in the set handed
        // to the cache pruning.
        met.insert(*db);
        if (ag::is_hidden_trajectory(*db)) {
          continue;
        }
      }
    }
    indexed[row.id] = meta_from_row(row, store);
  }
  for (const auto& [id, transcript] : ag::list_agy_conversation_dirs(brain, canon_brain)) {
    if (hidden.contains(id)) {
      continue;
    }
    SessionMeta m;
    bool from_index = false;
    // Extracting removes the entry from the map, so the loop over the leftovers cannot list it a
    // second time.
    if (auto node = indexed.extract(id)) {
      m = std::move(node.mapped());
      from_index = true;
    } else if (index.complete) {
      continue;
    } else {
      if (auto db = ag::agy_conversation_db_path(conversations, canon_base, id)) {
        met.insert(*db);
        if (ag::is_hidden_trajectory(*db)) {
          continue;
        }
      }
      m.provider_id = "agy";
      m.session_id = id;
      m.resume_command = ag::agy_resume_command(store, id);
    }
    bool user_input = false;
    // The transcript is read only when the index left the title or the last activity time open.
    if (!(m.title && m.last_active_at)) {
      if (auto records = ag::agy_transcript_records(transcript)) {
        if (auto request = ag::first_user_request(*records)) {
          if (!m.title) {
            m.title = truncate_chars(*request, 80);
          }
          if (!m.summary) {
            m.summary = truncate_chars(*request, 160);
          }
        }
        std::optional<std::int64_t> first;
        std::optional<std::int64_t> latest;
        for (const auto& r : *records) {
          const auto t = core::json_timestamp_millis(json::find_member(r.value, "created_at"));
          if (t) {
            // The creation time is the first readable timestamp in file order, while the latest is
            // a maximum. Times 50, 20, 70 give 50 and 70.
            first = first ? first : t;
            latest = latest ? std::max(*latest, *t) : *t;
          }
          const auto* type = json::find_string(r.value, "type");
          user_input = user_input || (type != nullptr && *type == "USER_INPUT");
        }
        if (!m.created_at) {
          m.created_at = first;
        }
        if (!m.last_active_at) {
          m.last_active_at = latest;
        }
      }
    } else {
      user_input = true;
    }
    if (!m.title) {
      // A folder unknown to the index, with no title and no user input, is dropped. An indexed
      // conversation is kept and gets a fallback title.
      if (!from_index && !user_input) {
        continue;
      }
      m.title = agy_fallback_title(m.project_dir, id);
    }
    m.source_path = transcript.string();
    out.push_back(std::move(m));
  }
  // These sessions have no source_path, which is what lets list_agy_stores replace them with an
  // entry from another store.
  for (auto& [id, m] : indexed) {
    if (!m.title) {
      m.title = agy_fallback_title(m.project_dir, id);
    }
    out.push_back(std::move(m));
  }
  std::optional<fs::path> key = ag::canonical_or_none(conversations);
  // The conversations folder may be gone. Its path is then built from the resolved base so that
  // the cache can still be pruned under that folder.
  if (!key && canon_base) {
    key = *canon_base / "conversations";
  }
  if (key) {
    ag::prune_trajectory_cache(*key, met);
  }
  return out;
}

}  // namespace

std::optional<std::string> local_path_of_file_url(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || ascii_lower(url.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  auto rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto host = rest.substr(0, slash);
  if (!host.empty() && ascii_lower(host) != "localhost") {
    return std::nullopt;
  }
  auto path = rest.substr(slash);
  // Cut before decoding, so an escaped %3F or %23 stays part of the file name.
  path = path.substr(0, path.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Both hex digits must be present: a path ending in "%4" gives none. "%2F" decodes to 2 * 16
      // + 15 = 47, a slash.
      if (i + 2 >= path.size() + 0 || core::hex_digit_value(path[i + 1]) < 0 ||
          core::hex_digit_value(path[i + 2]) < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(core::hex_digit_value(path[i + 1]) * 16 +
                               core::hex_digit_value(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  // Checked after decoding, because escapes such as %00 or %FF can introduce bytes that the URL
  // text did not show.
  if (!is_valid_utf8(out) || out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> agy_index_time(const std::string& text) {
  if (auto t = core::json_timestamp_millis(json::Value(text))) {
    return t;
  }
  // "2026-03-01 10:00:00.123" (UTC, no zone).
  if (text.size() < 19 || text[10] != ' ') {
    return std::nullopt;
  }
  auto rfc = text;
  rfc[10] = 'T';
  rfc += 'Z';
  return core::json_timestamp_millis(json::Value(rfc));
}

// "/home/u/demo" gives "demo". A trailing slash makes the file name empty, so the path segments
// are tried instead. A blank or non-UTF-8 name falls through to the id.
std::string agy_fallback_title(const std::optional<std::string>& project_dir, std::string_view id) {
  if (project_dir) {
    const auto name = fs::path(*project_dir).filename().string();
    const auto trimmed = trim_white_space(name);
    if (is_valid_utf8(name) && !trimmed.empty()) {
      return std::string(trimmed);
    }
    if (name.empty()) {
      if (auto seg = split_path_segments(*project_dir)) {
        return *seg;
      }
    }
  }
  return std::string(id);
}

std::vector<SessionMeta> list_agy_stores(const std::vector<AgyStoreRoot>& stores) {
  std::vector<SessionMeta> out;
  // Maps a session id to its position in out. Positions stay valid while the vector grows, and a
  // replacement keeps the place of the entry it supersedes.
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& store : stores) {
    for (auto& m : list_store(store)) {
      const auto it = at.find(m.session_id);
      if (it == at.end()) {
        at.emplace(m.session_id, out.size());
        out.push_back(std::move(m));
      } else if (!out[it->second].source_path && m.source_path) {
        out[it->second] = std::move(m);
      }
    }
  }
  return out;
}

std::vector<SessionMeta> scan_agy_sessions(const tools::antigravity::AgyStoreInputs& in) {
  return list_agy_stores(tools::antigravity::agy_store_roots(in));
}

}  // namespace tallowby::session_manager::providers::agy
