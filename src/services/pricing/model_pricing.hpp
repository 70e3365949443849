#pragma once
// The user's own model prices and the catalogue-sync settings in "model-pricing.json" (in the
// application folder), and their place in `model_pricing`: the strict reader and its normal
// form, the atomic writer, the re-application of the file to the table (after the price seed
// of every database open and at the start of every pricing command), and the edits that change
// file and table together under the file-operation lock, then the database lock. After prices
// changed, the rows of the request log that still lack a cost are completed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "models/record.hpp"
#include "models/usage_display.hpp"

namespace tallowby::database {
class Connection;
class Database;
}  // namespace tallowby::database

namespace tallowby::services::pricing {

inline constexpr std::string_view kModelPricingFileName = "model-pricing.json";
inline constexpr std::uint32_t kModelPricingFileVersion = 1;

struct ModelPricingFile {
  std::uint32_t version = kModelPricingFileVersion;
  models::ModelsDevSyncConfig models_dev_sync;
  std::vector<models::ModelPricingInfo> models;
  std::vector<std::string> deleted_model_ids;

  friend bool operator==(const ModelPricingFile&, const ModelPricingFile&) = default;
};
const models::RecordDesc<ModelPricingFile>& record_desc(models::Tag<ModelPricingFile>);

// "<application folder>/model-pricing.json".
std::filesystem::path model_pricing_file_path();

// The trimmed price when it is a decimal number of at least 0; else the localised error
// "usage.invalidPrice" naming `field`.
Result<std::string> validate_model_price(std::string_view field, std::string_view text);
// All six fields trimmed; errors "usage.modelIdRequired", "usage.displayNameRequired" or a
// price's (input, output, cache read, cache creation, in that order).
Result<models::ModelPricingInfo> validate_model_pricing_info(const models::ModelPricingInfo& info);

// Trimmed, without blanks and duplicates, in byte order.
std::vector<std::string> normalize_keys(std::vector<std::string> keys);
// Both key lists normalised; the error text trimmed, cut to 1000 characters, null when blank.
models::ModelsDevSyncConfig normalize_sync_config(models::ModelsDevSyncConfig config);

// The file in normal form (entries validated, one per id, none deleted, in id order); a missing
// file is created with the defaults. Io / Json errors name the path; a version above 1 is
// refused. An existing file is never rewritten here.
Result<ModelPricingFile> load_model_pricing_file(const std::filesystem::path& file);
// Two-space pretty JSON and a line feed, written atomically.
Status write_model_pricing_file(const std::filesystem::path& file, const ModelPricingFile& content);

// One row inserted or changed (1), or left as it was (0). Error "更新模型定价失败: {}".
Result<std::int64_t> upsert_model_pricing(database::Connection& conn,
                                          const models::ModelPricingInfo& info);

// Applies the file to the table in one transaction: its entries upserted, its deleted ids
// removed. Completes missing request costs when a price changed. Rows changed in all.
Result<std::int64_t> sync_model_pricing_from_file(const database::Database& db,
                                                  const std::filesystem::path& file);
// Saves entries in the file and the table together; a later entry for an id wins. Completes
// the costs of every row (`backfill_all`) or of the saved models' rows when a price changed.
// Rows changed by the save.
Result<std::int64_t> apply_model_pricing_batch(const database::Database& db,
                                               const std::filesystem::path& file,
                                               std::vector<models::ModelPricingInfo> entries,
                                               bool backfill_all);
Result<std::int64_t> update_single_model_pricing(const database::Database& db,
                                                 const std::filesystem::path& file,
                                                 models::ModelPricingInfo entry);
// Removes the entry and its row, and remembers the id as deleted (so that the price seed's
// row goes again at every sync). No cost back-fill.
Status remove_model_pricing(const database::Database& db, const std::filesystem::path& file,
                            std::string_view model_id);

// The built-in rows seeded, the file applied, then the table by display name; a database without
// the table answers an empty list.
Result<std::vector<models::ModelPricingInfo>> list_model_pricing(const database::Database& db,
                                                                 const std::filesystem::path& file);

// The sync settings and the file's path as text.
Result<std::pair<models::ModelsDevSyncConfig, std::string>> load_models_dev_sync_config(
    const database::Database& db, const std::filesystem::path& file);
Status store_models_dev_sync_config(const database::Database& db, const std::filesystem::path& file,
                                    models::ModelsDevSyncConfig config);
// A given time stamp replaces `lastSyncAt` (none keeps it); the error replaces
// `lastSyncError` (none clears it).
Status store_models_dev_sync_result(const database::Database& db, const std::filesystem::path& file,
                                    std::optional<std::int64_t> synced_at,
                                    std::optional<std::string> error);

}  // namespace tallowby::services::pricing

TALLOWBY_RECORD_EXTERN(::tallowby::services::pricing::ModelPricingFile);
