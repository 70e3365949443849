#include "services/provider/omp_service.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "database/dao/providers.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "services/app_context.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/own_services.hpp"
#include "services/provider/pi_service.hpp"
#include "tools/omp/omp_config.hpp"

namespace tallowby::services::provider {

namespace {

using models::AppType;
using models::Provider;
namespace omp = tools::omp;
using omp::OmpProviderChange;

constexpr std::string_view kOmpTarget = "tallowby_lib::services::provider::omp";

AppError omp_error(std::string_view key) { return AppError::config(std::string(key)); }

Result<std::optional<Provider>> find_card(AppContext& context, const std::string& id) {
  return database::dao::fetch_provider_by_id(context.db, id, AppType::Omp);
}

Result<Provider> require_card(AppContext& context, const std::string& id) {
  auto card = TRY(find_card(context, id));
  if (!card) {
    return fail(omp_error("omp.errors.providerMissing"));
  }
  return std::move(*card);
}

Status save(AppContext& context, const Provider& card) {
  return database::dao::save_provider(context.db, AppType::Omp, card);
}

// The card must convert into a models-file entry; it loses what Oh My Pi cards do not carry.
Status prepare(Provider& card) {
  TRY_VOID(omp::validate_omp_provider_entry(card.id, card.settings_config));
  clear_unsupported_meta(card);
  return {};
}

Provider omp_service_card_from_entry(const std::string& key, const json::Value& entry) {
  Provider card;
  card.id = key;
  const std::string* name = json::find_string(entry, "name");
  card.name = name != nullptr ? *name : key;
  card.settings_config = entry;
  card.category = "custom";
  card.icon = "omp";
  return card;
}

Result<std::vector<Provider>> list_locked(AppContext& context) {
  if (auto synced = sync_omp_providers(context.db); !synced) {
    TLOG_WARN(kOmpTarget, "Failed to read Oh My Pi providers; showing saved catalog: {}",
              synced.error().display());
  }
  auto rows = TRY(database::dao::list_providers(context.db, AppType::Omp));
  std::vector<Provider> out;
  for (auto& [id, card] : rows) {
    out.push_back(std::move(card));
  }
  return out;
}

Result<bool> add_locked(AppContext& context, Provider card, bool add_to_live) {
  TRY_VOID(prepare(card));
  if (TRY(find_card(context, card.id))) {
    return fail(omp_error("omp.errors.duplicateProvider"));
  }
  if (add_to_live) {
    TRY_VOID(omp::upsert_omp_provider(
        card.id, OmpProviderChange::Add, card.settings_config,
        {.after_write = [&](const json::Value&) { return save(context, card); }}));
    return true;
  }
  if (TRY(omp::read_omp_providers_locked()).contains(card.id)) {
    return fail(omp_error("omp.errors.duplicateProvider"));
  }
  TRY_VOID(save(context, card));
  return true;
}

Result<bool> update_locked(AppContext& context, const std::optional<std::string>& original_id,
                           Provider card) {
  if (original_id.value_or(card.id) != card.id) {
    return fail(omp_error("omp.errors.renameProvider"));
  }
  TRY(require_card(context, card.id));
  TRY_VOID(prepare(card));
  auto save_card = [&] { return save(context, card); };
  TRY_VOID(omp::upsert_omp_provider(
      card.id, OmpProviderChange::Update, card.settings_config,
      {.after_write = [&](const json::Value&) { return save_card(); }, .when_absent = save_card}));
  return true;
}

Result<json::Value> switch_locked(AppContext& context, const std::string& id) {
  Provider card = TRY(require_card(context, id));
  const json::Value providers = TRY(omp::read_omp_providers_locked());
  if (const json::Value* entry = json::find_member(providers, id)) {
    card.settings_config = *entry;
    TRY_VOID(save(context, card));
  } else {
    TRY_VOID(validate_provider_settings(AppType::Omp, card,
                                        tools::find_writers(context.tool_writers, AppType::Omp)));
    TRY_VOID(omp::upsert_omp_provider(id, OmpProviderChange::Add, card.settings_config, {}));
  }
  return json::Value{{"warnings", json::Value::array()}};
}

Status delete_locked(AppContext& context, const std::string& id) {
  auto delete_row = [&] {
    return database::dao::delete_provider_row(context.db, AppType::Omp, id);
  };
  return omp::upsert_omp_provider(
      id, OmpProviderChange::Remove, std::nullopt,
      {.after_write = [&](const json::Value&) { return delete_row(); }, .when_absent = delete_row});
}

Result<bool> remove_from_live_locked(AppContext& context, const std::string& id) {
  Provider card = TRY(require_card(context, id));
  TRY_VOID(omp::upsert_omp_provider(id, OmpProviderChange::Remove, std::nullopt,
                                    {.after_write = [&](const json::Value& previous) {
                                      card.settings_config = previous;
                                      return save(context, card);
                                    }}));
  return true;
}

}  // namespace

Result<std::size_t> sync_omp_providers(const database::Database& db) {
  const json::Value providers = TRY(omp::read_omp_providers_locked());
  auto cards = TRY(database::dao::list_providers(db, AppType::Omp));
  std::size_t saved = 0;
  for (const auto& [key, entry] : providers.items()) {
    auto found = cards.find(key);
    Provider card;
    if (found == cards.end()) {
      card = omp_service_card_from_entry(key, entry);
    } else if (!json::equal(found->second.settings_config, entry)) {
      card = found->second;
      card.settings_config = entry;
    } else {
      continue;
    }
    TRY_VOID(database::dao::save_provider(db, AppType::Omp, card));
    ++saved;
  }
  return saved;
}

tools::OwnService make_omp_service(AppContext& context) {
  return bind_card_branches(context, AppType::Omp,
                            {.list = list_locked,
                             .add = add_locked,
                             .update = update_locked,
                             .switch_to = switch_locked,
                             .remove = delete_locked,
                             .remove_from_live = remove_from_live_locked});
}

}  // namespace tallowby::services::provider
