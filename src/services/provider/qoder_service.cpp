#include "services/provider/qoder_service.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "services/app_context.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/own_services.hpp"
#include "services/provider/service.hpp"
#include "services/provider/switch_locks.hpp"
#include "tools/qoder/qoder_accounts.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::provider {

namespace {

using models::AppType;
using models::Provider;
namespace qoder = tools::qoder;

constexpr std::string_view kQoderTarget = "tallowby_lib::services::provider::qoder";
constexpr std::string_view kOfficialPrefix = "qoder-official-";
constexpr std::string_view kQoderOauth = "qoder_oauth";
// The editions' websites, shown on the official account cards.
constexpr std::string_view kQoderWebsite = "https://qoder.com";
constexpr std::string_view kQoderCnWebsite = "https://qoder.cn";

bool reserved_id(std::string_view id) { return id.starts_with(kOfficialPrefix); }

const tools::ToolWriters* qoder_writers(AppContext& context) {
  return tools::find_writers(context.tool_writers, AppType::Qoder);
}

Result<Provider> require_card(AppContext& context, const std::string& id) {
  auto card = TRY(database::dao::fetch_provider_by_id(context.db, id, AppType::Qoder));
  if (!card) {
    return fail(AppError::message(fmt::format("供应商 {} 不存在", id)));
  }
  return std::move(*card);
}

Status save(AppContext& context, const Provider& card) {
  return database::dao::save_provider(context.db, AppType::Qoder, card);
}

AppError managed_in_auth_center() {
  return AppError::localized("qoder.official.managedInAuthCenter",
                             "Qoder 官方账号在授权中心添加和删除",
                             "Add and delete Qoder official accounts in the Authorization Center");
}

AppError not_a_model() {
  return AppError::localized(
      "qoder.official.notAModel",
      "官方账号卡不写进 Qoder 的模型配置；点卡片上的「添加」会把 Qoder 切到这个账号",
      "Official account cards are not written to Qoder's model settings; click Add on the card "
      "to switch Qoder to this account");
}

void set_live_managed(Provider& card, bool managed) {
  ensure_provider_meta(card).live_config_managed = managed;
}

// The checks and normalisations of a custom card before it is stored.
Status prepare_qoder_card(Provider& card) {
  if (reserved_id(card.id)) {
    return fail(
        AppError::invalid_input("Provider IDs starting with 'qoder-official-' are reserved"));
  }
  const std::string display(core::trim_white_space(card.name));
  if (!display.empty() && card.settings_config.is_object() &&
      (display != card.id || card.settings_config.contains("displayName"))) {
    card.settings_config["displayName"] = display;
  }
  TRY_VOID(qoder::validate_qoder_provider_config(card.id, card.settings_config));
  card.in_failover_queue = false;
  if (card.category == "official") {
    card.category = "custom";
  }
  return {};
}

Status validate_shape(AppContext& context, const Provider& card) {
  return validate_provider_settings(AppType::Qoder, card, qoder_writers(context));
}

Result<bool> add_locked(AppContext& context, Provider card, bool add_to_live) {
  if (is_official(card)) {
    return fail(managed_in_auth_center());
  }
  TRY_VOID(prepare_qoder_card(card));
  TRY_VOID(validate_shape(context, card));
  const bool cn = qoder::is_qoder_cn();
  if (TRY(database::dao::provider_exists(context.db, AppType::Qoder, card.id)) ||
      TRY(qoder::qoder_settings_providers(cn)).contains(card.id)) {
    return fail(
        AppError::invalid_input(fmt::format("qoder provider key '{}' already exists", card.id)));
  }
  set_live_managed(card, add_to_live);
  if (add_to_live) {
    TRY_VOID(qoder::commit_qoder_provider(cn, card.id, card.settings_config,
                                          [&] { return save(context, card); }));
  } else {
    TRY_VOID(save(context, card));
  }
  return true;
}

Result<bool> add_to_live_locked(AppContext& context, const std::string& id) {
  Provider card = TRY(require_card(context, id));
  if (is_official(card)) {
    return fail(not_a_model());
  }
  set_live_managed(card, true);
  const bool cn = qoder::is_qoder_cn();
  const json::Value providers = TRY(qoder::qoder_settings_providers(cn));
  if (const json::Value* entry = json::find_member(providers, id)) {
    card.settings_config = *entry;
    TRY_VOID(save(context, card));
    return true;
  }
  TRY_VOID(qoder::validate_qoder_provider_config(id, card.settings_config));
  TRY_VOID(qoder::commit_qoder_provider(cn, id, card.settings_config,
                                        [&] { return save(context, card); }));
  return true;
}

Result<bool> update_locked(AppContext& context, const std::optional<std::string>& original_id,
                           Provider card) {
  const std::string key = original_id.value_or(card.id);
  Provider stored = TRY(require_card(context, key));
  if (key != card.id) {
    return fail(AppError::invalid_input("Qoder provider keys cannot be changed"));
  }
  if (is_official(stored)) {
    card.category = stored.category;
    card.settings_config = json::Value::object();
    const models::ProviderMeta kept = stored.meta.value_or(models::ProviderMeta{});
    auto& meta = ensure_provider_meta(card);
    meta.auth_binding = kept.auth_binding;
    meta.live_config_managed = kept.live_config_managed;
    TRY_VOID(save(context, card));
    return true;
  }
  TRY_VOID(prepare_qoder_card(card));
  TRY_VOID(validate_shape(context, card));
  const bool cn = qoder::is_qoder_cn();
  const json::Value providers = TRY(qoder::qoder_settings_providers(cn));
  const json::Value* entry = json::find_member(providers, key);
  set_live_managed(card, entry != nullptr);
  if (entry != nullptr && !json::equal(*entry, card.settings_config)) {
    TRY_VOID(qoder::commit_qoder_provider(cn, key, card.settings_config,
                                          [&] { return save(context, card); }));
  } else {
    TRY_VOID(save(context, card));
  }
  return true;
}

Status qoder_switch_locked(AppContext& context, const std::string& id,
                           const std::optional<std::string>& model) {
  Provider card = TRY(require_card(context, id));
  const bool cn = qoder::is_qoder_cn();
  if (is_official(card)) {
    auto state = qoder::read_qoder_account_state(cn);
    if (!state) {
      return fail(AppError::message(state.error().display()));
    }
    if (state->signed_in && card.meta &&
        card.meta->bound_account_id(kQoderOauth) == state->signed_in) {
      return qoder::set_qoder_current_model_locked(cn, "auto");
    }
    return fail(AppError::localized(
        "qoder.official.notSignedIn", "Qoder 现在登录的不是这个账号，先点这张卡的「添加」切过去",
        "Qoder is not signed in to this account. Click Add on this card to switch to it first"));
  }
  const json::Value providers = TRY(qoder::qoder_settings_providers(cn));
  const json::Value* entry = json::find_member(providers, id);
  const json::Value config = entry != nullptr ? *entry : card.settings_config;
  const auto chosen = model ? model : qoder::qoder_provider_default_model(config);
  if (!chosen) {
    return fail(AppError::invalid_input("Add a Qoder model first"));
  }
  if (entry == nullptr) {
    TRY_VOID(qoder::validate_qoder_provider_config(id, config));
  }
  card.settings_config = config;
  set_live_managed(card, true);
  return qoder::commit_qoder_switch(cn, id, config, entry != nullptr, *chosen,
                                    [&] { return save(context, card); });
}

Status delete_locked(AppContext& context, const std::string& id) {
  Provider card = TRY(require_card(context, id));
  if (is_official(card)) {
    return fail(managed_in_auth_center());
  }
  const bool cn = qoder::is_qoder_cn();
  if (!TRY(qoder::qoder_settings_providers(cn)).contains(id)) {
    return database::dao::delete_provider_row(context.db, AppType::Qoder, id);
  }
  return qoder::detach_qoder_provider(cn, id, [&](const std::optional<json::Value>&) {
    return database::dao::delete_provider_row(context.db, AppType::Qoder, id);
  });
}

Result<bool> remove_from_live_locked(AppContext& context, const std::string& id) {
  Provider card = TRY(require_card(context, id));
  if (is_official(card)) {
    return fail(not_a_model());
  }
  TRY_VOID(qoder::detach_qoder_provider(qoder::is_qoder_cn(), id,
                                        [&](const std::optional<json::Value>& removed) {
                                          if (removed) {
                                            card.settings_config = *removed;
                                          }
                                          set_live_managed(card, false);
                                          return save(context, card);
                                        }));
  return true;
}

// ---- listing ---------------------------------------------------------------------------------

std::string account_card_name(bool cn, const qoder::QoderAccount& account) {
  std::string name(cn ? "Qoder CN" : "Qoder");
  for (const auto* value : {&account.email, &account.username}) {
    if (*value && !core::trim_white_space(**value).empty()) {
      return name + " · " + std::string(core::trim_white_space(**value));
    }
  }
  return name;
}

Provider custom_card_from_entry(const std::string& key, const json::Value& entry) {
  Provider card;
  card.id = key;
  const std::string* display = json::find_string(entry, "displayName");
  card.name = display != nullptr && !core::trim_white_space(*display).empty() ? *display : key;
  card.settings_config = entry;
  card.category = "custom";
  set_live_managed(card, true);
  return card;
}

Provider official_card(bool cn, const qoder::QoderAccount& account) {
  Provider card;
  card.id = std::string(kOfficialPrefix) + account.id;
  card.name = account_card_name(cn, account);
  card.website_url = std::string(cn ? kQoderCnWebsite : kQoderWebsite);
  card.settings_config = json::Value::object();
  card.category = "official";
  card.icon = "qoder";
  card.meta = models::ProviderMeta{};
  card.meta->auth_binding = models::AuthBinding{
      .source = models::AuthBindingSource::ManagedAccount,
      .auth_provider = std::string(kQoderOauth),
      .account_id = account.id,
  };
  return card;
}

// Saves the card when it is new or differs from what is stored.
Status save_if_changed(AppContext& context, const std::optional<Provider>& stored,
                       const Provider& card) {
  if (stored && *stored == card) {
    return {};
  }
  return save(context, card);
}

Result<std::vector<Provider>> list_locked(AppContext& context) {
  auto rows = database::dao::list_providers(context.db, AppType::Qoder);
  if (!rows) {
    TLOG_WARN(kQoderTarget, "Not merging Qoder providers: {}", rows.error().display());
    return fail(std::move(rows.error()));
  }
  models::OrderedMap<Provider> cards = std::move(*rows);
  const bool cn = qoder::is_qoder_cn();
  if (auto providers = qoder::qoder_settings_providers(cn)) {
    for (const auto& [key, entry] : providers->items()) {
      if (cards.find(key) != cards.end() || reserved_id(key)) {
        continue;
      }
      Provider card = custom_card_from_entry(key, entry);
      TRY_VOID(save(context, card));
      cards[key] = std::move(card);
    }
    for (auto& [id, stored] : cards) {
      if (is_official(stored)) {
        continue;
      }
      Provider card = stored;
      const json::Value* entry = json::find_member(*providers, id);
      if (entry != nullptr) {
        card.settings_config = *entry;
        const std::string* display = json::find_string(*entry, "displayName");
        if (display != nullptr && !core::trim_white_space(*display).empty()) {
          card.name = *display;
        }
      }
      set_live_managed(card, entry != nullptr);
      TRY_VOID(save_if_changed(context, stored, card));
      stored = std::move(card);
    }
  } else {
    TLOG_WARN(kQoderTarget, "Could not read Qoder settings.json: {}", providers.error().display());
  }
  qoder::QoderAccountState state;
  if (auto read = qoder::read_qoder_account_state(cn)) {
    state = std::move(*read);
  } else {
    TLOG_WARN(kQoderTarget, "Could not read saved Qoder accounts: {}", read.error().display());
  }
  std::set<std::string> kept;
  for (const auto& account : state.accounts) {
    const std::string id = std::string(kOfficialPrefix) + account.id;
    auto found = cards.find(id);
    std::optional<Provider> stored;
    if (found != cards.end()) {
      stored = found->second;
    }
    Provider card = stored ? *stored : official_card(cn, account);
    if (core::trim_white_space(card.name).empty() || card.name.starts_with("Qoder")) {
      card.name = account_card_name(cn, account);
    }
    if (!card.notes || card.notes->empty()) {
      card.notes.reset();
      if (account.plan && !core::trim_white_space(*account.plan).empty()) {
        card.notes = std::string(core::trim_white_space(*account.plan));
      }
    }
    set_live_managed(card, state.signed_in == account.id);
    TRY_VOID(save_if_changed(context, stored, card));
    cards[id] = std::move(card);
    kept.insert(id);
  }
  std::vector<Provider> out;
  for (auto& [id, card] : cards) {
    if (is_official(card) && !kept.contains(id)) {
      continue;
    }
    out.push_back(std::move(card));
  }
  return out;
}

Result<json::Value> switch_locked(AppContext& context, const std::string& id) {
  Provider card = TRY(require_card(context, id));
  if (is_official(card)) {
    return fail(not_a_model());
  }
  TRY_VOID(qoder_switch_locked(context, id, std::nullopt));
  return json::Value{{"warnings", json::Value::array()}};
}

std::string current_provider_id() {
  const bool cn = qoder::is_qoder_cn();
  auto model = qoder::read_qoder_current_model(cn);
  if (!model) {
    TLOG_WARN(kQoderTarget, "读取 Qoder 默认模型失败: {}", model.error().display());
    return {};
  }
  if (*model == "auto") {
    auto state = qoder::read_qoder_account_state(cn);
    return state && state->signed_in ? std::string(kOfficialPrefix) + *state->signed_in
                                     : std::string();
  }
  return qoder::qoder_model_provider(*model).value_or(std::string());
}

}  // namespace

Status qoder_switch(AppContext& context, const std::string& id,
                    const std::optional<std::string>& model) {
  SwitchGuard guard = TRY(switch_lock_acquire_blocking(context, AppType::Qoder));
  return qoder_switch_locked(context, id, model);
}

void delete_qoder_account_card(AppContext& context, const std::string& account_id) {
  auto guard = switch_lock_acquire_blocking(context, AppType::Qoder);
  if (!guard) {
    TLOG_WARN(kQoderTarget, "删除 Qoder 账号卡片失败: {}", guard.error().display());
    return;
  }
  if (auto deleted = database::dao::delete_provider_row(context.db, AppType::Qoder,
                                                        std::string(kOfficialPrefix) + account_id);
      !deleted) {
    TLOG_WARN(kQoderTarget, "删除 Qoder 账号卡片失败: {}", deleted.error().display());
  }
}

tools::OwnService make_qoder_service(AppContext& context) {
  tools::OwnService s = bind_card_branches(context, AppType::Qoder,
                                           {.list = list_locked,
                                            .add = add_locked,
                                            .update = update_locked,
                                            .switch_to = switch_locked,
                                            .remove = delete_locked,
                                            .remove_from_live = remove_from_live_locked,
                                            .add_to_live = add_to_live_locked});
  // Read without the lock: the current model is one read of the settings file.
  s.current_provider = []() -> Result<std::string> { return current_provider_id(); };
  return s;
}

}  // namespace tallowby::services::provider
