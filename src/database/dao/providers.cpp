#include "database/dao/providers.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "models/provider_meta.hpp"

namespace tallowby::database::dao {

namespace {

using models::AppType;
using models::Provider;

// The listing's rows in its order, by row number: the rows themselves are read one at a time,
// so that SQLite does not sort (and hold) every card's settings at once beside the cards made
// of them.
constexpr std::string_view kListingOrderSql =
    "SELECT rowid FROM providers WHERE app_type = ?1\n"
    "ORDER BY COALESCE(sort_index, 999999), created_at ASC, id ASC";
constexpr std::string_view kQueuedOrderSql =
    "SELECT rowid FROM providers WHERE app_type = ?1 AND in_failover_queue = 1\n"
    "ORDER BY COALESCE(sort_index, 999999), id ASC";

const std::string& by_rowid_sql() {
  static const std::string sql = fmt::format("{} WHERE rowid = ?1", kProviderSelect);
  return sql;
}

const std::string& by_id_sql() {
  static const std::string sql = fmt::format("{} WHERE id = ?1 AND app_type = ?2", kProviderSelect);
  return sql;
}

const std::string& failover_current_sql() {
  static const std::string sql = fmt::format(
      "{} WHERE app_type = ?1 AND id = COALESCE("
      "(SELECT id FROM providers WHERE app_type = ?1 AND id = ?2), "
      "(SELECT id FROM providers WHERE app_type = ?1 AND id = ?3), "
      "(SELECT id FROM providers WHERE app_type = ?1 AND is_current = 1 LIMIT 1))",
      kProviderSelect);
  return sql;
}

constexpr std::string_view kStoredRowSql =
    "SELECT is_current, in_failover_queue, meta FROM providers WHERE id = ?1 AND app_type = ?2";

constexpr std::string_view kConditionalUpdateSql =
    "UPDATE providers SET name = ?1, settings_config = ?2, website_url = ?3, category = ?4, "
    "created_at = ?5, sort_index = ?6, notes = ?7, icon = ?8, icon_color = ?9, meta = ?10, "
    "is_current = ?11, in_failover_queue = ?12 WHERE id = ?13 AND app_type = ?14 AND "
    "(name IS NOT ?1 OR settings_config IS NOT ?2 OR website_url IS NOT ?3 OR category IS NOT ?4 "
    "OR created_at IS NOT ?5 OR sort_index IS NOT ?6 OR notes IS NOT ?7 OR icon IS NOT ?8 OR "
    "icon_color IS NOT ?9 OR meta IS NOT ?10 OR is_current IS NOT ?11 OR in_failover_queue IS "
    "NOT ?12)";

constexpr std::string_view kInsertSql =
    "INSERT INTO providers (id, app_type, name, settings_config, website_url, category, "
    "created_at, sort_index, notes, icon, icon_color, meta, is_current, in_failover_queue) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view kRestoreEndpointSql =
    "INSERT INTO provider_endpoints (id, provider_id, app_type, url, added_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET url=excluded.url";

SqlValue sort_value(const std::optional<models::Usize>& s) {
  if (!s) {
    return SqlValue();
  }
  return SqlValue(static_cast<std::uint64_t>(*s));
}

// The stored columns an update keeps.
struct StoredRow {
  SqlValue is_current;
  SqlValue in_failover_queue;
  std::optional<std::string> meta;
};

std::optional<StoredRow> lookup_stored_row(Connection& conn, AppType app, std::string_view id) {
  // Any failure here counts as no stored row: the insert that follows then reports the problem.
  auto row = conn.query_row_optional(kStoredRowSql, {id, app_id(app)},
                                     [](const Row& r) -> Result<StoredRow> {
                                       StoredRow s;
                                       s.is_current = r.value(0);
                                       s.in_failover_queue = r.value(1);
                                       if (r.type(2) == StorageClass::Text) {
                                         s.meta = std::string(r.text(2));
                                       }
                                       return s;
                                     });
  if (!row || !*row) {
    return std::nullopt;
  }
  return std::move(**row);
}

// The record's JSON form with the custom endpoints left out of its metadata: the stored side of
// the guarded update never carries endpoint rows, so neither may the expected side.
json::Value comparable_form(Provider p) {
  if (p.meta) {
    p.meta->custom_endpoints.clear();
  }
  return models::to_value(p);
}

Result<std::optional<Provider>> read_strict_by_id(Connection& conn, AppType app,
                                                  std::string_view id) {
  return conn.query_row_optional(by_id_sql(), {id, app_id(app)},
                                 [](const Row& r) -> Result<Provider> {
                                   auto p = provider_from_row(r);
                                   if (!p) {
                                     return fail(p.error().to_app_error());
                                   }
                                   return std::move(*p);
                                 });
}

}  // namespace

// ---- Reads ------------------------------------------------------------------------------------

Result<ProviderListing> query_providers(Connection& conn, AppType app, bool failover_only) {
  ProviderListing out;
  const auto rows = TRY(conn.query_map(failover_only ? kQueuedOrderSql : kListingOrderSql,
                                       {app_id(app)}, [](const Row& r) { return r.get_i64(0); }));
  // Ids are unique within a tool (the table's key), so each record takes its own place.
  for (const std::int64_t rowid : rows) {
    auto row = TRY(conn.query_row_optional(by_rowid_sql(), {rowid}, provider_row_outcome));
    if (!row) {
      continue;
    }
    if (auto* record = std::get_if<0>(&*row)) {
      std::string id = record->id;
      out.records.Container::emplace_back(std::move(id), std::move(*record));
    } else {
      out.skipped.push_back(std::move(std::get<1>(*row)));
    }
  }
  if (!out.records.empty()) {
    TRY_VOID(attach_endpoints(conn, app, failover_only, out.records));
  }
  return out;
}

Result<ProviderListing> list_providers_with_skipped(const Database& db, AppType app) {
  auto guard = TRY(db.lock_conn());
  return query_providers(*guard, app, false);
}

Result<models::OrderedMap<Provider>> list_providers(const Database& db, AppType app) {
  auto listing = TRY(list_providers_with_skipped(db, app));
  if (!listing.skipped.empty()) {
    return fail(AppError::database(listing.skipped.front().reason));
  }
  return std::move(listing.records);
}

Result<std::optional<RowOutcome<Provider>>> read_provider_row(const Database& db, AppType app,
                                                              std::string_view id) {
  auto guard = TRY(db.lock_conn());
  return guard->query_row_optional(by_id_sql(), {id, app_id(app)}, provider_row_outcome);
}

Result<std::optional<SkippedRow>> find_unreadable_provider(const Database& db, AppType app,
                                                           std::string_view id) {
  auto row = TRY(read_provider_row(db, app, id));
  if (row) {
    if (auto* skipped = std::get_if<SkippedRow>(&*row)) {
      return std::optional<SkippedRow>(std::move(*skipped));
    }
  }
  return std::optional<SkippedRow>{};
}

Result<std::unordered_set<std::string>> get_provider_ids(const Database& db, AppType app) {
  auto guard = TRY(db.lock_conn());
  auto ids = TRY(guard->query_map("SELECT id FROM providers WHERE app_type = ?1", {app_id(app)},
                                  [](const Row& r) { return r.get_text(0); }));
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()),
                                         std::make_move_iterator(ids.end()));
}

Result<bool> providers_table_empty(const Database& db) {
  auto guard = TRY(db.lock_conn());
  auto exists = TRY(guard->query_i64("SELECT EXISTS(SELECT 1 FROM providers)"));
  return exists == 0;
}

Result<bool> app_has_providers(const Database& db, AppType app) {
  auto guard = TRY(db.lock_conn());
  auto exists = TRY(guard->query_i64("SELECT EXISTS(SELECT 1 FROM providers WHERE app_type = ?1)",
                                     {app_id(app)}));
  return exists != 0;
}

Result<bool> provider_exists(const Database& db, AppType app, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  auto exists = TRY(guard->query_i64(
      "SELECT EXISTS(SELECT 1 FROM providers WHERE id = ?1 AND app_type = ?2)", {id, app_id(app)}));
  return exists != 0;
}

Result<bool> provider_is_current_in_category(const Database& db, AppType app, std::string_view id,
                                             std::string_view category) {
  auto guard = TRY(db.lock_conn());
  auto flag = TRY(guard->query_row_optional(
      "SELECT is_current FROM providers\nWHERE id = ?1 AND app_type = ?2 AND category = ?3",
      {id, app_id(app), category}, [](const Row& r) { return r.get_bool(0); }));
  return flag.value_or(false);
}

Result<std::uint64_t> next_sort_index(const Database& db, AppType app) {
  auto guard = TRY(db.lock_conn());
  auto max = TRY(guard->query_row("SELECT MAX(sort_index) FROM providers WHERE app_type = ?1",
                                  {app_id(app)}, [](const Row& r) { return r.get_opt_i64(0); }));
  if (!max || *max < 0) {
    return std::uint64_t{0};
  }
  return static_cast<std::uint64_t>(*max) + 1;
}

Result<std::optional<Provider>> get_provider_for_category(const Database& db, AppType app,
                                                          std::string_view category) {
  struct Raw {
    std::string id, name, settings, meta;
    std::optional<std::int64_t> created_at;
    std::optional<std::uint64_t> sort_index;
    std::optional<std::string> notes;
  };
  std::optional<Raw> raw;
  {
    auto guard = TRY(db.lock_conn());
    raw = TRY(guard->query_row_optional(
        "SELECT id, name, settings_config, category, created_at, sort_index, notes, meta\n"
        "FROM providers\n"
        "WHERE app_type = ?1 AND category = ?2 AND is_current = 1\n"
        "LIMIT 1",
        {app_id(app), category}, [](const Row& r) -> Result<Raw> {
          auto wrap = [](auto v) -> Result<typename decltype(v)::value_type> {
            if (!v) {
              return fail(v.error().to_app_error());
            }
            return std::move(*v);
          };
          Raw out;
          out.id = TRY(wrap(read_required_text(r, 0)));
          out.name = TRY(wrap(read_required_text(r, 1)));
          out.settings = TRY(wrap(read_required_text(r, 2)));
          (void)TRY(wrap(read_optional_text(r, 3)));
          out.created_at = TRY(wrap(read_optional_i64(r, 4)));
          out.sort_index = TRY(wrap(read_optional_count(r, 5)));
          out.notes = TRY(wrap(read_optional_text(r, 6)));
          out.meta = TRY(wrap(read_required_text(r, 7)));
          return out;
        }));
  }
  if (!raw) {
    return std::optional<Provider>{};
  }
  Provider p;
  auto settings = json::parse(raw->settings);
  if (!settings) {
    return fail(
        AppError::database(fmt::format("Failed to parse {} provider settings_config "
                                       "(provider_id={}): {}",
                                       category, raw->id, settings.error().display())));
  }
  const auto first = raw->meta.find_first_not_of(" \t\n\r");
  if (first != std::string::npos) {
    auto meta = models::read_provider_meta(std::string_view(raw->meta));
    if (!meta) {
      return fail(
          AppError::database(fmt::format("Failed to parse {} provider meta (provider_id={}): {}",
                                         category, raw->id, meta.error().display())));
    }
    p.meta = std::move(*meta);
  } else {
    p.meta = models::ProviderMeta{};
  }
  p.id = std::move(raw->id);
  p.name = std::move(raw->name);
  p.settings_config = std::move(*settings);
  p.category = std::string(category);
  p.created_at = raw->created_at;
  if (raw->sort_index) {
    p.sort_index = models::Usize{*raw->sort_index};
  }
  p.notes = std::move(raw->notes);
  return std::optional<Provider>(std::move(p));
}

Result<std::optional<Provider>> failover_current_rows(Connection& tx, AppType app,
                                                      const std::optional<std::string>& first,
                                                      const std::optional<std::string>& second) {
  auto row = TRY(tx.query_row_optional(failover_current_sql(), {app_id(app), first, second},
                                       provider_row_outcome));
  if (!row) {
    return std::optional<Provider>{};
  }
  if (auto* skipped = std::get_if<SkippedRow>(&*row)) {
    TLOG_WARN(kProvidersLogTarget, "故障转移: 跳过读不出来的当前供应商 {}: {}", skipped->id,
              skipped->reason);
    return std::optional<Provider>{};
  }
  return std::optional<Provider>(std::move(std::get<Provider>(*row)));
}

Result<std::optional<std::string>> current_provider_id(const Database& db, AppType app) {
  auto guard = TRY(db.lock_conn());
  return guard->query_row_optional(
      "SELECT id FROM providers WHERE app_type = ?1 AND is_current = 1 LIMIT 1", {app_id(app)},
      [](const Row& r) { return r.get_text(0); });
}

Result<std::optional<Provider>> fetch_provider_by_id(const Database& db, std::string_view id,
                                                     AppType app) {
  auto guard = TRY(db.lock_conn());
  return read_strict_by_id(*guard, app, id);
}

// ---- Writes -----------------------------------------------------------------------------------

Status write_provider_row(Connection& conn, AppType app, const Provider& provider) {
  // The endpoints never go into the meta column; they live in provider_endpoints.
  models::ProviderMeta meta = provider.meta.value_or(models::ProviderMeta{});
  std::map<std::string, models::CustomEndpoint> endpoints = std::move(meta.custom_endpoints);
  meta.custom_endpoints.clear();
  std::string meta_text = models::write_provider_meta(meta);
  const std::string settings_text = json::dump_compact(provider.settings_config);
  const std::string app_text = app_id(app);

  if (auto stored = lookup_stored_row(conn, app, provider.id)) {
    if (stored->meta && *stored->meta != meta_text) {
      auto a = json::parse(meta_text);
      auto b = json::parse(*stored->meta);
      if (a && b && json::equal(*a, *b)) {
        meta_text = *stored->meta;
      }
    }
    const std::array<SqlValue, 14> params = {SqlValue(provider.name),
                                             SqlValue(settings_text),
                                             SqlValue(provider.website_url),
                                             SqlValue(provider.category),
                                             SqlValue(provider.created_at),
                                             sort_value(provider.sort_index),
                                             SqlValue(provider.notes),
                                             SqlValue(provider.icon),
                                             SqlValue(provider.icon_color),
                                             SqlValue(meta_text),
                                             stored->is_current,
                                             stored->in_failover_queue,
                                             SqlValue(provider.id),
                                             SqlValue(app_text)};
    TRY(conn.execute(kConditionalUpdateSql, std::span<const SqlValue>(params)));
    return {};
  }

  const std::array<SqlValue, 14> params = {SqlValue(provider.id),
                                           SqlValue(app_text),
                                           SqlValue(provider.name),
                                           SqlValue(settings_text),
                                           SqlValue(provider.website_url),
                                           SqlValue(provider.category),
                                           SqlValue(provider.created_at),
                                           sort_value(provider.sort_index),
                                           SqlValue(provider.notes),
                                           SqlValue(provider.icon),
                                           SqlValue(provider.icon_color),
                                           SqlValue(meta_text),
                                           SqlValue(0),
                                           SqlValue(provider.in_failover_queue)};
  TRY(conn.execute(kInsertSql, std::span<const SqlValue>(params)));
  for (const auto& [url, ep] : endpoints) {
    TRY_VOID(insert_endpoint_row(conn, app, provider.id, url, ep.added_at));
  }
  return {};
}

Status save_provider(const Database& db, AppType app, const Provider& provider) {
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(Transaction::begin(*guard));
  TRY_VOID(write_provider_row(*guard, app, provider));
  return tx.commit();
}

Result<std::vector<EndpointRow>> save_provider_tx(const Database& db, AppType app,
                                                  const Provider& provider,
                                                  const Provider& expected,
                                                  const EndpointRenames& renames) {
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(Transaction::begin(*guard));
  auto stored = TRY(read_strict_by_id(*guard, app, provider.id));
  if (!stored) {
    return fail(AppError::message(std::string(kStaleProviderText)));
  }
  json::Value stored_form;
  json::Value expected_form;
  try {
    stored_form = comparable_form(*stored);
    expected_form = comparable_form(expected);
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  if (!json::equal(stored_form, expected_form)) {
    return fail(AppError::message(std::string(kStaleProviderText)));
  }
  TRY_VOID(write_provider_row(*guard, app, provider));
  auto before = TRY(apply_endpoint_renames(*guard, provider.id, app, renames));
  TRY_VOID(tx.commit());
  return before;
}

Status restore_provider_row(const Database& db, AppType app, const Provider& provider,
                            const std::vector<EndpointRow>& endpoints) {
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(Transaction::begin(*guard));
  TRY_VOID(write_provider_row(*guard, app, provider));
  const std::string app_text = app_id(app);
  for (const EndpointRow& e : endpoints) {
    TRY(guard->execute(kRestoreEndpointSql, {e.id, provider.id, app_text, e.url, e.added_at}));
  }
  return tx.commit();
}

Status delete_provider_row(const Database& db, AppType app, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute("DELETE FROM providers WHERE id = ?1 AND app_type = ?2", {id, app_id(app)}));
  return {};
}

Status set_current_provider_row(const Database& db, AppType app, std::string_view id) {
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(Transaction::begin(*guard));
  const std::string app_text = app_id(app);
  TRY(guard->execute("UPDATE providers SET is_current = 0 WHERE app_type = ?1", {app_text}));
  TRY(guard->execute("UPDATE providers SET is_current = 1 WHERE id = ?1 AND app_type = ?2",
                     {id, app_text}));
  return tx.commit();
}

Status set_current_in_category(const Database& db, AppType app, std::string_view id,
                               std::string_view category) {
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(Transaction::begin(*guard));
  const std::string app_text = app_id(app);
  constexpr std::string_view kClear =
      "UPDATE providers SET is_current = 0 WHERE app_type = ?1 AND category = ?2";
  TRY(guard->execute(kClear, {app_text, category}));
  if (category == "omo-slim") {
    TRY(guard->execute(kClear, {app_text, "omo"}));
  } else if (category == "omo") {
    TRY(guard->execute(kClear, {app_text, "omo-slim"}));
  }
  const auto changed = TRY(guard->execute(
      "UPDATE providers SET is_current = 1 WHERE id = ?1 AND app_type = ?2 AND category = ?3",
      {id, app_text, category}));
  if (changed != 1) {
    // Dropping the transaction rolls the cleared flags back.
    return fail(AppError::database(
        fmt::format("Failed to set {} provider current: provider '{}' not found in app '{}'",
                    category, id, app_text)));
  }
  return tx.commit();
}

}  // namespace tallowby::database::dao
