/*
 * Lists WorkBuddy sessions and loads the messages of one. A listing walks the project folders,
 * builds a record from each file and leaves out files that give none, so one bad file costs only
 * its own entry. Loading reads a single file and passes a failure on to the caller.
 */
#include "session_manager/providers/workbuddy.hpp"

#include "core/unicode.hpp"
#include "session_manager/providers/jsonl_sessions.hpp"
#include "session_manager/providers/turns.hpp"
#include "session_manager/providers/utils.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager::providers {

namespace fs = std::filesystem;

std::vector<fs::path> project_session_files(const fs::path& projects_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator projects(projects_dir, ec), end; !ec && projects != end;
       projects.increment(ec)) {
    // A separate error code per project, so a folder that cannot be read is passed over while the
    // outer walk goes on.
    std::error_code inner;
    if (!projects->is_directory(inner)) {
      continue;
    }
    for (fs::directory_iterator files(projects->path(), inner); !inner && files != end;
         files.increment(inner)) {
      std::error_code type_ec;
      if (files->path().extension() == ".jsonl" && files->is_regular_file(type_ec)) {
        out.push_back(files->path());
      }
    }
  }
  return out;
}

std::optional<SessionMeta> parse_workbuddy_session_meta(const fs::path& path) {
  WorkBuddyDescription d;
  // A file without a first prompt is no session, even when it was read without trouble.
  if (!scan_workbuddy_session_file(path, d) || !d.first_prompt) {
    return std::nullopt;
  }
  SessionMeta m;
  m.provider_id = "workbuddy";
  if (d.session_id) {
    m.session_id = *d.session_id;
  } else {
    // The file name stands in for a missing id. A name that is not UTF-8 is refused, since a
    // repaired id would no longer match it.
    const auto stem = path.stem().string();
    if (!is_valid_utf8(stem)) {
      return std::nullopt;
    }
    m.session_id = stem;
  }
  const auto& prompt = *d.first_prompt;
  // Without an "ai-title" only the prompt's first line is used: "Fix build\nlog below" gives "Fix
  // build". With no line break, find returns npos and substr keeps the whole prompt.
  m.title = truncate_chars(d.ai_title ? *d.ai_title : prompt.substr(0, prompt.find('\n')), 80);
  m.summary = truncate_chars(prompt, 200);
  m.project_dir = d.cwd;
  m.created_at = d.first_active;
  m.last_active_at = d.last_active;
  m.source_path = utf8_lossy(path.string());
  return m;
}

std::vector<SessionMeta> scan_workbuddy_sessions(const fs::path& projects_dir) {
  std::vector<SessionMeta> out;
  for (const auto& f : project_session_files(projects_dir)) {
    if (auto m = parse_workbuddy_session_meta(f)) {
      out.push_back(std::move(*m));
    }
  }
  return out;
}

Result<std::vector<SessionMessage>> load_workbuddy_messages(const fs::path& path) {
  std::vector<SessionMessage> out;
  TRY_VOID(parse_workbuddy_session(path, out));
  count_user_turns(out);
  return out;
}

}  // namespace tallowby::session_manager::providers
