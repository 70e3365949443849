// The read side: the current provider of a tool and its card list. Listing an account-backed
// tool first merges the tool's own provider entries into the stored cards.

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "database/dao/providers.hpp"
#include "services/provider/kimi_accounts.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"
#include "tools/copilot/providers_document.hpp"
#include "settings/app_paths.hpp"
#include "tools/copilot/providers_file.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::OrderedMap;
using models::Provider;
using namespace detail;

namespace {

// The key of the Copilot CLI's default model ("key/model") when providers.json lists that key.
Result<std::string> copilot_current() {
  auto answer = []() -> Result<std::optional<std::string>> {
    const auto model = TRY(tools::copilot::read_copilot_default_model(copilot_settings_path()));
    const auto document = TRY(tools::copilot::parse_copilot_providers_file(
        tools::copilot::copilot_providers_path(copilot_home())));
    return tools::copilot::copilot_default_model_owner(model, document);
  }();
  if (!answer) {
    TLOG_WARN(kLogTarget, "读取 GitHub Copilot CLI 默认模型失败: {}", answer.error().display());
    return std::string();
  }
  return answer->value_or(std::string());
}

OrderedMap<Provider> as_map(std::vector<Provider> providers) {
  OrderedMap<Provider> map;
  for (auto& p : providers) {
    std::string id = p.id;
    map[std::move(id)] = std::move(p);
  }
  return map;
}

Result<OrderedMap<Provider>> readable(AppContext& context, AppType app) {
  auto listing = TRY(database::dao::list_providers_with_skipped(context.db, app));
  return std::move(listing.records);
}

Result<json::Value> read_live_providers(AppContext& context, AppType app) {
  const auto* w = writers_for(context, app);
  if (w == nullptr || !w->read_live_providers) {
    return fail(tools::not_implemented_error(app));
  }
  return w->read_live_providers();
}

Provider card_from_entry(const std::string& key, const json::Value& entry) {
  Provider p;
  p.id = key;
  p.name = entry.is_object() && entry.contains("name") && entry["name"].is_string()
               ? entry["name"].get<std::string>()
               : key;
  p.settings_config = entry;
  return p;
}

// MCode, Kimi, DeepSeek harness, CodeBuddy: the tool's entries are the cards' settings.
Result<OrderedMap<Provider>> live_merge(AppContext& context, AppType app) {
  const json::Value live = TRY(read_live_providers(context, app));
  auto stored = database::dao::list_providers(context.db, app);
  if (!stored) {
    TLOG_WARN(kLogTarget, "Not merging native {} providers: {}", app_id(app),
              stored.error().display());
    return readable(context, app);
  }
  OrderedMap<Provider> map = std::move(*stored);
  if (live.is_object()) {
    for (const auto& [key, entry] : live.items()) {
      if (map.count(key) == 0) {
        map[key] = card_from_entry(key, entry);
      }
    }
  }
  const auto nicknames = app == AppType::Kimi
                             ? kimi_account_nicknames(settings::app_config_dir())
                             : std::map<std::string, std::string>{};
  for (auto& [id, provider] : map) {
    const bool present = live.is_object() && live.contains(id);
    if (present) {
      const json::Value& entry = live[id];
      if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
        provider.name = entry["name"].get<std::string>();
      }
      provider.settings_config = entry;
    }
    ensure_provider_meta(provider).live_config_managed = present;
    if (app == AppType::Kimi) {
      auto nickname = nicknames.find(id);
      normalise_kimi_provider_card(
          provider, nickname != nicknames.end() ? std::optional(nickname->second) : std::nullopt,
          context.endpoints.kimi_global_host);
    }
    TRY_VOID(database::dao::save_provider(context.db, app, provider));
  }
  return map;
}

Result<OrderedMap<Provider>> copilot_merge(AppContext& context) {
  const AppType app = AppType::Copilot;
  auto stored = database::dao::list_providers(context.db, app);
  if (!stored) {
    TLOG_WARN(kLogTarget, "Not merging Copilot providers.json: {}", stored.error().display());
    return readable(context, app);
  }
  auto live = read_copilot_live_provider_configs();
  if (!live) {
    TLOG_WARN(kLogTarget, "Could not refresh Copilot providers.json: {}", live.error().display());
    return std::move(*stored);
  }
  OrderedMap<Provider> map = std::move(*stored);
  std::vector<std::string> created;
  if (live->is_object()) {
    for (const auto& [key, entry] : live->items()) {
      if (map.count(key) == 0) {
        Provider p = card_from_entry(key, entry);
        p.name = key;
        map[key] = std::move(p);
        created.push_back(key);
      }
    }
  }
  for (auto& [id, provider] : map) {
    const Provider before = provider;
    // A card saved as COPILOT_PROVIDER_* variables is listed in the providers.json form.
    if (!is_official(provider)) {
      if (auto converted = tools::copilot::convert_copilot_env_settings(provider.settings_config)) {
        provider.settings_config = std::move(*converted);
      }
    }
    bool present = false;
    if (!lacks_provider_object(provider) && live->is_object() && live->contains(id)) {
      const json::Value& entry = (*live)[id];
      for (const char* member : {"provider", "models"}) {
        provider.settings_config[member] =
            entry.is_object() && entry.contains(member) ? entry[member] : json::Value();
      }
      present = true;
    }
    ensure_provider_meta(provider).live_config_managed = present;
    const bool is_new = std::ranges::find(created, id) != created.end();
    const bool changed = is_new || provider.settings_config != before.settings_config ||
                         !before.meta || before.meta->live_config_managed != present;
    if (changed) {
      TRY_VOID(database::dao::save_provider(context.db, app, provider));
    }
  }
  return map;
}

}  // namespace

Result<std::string> current_provider(AppContext& context, AppType app) {
  switch (app) {
    case AppType::Kimi: {
      const auto* w = writers_for(context, app);
      if (w == nullptr || !w->live_current_provider) {
        return fail(tools::not_implemented_error(app));
      }
      return w->live_current_provider();
    }
    case AppType::Copilot:
      return copilot_current();
    case AppType::Qoder: {
      const auto* own = own_service(context, app);
      if (own == nullptr || !own->current_provider) {
        return fail(tools::not_implemented_error(app));
      }
      return own->current_provider();
    }
    default:
      break;
  }
  if (models::app_type_info(app).additive_mode) {
    return std::string();
  }
  auto id = TRY(current_provider_id_for_app(context, app, true));
  return id.value_or(std::string());
}

Result<OrderedMap<Provider>> list_providers(AppContext& context, AppType app) {
  if (app == AppType::Qoder) {
    const auto* own = own_service(context, app);
    if (own == nullptr || !own->list_providers) {
      return fail(tools::not_implemented_error(app));
    }
    return as_map(TRY(own->list_providers()));
  }
  auto account_guard = TRY(acquire_account_switch_guard(context, app));
  if (app == AppType::Dsh) {
    if (auto synced = sync_dsh_live_config(context.db, context.tool_writers); !synced) {
      TLOG_WARN(kLogTarget, "Initializing DeepSeek Harness profiles failed: {}",
                synced.error().display());
    }
  }
  switch (app) {
    case AppType::Pi:
    case AppType::Omp: {
      const auto* own = own_service(context, app);
      if (own == nullptr || !own->list_providers) {
        return fail(tools::not_implemented_error(app));
      }
      return as_map(TRY(own->list_providers()));
    }
    case AppType::Copilot:
      return copilot_merge(context);
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Codebuddy:
      return live_merge(context, app);
    default:
      return readable(context, app);
  }
}

}  // namespace tallowby::services::provider
