/*
 * Reads a session log line by line, requires a valid header, then gives each later JSON object a
 * running index. Entries with an identity become nodes in a map from id to parent and index. After
 * the last line, select_pi_branch walks that map from the newest node towards the root, and the
 * indices it meets form the shown branch. Title, first user text, last text and last activity are
 * gathered in the same loop from the whole file, so they can come from entries outside that
 * branch.
 */
#include "session_manager/providers/pi/parser.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/session_text.hpp"
#include "core/unicode.hpp"
#include "session_manager/providers/jsonl_sessions.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPiLog = "tallowby_lib::session_manager::providers::pi";

// The trimmed string when it is a non-empty string, else nothing.
std::optional<std::string> nonempty_trimmed(const json::Value& obj, std::string_view key) {
  const auto* s = json::find_string(obj, key);
  if (s == nullptr) {
    return std::nullopt;
  }
  const auto t = trim_white_space(*s);
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

AppError pi_error(std::string text) { return AppError::message(std::move(text)); }

}  // namespace

// With a (index 1, no parent), b (2, parent a) and c (3, parent a), leaf c yields {3, 1} and
// leaves the abandoned b out. An empty leaf yields an empty set, and a walk cut short keeps the
// indices collected so far.
std::unordered_set<std::uint64_t> select_pi_branch(
    const std::unordered_map<std::string, PiTreeNode>& nodes, const std::optional<std::string>& leaf,
    std::string_view display_name) {
  std::unordered_set<std::uint64_t> selected;
  std::unordered_set<std::string> visited;
  std::optional<std::string> at = leaf;
  while (at) {
    // The id is recorded before the lookup, so an entry that names itself or a descendant as
    // parent ends the loop on its second visit.
    if (!visited.insert(*at).second) {
      TLOG_DEBUG(kPiLog, "{} session tree contains a cycle at entry {}; stopping traversal",
                 display_name, *at);
      break;
    }
    const auto it = nodes.find(*at);
    if (it == nodes.end()) {
      TLOG_DEBUG(kPiLog, "{} session tree references missing entry {}; stopping traversal",
                 display_name, *at);
      break;
    }
    selected.insert(it->second.index);
    at = it->second.parent_id;
  }
  return selected;
}

Status check_pi_session_size(const PiSessionProfile& profile, const fs::path& path,
                             bool& incomplete) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    incomplete = true;
    return fail(pi_error(fmt::format("Failed to inspect {} session: {}", profile.display_name,
                                     os_error_text(ec))));
  }
  // A file of exactly the limit passes. An oversized one fails without setting the flag, since its
  // size could be read.
  if (size > kMaxPiSessionBytes) {
    return fail(pi_error(fmt::format("{} session exceeds the {}-byte safety limit",
                                     profile.display_name, kMaxPiSessionBytes)));
  }
  return {};
}

Result<ParsedPiSession> parse_pi_session_file(const PiSessionProfile& profile, const fs::path& path,
                                              bool& incomplete) {
  const auto name = profile.display_name;
  TRY_VOID(check_pi_session_size(profile, path, incomplete));
  std::ifstream in;
  if (const auto ec = core::fs::open_regular_stream(path, in)) {
    incomplete = true;
    return fail(pi_error(fmt::format("Failed to open {} session: {}", name, os_error_text(ec))));
  }
  ParsedPiSession out;
  bool header_seen = false;
  std::uint64_t index = 0;
  std::unordered_map<std::string, PiTreeNode> nodes;
  std::optional<std::string> previous;
  core::LineReader reader(in);
  for (;;) {
    auto next = reader.next_line();
    if (!next) {
      incomplete = true;
      return fail(pi_error(
          fmt::format("Failed to read {} session: {}", name, next.error().display())));
    }
    if (!*next) {
      break;
    }
    // One bad byte in a long log must not hide the session: such bytes read as U+FFFD.
    std::string lossy;
    const auto text = trim_ascii_space(core::utf8_lossy_view((*next)->bytes, lossy));
    if (text.empty()) {
      continue;
    }
    // A line that does not parse is skipped without taking an index, so a half-written last line
    // costs only itself.
    auto parsed = json::parse(text);
    // Values that are no object hold no entry: the rendering pass skips them alike.
    if (!parsed || (header_seen && !parsed->is_object())) {
      continue;
    }
    const auto& v = *parsed;
    if (!header_seen) {
      const auto type = json_string_or_empty(v, "type");
      // Title entries may precede the header only in profiles that accept them; elsewhere such a
      // line fails the header check below. A blank title still marks the title as set, to nothing.
      if (profile.accepts_title_entries && v.is_object() && type == "title") {
        out.title = nonempty_trimmed(v, "title");
        continue;
      }
      if (!v.is_object() || type != "session") {
        return fail(
            pi_error(fmt::format("{} session header must be the first valid JSON entry", name)));
      }
      const auto* id = json::find_string(v, "id");
      if (id == nullptr || !core::is_valid_session_id(*id)) {
        return fail(pi_error(fmt::format("{} session header has an invalid ID", name)));
      }
      const auto* version = json::find_member(v, "version");
      // A missing or unusable version counts as 1, while an explicit 0 is refused.
      const std::uint64_t ver = json::non_negative_integer(version).value_or(1);
      if (ver == 0) {
        return fail(pi_error(fmt::format("Unsupported {} session version: {}", name, 0)));
      }
      out.header.id = *id;
      out.header.version = ver;
      out.header.cwd = json_string_or_empty(v, "cwd");
      out.header.timestamp = core::json_timestamp_millis(json::find_member(v, "timestamp"));
      if (profile.accepts_title_entries) {
        out.header.title = nonempty_trimmed(v, "title");
        // The header's title is only a fallback: an earlier title entry wins, even a blank one.
        if (!out.title && out.header.title) {
          out.title = out.header.title;
        }
      }
      header_seen = true;
      continue;
    }
    // The first object after the header gets index 1. Objects of unknown type or without an
    // identity use up a number too, so the selected indices are positions among all such objects.
    if (++index > kMaxPiEntries) {
      return fail(pi_error(
          fmt::format("{} session exceeds the {}-entry safety limit", name, kMaxPiEntries)));
    }
    const auto type = json_string_or_empty(v, "type");
    if (type == "session_info") {
      out.title = nonempty_trimmed(v, "name");
    } else if (type == "message") {
      const auto* msg = json::find_member(v, "message");
      const std::string role = msg && msg->is_object() ? json_string_or_empty(*msg, "role") : "";
      if (role == "user" || role == "assistant") {
        const auto* content = json::find_member(*msg, "content");
        std::string body = content ? json_content_text(*content) : std::string();
        if (!trim_white_space(body).empty()) {
          auto time = core::json_timestamp_millis(json::find_member(*msg, "timestamp"));
          if (!time) {
            time = core::json_timestamp_millis(json::find_member(v, "timestamp"));
          }
          // The maximum keeps activity from going back when entries are out of order: 500 followed
          // by 300 stays 500.
          if (time) {
            out.last_activity = std::max(out.last_activity.value_or(*time), *time);
          }
          if (role == "user" && !out.first_user_text) {
            out.first_user_text = body;
          }
          out.last_text = std::move(body);
        }
      }
    }
    if (auto node = pi_entry_identity(v, out.header.version, index, previous)) {
      if (nodes.contains(node->id)) {
        TLOG_DEBUG(kPiLog, "{} session contains duplicate entry ID {}; using the latest entry",
                   name, node->id);
      }
      // A repeated id overwrites its node, so children naming that id as parent reach the later
      // entry and its parent.
      nodes[node->id] = PiTreeNode{node->parent_id, index};
      previous = node->id;
    }
  }
  if (!header_seen) {
    return fail(pi_error(fmt::format("{} session has no valid header", name)));
  }
  // The leaf is the last entry in file order that had an identity, not the one with the latest
  // timestamp.
  out.selected = select_pi_branch(nodes, previous, name);
  return out;
}

}  // namespace tallowby::session_manager::providers
