/*
 * Keeps model prices in step between a JSON file that users can edit and the database table that
 * usage costs are computed from. Operations on the table or the sync settings first bring the
 * file's prices and deletions into the database, then take the file lock and read the file again
 * before changing it. Where both locks are needed, the file lock is taken before the database
 * connection. Price changes write the file and commit the transaction together. Past usage costs
 * are filled in afterwards, outside both locks.
 */
#include "services/pricing/model_pricing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/decimal.hpp"
#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "database/pricing_seed.hpp"
#include "database/sqlite.hpp"
#include "database/usage_queries.hpp"
#include "models/list_filters.hpp"
#include "models/record_impl.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::pricing {
namespace {

namespace fs = std::filesystem;
using models::ModelPricingInfo;
using models::ModelsDevSyncConfig;

constexpr std::string_view kTarget = "tallowby_lib::services::model_pricing";
constexpr std::size_t kMaxSyncErrorChars = 1000;

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

// Entries keyed by id, a later one replacing an earlier, in id order.
std::vector<ModelPricingInfo> by_id(std::vector<ModelPricingInfo> entries) {
  std::map<std::string, ModelPricingInfo> keyed;
  for (auto& e : entries) {
    // The id is copied first because the entry itself is moved into the map in the next step.
    std::string id = e.model_id;
    keyed.insert_or_assign(std::move(id), std::move(e));
  }
  std::vector<ModelPricingInfo> out;
  out.reserve(keyed.size());
  for (auto& [id, e] : keyed) {
    out.push_back(std::move(e));
  }
  return out;
}

// Runs `step` in a deferred transaction on the held connection; rolled back on any failure.
template <class F>
Result<std::int64_t> in_transaction(database::Connection& conn, F&& step) {
  // A failing step returns before the commit, and tx then undoes the work as it goes out of scope.
  // The step has to use this same connection to be covered.
  auto tx = TRY(database::Transaction::begin(conn));
  const std::int64_t changed = TRY(step());
  TRY_VOID(tx.commit());
  return changed;
}

// Backfill failures are just logged. The prices are already committed by then, so the caller still
// gets a success.
void warn_backfill(std::string_view what, const AppError& e) {
  TLOG_WARN(kTarget, "{}: {}", what, e.display());
}

}  // namespace

const models::RecordDesc<ModelPricingFile>& record_desc(models::Tag<ModelPricingFile>) {
  using F = ModelPricingFile;
  static const auto d =
      models::record<F>("ModelPricingFile")
          .field("version", &F::version, models::Default{kModelPricingFileVersion})
          .field("modelsDevSync", &F::models_dev_sync, models::UseDefault{})
          .field("models", &F::models, models::UseDefault{})
          .field("deletedModelIds", &F::deleted_model_ids, models::UseDefault{});
  return d;
}

fs::path model_pricing_file_path() { return settings::app_config_dir() / kModelPricingFileName; }

// Returns the trimmed text, not a reformatted number, so " 3.00 " is kept as "3.00". The field
// name serves the error messages alone.
Result<std::string> validate_model_price(std::string_view field, std::string_view text) {
  const std::string t = trimmed(text);
  auto value = core::Decimal::parse(t);
  if (!value) {
    return fail(AppError::localized(
        "usage.invalidPrice", fmt::format("{} 价格无效: {} - {}", field, t, value.error()),
        fmt::format("{} price is invalid: {} - {}", field, t, value.error())));
  }
  if (value->is_negative()) {
    return fail(AppError::localized("usage.invalidPrice",
                                    fmt::format("{} 价格必须为非负数: {}", field, t),
                                    fmt::format("{} price must be non-negative: {}", field, t)));
  }
  return t;
}

// Builds a new entry from trimmed values and stops at the first problem. Ids are trimmed here, so
// later comparisons by id can be exact.
Result<ModelPricingInfo> validate_model_pricing_info(const ModelPricingInfo& info) {
  ModelPricingInfo out;
  out.model_id = trimmed(info.model_id);
  out.display_name = trimmed(info.display_name);
  if (out.model_id.empty()) {
    return fail(
        AppError::localized("usage.modelIdRequired", "模型 ID 不能为空", "Model ID is required"));
  }
  if (out.display_name.empty()) {
    return fail(AppError::localized("usage.displayNameRequired", "显示名称不能为空",
                                    "Display name is required"));
  }
  out.input_cost_per_million = TRY(validate_model_price("input_cost", info.input_cost_per_million));
  out.output_cost_per_million =
      TRY(validate_model_price("output_cost", info.output_cost_per_million));
  out.cache_read_cost_per_million =
      TRY(validate_model_price("cache_read_cost", info.cache_read_cost_per_million));
  out.cache_creation_cost_per_million =
      TRY(validate_model_price("cache_creation_cost", info.cache_creation_cost_per_million));
  return out;
}

// Trimming comes first so that " a" and "a" become equal, and sorting comes before unique, which
// removes just neighbouring duplicates. {"b", " a", "a"} ends as {"a", "b"}.
std::vector<std::string> normalize_keys(std::vector<std::string> keys) {
  models::trimmed_nonempty_strings(keys);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

ModelsDevSyncConfig normalize_sync_config(ModelsDevSyncConfig c) {
  c.selected_model_keys = normalize_keys(std::move(c.selected_model_keys));
  c.excluded_common_model_keys = normalize_keys(std::move(c.excluded_common_model_keys));
  if (c.last_sync_error) {
    // Cut to the character limit after trimming. An error text that is blank becomes none, so it
    // does not show up as a failure.
    std::string t =
        core::first_chars(core::trim_white_space(*c.last_sync_error), kMaxSyncErrorChars);
    c.last_sync_error = t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
  }
  return c;
}

// Returns the file in its normal form: ids trimmed, duplicates merged, deleted models left out.
// The callers here hold the file lock, which matters because a missing file is created on the
// spot.
Result<ModelPricingFile> load_model_pricing_file(const fs::path& file) {
  auto text = core::fs::read_file_bytes(file);
  if (!text) {
    // Just a missing file leads to a fresh one. Other read errors are returned, since writing
    // defaults then could replace prices that do exist.
    if (text.error() != std::errc::no_such_file_or_directory) {
      return fail(AppError::io(file.string(), text.error()));
    }
    ModelPricingFile fresh;
    TRY_VOID(write_model_pricing_file(file, fresh));
    return fresh;
  }
  auto parsed = models::from_text<ModelPricingFile>(*text);
  if (!parsed) {
    return fail(AppError::json(file.string(), parsed.error().display()));
  }
  ModelPricingFile f = std::move(*parsed);
  // A newer file is refused because saving it from here could lose what this version does not
  // know. An older one is accepted and marked with the current version below, in memory until the
  // next write.
  if (f.version > kModelPricingFileVersion) {
    return fail(
        AppError::config(fmt::format("model-pricing.json version {} is newer than "
                                     "supported version {}",
                                     f.version, kModelPricingFileVersion)));
  }
  f.deleted_model_ids = normalize_keys(std::move(f.deleted_model_ids));
  // Holds views into f.deleted_model_ids, so that list must not change while the set is in use.
  const std::set<std::string_view> deleted(f.deleted_model_ids.begin(), f.deleted_model_ids.end());
  std::vector<ModelPricingInfo> kept;
  for (const auto& m : f.models) {
    // One invalid entry fails the whole load, so a typing error in the file is reported and that
    // price is not silently lost.
    ModelPricingInfo v = TRY(validate_model_pricing_info(m));
    // A deletion wins when an id stands in both lists.
    if (!deleted.contains(v.model_id)) {
      kept.push_back(std::move(v));
    }
  }
  f.models = by_id(std::move(kept));
  f.version = kModelPricingFileVersion;
  f.models_dev_sync = normalize_sync_config(std::move(f.models_dev_sync));
  return f;
}

Status write_model_pricing_file(const fs::path& file, const ModelPricingFile& content) {
  std::string text;
  // Serialising can throw, and the exception is turned into an ordinary error here so that callers
  // need to handle just a Status.
  try {
    text = models::to_pretty(content);
  } catch (const std::exception& e) {
    return fail(AppError::config(fmt::format("序列化模型定价配置失败: {}", e.what())));
  }
  text.push_back('\n');
  return core::fs::write_file_atomic(file, text);
}

// The WHERE clause makes the update skip rows that already hold these values, so an identical
// entry counts as 0 changes. The callers rely on that count to decide whether past costs need
// filling in.
Result<std::int64_t> upsert_model_pricing(database::Connection& conn, const ModelPricingInfo& m) {
  auto changed = conn.execute(
      "INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, "
      "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(model_id) DO UPDATE SET "
      "display_name = excluded.display_name, "
      "input_cost_per_million = excluded.input_cost_per_million, "
      "output_cost_per_million = excluded.output_cost_per_million, "
      "cache_read_cost_per_million = excluded.cache_read_cost_per_million, "
      "cache_creation_cost_per_million = excluded.cache_creation_cost_per_million "
      "WHERE model_pricing.display_name <> excluded.display_name "
      "OR model_pricing.input_cost_per_million <> excluded.input_cost_per_million "
      "OR model_pricing.output_cost_per_million <> excluded.output_cost_per_million "
      "OR model_pricing.cache_read_cost_per_million <> excluded.cache_read_cost_per_million "
      "OR model_pricing.cache_creation_cost_per_million <> "
      "excluded.cache_creation_cost_per_million",
      {m.model_id, m.display_name, m.input_cost_per_million, m.output_cost_per_million,
       m.cache_read_cost_per_million, m.cache_creation_cost_per_million});
  if (!changed) {
    return fail(AppError::database("更新模型定价失败: " + changed.error().text));
  }
  return *changed;
}

// Applies the file to the table and returns how many rows changed. Rows whose id appears in
// neither of the file's lists are left alone.
Result<std::int64_t> sync_model_pricing_from_file(const database::Database& db,
                                                  const fs::path& file) {
  std::int64_t upserted = 0;
  std::int64_t deleted = 0;
  {
    auto file_lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::ModelPricing));
    const ModelPricingFile f = TRY(load_model_pricing_file(file));
    auto guard = TRY(db.lock_conn());
    // Upserts and deletions share one transaction, so a failure part way leaves the table as it
    // was. The counters may have moved by then, but TRY returns before they are used.
    TRY(in_transaction(*guard, [&]() -> Result<std::int64_t> {
      for (const auto& m : f.models) {
        upserted += TRY(upsert_model_pricing(*guard, m));
      }
      for (const auto& id : f.deleted_model_ids) {
        deleted += TRY(guard->execute("DELETE FROM model_pricing WHERE model_id = ?1", {id}));
      }
      return upserted + deleted;
    }));
  }
  // Both locks have been released by the end of the block above. Deletions alone bring no new
  // price, so they do not start a backfill.
  if (upserted > 0) {
    if (auto filled = database::backfill_missing_usage_costs(db); !filled) {
      warn_backfill("本地模型定价同步后回填历史用量成本失败", filled.error());
    }
  }
  return upserted + deleted;
}

// Saves a batch of prices to the file and the table and returns the number of rows changed. An
// empty batch returns 0 without touching either.
Result<std::int64_t> apply_model_pricing_batch(const database::Database& db, const fs::path& file,
                                               std::vector<ModelPricingInfo> entries,
                                               bool backfill_all) {
  if (entries.empty()) {
    return std::int64_t{0};
  }
  std::vector<ModelPricingInfo> valid;
  valid.reserve(entries.size());
  for (const auto& e : entries) {
    // The whole batch is checked before anything is written, so one bad entry leaves both stores
    // without any of it.
    valid.push_back(TRY(validate_model_pricing_info(e)));
  }
  const std::vector<ModelPricingInfo> batch = by_id(std::move(valid));
  // Takes and releases the file lock itself, so it runs before the lock is taken below. It also
  // brings hand edits into the table first.
  TRY(sync_model_pricing_from_file(db, file));

  std::int64_t saved = 0;
  {
    auto file_lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::ModelPricing));
    // Read again because the lock was free for a moment after the sync and the file may have
    // changed.
    ModelPricingFile f = TRY(load_model_pricing_file(file));
    std::vector<ModelPricingInfo> merged = std::move(f.models);
    // The batch goes after the file's entries because by_id keeps the later one, so the new price
    // replaces the old.
    merged.insert(merged.end(), batch.begin(), batch.end());
    f.models = by_id(std::move(merged));
    // Saving a price revives a deleted model. If its id stayed in this list, the next load would
    // drop the entry and the next sync would delete its row.
    std::erase_if(f.deleted_model_ids, [&](const std::string& id) {
      return std::any_of(batch.begin(), batch.end(),
                         [&](const ModelPricingInfo& m) { return m.model_id == id; });
    });
    auto guard = TRY(db.lock_conn());
    // Opened directly and not through in_transaction, because the commit has to be handed to the
    // helper that pairs it with the file write.
    auto tx = TRY(database::Transaction::begin(*guard));
    for (const auto& m : batch) {
      saved += TRY(upsert_model_pricing(*guard, m));
    }
    TRY_VOID(core::fs::write_with_db_transaction(
        file, [&] { return write_model_pricing_file(file, f); }, [&] { return tx.commit(); }));
  }
  // The file has still been written, but no row changed, so there are no past costs to fill in.
  if (saved == 0) {
    return std::int64_t{0};
  }
  if (backfill_all) {
    if (auto filled = database::backfill_missing_usage_costs(db); !filled) {
      warn_backfill("批量更新模型定价后回填历史用量成本失败", filled.error());
    }
  } else {
    // Goes through the whole batch, including entries that changed nothing: with three entries and
    // saved at 2, three models are backfilled. A failure for one is logged and the others still
    // run.
    for (const auto& m : batch) {
      if (auto filled = database::backfill_usage_costs_for_model(db, m.model_id); !filled) {
        warn_backfill(fmt::format("模型定价更新后回填历史用量成本失败 (model_id={})", m.model_id),
                      filled.error());
      }
    }
  }
  return saved;
}

Result<std::int64_t> update_single_model_pricing(const database::Database& db, const fs::path& file,
                                                 ModelPricingInfo entry) {
  return apply_model_pricing_batch(db, file, {std::move(entry)}, false);
}

// Removes a model for good by recording its id as deleted, in addition to dropping its entry and
// row. Later syncs delete the row again should it come back. An unknown id is no error and is
// recorded as well.
Status remove_model_pricing(const database::Database& db, const fs::path& file,
                            std::string_view model_id) {
  const std::string id = trimmed(model_id);
  if (id.empty()) {
    return fail(
        AppError::localized("usage.modelIdRequired", "模型 ID 不能为空", "Model ID is required"));
  }
  TRY(sync_model_pricing_from_file(db, file));
  auto file_lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::ModelPricing));
  ModelPricingFile f = TRY(load_model_pricing_file(file));
  std::erase_if(f.models, [&](const ModelPricingInfo& m) { return m.model_id == id; });
  f.deleted_model_ids.push_back(id);
  // Normalising again removes the duplicate that arises when the id was already in the list.
  f.deleted_model_ids = normalize_keys(std::move(f.deleted_model_ids));
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(database::Transaction::begin(*guard));
  TRY(guard->execute("DELETE FROM model_pricing WHERE model_id = ?1", {id}));
  return core::fs::write_with_db_transaction(
      file, [&] { return write_model_pricing_file(file, f); }, [&] { return tx.commit(); });
}

Result<std::vector<ModelPricingInfo>> list_model_pricing(const database::Database& db,
                                                         const fs::path& file) {
  TLOG_INFO(kTarget, "获取模型定价列表");
  // Seeding precedes the sync, so the file's prices and deletions are applied on top of the
  // built-in rows.
  TRY_VOID(database::ensure_model_pricing_seeded(db));
  TRY(sync_model_pricing_from_file(db, file));
  auto guard = TRY(db.lock_conn());
  auto tables = guard->query_i64(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='model_pricing'");
  // A failed query is treated like a missing table: it is logged and the caller gets an empty
  // list.
  if (!tables || *tables == 0) {
    TLOG_ERROR(kTarget, "model_pricing 表不存在,可能需要重启应用以触发数据库迁移");
    return std::vector<ModelPricingInfo>{};
  }
  auto rows = TRY(guard->query_map(
      "SELECT model_id, display_name, input_cost_per_million, output_cost_per_million, "
      "cache_read_cost_per_million, cache_creation_cost_per_million FROM model_pricing "
      "ORDER BY display_name",
      {}, [](const database::Row& r) -> Result<ModelPricingInfo> {
        // The values fill the struct by position, so the SELECT columns must stay in the order of
        // its members.
        return ModelPricingInfo{TRY(r.get_text(0)), TRY(r.get_text(1)), TRY(r.get_text(2)),
                                TRY(r.get_text(3)), TRY(r.get_text(4)), TRY(r.get_text(5))};
      }));
  TLOG_INFO(kTarget, "成功获取 {} 条模型定价数据", rows.size());
  return rows;
}

Result<std::pair<ModelsDevSyncConfig, std::string>> load_models_dev_sync_config(
    const database::Database& db, const fs::path& file) {
  TRY(sync_model_pricing_from_file(db, file));
  auto file_lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::ModelPricing));
  ModelPricingFile f = TRY(load_model_pricing_file(file));
  // The path goes along with the settings so that the caller can tell where they are stored.
  return std::pair{std::move(f.models_dev_sync), file.string()};
}

Status store_models_dev_sync_config(const database::Database& db, const fs::path& file,
                                    ModelsDevSyncConfig config) {
  TRY(sync_model_pricing_from_file(db, file));
  auto file_lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::ModelPricing));
  ModelPricingFile f = TRY(load_model_pricing_file(file));
  // Replaces the sync settings as a whole. Prices and deletions are written back as they were just
  // read under the lock.
  f.models_dev_sync = normalize_sync_config(std::move(config));
  return write_model_pricing_file(file, f);
}

Status store_models_dev_sync_result(const database::Database& db, const fs::path& file,
                                    std::optional<std::int64_t> synced_at,
                                    std::optional<std::string> error) {
  TRY(sync_model_pricing_from_file(db, file));
  auto file_lock = TRY(core::fs::lock_file_operations(core::fs::FileTarget::ModelPricing));
  ModelPricingFile f = TRY(load_model_pricing_file(file));
  // Without a time the previous one stays, so a failed run keeps the moment of the last success.
  // The error is always replaced, which means that passing none clears an old one.
  if (synced_at) {
    f.models_dev_sync.last_sync_at = synced_at;
  }
  f.models_dev_sync.last_sync_error = std::move(error);
  f.models_dev_sync = normalize_sync_config(std::move(f.models_dev_sync));
  return write_model_pricing_file(file, f);
}

}  // namespace tallowby::services::pricing

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::pricing::ModelPricingFile);
