/*
 * Turns the usage records of Copilot session logs into rows of the usage ledger. A run takes the
 * known provider ids and the session-state directory, finds the logs and hands them one by one to
 * `import_log`. That skips a log whose cursor still matches, otherwise reads it from the start,
 * follows the selected model from event to event and lets `usage_entry` build a row per usable
 * record. The rows and the new cursor values go to `write_new_rows` together. A log that fails
 * adds an error text to the result and the next one is still read.
 */
#include "services/usage/session_import/copilot.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/providers_file.hpp"
#include "services/usage/session_import/ledger.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/copilot/session_logs.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;

// Stored in each row as both provider type and data source, and also passed to `write_new_rows`.
constexpr std::string_view kDataSource = "copilot_session";

// Only an unsigned JSON integer counts. A negative number, a fraction, a string or a missing
// member gives none, which lets callers fall back to another field.
std::optional<std::uint64_t> token_count(const json::Value* v) {
  if (v == nullptr || !v->is_number_unsigned()) {
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

// The first detail of the type; its count when usable.
std::optional<std::uint64_t> detail_count(const json::Value* details, std::string_view type) {
  if (details == nullptr || !details->is_array()) {
    return std::nullopt;
  }
  for (const auto& d : *details) {
    if (!d.is_object()) {
      continue;
    }
    const std::string* t = json::find_string(d, "tokenType");
    if (t != nullptr && *t == type) {
      // The search ends here even when the count is unusable; a later detail of the same type is
      // not tried.
      return token_count(json::find_member(d, "tokenCount"));
    }
  }
  return std::nullopt;
}

// Unsigned subtraction that stops at zero: 5 minus 8 gives 0 instead of wrapping to a huge count.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The usage entry of one event, or none when it has nothing to import.
std::optional<ImportedRow> usage_entry(const json::Value& event, const std::string& session_id,
                                       const std::optional<std::string>& current_model,
                                       const std::unordered_set<std::string>& provider_ids) {
  const json::Value* data = json::find_member(event, "data");
  const json::Value* usage =
      data != nullptr && data->is_object() ? json::find_member(*data, "usage") : nullptr;
  if (usage == nullptr || !usage->is_object()) {
    return std::nullopt;
  }
  const json::Value* details = nullptr;
  if (const json::Value* cu = json::find_member(*usage, "copilotUsage");
      cu != nullptr && cu->is_object()) {
    details = json::find_member(*cu, "tokenDetails");
  }
  // The detail wins over the plain field, and a detail of 0 is a value too: `cacheReadTokens` is
  // read only when the detail gives no count.
  const std::uint64_t cache_read = detail_count(details, "cache_read")
                                       .or_else([&] { return token_count(json::find_member(
                                                          *usage, "cacheReadTokens")); })
                                       .value_or(0);
  const std::uint64_t cache_write = detail_count(details, "cache_write")
                                        .or_else([&] { return token_count(json::find_member(
                                                           *usage, "cacheWriteTokens")); })
                                        .value_or(0);
  // An input detail is taken as it stands, while `inputTokens` is treated as including the cache
  // tokens. With 1000 raw, 300 read and 200 written, the input is 500; with 100 raw and the same
  // cache counts it is 0.
  std::uint64_t input = 0;
  if (auto d = detail_count(details, "input")) {
    input = *d;
  } else if (auto raw = token_count(json::find_member(*usage, "inputTokens"))) {
    input = sub_floor(sub_floor(*raw, cache_read), cache_write);
  }
  const std::uint64_t output =
      detail_count(details, "output")
          .or_else([&] { return token_count(json::find_member(*usage, "outputTokens")); })
          .value_or(0);
  if (cache_read == 0 && cache_write == 0 && input == 0 && output == 0) {
    return std::nullopt;
  }
  ImportedRow row;
  const std::string* model = json::find_string(*usage, "model");
  // A blank name becomes "unknown"; any other is stored untrimmed.
  row.model = model != nullptr && !core::trim_white_space(*model).empty() ? *model : "unknown";
  std::string event_id;
  // The event's own id comes first, then the accounting sequence, so sequence 7 gives "seq7". With
  // neither, no request id can be built and the event is dropped.
  if (const std::string* id = json::find_string(event, "id"); id != nullptr && !id->empty()) {
    event_id = *id;
  } else if (const json::Value* acc = json::find_member(*usage, "accounting");
             acc != nullptr && acc->is_object()) {
    if (auto seq = token_count(json::find_member(*acc, "sequence"))) {
      event_id = fmt::format("seq{}", *seq);
    }
  }
  if (event_id.empty()) {
    return std::nullopt;
  }
  const std::string* ts = json::find_string(event, "timestamp");
  const auto ms = ts != nullptr ? parse_timestamp_ms(*ts) : std::nullopt;
  // A record whose time is missing or unreadable is dropped, as `created_at` is derived from it.
  if (!ms) {
    return std::nullopt;
  }
  if (const json::Value* ft = json::find_member(*usage, "timeToFirstTokenMs");
      ft != nullptr && ft->is_number()) {
    const double d = ft->get<double>();
    if (d > 0) {
      const double r = std::round(d);
      // The bound is 2^63, the first double too large for a signed 64-bit integer. Converting it
      // or anything above would be undefined, so such values become the maximum.
      row.first_token_ms = r >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                      : static_cast<std::int64_t>(r);
    }
  }
  if (const json::Value* dur = json::find_member(*usage, "duration"); dur != nullptr) {
    if (dur->is_number_unsigned()) {
      const auto v = dur->get<std::uint64_t>();
      // Zero and values beyond the signed range both give 0. A duration that is not an unsigned
      // integer leaves the field at its default.
      row.latency_ms = v >= 1 && v <= static_cast<std::uint64_t>(
                                           std::numeric_limits<std::int64_t>::max())
                           ? static_cast<std::int64_t>(v)
                           : 0;
    }
  }
  row.provider_id = "_copilot_session";
  // The text before the first slash names the provider only if that id is known: "acme/model-x"
  // gives "acme" when "acme" is in the set. No slash, a leading slash or an unknown prefix keeps
  // the general id.
  if (current_model) {
    const auto slash = current_model->find('/');
    if (slash != std::string::npos && slash > 0 &&
        provider_ids.contains(current_model->substr(0, slash))) {
      row.provider_id = current_model->substr(0, slash);
    }
  }
  // The session is part of the id because a fallback such as "seq7" can occur in more than one
  // log. Session "abc" with that event gives "copilot:abc:seq7".
  row.request_id = fmt::format("copilot:{}:{}", session_id, event_id);
  row.app_type = "copilot";
  row.usage.input_tokens = saturate_u32(input);
  row.usage.output_tokens = saturate_u32(output);
  row.usage.cache_read_tokens = saturate_u32(cache_read);
  row.usage.cache_creation_tokens = saturate_u32(cache_write);
  row.session_id = session_id;
  row.provider_type = std::string(kDataSource);
  row.data_source = std::string(kDataSource);
  row.created_at = millis_to_secs(*ms);
  return row;
}

// Success is also returned for a log that is skipped. Failures to open, read or write go back to
// the caller.
Status import_log(const database::Database& db, const CursorSnapshot& snapshot,
                  const fs::path& log, const std::unordered_set<std::string>& provider_ids,
                  SessionSyncResult& total) {
  std::error_code lec;
  // `symlink_status` looks at the entry itself, so a link is skipped instead of being read through
  // to its target.
  const auto link = fs::symlink_status(log, lec);
  if (lec || fs::is_symlink(link) || fs::is_directory(link)) {
    return {};
  }
  auto st = stat_log_file(log);
  if (!st) {
    return {};
  }
  // The prefix is part of the cursor's key: with a different one no saved cursor would match and
  // the logs would be read again.
  const std::string key = "copilot:v1:" + core::utf8_lossy(log.native());
  // The saved offset must equal the file size as well as the time matching, so a log that grew, or
  // whose reading stopped short of the end, is read again.
  if (auto it = snapshot.find(key); it != snapshot.end() &&
                                    it->second.last_modified == st->mtime_ns &&
                                    it->second.last_line_offset == st->size) {
    return {};
  }
  // The directory holding the log names the session: "abc/log" belongs to session "abc".
  const std::string session_id = core::utf8_lossy(log.parent_path().filename().native());
  auto opened = core::fs::open_regular_file(log);
  if (!opened) {
    return fail(AppError::io(log.string(), opened.error()));
  }
  if (!*opened) {
    return {};
  }
  SessionSyncResult part;
  part.files_scanned = 1;
  // Reading starts at 0, not at the saved offset, because the model in force at a record may have
  // been set by a much earlier event.
  LogLineReader reader(**opened, 0);
  std::optional<std::string> current_model;
  std::vector<ImportedRow> entries;
  TRY_VOID(for_each_object_line(reader, log, [&](const json::Value& event) {
    const std::string* type = json::find_string(event, "type");
    if (type == nullptr) {
      return;
    }
    const json::Value* data = json::find_member(event, "data");
    const bool data_object = data != nullptr && data->is_object();
    // Order matters here: a selected model applies to the records after it, until another event
    // replaces it. A start or resume without `selectedModel` leaves the previous model in place.
    if ((*type == "session.start" || *type == "session.resume") && data_object) {
      if (const std::string* m = json::find_string(*data, "selectedModel")) {
        current_model = *m;
        return;
      }
    }
    if (*type == "session.model_change" && data_object) {
      if (const std::string* m = json::find_string(*data, "newModel")) {
        current_model = *m;
        return;
      }
    }
    if (*type != "session.usage_record") {
      return;
    }
    if (auto row = usage_entry(event, session_id, current_model, provider_ids)) {
      entries.push_back(std::move(*row));
    }
  }));
  // The modification time is the one taken before the log was opened. If the log is written to
  // during the read and its time changes, the next run sees a mismatch and reads it again.
  TRY_VOID(write_new_rows(db, kDataSource, entries, key, st->mtime_ns,
                          static_cast<std::int64_t>(reader.position()), part));
  // Merged only after the write succeeded, so a failed log adds nothing to the totals, not even to
  // the files scanned.
  total.merge(part);
  return {};
}

}  // namespace

SessionSyncResult sync_copilot_session_state(const database::Database& db,
                                             const CursorSnapshot& snapshot,
                                             const fs::path& session_state_dir,
                                             const std::unordered_set<std::string>& provider_ids) {
  SessionSyncResult total;
  std::vector<fs::path> dirs;
  std::error_code ec;
  // The error code forms are used so that listing does not throw. A missing directory ends the
  // loop at once and the result is simply empty.
  for (fs::directory_iterator it(session_state_dir, ec), end; !ec && it != end; it.increment(ec)) {
    dirs.push_back(it->path());
  }
  for (const fs::path& log : tools::copilot::copilot_session_logs(dirs)) {
    if (auto done = import_log(db, snapshot, log, provider_ids, total); !done) {
      total.errors.push_back(fmt::format("GitHub Copilot CLI session {}: {}",
                                         core::utf8_lossy(log.native()), done.error().display()));
    }
  }
  return total;
}

// The ids are read once for all logs. If that fails the whole call fails, unlike a problem with a
// single log.
Result<SessionSyncResult> sync_copilot_session_usage(const database::Database& db,
                                                     const CursorSnapshot& snapshot) {
  const auto ids = TRY(database::dao::get_provider_ids(db, models::AppType::Copilot));
  const fs::path home = tools::copilot::copilot_home(
      core::fs::get_home_dir(), settings::settings_snapshot().copilot_config_dir);
  return sync_copilot_session_state(db, snapshot, home / "session-state", ids);
}

}  // namespace tallowby::services::usage::session_import
