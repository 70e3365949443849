/*
 * Reads usage out of append-only JSONL logs, picking up each log where the last run stopped. The
 * folder scan yields logs paired with an optional owning session, and the import loop takes them
 * one at a time: compare with the cursor snapshot, seek, turn complete lines into rows, then write
 * the rows and the new cursor together. The loop knows nothing of the record format; that lives in
 * the row function carried by the source, so another tool can reuse the loop with its own prefix,
 * label and rule. Errors stay with the log that caused them.
 */
#include "services/usage/session_import/codebuddy.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/provider_data.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Returns success for a log that has nothing to read or can't be statted. Any failure returns
// before the write completes, so the log is tried again from its old cursor.
Status import_log(const database::Database& db, const CursorSnapshot& snapshot,
                  const AppendedLogSource& source, const OwnedLog& log, SessionSyncResult& total) {
  const fs::path& path = log.first;
  const auto st = stat_log_file(path);
  if (!st) {
    return {};
  }
  const std::string key = std::string(source.key_prefix) + core::utf8_lossy(path.native());
  std::int64_t start = 0;
  if (auto it = snapshot.find(key); it != snapshot.end()) {
    // Both must match. A log that ended in a half-written line has an offset below its size, so it
    // is read again even if its time is unchanged.
    if (it->second.last_modified == st->mtime_ns && it->second.last_line_offset == st->size) {
      return {};
    }
    // With a cursor at 900, a log of 1200 bytes resumes at 900, while one cut to 400 is read from
    // 0.
    if (it->second.last_line_offset >= 0 && it->second.last_line_offset <= st->size) {
      start = it->second.last_line_offset;
    }
  }
  auto opened = core::fs::open_regular_file(path);
  if (!opened) {
    return fail(AppError::io(path.string(), opened.error()));
  }
  if (!*opened) {
    return {};
  }
  if (auto sought = (*opened)->seek(static_cast<std::uint64_t>(start)); !sought) {
    return fail(AppError::io(path.string(), sought.error()));
  }
  LogLineReader reader(**opened, static_cast<std::uint64_t>(start));
  std::vector<ImportedRow> rows;
  TRY_VOID(for_each_object_line(reader, path, [&](const json::Value& record) {
    if (auto row = source.row_of(record, log.second)) {
      rows.push_back(std::move(*row));
    }
  }));
  // Merged only after the write succeeds, so a failed log adds neither rows nor a scanned file to
  // the total.
  SessionSyncResult part;
  part.files_scanned = 1;
  // The time stored is the one taken before reading, so lines appended during the read leave a
  // mismatch that the next run notices.
  TRY_VOID(write_new_rows(db, source.data_source, rows, key, st->mtime_ns,
                          static_cast<std::int64_t>(reader.position()), part));
  total.merge(part);
  return {};
}

bool has_jsonl_extension(const fs::path& p) {
  return p.extension() == ".jsonl" && core::is_valid_utf8(p.filename().native());
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

SessionSyncResult import_appended_logs(const database::Database& db,
                                       const CursorSnapshot& snapshot,
                                       const AppendedLogSource& source,
                                       const std::vector<OwnedLog>& logs) {
  SessionSyncResult total;
  for (const OwnedLog& log : logs) {
    if (auto done = import_log(db, snapshot, source, log, total); !done) {
      total.errors.push_back(fmt::format("{} {}: {}", source.error_label, log.first.string(),
                                         done.error().display()));
    }
  }
  return total;
}

std::vector<OwnedLog> codebuddy_session_files(const fs::path& projects_dir) {
  std::vector<OwnedLog> top;
  std::error_code ec;
  for (fs::directory_iterator p(projects_dir, ec), end; !ec && p != end; p.increment(ec)) {
    // A separate error code per project: a stray file or unreadable folder ends only the inner
    // loop, not the outer scan.
    std::error_code pe;
    for (fs::directory_iterator f(p->path(), pe); !pe && f != end; f.increment(pe)) {
      if (has_jsonl_extension(f->path()) && is_regular(f->path())) {
        top.emplace_back(f->path(), std::nullopt);
      }
    }
  }
  // A copy, because the loop below holds references into the first list while this one grows.
  std::vector<OwnedLog> out = top;
  for (const auto& [log, owner] : top) {
    // For "p/s1.jsonl" this gives "p/s1", so "p/s1/subagents" is searched and its logs are owned
    // by "s1".
    fs::path beside = log;
    beside.replace_extension();
    const std::string session = core::utf8_lossy(beside.filename().native());
    std::error_code se;
    for (fs::directory_iterator f(beside / "subagents", se), end; !se && f != end;
         f.increment(se)) {
      if (f->path().extension() == ".jsonl") {
        out.emplace_back(f->path(), session);
      }
    }
  }
  return out;
}

std::optional<ImportedRow> codebuddy_record_row(const json::Value& record,
                                                const std::optional<std::string>& owner) {
  const std::string* type = json::find_string(record, "type");
  const std::string* role = json::find_string(record, "role");
  if (type == nullptr ||
      !(*type == "function_call" || (*type == "message" && role != nullptr && *role == "assistant"))) {
    return std::nullopt;
  }
  const json::Value* data = json::find_member(record, "providerData");
  if (data == nullptr) {
    return std::nullopt;
  }
  const auto counts = tools::codebuddy_usage_from_json(*data);
  // Records with all four counts at zero carry no usage and would only add empty rows.
  if (!counts || (counts->input_tokens == 0 && counts->output_tokens == 0 &&
                  counts->cache_read_tokens == 0 && counts->cache_write_tokens == 0)) {
    return std::nullopt;
  }
  const std::string* sid = json::find_string(record, "sessionId");
  const std::string session = sid != nullptr ? *sid : "unknown";
  std::string request_id;
  const std::string* message_id = data->is_object() ? json::find_string(*data, "messageId") : nullptr;
  const auto step =
      json::signed_integer(data->is_object() ? json::find_member(*data, "stepSeq") : nullptr);
  // Records of one step share an id, such as "codebuddy:s1:m7:2", so the step counts once. Without
  // both parts, the record's own id is used; with neither, the record is dropped, since nothing
  // could identify it on a later read.
  if (message_id != nullptr && step) {
    request_id = fmt::format("codebuddy:{}:{}:{}", session, *message_id, *step);
  } else if (const std::string* id = json::find_string(record, "id")) {
    request_id = fmt::format("codebuddy:{}:{}", session, *id);
  } else {
    return std::nullopt;
  }
  const auto ts = json::signed_integer(json::find_member(record, "timestamp"));
  if (!ts) {
    return std::nullopt;
  }
  ImportedRow row;
  row.request_id = std::move(request_id);
  row.provider_id = "_codebuddy_session";
  row.app_type = "codebuddy";
  row.model = tools::codebuddy_model_id(*data).value_or("unknown");
  // Counts too large for 32 bits are capped instead of wrapping to a small number.
  row.usage.input_tokens = saturate_u32(counts->input_tokens);
  row.usage.output_tokens = saturate_u32(counts->output_tokens);
  row.usage.cache_read_tokens = saturate_u32(counts->cache_read_tokens);
  row.usage.cache_creation_tokens = saturate_u32(counts->cache_write_tokens);
  // A sub-agent's usage is filed under its parent session, while the request id keeps the session
  // named in the record.
  row.session_id = owner ? *owner : session;
  row.provider_type = "codebuddy_session";
  row.data_source = "codebuddy_session";
  row.created_at = millis_to_secs(*ts);
  return row;
}

SessionSyncResult sync_codebuddy_projects(const database::Database& db,
                                          const CursorSnapshot& snapshot,
                                          const fs::path& projects_dir) {
  const AppendedLogSource source{"codebuddy:", "codebuddy_session", "CodeBuddy session",
                                 &codebuddy_record_row};
  return import_appended_logs(db, snapshot, source, codebuddy_session_files(projects_dir));
}

Result<SessionSyncResult> sync_codebuddy_session_usage(const database::Database& db,
                                                       const CursorSnapshot& snapshot) {
  return sync_codebuddy_projects(db, snapshot,
                                 tools::codebuddy_projects_dir(core::fs::get_home_dir()));
}

}  // namespace tallowby::services::usage::session_import
