#include "database/dao/codex_managed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "database/dao/provider_meta_column.hpp"
#include "database/row_readers.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kCandidatesSql =
    "SELECT id, meta, settings_config, category,\n"
    "       trim(json_extract(meta, '$.authBinding.accountId')) FROM providers\n"
    "       WHERE app_type = 'codex'\n"
    "       AND json_extract(meta, '$.authBinding.source') = 'managed_account'\n"
    "       AND json_extract(meta, '$.authBinding.authProvider') = 'codex_oauth'\n"
    "       ORDER BY id";

constexpr std::string_view kUpdateSql =
    "UPDATE providers SET meta = ?1, settings_config = ?2, category = ?3\n"
    "       WHERE app_type = 'codex' AND id = ?4";

AppError invalid_config(std::string_view id, std::string_view why) {
  return AppError::database(fmt::format("供应商 {} 配置无效: {}", id, why));
}

}  // namespace

Result<std::vector<std::string>> detach_codex_managed_accounts(
    const Database& db, const std::vector<std::string>& account_ids,
    const CodexOfficialAuthTest& uses_codex_official_auth) {
  std::vector<std::string> detached;
  if (account_ids.empty()) {
    return detached;
  }
  std::vector<std::string_view> wanted;
  wanted.reserve(account_ids.size());
  for (const auto& a : account_ids) {
    wanted.push_back(core::trim_white_space(a));
  }

  auto guard = TRY(db.lock_conn());
  auto tx = TRY(Transaction::begin(*guard));
  const auto candidates =
      TRY(guard->query_map(kCandidatesSql, {}, read_codex_managed_provider_row));

  for (const CodexManagedProviderRow& c : candidates) {
    if (!c.account_id ||
        std::find(wanted.begin(), wanted.end(), std::string_view(*c.account_id)) == wanted.end()) {
      continue;
    }
    auto meta_value = json::parse(c.meta);
    if (!meta_value) {
      return fail(invalid_config(c.id, meta_value.error().display()));
    }
    auto settings = json::parse(c.settings_config);
    if (!settings) {
      return fail(invalid_config(c.id, settings.error().display()));
    }
    auto meta = read_meta_value(*meta_value);
    if (!meta) {
      return fail(invalid_config(c.id, meta.error()));
    }

    std::optional<std::string> category = c.category;
    if (!category && uses_codex_official_auth) {
      models::Provider as_stored;
      as_stored.id = c.id;
      as_stored.settings_config = *settings;
      as_stored.meta = std::move(*meta);
      if (uses_codex_official_auth(as_stored)) {
        category = "official";
      }
    }

    if (!meta_value->is_object()) {
      return fail(AppError::config(fmt::format("供应商 {} 的 meta 必须是对象", c.id)));
    }
    meta_value->erase("authBinding");
    if (!settings->is_object()) {
      return fail(AppError::config(fmt::format("供应商 {} 的 settings_config 必须是对象", c.id)));
    }
    (*settings)["auth"] = json::Value::object();

    TRY(guard->execute(kUpdateSql, {json::dump_compact(*meta_value), json::dump_compact(*settings),
                                    category, c.id}));
    detached.push_back(c.id);
  }
  TRY_VOID(tx.commit());
  return detached;
}

}  // namespace tallowby::database::dao
