// Adding and editing provider cards: the row first, then the tool's files; a failed live write
// takes the row back unless the tool's journal still owns the write.

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/provider_endpoints.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/model_providers.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::Provider;
using namespace detail;

namespace {

// The official Codex card may still carry the `model_provider = "custom"` entry that only
// re-declared OpenAI's own service; an update drops it from the card's config text.
Status strip_legacy_codex_custom_provider_setting(json::Value& settings) {
  // Settings without a text "config" have nothing to strip and pass unchanged. A failure of the
  // stripping itself is returned, which ends the update before anything is saved.
  if (!settings.is_object() || !settings.contains("config") || !settings["config"].is_string()) {
    return {};
  }
  const std::string text = settings["config"].get<std::string>();
  std::string stripped = TRY(tools::codex::strip_legacy_openai_custom_provider(text));
  if (stripped != text) {
    settings["config"] = std::move(stripped);
  }
  return {};
}

Status save_row(AppContext& context, AppType app, const Provider& provider) {
  return database::dao::save_provider(context.db, app, provider);
}

AppError missing_own(AppType app) { return tools::not_implemented_error(app); }

// The Codex add: a first Codex card becomes current and is written at once.
Result<bool> add_codex_provider(AppContext& context, const Provider& provider) {
  const AppType app = AppType::Codex;
  auto guard = TRY(acquire_mode_guard(context, app));
  // With a current card already in place, the new one is just stored; the tool's files stay with
  // the current card.
  if (TRY(effective_current(context.db, app))) {
    TRY_VOID(save_row(context, app, provider));
    return true;
  }
  const auto* w = writers_for(context, app);
  if (w == nullptr || !w->build_live) {
    return fail(tools::not_implemented_error(app));
  }
  // The built result is dropped. Building it first means that a card which can't be turned into
  // live config fails here, before its row exists and before the files are touched.
  TRY_VOID(w->build_live({.purpose = tools::LivePurpose::Switch,
                          .previous = nullptr,
                          .provider = &provider,
                          .context = mode::new_live_write_context(provider.id)}));
  // Ids may repeat, so an existing row is kept aside. On failure it is put back; without one the
  // new row is deleted.
  auto earlier = TRY(read_provider(context, app, provider.id));
  TRY_VOID(save_row(context, app, provider));
  Status written = switch_live(context, app, tools::LivePurpose::Switch, nullptr, provider,
                               mode::new_live_write_context(provider.id));
  if (written) {
    return true;
  }
  // While an unfinished live write is recorded, the row stays as saved, because that write still
  // refers to this card. The error is returned either way.
  if (!has_unfinished_live_write(app)) {
    Status restored = earlier ? save_row(context, app, *earlier)
                              : database::dao::delete_provider_row(context.db, app, provider.id);
    // Both messages are reported when the restore fails too, since the table then still holds the
    // card whose live write failed.
    if (!restored) {
      return fail(
          AppError::message(fmt::format("新增首个 Codex 供应商失败: {}; 恢复供应商数据同时失败: {}",
                                        written.error().display(), restored.error().display())));
    }
  }
  return fail(std::move(written.error()));
}

// A switched tool without a current card: the new card becomes current through its writer.
Status make_first_current(AppContext& context, AppType app, const Provider& provider) {
  // An existing current card is left alone: adding a card doesn't switch away from it.
  if (TRY(effective_current(context.db, app))) {
    return {};
  }
  if ((app == AppType::ClaudeDesktop || app == AppType::Agy) && is_proxy_mode(app)) {
    return {};
  }
  // A card that needs routing can't be used directly, so it stays stored without becoming current,
  // and the add still counts as a success.
  if (needs_routing(context, app, provider)) {
    return {};
  }
  return write_switched_card(context, app, nullptr, provider);
}

// Expects the account switch guard to be held by the caller. Tools with their own service leave
// first, then the shared checks run, and each remaining kind of tool picks its own order of row
// and file.
Result<bool> add_under_guard(AppContext& context, AppType app, Provider provider,
                             bool add_to_live) {
  switch (app) {
    case AppType::Pi:
    case AppType::Qoder:
    case AppType::Omp:
    case AppType::Agy: {
      // These tools are handed over completely: none of the preparation, duplicate checks or
      // guards below apply to them here.
      const auto* own = own_service(context, app);
      if (own == nullptr || !own->add_provider) {
        return fail(missing_own(app));
      }
      return own->add_provider(provider, add_to_live);
    }
    default:
      break;
  }
  // Cards with a signed-in Kimi account can't be created through an add, so such settings are
  // refused before anything is stored.
  if (app == AppType::Kimi && is_kimi_oauth_settings(provider.settings_config)) {
    return fail(AppError::invalid_input(std::string(kKimiOfficialText)));
  }
  if (app == AppType::Codebuddy && is_official(provider)) {
    add_to_live = false;
  }
  TRY_VOID(prepare_new_provider(app, provider, writers_for(context, app)));
  // A Copilot card without a provider object can be stored but has nothing to put into the tool's
  // file, so it is treated as not live even when the caller asked for it.
  const bool write_live =
      add_to_live && (app != AppType::Copilot || !lacks_provider_object(provider));
  const bool additive = models::app_type_info(app).additive_mode;
  if (additive) {
    // Set before any save, so that the row records whether the card was meant to be in the tool's
    // file. Later updates read this flag to judge how to look for it there.
    ensure_provider_meta(provider).live_config_managed = write_live;
  }
  if (is_keyed_tool(app)) {
    const bool stored = TRY(read_provider(context, app, provider.id)).has_value();
    // The id also serves as the key in the tool's own config, so it has to be free in both places.
    // An entry written by hand and unknown to the table is refused too, rather than overwritten.
    if (stored || TRY(provider_key_exists(context, app, provider.id))) {
      return fail(AppError::invalid_input(
          fmt::format("{} provider key '{}' already exists", app_id(app), provider.id)));
    }
    return upsert_keyed_live_provider(context, app, provider, write_live, true);
  }
  if (app == AppType::Codex) {
    return add_codex_provider(context, provider);
  }
  // Taken only here because add_codex_provider acquires its own mode guard, and the keyed tools
  // above return before reaching this line.
  auto write_guard = TRY(acquire_switch_mode_guard(context, app));
  if (app == AppType::WorkBuddy) {
    if (is_official(provider)) {
      // Official cards are kept as rows alone and marked as not managed, so the tool's file isn't
      // written for them.
      ensure_provider_meta(provider).live_config_managed = false;
      TRY_VOID(save_row(context, app, provider));
      return true;
    }
    if (write_live) {
      // The file comes first, then the row. If the row can't be saved, the entry is taken out of
      // the file again; a failure of that removal is logged, and the caller gets the save error.
      TRY_VOID(write_live_for_provider(context, app, provider));
      if (auto saved = save_row(context, app, provider); !saved) {
        if (auto removed = rollback_live_for_app(context, app, provider.id); !removed) {
          TLOG_WARN(kLogTarget, "Failed to roll back WorkBuddy models.json: {}",
                    removed.error().display());
        }
        return fail(std::move(saved.error()));
      }
      return true;
    }
  }
  if (additive) {
    // Read before the save, which may replace it. It lets the rollback tell a replaced row from a
    // new one.
    auto previous = TRY(read_provider(context, app, provider.id));
    TRY_VOID(save_row(context, app, provider));
    if (is_omo_category(provider.category) || !write_live) {
      return true;
    }
    // The live write runs while the arguments are evaluated, so its outcome is already known when
    // rollback_failed_add decides what happens to the row.
    return rollback_failed_add(context, app, provider.id, previous,
                               write_live_for_provider(context, app, provider));
  }
  // What is left are tools with one current card. The row is stored first, and the files come into
  // play only if no card is current yet.
  TRY_VOID(save_row(context, app, provider));
  TRY_VOID(make_first_current(context, app, provider));
  return true;
}

// ---- update -----------------------------------------------------------------------------------

// Kimi: a signed-in account's "provider" object survives whatever the editor sent.
Status preserve_kimi_signin(AppContext& context, const std::string& key, Provider& provider) {
  const auto* w = writers_for(context, AppType::Kimi);
  if (w == nullptr || !w->read_live_providers) {
    return fail(tools::not_implemented_error(AppType::Kimi));
  }
  const json::Value live = TRY(w->read_live_providers());
  std::optional<json::Value> preserved;
  // Yields a null value when the settings have no provider object, so a signed-in entry without
  // one still counts as found.
  auto provider_of = [](const json::Value& settings) {
    return settings.is_object() && settings.contains("provider") ? settings["provider"]
                                                                 : json::Value();
  };
  // The live file has priority. If it contains the key, the stored row isn't consulted, even when
  // the live entry is not signed in; the row counts only when the file doesn't have the key.
  if (live.is_object() && live.contains(key)) {
    if (is_kimi_oauth_settings(live[key])) {
      preserved = provider_of(live[key]);
    }
  } else if (auto stored = TRY(read_provider(context, AppType::Kimi, key));
             stored && is_kimi_oauth_settings(stored->settings_config)) {
    preserved = provider_of(stored->settings_config);
  }
  if (!preserved) {
    // Without a signed-in account to preserve, the editor can't turn an ordinary card into one by
    // sending such settings.
    if (is_kimi_oauth_settings(provider.settings_config)) {
      return fail(AppError::invalid_input(std::string(kKimiOfficialText)));
    }
    return {};
  }
  // The sign-in belongs to its key, so renaming is refused as soon as an account was found.
  if (key != provider.id) {
    return fail(AppError::invalid_input("Kimi official account keys cannot be changed"));
  }
  // Settings that are not an object are replaced by an empty one, so that the preserved part has
  // somewhere to go.
  if (!provider.settings_config.is_object()) {
    provider.settings_config = json::Value::object();
  }
  provider.settings_config["provider"] = std::move(*preserved);
  return {};
}

// Renames a card by storing it under the new id and deleting the old row. All refusals come before
// the first write, so a rejected rename changes nothing.
Result<bool> change_key(AppContext& context, AppType app, const std::string& key,
                        const std::optional<Provider>& previous, Provider provider) {
  if (!models::app_type_info(app).additive_mode) {
    return fail(AppError::message("Only additive-mode providers support changing provider key"));
  }
  if (!previous) {
    return fail(AppError::message(
        fmt::format("Original provider '{}' does not exist in app '{}'", key, app_id(app))));
  }
  if (app == AppType::OpenCode && is_omo_category(previous->category)) {
    return fail(AppError::message("Provider key cannot be changed for OMO/OMO Slim providers"));
  }
  const std::optional<bool> managed =
      previous->meta ? previous->meta->live_config_managed : std::nullopt;
  // A card already in the tool's file can't be renamed, since this function doesn't touch that
  // file and the old key would be left behind in it.
  if (TRY(is_provider_in_live(context, app, key, managed))) {
    return fail(AppError::message(
        "Provider key cannot be changed after the provider has been added to the app config"));
  }
  // The new id must be free both in the file and in the table, otherwise the save below would
  // replace another card.
  if (TRY(is_provider_in_live(context, app, provider.id, managed)) ||
      TRY(read_provider(context, app, provider.id))) {
    return fail(AppError::message(
        fmt::format("Provider '{}' already exists in app '{}'", provider.id, app_id(app))));
  }
  // Neither key is in the tool's file at this point, so the renamed card starts as not managed.
  ensure_provider_meta(provider).live_config_managed = false;
  const bool was_current = settings::current_provider_setting(app) == key;
  // The new row is saved before the old one is deleted: a failure in between leaves both rows
  // instead of losing the card.
  TRY_VOID(save_row(context, app, provider));
  TRY_VOID(database::dao::delete_provider_row(context.db, app, key));
  // The current setting stores the id, so it has to follow the rename; otherwise it would point to
  // the deleted row.
  if (was_current) {
    TRY_VOID(settings::set_current_provider(app, provider.id));
  }
  return true;
}

Result<bool> update_opencode_provider(AppContext& context, const Provider& provider,
                                      const std::optional<Provider>& previous, bool live) {
  const AppType app = AppType::OpenCode;
  TRY_VOID(save_row(context, app, provider));
  // Read back after the save so that the later comparison is between two stored forms, not between
  // a stored form and what the editor sent.
  const auto snapshot = TRY(read_provider(context, app, provider.id));
  if (!live) {
    return true;
  }
  Status written = write_live_for_provider(context, app, provider);
  if (written) {
    return true;
  }
  const std::string write_error = written.error().display();
  auto two_part = [&](const AppError& second) {
    return AppError::message(fmt::format("更新 OpenCode 供应商失败: {}; 恢复供应商数据同时失败: {}",
                                         write_error, second.display()));
  };
  auto now = read_provider(context, app, provider.id);
  if (!now) {
    return fail(two_part(now.error()));
  }
  // The row is rolled back only if it is still what this call saved. If this call stored version
  // 2, another stored version 3 meanwhile, and the live write then failed, version 3 stays.
  if (*now && snapshot && **now == *snapshot) {
    // Without an earlier row the update had created one, so undoing it means deleting it.
    Status restored = previous ? save_row(context, app, *previous)
                               : database::dao::delete_provider_row(context.db, app, provider.id);
    if (!restored) {
      return fail(two_part(restored.error()));
    }
    return fail(std::move(written.error()));
  }
  TLOG_WARN(kLogTarget,
            "OpenCode 供应商 '{}' 写 live 失败，但数据库行已被并发更新修改，跳过回滚以保留对方写入",
            provider.id);
  return fail(std::move(written.error()));
}

Result<bool> update_additive(AppContext& context, AppType app,
                             const std::optional<Provider>& previous, Provider provider) {
  if (app == AppType::OpenCode && is_omo_category(provider.category)) {
    const std::string category = *provider.category;
    const bool current =
        TRY(database::dao::provider_is_current_in_category(context.db, app, provider.id, category));
    if (current) {
      // A card current in its category gets its config written before the row is saved; one that
      // isn't current changes just the row.
      TRY_VOID(hooks(context).omo_write(provider));
    }
    if (auto saved = save_row(context, app, provider); !saved) {
      if (current) {
        // After a failed save the table still has the old row, so it is the source for putting the
        // config back. If no card is found there, nothing is rewritten.
        auto stored = database::dao::get_provider_for_category(context.db, app, category);
        Status rewritten = !stored   ? Status(fail(std::move(stored.error())))
                           : *stored ? hooks(context).omo_write(**stored)
                                     : Status();
        if (!rewritten) {
          TLOG_WARN(kLogTarget, "Failed to roll back {} config after DB save error: {}",
                    category == "omo" ? "OMO" : "OMO Slim", rewritten.error().display());
        }
      }
      return fail(std::move(saved.error()));
    }
    return true;
  }
  if (app == AppType::WorkBuddy && is_official(provider)) {
    ensure_provider_meta(provider).live_config_managed = false;
    TRY_VOID(save_row(context, app, provider));
    return true;
  }
  bool live = false;
  if (!(app == AppType::Codebuddy && is_official(provider))) {
    // The flag sent with the edit wins, then the one on the previous row. If neither has it, the
    // lookup runs without a hint.
    std::optional<bool> strictness =
        provider.meta ? provider.meta->live_config_managed : std::nullopt;
    if (!strictness && previous && previous->meta) {
      strictness = previous->meta->live_config_managed;
    }
    // An update doesn't add a card to the tool's file: the card is written only if it is already
    // there. A Copilot card that lost its provider object is not written either.
    live = TRY(is_provider_in_live(context, app, provider.id, strictness)) &&
           (app != AppType::Copilot || !lacks_provider_object(provider));
  }
  // The stored flag is corrected to what was just found, so an entry removed from the file by hand
  // becomes unmanaged with the next edit.
  ensure_provider_meta(provider).live_config_managed = live;
  if (is_keyed_tool(app)) {
    return upsert_keyed_live_provider(context, app, provider, live, false);
  }
  if (app == AppType::WorkBuddy && live) {
    // As with adding, the file goes first, so a failed write leaves the stored card unedited.
    TRY_VOID(write_live_for_provider(context, app, provider));
    TRY_VOID(save_row(context, app, provider));
    return true;
  }
  if (app == AppType::OpenCode) {
    return update_opencode_provider(context, provider, previous, live);
  }
  TRY_VOID(save_row(context, app, provider));
  if (live) {
    TRY_VOID(write_live_for_provider(context, app, provider));
  }
  return true;
}

Result<bool> update_codex_provider(AppContext& context, const Provider& provider,
                                   const std::optional<Provider>& previous, bool is_current) {
  const AppType app = AppType::Codex;
  const bool proxy = is_proxy_mode(app);
  // A card that is not in use affects neither files nor route, so the row is enough.
  if (!is_current && !proxy) {
    TRY_VOID(save_row(context, app, provider));
    return true;
  }
  if (!proxy) {
    const auto* w = writers_for(context, app);
    if (w == nullptr || !w->build_live) {
      return fail(tools::not_implemented_error(app));
    }
    // A trial build before the save, with the result dropped, so that a card that can't be built
    // leaves the old row in place. Without an earlier row the card stands in as its own
    // predecessor.
    TRY_VOID(w->build_live({.purpose = tools::LivePurpose::Apply,
                            .previous = previous ? &*previous : &provider,
                            .provider = &provider,
                            .context = {}}));
  }
  TRY_VOID(save_row(context, app, provider));
  Status written = [&]() -> Status {
    // In proxy mode the tool's files aren't rewritten for the edit; the route is refreshed
    // instead. The hook returns a text only when something went wrong.
    if (proxy) {
      if (auto problem = hooks(context).refresh_route(app, provider)) {
        return fail(AppError::message(*problem));
      }
      return {};
    }
    return switch_live(context, app, tools::LivePurpose::Apply, previous ? &*previous : nullptr,
                       provider, {});
  }();
  if (written) {
    return true;
  }
  // The earlier row comes back unless an unfinished live write is still recorded, which goes with
  // the new row. Without an earlier row there is nothing to restore.
  if (previous && !has_unfinished_live_write(app)) {
    if (auto restored = save_row(context, app, *previous); !restored) {
      return fail(
          AppError::message(fmt::format("更新 Codex 供应商失败: {}; 恢复供应商数据同时失败: {}",
                                        written.error().display(), restored.error().display())));
    }
  }
  return fail(std::move(written.error()));
}

// A switched tool's card edited under its own id: the row, and the tool's files or route when
// the card is in use.
Result<bool> update_switched(AppContext& context, AppType app,
                             const std::optional<Provider>& previous, const Provider& provider) {
  const bool proxy = is_proxy_mode(app);
  auto current = TRY(effective_current(context.db, app));
  const bool is_current = current && *current == provider.id;
  // Refused before the save: a card in use that now needs routing can't work while the proxy is
  // off, and the stored version stays unchanged.
  if (!proxy && is_current && needs_routing(context, app, provider)) {
    return fail(desktop_needs_routing_error());
  }
  if (app == AppType::Codex) {
    return update_codex_provider(context, provider, previous, is_current);
  }
  TRY_VOID(save_row(context, app, provider));
  if (!is_current && !proxy) {
    return true;
  }
  // A failed re-apply keeps the edit stored: the user's change is not lost, and the next switch
  // or sync writes it.
  auto applied = apply_provider_if_live(context, app, provider, previous ? &*previous : nullptr);
  if (!applied) {
    return fail(std::move(applied.error()));
  }
  if (!proxy) {
    // The card is already saved and applied here, so a failure is logged rather than returned; the
    // next sync projects the MCP entries again.
    if (auto st = hooks(context).reproject_mcp(app); !st) {
      TLOG_WARN(kLogTarget, "保存供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}", app_id(app),
                st.error().display());
    }
  }
  return true;
}

Result<bool> update_under_guard(AppContext& context, AppType app,
                                const std::optional<std::string>& original_id, Provider provider) {
  // The key names the row being edited, the provider's id the one it should have afterwards.
  // Without an original id both are the same and nothing is renamed.
  const std::string key = original_id.value_or(provider.id);
  if (app == AppType::Kimi) {
    // Runs before the validation below, so that the settings being checked already contain the
    // preserved sign-in.
    TRY_VOID(preserve_kimi_signin(context, key, provider));
  }
  switch (app) {
    case AppType::Pi:
    case AppType::Qoder:
    case AppType::Omp:
    case AppType::Agy: {
      const auto* own = own_service(context, app);
      if (own == nullptr || !own->update_provider) {
        return fail(missing_own(app));
      }
      // The original id is passed on as received, so the tool's own service has to handle a rename
      // itself.
      return own->update_provider(original_id, provider);
    }
    default:
      break;
  }
  const bool key_changed = key != provider.id;
  // Taken before the previous row is read and held until the return, so the comparison, the save
  // and the live write all run under the same guard.
  auto write_guard = TRY(acquire_switch_mode_guard(context, app));
  const auto previous = TRY(read_provider(context, app, key));
  const auto* writers = writers_for(context, app);
  // Model keys are normalized before the validation, so the check sees the form that will be
  // stored. The clean-up steps after it still run before any save.
  normalize_claude_model_keys(app, provider);
  TRY_VOID(validate_provider_settings(app, provider, writers));
  if (app == AppType::Codex && provider.category == "official") {
    TRY_VOID(strip_legacy_codex_custom_provider_setting(provider.settings_config));
  }
  drop_redundant_usage_credentials(app, provider, writers);
  // Has to come before the additive branch, which works on the new id alone. A rename for a tool
  // that doesn't support it is refused inside change_key.
  if (key_changed) {
    return change_key(context, app, key, previous, std::move(provider));
  }
  if (models::app_type_info(app).additive_mode) {
    return update_additive(context, app, previous, std::move(provider));
  }
  return update_switched(context, app, previous, provider);
}

}  // namespace

Result<bool> add_provider(AppContext& context, AppType app, Provider provider, bool add_to_live) {
  // The account guard is taken first and the mode guard later, further inside. update_provider and
  // save_imported_provider keep the same order, and new code should too, or two calls could wait
  // for each other.
  auto account_guard = TRY(acquire_account_switch_guard(context, app));
  return add_under_guard(context, app, std::move(provider), add_to_live);
}

Result<bool> write_provider_to_live(AppContext& context, AppType app, Provider provider,
                                    bool write_live) {
  return add_provider(context, app, std::move(provider), write_live);
}

Status save_imported_provider(AppContext& context, AppType app, Provider provider) {
  // Additive tools use the normal add with live writing off, which takes the account guard itself;
  // that is why this branch comes before the guard below.
  if (models::app_type_info(app).additive_mode) {
    TRY_VOID(write_provider_to_live(context, app, std::move(provider), false));
    return {};
  }
  auto account_guard = TRY(acquire_account_switch_guard(context, app));
  TRY_VOID(prepare_new_provider(app, provider, writers_for(context, app)));
  auto write_guard = TRY(acquire_switch_mode_guard(context, app));
  // Unlike add_provider, this stops at the row: an imported card doesn't become current, even when
  // the tool has no current card.
  return save_row(context, app, provider);
}

// Trims whitespace and then all trailing slashes, so "host/v1//" becomes "host/v1". Input made of
// slashes alone ends up empty.
std::string normalize_endpoint_url(std::string_view url) {
  std::string_view s = core::trim_white_space(url);
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

Status add_custom_endpoint_row(AppContext& context, AppType app, const std::string& provider_id,
                               std::string_view url) {
  // Normalized before the check and the insert, so spellings that differ only in trailing slashes
  // are stored as the same text, and "/" is refused as empty.
  const std::string normalized = normalize_endpoint_url(url);
  if (normalized.empty()) {
    return fail(AppError::localized("provider.endpoint.url_required", "URL 不能为空",
                                    "URL cannot be empty"));
  }
  return database::dao::insert_custom_endpoint(context.db, app, provider_id, normalized);
}

Result<bool> update_provider(AppContext& context, AppType app,
                             const std::optional<std::string>& original_id, Provider provider) {
  auto account_guard = TRY(acquire_account_switch_guard(context, app));
  return update_under_guard(context, app, original_id, std::move(provider));
}

}  // namespace tallowby::services::provider
