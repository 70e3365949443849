#include "database/dao/provider_endpoints.hpp"

#include <chrono>
#include <string_view>
#include <unordered_map>

#include "database/dao/row_conventions.hpp"
#include "database/row_readers.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kInsertEndpoint =
    "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES (?1, ?2, ?3, "
    "?4)";

constexpr std::string_view kSelectOldRows =
    "SELECT id, url, added_at FROM provider_endpoints\n"
    "WHERE provider_id=?1 AND app_type=?2 AND url=?3";

constexpr std::string_view kMergeIntoExisting =
    "DELETE FROM provider_endpoints WHERE provider_id=?1 AND app_type=?2 AND url=?3\n"
    "AND EXISTS (SELECT 1 FROM provider_endpoints WHERE provider_id=?1 AND app_type=?2 AND "
    "url=?4)";

constexpr std::string_view kRename =
    "UPDATE provider_endpoints SET url=?4 WHERE provider_id=?1 AND app_type=?2 AND url=?3";

constexpr std::string_view kAttach =
    "SELECT e.provider_id, e.url, e.added_at\n"
    "FROM provider_endpoints e\n"
    "INNER JOIN providers p ON p.id = e.provider_id AND p.app_type = e.app_type\n"
    "WHERE e.app_type = ?1 AND (?2 = 0 OR p.in_failover_queue = 1)\n"
    "ORDER BY e.added_at ASC, e.url ASC";

}  // namespace

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Status insert_endpoint_row(Connection& conn, models::AppType app, std::string_view provider_id,
                           std::string_view url, std::optional<std::int64_t> added_at) {
  TRY(conn.execute(kInsertEndpoint, {provider_id, app_id(app), url, added_at}));
  return {};
}

Status insert_custom_endpoint(const Database& db, models::AppType app, std::string_view provider_id,
                              std::string_view url) {
  auto guard = TRY(db.lock_conn());
  return insert_endpoint_row(*guard, app, provider_id, url, now_millis());
}

Status delete_custom_endpoint(const Database& db, models::AppType app, std::string_view provider_id,
                              std::string_view url) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(
      "DELETE FROM provider_endpoints WHERE provider_id = ?1 AND app_type = ?2 AND url = ?3",
      {provider_id, app_id(app), url}));
  return {};
}

Result<std::vector<EndpointRow>> apply_endpoint_renames(Connection& tx,
                                                        std::string_view provider_id,
                                                        models::AppType app,
                                                        const EndpointRenames& renames) {
  std::vector<EndpointRow> before;
  const std::string app_text = app_id(app);
  for (const auto& [old_url, new_url] : renames) {
    if (old_url == new_url) {
      continue;
    }
    auto rows = TRY(
        tx.query_map(kSelectOldRows, {provider_id, app_text, old_url}, read_endpoint_rename_row));
    for (auto& r : rows) {
      before.push_back(EndpointRow{r.id, std::move(r.url), r.added_at});
    }
    TRY(tx.execute(kMergeIntoExisting, {provider_id, app_text, old_url, new_url}));
    TRY(tx.execute(kRename, {provider_id, app_text, old_url, new_url}));
  }
  return before;
}

Status attach_endpoints(Connection& conn, models::AppType app, bool failover_only,
                        models::OrderedMap<models::Provider>& providers) {
  auto stmt = TRY(conn.prepare_cached(kAttach));
  TRY_VOID(stmt->bind_all({app_id(app), failover_only ? 1 : 0}));
  // An ordered map finds by walking its elements; index the cards once so that attaching the
  // rows stays linear in their number.
  std::unordered_map<std::string_view, models::Provider*> by_id;
  by_id.reserve(providers.size());
  for (auto& [id, provider] : providers) {
    by_id.emplace(id, &provider);
  }
  return stmt->for_each([&](const Row& r) -> Status {
    auto provider_id = TRY(r.get_text(0));
    auto url = TRY(r.get_text(1));
    auto added_at = TRY(r.get_opt_i64(2));
    const auto it = by_id.find(provider_id);
    if (it == by_id.end() || !it->second->meta) {
      return {};
    }
    models::CustomEndpoint ep;
    ep.url = url;
    ep.added_at = added_at.value_or(0);
    it->second->meta->custom_endpoints.insert_or_assign(std::move(url), std::move(ep));
    return {};
  });
}

}  // namespace tallowby::database::dao
