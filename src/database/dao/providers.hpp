#pragma once
// The providers table: the reads (an app's listing in display order with its endpoints, one row,
// existence and flag tests, the next sort index, the current provider of an app or a category,
// the failover view's current provider) and the row writes (insert-or-update, the guarded update
// with endpoint renames, the restore after a failed edit, deletion, the current flags). Callers:
// the provider service and commands, the mode controller, the proxy, the failover queue, the
// official provider seeding and the start-up sequence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "database/dao/provider_endpoints.hpp"
#include "database/dao/row_conventions.hpp"
#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::database::dao {

inline constexpr std::string_view kProvidersLogTarget = "tallowby_lib::database::dao::providers";

// The guarded update's refusal when the stored row no longer matches what the caller saw.
inline constexpr std::string_view kStaleProviderText = "当前连接已改变，请重新核对后再切换。";

// ---- Reads ----------------------------------------------------------------------------------

// The app's providers in display order (sort index, NULL as 999999; then creation time and id,
// or id alone for the failover listing) with their endpoints attached. On a connection the
// caller holds.
Result<ProviderListing> query_providers(Connection& conn, models::AppType app, bool failover_only);
Result<ProviderListing> list_providers_with_skipped(const Database& db, models::AppType app);
// Fails with the reason of the first unreadable row.
Result<models::OrderedMap<models::Provider>> list_providers(const Database& db,
                                                            models::AppType app);

// One row: a provider, a skipped row, or nothing when there is no row.
Result<std::optional<RowOutcome<models::Provider>>> read_provider_row(const Database& db,
                                                                      models::AppType app,
                                                                      std::string_view id);
// The skipped row of a provider whose row exists but cannot be read.
Result<std::optional<SkippedRow>> find_unreadable_provider(const Database& db, models::AppType app,
                                                           std::string_view id);

Result<std::unordered_set<std::string>> get_provider_ids(const Database& db, models::AppType app);
// True when the providers table holds no row at all (the start-up asks this).
Result<bool> providers_table_empty(const Database& db);
Result<bool> app_has_providers(const Database& db, models::AppType app);
Result<bool> provider_exists(const Database& db, models::AppType app, std::string_view id);
Result<bool> provider_is_current_in_category(const Database& db, models::AppType app,
                                             std::string_view id, std::string_view category);
// One more than the app's largest sort index; 0 when there is none.
Result<std::uint64_t> next_sort_index(const Database& db, models::AppType app);
// The current provider of a category (OMO configurations); no endpoints attached.
Result<std::optional<models::Provider>> get_provider_for_category(const Database& db,
                                                                  models::AppType app,
                                                                  std::string_view category);
// Inside the caller's transaction: the first candidate the app has, else the second, else the
// app's current row. An unreadable row is logged and gives none.
Result<std::optional<models::Provider>> failover_current_rows(
    Connection& tx, models::AppType app, const std::optional<std::string>& first,
    const std::optional<std::string>& second);
Result<std::optional<std::string>> current_provider_id(const Database& db, models::AppType app);
// Strict: a row the reader refuses is an error, not a missing provider. No endpoints attached.
Result<std::optional<models::Provider>> fetch_provider_by_id(const Database& db,
                                                             std::string_view id,
                                                             models::AppType app);

// ---- Writes ---------------------------------------------------------------------------------

// Inserts the row (is_current 0, in_failover_queue and the custom endpoints from the record),
// or updates the stored one, keeping its is_current and in_failover_queue, its endpoint rows,
// and its meta text when the new one means the same JSON. An update whose values all equal the
// stored ones modifies no row.
Status save_provider(const Database& db, models::AppType app, const models::Provider& provider);

// The guarded update: writes `provider` only when the stored row still equals `expected`
// (custom endpoints left out of both sides), then applies the endpoint renames in the same
// transaction. Returns the endpoint rows as they were before the renames.
Result<std::vector<EndpointRow>> save_provider_tx(const Database& db, models::AppType app,
                                                  const models::Provider& provider,
                                                  const models::Provider& expected,
                                                  const EndpointRenames& renames);

// Writes back a provider record and the endpoint rows saved before a failed add or edit.
Status restore_provider_row(const Database& db, models::AppType app,
                            const models::Provider& provider,
                            const std::vector<EndpointRow>& endpoints);

// Deleting an absent provider succeeds; the endpoint rows go with the provider.
Status delete_provider_row(const Database& db, models::AppType app, std::string_view id);
// Makes one provider the app's only current row (an unknown id leaves none current).
Status set_current_provider_row(const Database& db, models::AppType app, std::string_view id);
// Makes one provider the current row within its category ("omo" and "omo-slim" exclude each
// other). Fails, changing nothing, when the provider has no row in that category.
Status set_current_in_category(const Database& db, models::AppType app, std::string_view id,
                               std::string_view category);

// The row write on a connection the caller holds inside a transaction.
Status write_provider_row(Connection& conn, models::AppType app, const models::Provider& provider);

}  // namespace tallowby::database::dao
