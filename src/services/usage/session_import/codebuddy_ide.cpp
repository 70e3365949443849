/*
 * Imports completed requests from CodeBuddy conversation indexes into the usage database.
 * sync_codebuddy_ide_root walks down to the conversation folders and calls import_conversation on
 * each, adding to one running total; a failure is noted there and the walk goes on. Two filters
 * prevent double import: the cursor snapshot skips an index whose time and size are unchanged, and
 * the receipts table skips single requests already stored from an index that did change. The stamp
 * is taken before the index is read, so text added in between shows up as a change on the next
 * run.
 */
#include "services/usage/session_import/codebuddy_ide.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <unordered_set>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "platform/xdg.hpp"
#include "services/codebuddy_ide_usage.hpp"
#include "services/usage/session_import/ledger.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/provider_data.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Part of the receipt's identity: the lookup below and write_new_rows both use it. With another
// value, earlier receipts would no longer match and old requests would be imported again.
constexpr std::string_view kDataSource = "codebuddy_ide_session";
// Starting value handed to the message-file search, set afresh for each request.
constexpr std::uint32_t kMessageTries = 3;

// No bound of its own: an index is as large as its conversation.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

// A read error, something that is not a regular file and malformed JSON all end as nullopt, so the
// caller cannot tell them apart.
std::optional<json::Value> read_json(const fs::path& path) {
  auto bytes = read_whole_log(path, kUnbounded);
  if (!bytes || !*bytes) {
    return std::nullopt;
  }
  auto doc = json::parse(**bytes);
  return doc ? std::optional<json::Value>(std::move(*doc)) : std::nullopt;
}

// The first conversation with a matching id decides. A selectedModelId that is a string settles
// the model; the modelMap lookup by request type is reached when there is none. The other paths
// end in "unknown", so a row always gets a model text.
std::string workspace_model(const std::optional<json::Value>& workspace,
                            const std::string& conversation_id, const std::string& type) {
  if (!workspace || !workspace->is_object()) {
    return "unknown";
  }
  const json::Value* list = json::find_member(*workspace, "conversations");
  if (list == nullptr || !list->is_array() || list->empty()) {
    return "unknown";
  }
  for (const auto& c : *list) {
    if (!c.is_object()) {
      continue;
    }
    const std::string* id = json::find_string(c, "id");
    if (id == nullptr || *id != conversation_id) {
      continue;
    }
    std::optional<std::string> model;
    if (const std::string* selected = json::find_string(c, "selectedModelId")) {
      model = tools::normalize_model_id(*selected);
    } else if (const json::Value* map = json::find_member(c, "modelMap");
               map != nullptr && map->is_object()) {
      if (const std::string* m = json::find_string(*map, type)) {
        model = tools::normalize_model_id(*m);
      }
    }
    return model.value_or("unknown");
  }
  return "unknown";
}

Status import_conversation(const database::Database& db, const CursorSnapshot& snapshot,
                           const fs::path& workspace_dir, const fs::path& conversation_dir,
                           std::optional<std::optional<json::Value>>& workspace,
                           SessionSyncResult& total) {
  const fs::path index = conversation_dir / "index.json";
  // Taken before the read: should the file grow in between, the older stamp is stored and the next
  // run reads it again.
  auto st = stat_log_file(index);
  if (!st) {
    return {};
  }
  const std::string key = "codebuddy-ide:v1:" + core::utf8_lossy(index.native());
  // For this importer last_line_offset holds the whole file size, not a resume position.
  if (auto it = snapshot.find(key); it != snapshot.end() &&
                                    it->second.last_modified == st->mtime_ns &&
                                    it->second.last_line_offset == st->size) {
    return {};
  }
  // The outer optional says whether loading was tried, the inner one whether it worked. A failed
  // load is remembered too, so the other conversations of the workspace do not repeat it.
  if (!workspace) {
    workspace = read_json(workspace_dir / "index.json");
  }
  auto bytes = read_whole_log(index, kUnbounded);
  if (!bytes) {
    return fail(AppError::io(index.string(), bytes.error()));
  }
  if (!*bytes) {
    return {};  // not a regular file
  }
  // Kept apart from total and merged on the two paths that succeed, so a database error leaves the
  // running total without half-counted figures.
  SessionSyncResult part;
  part.files_scanned = 1;
  auto doc = json::parse(**bytes);
  // Counts as scanned, but write_new_rows is not reached, so no stamp is stored and the next run
  // tries this index again.
  if (!doc) {
    total.merge(part);
    return {};
  }
  std::vector<SessionUsageEntry> items;
  if (const json::Value* requests = doc->is_object() ? json::find_member(*doc, "requests") : nullptr;
      requests != nullptr && requests->is_array()) {
    for (const auto& r : *requests) {
      if (auto item = codebuddy_ide_request_usage(r)) {
        items.push_back(std::move(*item));
      }
    }
  }
  // The receipts are looked up in a block of their own, which gives the connection back before
  // message files are read and before write_new_rows is handed db.
  std::unordered_set<std::string> known;
  {
    auto guard = TRY(db.lock_conn());
    auto stmt = TRY(guard->prepare_cached(
        "SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND request_id = ?2"));
    for (const auto& item : items) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      stmt->reset();
      TRY_VOID(stmt->bind_all({kDataSource, item.request_id}));
      if (TRY(stmt->step())) {
        known.insert(item.request_id);
      }
    }
  }
  const std::string conversation_id =
      conversation_dir.has_filename() ? core::utf8_lossy(conversation_dir.filename().native()) : "";
  std::vector<ImportedRow> rows;
  for (const auto& item : items) {
    if (known.contains(item.request_id)) {
      ++part.skipped;
      continue;
    }
    // Reached through the item, not by position: requests that yielded no usage were left out of
    // items, so the two lists do not line up.
    const json::Value& request = *item.source;
    const json::Value* started = json::find_member(request, "startedAt");
    // An unsigned value above INT64_MAX would turn negative in the int64 conversion below. A
    // request without a usable start time gets no row and is not counted as skipped.
    if (started == nullptr || !started->is_number_integer() ||
        (started->is_number_unsigned() &&
         started->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      continue;
    }
    const std::string* type = json::find_string(request, "type");
    std::optional<std::string> model;
    if (const json::Value* messages = json::find_member(request, "messages");
        messages != nullptr && messages->is_array()) {
      std::uint32_t tries = kMessageTries;
      model = codebuddy_conversation_model(*messages, conversation_dir, tries);
    }
    ImportedRow row;
    row.request_id = item.request_id;
    row.provider_id = "_codebuddy_session";
    row.app_type = "codebuddy";
    // The model from the request's own messages wins; the workspace list is the fallback.
    row.model = model ? *model
                      : workspace_model(*workspace, conversation_id, type ? *type : std::string());
    row.usage = item.usage;
    row.session_id = conversation_id;
    row.provider_type = std::string(kDataSource);
    row.data_source = std::string(kDataSource);
    row.created_at = millis_to_secs(started->get<std::int64_t>());
    rows.push_back(std::move(row));
  }
  // Called even with no new rows, because the key and stamp that let the next run skip this index
  // travel with this call.
  TRY_VOID(write_new_rows(db, kDataSource, rows, key, st->mtime_ns, st->size, part));
  total.merge(part);
  return {};
}

}  // namespace

std::vector<fs::path> list_subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    // symlink_status looks at the entry itself, so a link to a folder is left out. Its own error
    // code lets one unreadable entry be passed over without ending the loop.
    const auto status = it->symlink_status(se);
    if (!se && fs::is_directory(status)) {
      out.push_back(it->path());
    }
  }
  return out;
}

SessionSyncResult sync_codebuddy_ide_root(const database::Database& db,
                                          const CursorSnapshot& snapshot, const fs::path& root) {
  std::vector<fs::path> workspaces;
  for (const auto& a : list_subdirectories(root)) {
    for (const auto& b : list_subdirectories(a)) {
      for (const auto& c : list_subdirectories(b)) {
        // The layout is root/a/b/c/history/workspace/conversation/index.json, with three levels of
        // freely named folders above the fixed "history". A missing level lists as empty and adds
        // nothing.
        for (auto& w : list_subdirectories(c / "history")) {
          workspaces.push_back(std::move(w));
        }
      }
    }
  }
  SessionSyncResult total;
  for (const fs::path& workspace_dir : workspaces) {
    // Declared per workspace, so its conversations share one load and the next workspace starts
    // unloaded.
    std::optional<std::optional<json::Value>> workspace;  // loaded on first need
    for (const fs::path& conversation : list_subdirectories(workspace_dir)) {
      if (auto done = import_conversation(db, snapshot, workspace_dir, conversation, workspace,
                                          total);
          !done) {
        total.errors.push_back(fmt::format("CodeBuddy IDE conversation {}: {}",
                                           (conversation / "index.json").string(),
                                           done.error().display()));
      }
    }
  }
  return total;
}

Result<SessionSyncResult> sync_codebuddy_ide_session_usage(const database::Database& db,
                                                           const CursorSnapshot& snapshot) {
  return sync_codebuddy_ide_root(db, snapshot,
                                 platform::data_home() / "CodeBuddyExtension" / "Data");
}

}  // namespace tallowby::services::usage::session_import
