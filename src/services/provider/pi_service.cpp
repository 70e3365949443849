#include "services/provider/pi_service.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/failover.hpp"
#include "database/dao/providers.hpp"
#include "services/app_context.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/own_services.hpp"
#include "services/provider/service.hpp"
#include "services/provider/switch_locks.hpp"
#include "tools/pi/pi_config.hpp"

namespace tallowby::services::provider {

namespace {

using models::AppType;
using models::Provider;
namespace pi = tools::pi;

constexpr std::string_view kPiTarget = "tallowby_lib::services::provider::pi";

const tools::ToolWriters* pi_writers(AppContext& context) {
  return tools::find_writers(context.tool_writers, AppType::Pi);
}

// The entry's `name` when it is a string with more than white space.
std::optional<std::string> entry_display_name(const json::Value& entry) {
  const std::string* name = json::find_string(entry, "name");
  if (name == nullptr || core::trim_white_space(*name).empty()) {
    return std::nullopt;
  }
  return *name;
}

void apply_entry(Provider& card, const json::Value& entry) {
  if (auto name = entry_display_name(entry)) {
    card.name = *name;
  }
  card.settings_config = entry;
}

Provider pi_service_card_from_entry(const std::string& key, const json::Value& entry) {
  Provider card;
  card.id = key;
  card.name = entry_display_name(entry).value_or(key);
  card.settings_config = entry;
  card.category = "custom";
  card.icon = "pi";
  return card;
}

Result<std::optional<Provider>> pi_service_find_card(AppContext& context, const std::string& id) {
  return database::dao::fetch_provider_by_id(context.db, id, AppType::Pi);
}

AppError not_found(const std::string& id) {
  return AppError::invalid_input(fmt::format("Pi provider '{}' not found", id));
}

AppError rollback_failed(std::string_view what, const AppError& first, const AppError& second) {
  return AppError::config(
      fmt::format("{}: {}; native rollback failed: {}", what, first.display(), second.display()));
}

// The row failed after the file changed: `undo` puts the file back; the row's error is answered
// unless the undo fails too.
AppError compensate(std::string_view what, AppError failure, const Status& undo) {
  if (!undo) {
    return rollback_failed(what, failure, undo.error());
  }
  return failure;
}

// Clears what Pi cards do not carry, checks the settings and drops the usage script's copies of
// the card's own credentials.
Status pi_service_prepare(AppContext& context, Provider& card) {
  clear_unsupported_meta(card);
  TRY_VOID(validate_provider_settings(AppType::Pi, card, pi_writers(context)));
  drop_redundant_usage_credentials(AppType::Pi, card, pi_writers(context));
  return {};
}

Status pi_service_save(AppContext& context, const Provider& card) {
  return database::dao::save_provider(context.db, AppType::Pi, card);
}

Result<std::vector<Provider>> pi_service_list_locked(AppContext& context) {
  if (auto entries = pi::pi_current_state()) {
    if (auto synced = sync_pi_providers(context.db, *entries); !synced) {
      TLOG_WARN(kPiTarget, "Failed to sync Pi providers from native config: {}",
                synced.error().display());
    }
  } else {
    TLOG_WARN(kPiTarget, "Failed to read Pi providers; showing saved catalog: {}",
              entries.error().display());
  }
  auto rows = TRY(database::dao::list_providers(context.db, AppType::Pi));
  std::vector<Provider> out;
  out.reserve(rows.size());
  for (auto& [id, card] : rows) {
    out.push_back(std::move(card));
  }
  return out;
}

Result<bool> pi_service_add_locked(AppContext& context, Provider card, bool add_to_live) {
  TRY_VOID(pi_service_prepare(context, card));
  if (card.settings_config.is_object() && card.settings_config.contains("name")) {
    card.settings_config["name"] = card.name;
  }
  if (TRY(pi_service_find_card(context, card.id))) {
    return fail(AppError::invalid_input(fmt::format("Pi provider '{}' already exists", card.id)));
  }
  bool written = false;
  if (add_to_live) {
    written = TRY(pi::pi_add_provider(card.id, card.settings_config));
  } else if (TRY(pi::pi_has_provider(card.id))) {
    return fail(AppError::invalid_input(
        fmt::format("Pi provider key '{}' already exists in models.json", card.id)));
  }
  if (auto saved = pi_service_save(context, card); !saved) {
    if (!written) {
      return fail(std::move(saved.error()));
    }
    Status undo;
    if (auto removed = pi::pi_delete_provider(card.id, card.settings_config); !removed) {
      undo = fail(std::move(removed.error()));
    }
    return fail(compensate("failed to save Pi provider", std::move(saved.error()), undo));
  }
  return true;
}

Result<bool> pi_service_update_locked(AppContext& context, const std::optional<std::string>& original_id,
                           Provider card) {
  const std::string key = original_id.value_or(card.id);
  if (key != card.id) {
    return fail(AppError::invalid_input("Pi provider keys cannot be renamed"));
  }
  if (!TRY(pi_service_find_card(context, key))) {
    return fail(not_found(key));
  }
  TRY_VOID(pi_service_prepare(context, card));
  auto previous = TRY(pi::pi_replace_provider(key, card.settings_config));
  if (auto saved = pi_service_save(context, card); !saved) {
    if (!previous || json::equal(*previous, card.settings_config)) {
      return fail(std::move(saved.error()));
    }
    Status undo = pi::pi_update_provider(key, card.settings_config, *previous);
    return fail(compensate("failed to save Pi provider", std::move(saved.error()), undo));
  }
  return true;
}

Result<json::Value> pi_service_switch_locked(AppContext& context, const std::string& id) {
  auto card = TRY(pi_service_find_card(context, id));
  if (!card) {
    return fail(not_found(id));
  }
  if (auto entry = TRY(pi::pi_get_provider(id))) {
    apply_entry(*card, *entry);
    TRY_VOID(pi_service_save(context, *card));
  } else {
    TRY_VOID(validate_provider_settings(AppType::Pi, *card, pi_writers(context)));
    TRY(pi::pi_add_provider(id, card->settings_config));
  }
  return json::Value{{"warnings", json::Value::array()}};
}

Status pi_service_delete_locked(AppContext& context, const std::string& id) {
  if (!TRY(pi_service_find_card(context, id))) {
    return {};
  }
  auto removed = TRY(pi::pi_remove_provider(id, std::nullopt));
  if (auto deleted = database::dao::delete_provider_row(context.db, AppType::Pi, id); !deleted) {
    if (!removed) {
      return deleted;
    }
    Status undo = pi::pi_restore_provider(id, *removed);
    return fail(compensate("failed to delete Pi provider", std::move(deleted.error()), undo));
  }
  return {};
}

Result<bool> pi_service_remove_from_live_locked(AppContext& context, const std::string& id) {
  auto card = TRY(pi_service_find_card(context, id));
  if (!card) {
    return fail(not_found(id));
  }
  auto removed = TRY(pi::pi_remove_provider(id, std::nullopt));
  if (!removed) {
    return true;
  }
  apply_entry(*card, *removed);
  if (auto saved = pi_service_save(context, *card); !saved) {
    Status undo = pi::pi_restore_provider(id, *removed);
    return fail(compensate("failed to preserve Pi provider before removal",
                           std::move(saved.error()), undo));
  }
  return true;
}

}  // namespace

void clear_unsupported_meta(Provider& provider) {
  provider.in_failover_queue = false;
  if (!provider.meta) {
    return;
  }
  models::ProviderMeta kept;
  kept.usage_script = std::move(provider.meta->usage_script);
  kept.is_partner = provider.meta->is_partner;
  kept.partner_promotion_key = std::move(provider.meta->partner_promotion_key);
  provider.meta = std::move(kept);
}

Result<std::size_t> sync_pi_providers(const database::Database& db, const json::Value& entries) {
  auto cards = TRY(database::dao::list_providers(db, AppType::Pi));
  std::size_t saved = 0;
  for (const auto& [key, entry] : entries.items()) {
    auto found = cards.find(key);
    const bool known = found != cards.end();
    Provider card = known ? found->second : pi_service_card_from_entry(key, entry);
    apply_entry(card, entry);
    if (known && card.name == found->second.name &&
        json::equal(card.settings_config, found->second.settings_config)) {
      continue;
    }
    TRY_VOID(database::dao::save_provider(db, AppType::Pi, card));
    ++saved;
  }
  return saved;
}

tools::OwnService make_pi_service(AppContext& context) {
  return bind_card_branches(context, AppType::Pi,
                            {.list = pi_service_list_locked,
                             .add = pi_service_add_locked,
                             .update = pi_service_update_locked,
                             .switch_to = pi_service_switch_locked,
                             .remove = pi_service_delete_locked,
                             .remove_from_live = pi_service_remove_from_live_locked});
}

Result<bool> pi_update_usage_meta(AppContext& context, AppType app, const std::string& id,
                                  const models::UsageScript& script) {
  if (app != AppType::Pi && app != AppType::Omp) {
    return fail(AppError::invalid_input("Usage metadata updates only support Pi and Omp"));
  }
  TRY_VOID(models::check_auto_query_interval(script));
  SwitchGuard guard = TRY(switch_lock_acquire_blocking(context, app));
  auto card = TRY(database::dao::fetch_provider_by_id(context.db, id, app));
  if (!card) {
    return fail(AppError::invalid_input(
        fmt::format("{} provider '{}' not found", models::app_type_info(app).id, id)));
  }
  const bool queued = card->in_failover_queue;
  ensure_provider_meta(*card).usage_script = script;
  clear_unsupported_meta(*card);
  drop_redundant_usage_credentials(app, *card, tools::find_writers(context.tool_writers, app));
  TRY_VOID(database::dao::save_provider(context.db, app, *card));
  // A saved row keeps its queue flag; these tools have no failover queue.
  if (queued) {
    TRY_VOID(database::dao::remove_from_failover_queue(context.db, app, id));
  }
  return true;
}

}  // namespace tallowby::services::provider
