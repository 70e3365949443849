/*
 * Lists, loads and deletes Grok Build sessions kept as folders on disk. A scan walks the roots for
 * summary.json files and turns those that parse into SessionMeta entries whose source_path is the
 * summary's path. Loading starts from that path, steps to chat_history.jsonl beside it, converts
 * its JSON lines to messages and then counts the user turns. Deletion starts from the summary too,
 * and removes the folder only after its location and its id have both been checked. Read failures
 * during a scan go to the shared incomplete flag instead of ending it.
 */
#include "session_manager/providers/grokbuild.hpp"

#include <algorithm>
#include <fstream>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "models/session_payload.hpp"
#include "session_manager/providers/blocks.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

namespace {

// Walks depth first and does not stop at a folder that holds a summary.json, so sessions nested
// below it are found as well. Matches are appended to out, which lets one vector gather several
// roots.
void collect_grok_summaries(const fs::path& dir, std::vector<fs::path>& out, bool& incomplete) {
  for (const auto& entry : read_dir_for_scan(dir, incomplete)) {
    if (is_real_dir(entry)) {
      collect_grok_summaries(entry.path(), out, incomplete);
    } else if (entry.path().filename() == "summary.json") {
      out.push_back(entry.path());
    }
  }
}

// Returns a reference to the argument or to the static none, not a copy, so the argument must
// outlive the result. A value of only white space counts as absent.
const std::optional<std::string>& non_blank(const std::optional<std::string>& s) {
  static const std::optional<std::string> none;
  return s && !trim_white_space(*s).empty() ? s : none;
}

}  // namespace

// A failed read marks the scan incomplete because a session may be missing from the list; a record
// that does not parse returns none without marking.
std::optional<SessionMeta> parse_grok_session_summary(const fs::path& summary, bool& incomplete) {
  auto bytes = core::fs::read_file_bytes(summary);
  if (!bytes) {
    mark_scan_incomplete(incomplete, AppError::io(summary.string(), bytes.error()).display());
    return std::nullopt;
  }
  // A file that does not read as the summary record is no session.
  // Bytes that are not UTF-8 read as U+FFFD rather than hiding the session.
  std::string lossy;
  auto record = models::from_text<models::GrokSessionSummary>(utf8_lossy_view(*bytes, lossy));
  if (!record) {
    return std::nullopt;
  }
  SessionMeta m;
  m.provider_id = "grokbuild";
  m.session_id = std::move(record->info.id);
  m.project_dir = std::move(record->info.cwd);
  const auto& generated = non_blank(record->generated_title);
  const auto& session_summary = non_blank(record->session_summary);
  // The generated title wins over the session summary. With a title of two spaces and a summary
  // "Fix login", generated is none, so title and summary both become "Fix login".
  if (const auto& t = generated ? generated : session_summary) {
    m.title = truncate_chars(*t, 80);
  }
  if (session_summary) {
    m.summary = truncate_chars(*session_summary, 160);
  }
  auto millis = [](const std::optional<json::Value>& v) {
    return v ? core::json_timestamp_millis(&*v) : std::nullopt;
  };
  m.created_at = millis(record->created_at);
  // updated_at is consulted only when last_active_at is absent, not when it is present but gives
  // no time.
  m.last_active_at = millis(record->last_active_at ? record->last_active_at : record->updated_at);
  m.source_path = utf8_lossy(summary.string());
  m.resume_command = "grok --resume " + m.session_id;
  return m;
}

std::vector<SessionMeta> scan_grokbuild_sessions(const std::vector<fs::path>& roots,
                                                 bool& incomplete) {
  std::vector<fs::path> summaries;
  for (const auto& root : roots) {
    collect_grok_summaries(root, summaries, incomplete);
  }
  std::vector<SessionMeta> out;
  for (const auto& s : summaries) {
    if (auto m = parse_grok_session_summary(s, incomplete)) {
      out.push_back(std::move(*m));
    }
  }
  return out;
}

Status parse_grokbuild_session(const fs::path& chat_history, std::vector<SessionMessage>& out) {
  return for_each_json_line(chat_history, [&](const core::SessionLine& line, const json::Value& rec) {
    const auto* type = json::find_string(rec, "type");
    if (type == nullptr ||
        (*type != "user" && *type != "assistant" && *type != "tool" && *type != "system")) {
      return;
    }
    const auto* content = json::find_member(rec, "content");
    // Missing content gives empty text rather than a skipped record: a tool result, or an
    // assistant line with only tool_calls, still has blocks to show.
    const std::string text = content ? json_content_text(*content) : "";
    std::vector<MessageBlock> blocks;
    if (*type == "tool") {
      const auto* cid = json::find_string(rec, "tool_call_id");
      if (cid == nullptr) {
        cid = json::find_string(rec, "call_id");
      }
      blocks.push_back(tool_result_block(cid ? *cid : "", ToolResultStatus::Unknown, text,
                                         content_ref_at_pointer(line, "/content")));
    } else {
      if (!trim_white_space(text).empty()) {
        blocks.push_back(TextBlock{text, std::nullopt});
      }
      if (*type == "assistant") {
        // Calls follow the text block. The suffix is relative to the tool_calls array, so "/0"
        // becomes "/tool_calls/0" within the line.
        auto calls = openai_tool_call_blocks(
            json::find_member(rec, "tool_calls"), [&](const std::string& suffix) {
              return std::optional<ContentRef>(
                  content_ref_at_pointer(line, "/tool_calls" + suffix));
            });
        std::move(calls.begin(), calls.end(), std::back_inserter(blocks));
      }
    }
    const auto* ts = json::find_member(rec, "timestamp");
    auto m = new_session_message(
        *type, core::json_timestamp_millis(ts ? ts : json::find_member(rec, "ts")), std::move(blocks));
    if (m.blocks.empty() && trim_white_space(m.content).empty()) {
      return;
    }
    m.injected = *type == "system";
    out.push_back(std::move(m));
  });
}

Result<std::vector<SessionMessage>> load_grokbuild_messages(const std::string& summary_path) {
  const fs::path summary(summary_path);
  // A bare file name has no parent, and the chat path would then resolve against the working
  // directory.
  if (!summary.has_parent_path()) {
    return fail(
        AppError::message(fmt::format("Invalid Grok Build session path: {}", summary_path)));
  }
  const auto chat = summary.parent_path() / "chat_history.jsonl";
  std::error_code ec;
  if (!fs::is_regular_file(chat, ec)) {
    return fail(AppError::message(
        fmt::format("Failed to open Grok Build chat history: {}", chat.string())));
  }
  std::vector<SessionMessage> out;
  TRY_VOID(parse_grokbuild_session(chat, out));
  count_user_turns(out);
  return out;
}

std::optional<std::string> grok_session_dir_removal_error(const fs::path& dir,
                                                          std::error_code outcome) {
  if (!outcome) {
    return std::nullopt;
  }
  return fmt::format("Failed to delete Grok Build session directory {}: {}",
                     core::utf8_lossy(dir.string()), outcome.message());
}

Result<bool> delete_grokbuild_session(const fs::path& source, const fs::path& root,
                                      const std::string& session_id) {
  auto err = [](std::string t) { return fail(AppError::message(std::move(t))); };
  auto below = [](const fs::path& base, const fs::path& p) {
    return p != base && core::fs::is_path_within(base, p);
  };
  // A path such as root/a/../../x starts with the root's components and still names something
  // outside it.
  auto has_dot_dot = [](const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
  };
  // The real location of `p` when it lies strictly inside the real `base`: a linked ancestor
  // must not carry the folder out of the root.
  auto real_below = [](const fs::path& base, const fs::path& p) -> std::optional<fs::path> {
    std::error_code be, pe;
    const fs::path b = fs::canonical(base, be);
    // canonical resolves links and needs the path to exist, so a missing base or folder also ends
    // in none.
    fs::path c = fs::canonical(p, pe);
    if (be || pe || c == b || !core::fs::is_path_within(b, c)) {
      return std::nullopt;
    }
    return c;
  };

  if (has_dot_dot(source) || !below(root, source)) {
    return err(
        fmt::format("Grok Build session source is outside the session root: {}", source.string()));
  }
  if (source.filename() != "summary.json") {
    return err(fmt::format("Unexpected Grok Build session source: {}", source.string()));
  }
  auto bytes = core::fs::read_file_bytes(source);
  if (!bytes) {
    return err(
        fmt::format("Failed to read Grok Build session summary: {}", os_error_text(bytes.error())));
  }
  // Bytes that are not UTF-8 read as U+FFFD rather than hiding the session.
  std::string lossy;
  auto record = models::from_text<models::GrokSessionSummary>(utf8_lossy_view(*bytes, lossy));
  if (!record) {
    return err(fmt::format("Failed to parse Grok Build session summary: {}",
                           record.error().display()));
  }
  if (record->info.id != session_id) {
    return err(fmt::format("Grok Build session ID mismatch: expected {}, found {}", session_id,
                           record->info.id));
  }
  const auto folder = source.parent_path();
  if (folder.empty()) {
    return err(fmt::format("Invalid Grok Build session path: {}", source.string()));
  }
  // The source check does not cover this: root/summary.json lies below the root, yet its parent is
  // the root itself. The canonical comparison also catches a root spelled with a trailing slash,
  // which differs as a path but not once resolved.
  const auto real_folder = below(root, folder) ? real_below(root, folder) : std::nullopt;
  if (!real_folder) {
    return err(fmt::format("Refusing to delete Grok Build session directory outside its root: {}",
                           folder.string()));
  }
  // Keeps a summary.json placed in a parent folder from taking the sessions below it along, since
  // remove_all is recursive.
  if (folder.filename() != session_id) {
    return err(
        fmt::format("Grok Build session directory does not match session ID: {}", folder.string()));
  }
  std::error_code ec;
  // Removes the resolved path that was checked. If folder were itself a link, remove_all on it
  // would delete only the link.
  fs::remove_all(*real_folder, ec);
  if (auto text = grok_session_dir_removal_error(folder, ec)) {
    return err(std::move(*text));
  }
  return true;
}

}  // namespace tallowby::session_manager::providers
