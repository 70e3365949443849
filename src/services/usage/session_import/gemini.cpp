/*
 * Reads whole chat documents and mirrors their token-bearing turns into the request log. The files
 * found under the temp folder go through import_file, which skips those unchanged since their
 * cursor, builds a row per turn and lets write_turn insert, update or skip it in a transaction of
 * its own. Because a changed file is read from the start again, the request id built from session
 * and message decides whether a turn is new, and a receipt remembers it even when its row is gone.
 * The file's cursor is saved after its turns.
 */
#include "services/usage/session_import/gemini.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "services/usage/session_import/ledger.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/gemini/session_file.hpp"

namespace tallowby::services::usage::session_import {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::SqlValue;

constexpr std::string_view kGeminiDataSource = "gemini_session";

std::uint32_t count_member(const json::Value& tokens, std::string_view key) {
  const json::Value* v = json::find_member(tokens, key);
  return v != nullptr && v->is_number_unsigned() ? saturate_u32(v->get<std::uint64_t>()) : 0;
}

// The fallback also goes into request ids, so changing it would make turns already imported under
// it look new.
std::string string_or_unknown(const json::Value& obj, std::string_view key) {
  const std::string* s = json::find_string(obj, key);
  return s != nullptr ? *s : "unknown";
}

AppError db_error(std::string_view prefix, const AppError& e) {
  return AppError::database(std::string(prefix) + e.text);
}

// The columns that decide whether a stored row still matches the chat file.
struct StoredTurn {
  std::string data_source;
  std::string model;
  std::int64_t input = 0, output = 0, cache_read = 0;
};

// Imported covers a corrected row as well as a new one.
enum class TurnOutcome { Imported, Skipped };

// Stores one turn, with three cases: no row under this id, a row from another source, or an
// earlier import of the same turn. Returning before the commit drops whatever the transaction has
// written.
Result<TurnOutcome> write_turn(Connection& conn, ImportedRow& row) {
  auto tx = database::Transaction::begin(conn);
  if (!tx) {
    return fail(db_error("开启 Gemini 会话日志事务失败: ", tx.error()));
  }
  // A row without a data source counts as a proxy row, so the source test further down leaves it
  // alone.
  auto stored = conn.query_row_optional(
      "SELECT COALESCE(data_source, 'proxy'), model, input_tokens, output_tokens, "
      "cache_read_tokens FROM proxy_request_logs WHERE request_id = ?1",
      {row.request_id}, [](const database::Row& r) -> Result<StoredTurn> {
        return StoredTurn{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_i64(2)),
                          TRY(r.get_i64(3)), TRY(r.get_i64(4))};
      });
  if (!stored) {
    return fail(db_error("查询 Gemini 会话日志失败: ", stored.error()));
  }
  // Repeating a claim is harmless, because a receipt that already exists is ignored. It belongs to
  // the open transaction and lasts only if that commits.
  auto claim = [&]() -> Status {
    auto c = conn.execute(
        "INSERT OR IGNORE INTO session_usage_dedup (data_source, request_id, semantic_id, "
        "has_entry_id) VALUES ('gemini_session', ?1, ?1, 1)",
        {row.request_id});
    if (!c) {
      return fail(db_error("记录 Gemini 会话去重收据失败: ", c.error()));
    }
    return {};
  };
  auto commit = [&]() -> Status {
    if (auto c = tx->commit(); !c) {
      return fail(db_error("提交 Gemini 会话日志事务失败: ", c.error()));
    }
    return {};
  };
  ModelPriceCache prices;
  const auto& u = row.usage;
  if (!*stored) {
    auto receipt = conn.query_row(
        "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = 'gemini_session' "
        "AND request_id = ?1)",
        {row.request_id}, [](const database::Row& r) { return r.get_i64(0); });
    if (!receipt) {
      return fail(db_error("查询 Gemini 会话去重收据失败: ", receipt.error()));
    }
    // A receipt without a row means that the turn was dealt with before, so it is not brought
    // back.
    if (*receipt != 0) {
      return TurnOutcome::Skipped;  // rolled back when `tx` goes
    }
    const ImportedUsageKey key{"gemini",         std::string(kGeminiDataSource), row.model,
                               row.created_at,   u.input_tokens,           u.output_tokens,
                               u.cache_read_tokens, 0};
    // The proxy already logged this request under another id. The receipt is committed without a
    // row, so later runs stop at the receipt test above.
    if (TRY(proxy_duplicate_exists(conn, key))) {
      TRY_VOID(claim());
      TRY_VOID(commit());
      return TurnOutcome::Skipped;
    }
    price_imported_row(conn, prices, row, row.model);
    // Receipt and row share the transaction: if the insert fails, the receipt goes too and does
    // not block a later attempt.
    TRY_VOID(claim());
    auto inserted = insert_imported_row(conn, row);
    if (!inserted) {
      return fail(AppError::database("插入 Gemini 会话日志失败: " + inserted.error().text));
    }
    TRY_VOID(commit());
    return TurnOutcome::Imported;
  }
  const StoredTurn& s = **stored;
  // The id belongs to a row from elsewhere, which must not be overwritten.
  if (s.data_source != kGeminiDataSource) {
    return TurnOutcome::Skipped;
  }
  // Also gives a receipt to a stored row that has none, which is why the unchanged case below
  // commits too.
  TRY_VOID(claim());
  // Costs are not compared, so a changed price alone does not rewrite a row. A turn stored with 50
  // output tokens that now shows 80 falls through to the update.
  if (s.model == row.model && s.input == u.input_tokens && s.output == u.output_tokens &&
      s.cache_read == u.cache_read_tokens) {
    TRY_VOID(commit());
    return TurnOutcome::Skipped;
  }
  price_imported_row(conn, prices, row, row.model);
  const SqlValue params[] = {row.model,       u.input_tokens,      u.output_tokens,
                             u.cache_read_tokens, row.cost.input,  row.cost.output,
                             row.cost.cache_read, row.cost.cache_creation, row.cost.total,
                             row.request_id};
  // Creation time and session stay as first stored; only the model, counts and costs follow the
  // file.
  auto updated = conn.execute(
      "UPDATE proxy_request_logs SET model = ?1, request_model = ?1, input_tokens = ?2, "
      "output_tokens = ?3, cache_read_tokens = ?4, input_cost_usd = ?5, output_cost_usd = ?6, "
      "cache_read_cost_usd = ?7, cache_creation_cost_usd = ?8, total_cost_usd = ?9 WHERE "
      "request_id = ?10 AND data_source = 'gemini_session'",
      std::span<const SqlValue>(params));
  if (!updated) {
    return fail(db_error("更新 Gemini 会话日志失败: ", updated.error()));
  }
  TRY_VOID(commit());
  return *updated > 0 ? TurnOutcome::Imported : TurnOutcome::Skipped;
}

// Turns are committed one by one and counted in `total` at once, so those counts stand even if
// saving the cursor fails afterwards.
Status import_file(const database::Database& db, const CursorSnapshot& snapshot,
                   const fs::path& path, std::size_t max_bytes, SessionSyncResult& total) {
  const std::string key = core::utf8_lossy(path.native());
  auto st = stat_log_file(path);
  if (!st) {
    return fail(AppError::config("无法读取文件元数据: " + st.error().message()));
  }
  // The whole file is skipped unless its modification time is later than the stored one; there is
  // no offset to resume from.
  if (auto it = snapshot.find(key);
      it != snapshot.end() && it->second.last_modified >= st->mtime_ns) {
    return {};
  }
  auto text = read_whole_log(path, max_bytes);
  if (!text) {
    if (text.error() == std::errc::file_too_large) {
      return fail(AppError::config(
          fmt::format("无法读取文件: 会话文件超过 {} MiB 上限", max_bytes / (1024 * 1024))));
    }
    return fail(AppError::config("无法读取文件: " + text.error().message()));
  }
  if (!*text) {
    return {};
  }
  auto session = tools::gemini::read_gemini_session_file(**text);
  if (!session) {
    return fail(AppError::config("JSON 解析失败"));
  }
  text->reset();  // the document is all that is needed from here on
  const json::Value* messages =
      session->is_object() ? json::find_member(*session, "messages") : nullptr;
  // A document without a message list is not an error, but its cursor is not saved, so the next
  // run reads it again.
  if (messages == nullptr || !messages->is_array()) {
    return {};
  }
  const std::string* sid = json::find_string(*session, "sessionId");
  const std::string session_part = sid != nullptr ? *sid : "unknown";
  std::int64_t handled = 0;
  for (const auto& m : *messages) {
    if (!m.is_object()) {
      continue;
    }
    const std::string* type = json::find_string(m, "type");
    const json::Value* tokens = json::find_member(m, "tokens");
    // Only messages of this type that carry a token object count as turns; user messages and
    // others are passed over.
    if (type == nullptr || *type != "gemini" || tokens == nullptr || !tokens->is_object()) {
      continue;
    }
    const std::uint32_t input = count_member(*tokens, "input");
    const std::uint32_t output = count_member(*tokens, "output");
    const std::uint32_t cached = count_member(*tokens, "cached");
    const std::uint32_t thoughts = count_member(*tokens, "thoughts");
    if (input == 0 && output == 0 && cached == 0 && thoughts == 0) {
      continue;
    }
    ++handled;
    ImportedRow row;
    row.request_id =
        fmt::format("gemini_session:{}:{}", session_part, string_or_unknown(m, "id"));
    row.provider_id = "_gemini_session";
    row.app_type = "gemini";
    row.model = string_or_unknown(m, "model");
    row.usage.input_tokens = input;
    // Thinking tokens are added to the output: 200 and 50 give 250. The sum is taken in 64 bits so
    // that it is capped at 2^32 - 1 instead of wrapping.
    row.usage.output_tokens = saturate_u32(std::uint64_t{output} + thoughts);
    row.usage.cache_read_tokens = cached;
    // Without a session id the column stays empty, although the request id uses "unknown" in its
    // place.
    row.session_id = sid != nullptr ? std::optional<std::string>(*sid) : std::nullopt;
    row.provider_type = std::string(kGeminiDataSource);
    row.data_source = std::string(kGeminiDataSource);
    row.cost_multiplier = "1.0";
    const std::string* ts = json::find_string(m, "timestamp");
    row.created_at = created_at_of(ts != nullptr ? std::optional<std::string>(*ts) : std::nullopt);
    row.input_token_semantics = 0;
    // The connection is locked for a single turn, so other users of the database can get in
    // between the turns of a long chat.
    auto outcome = [&]() -> Result<TurnOutcome> {
      auto guard = TRY(db.lock_conn());
      return write_turn(*guard, row);
    }();
    // A failed turn is logged and counted as skipped, and the loop goes on with the next one.
    if (!outcome) {
      TLOG_WARN(kLogTarget, "[GEMINI-SYNC] 插入失败 ({}): {}", row.request_id,
                outcome.error().display());
      ++total.skipped;
    } else if (*outcome == TurnOutcome::Imported) {
      ++total.imported;
    } else {
      ++total.skipped;
    }
  }
  // Uses the time taken before the file was read, so a write during the import makes the file look
  // newer on the next run. `handled` counts the turns with tokens, whatever their outcome.
  return save_line_cursor_locked(db, key, st->mtime_ns, handled);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::vector<fs::path> gemini_chat_files(const fs::path& tmp_dir) {
  std::vector<fs::path> out;
  if (!is_dir(tmp_dir)) {
    return out;
  }
  std::error_code ec;
  // Looks in the `chats` folder of each entry of the temp folder. An unreadable folder ends only
  // its own loop, and the paths keep the order the file system gives them.
  for (fs::directory_iterator p(tmp_dir, ec), end; !ec && p != end; p.increment(ec)) {
    const fs::path chats = p->path() / "chats";
    if (!is_dir(chats)) {
      continue;
    }
    std::error_code ce;
    for (fs::directory_iterator f(chats, ce); !ce && f != end; f.increment(ce)) {
      const std::string name = f->path().filename().native();
      if (!core::is_valid_utf8(name) || name.size() < 8 || !name.starts_with("session-") ||
          !tools::gemini::is_gemini_session_file(f->path())) {
        continue;
      }
      out.push_back(f->path());
    }
  }
  return out;
}

SessionSyncResult sync_gemini_tmp_dir(const database::Database& db, const CursorSnapshot& snapshot,
                                      const fs::path& tmp_dir, std::size_t max_chat_bytes) {
  SessionSyncResult total;
  const auto files = gemini_chat_files(tmp_dir);
  // Counts every chat file found, including those that import_file then skips as unchanged.
  total.files_scanned = saturate_u32(files.size());
  for (const fs::path& path : files) {
    if (auto done = import_file(db, snapshot, path, max_chat_bytes, total); !done) {
      std::string text = fmt::format("Gemini 会话文件解析失败 {}: {}",
                                     core::utf8_lossy(path.native()), done.error().display());
      TLOG_WARN(kLogTarget, "[GEMINI-SYNC] {}", text);
      total.errors.push_back(std::move(text));
    }
  }
  // Runs that import nothing write no summary, even if turns were skipped.
  if (total.imported > 0) {
    TLOG_INFO(kLogTarget, "[GEMINI-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件",
              total.imported, total.skipped, total.files_scanned);
  }
  return total;
}

Result<SessionSyncResult> sync_gemini_session_usage(const database::Database& db,
                                                    const CursorSnapshot& snapshot) {
  return sync_gemini_tmp_dir(
      db, snapshot, tools::gemini::gemini_config_dir(core::fs::get_home_dir()) / "tmp");
}

}  // namespace tallowby::services::usage::session_import
