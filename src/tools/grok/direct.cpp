#include "tools/grok/direct.hpp"

#include "mode/live_publish.hpp"
#include "settings/settings_store.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::tools::grok {

namespace {

std::filesystem::path config_dir_of(const WriterDeps& deps) {
  return grok_config_dir(settings::config_dir_override(models::AppType::GrokBuild), deps.home);
}

// The model `models.default` of the card's `config` text names, when that text parses.
std::optional<std::string> stored_default_model(const json::Value& settings_config) {
  const std::string* text =
      settings_config.is_object() ? json::find_string(settings_config, "config") : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  auto doc = toml::parse(*text);
  if (!doc) {
    return std::nullopt;
  }
  const toml::Item* models = doc->root().get("models");
  const toml::Table* table = models != nullptr ? models->as_table_like() : nullptr;
  if (table == nullptr) {
    return std::nullopt;
  }
  return toml_non_blank_text(*table, "default");
}

void set_text(toml::Table& table, std::string_view key, std::string_view value) {
  table.insert(key, toml::Item(toml::Value::string(std::string(value))));
}

}  // namespace

GrokLoginContext grok_login_context(const WriterDeps& deps) {
  GrokLoginContext context{.auth_path = grok_auth_json_path(config_dir_of(deps)),
                           .stash_path = grok_login_stash_path(deps.home)};
  if (deps.xai_accounts) {
    context.client = deps.xai_accounts->client;
    context.prepare = deps.xai_accounts->prepare;
  }
  return context;
}

Result<std::vector<std::string>> grok_written_tables(const std::filesystem::path& app_dir,
                                                     const models::Provider* provider) {
  auto written = TRY(mode::read_app_written(app_dir, kAppId));
  if (written) {
    return written->tables;
  }
  if (provider == nullptr || is_official_card(*provider)) {
    return std::vector<std::string>{};
  }
  if (auto settings = grok_live_settings(provider->settings_config, false)) {
    if (*settings) {
      return std::vector<std::string>{(*settings)->name};
    }
    return std::vector<std::string>{};
  }
  if (auto name = stored_default_model(provider->settings_config)) {
    return std::vector<std::string>{*name};
  }
  return std::vector<std::string>{};
}

Result<mode::LiveWriteOutcome> apply_grok_provider_live(
    const WriterDeps& deps, std::string_view label, const models::Provider* previous,
    const std::optional<std::optional<GrokLiveSettings>>& settings, mode::PendingTarget target,
    std::optional<GrokEditorChanges> edits, std::optional<GrokLoginPlan> login) {
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  mode::LiveWriteGuard guard =
      TRY(mode::begin_live_write(deps.app_dir, std::string(kAppId), publish));
  std::optional<GrokProjection> projection;
  if (settings) {
    mode::Written written;
    if (*settings) {
      written.tables.push_back((*settings)->name);
    }
    target.written = std::move(written);
    projection = GrokProjection{.settings = *settings,
                                .owned_names = TRY(grok_written_tables(deps.app_dir, previous)),
                                .owned_api_key = std::string(kProxyManagedKey)};
  }
  const std::filesystem::path dir = config_dir_of(deps);
  std::vector<live::LiveEdit> files;
  if (edits || projection) {
    files.push_back(
        grok_config_live_edit(grok_config_toml_path(dir), std::move(projection), std::move(edits)));
  }
  if (login && login->auth) {
    files.push_back(grok_auth_plan_edit(grok_auth_json_path(dir), std::move(*login->auth),
                                        grok_login_context(deps).client));
  }
  if (login && login->stash) {
    files.push_back(
        live::LiveEdit{grok_login_stash_path(deps.home), true,
                       [text = std::move(*login->stash)](const live::Path&, const live::OptBytes&)
                           -> live::LiveResult<live::OptBytes> { return text; }});
  }
  return mode::run_live_write(guard, label, std::move(files), std::move(target), publish);
}

Status grok_switch_live(const WriterDeps& deps, const SwitchRequest& request) {
  if (request.provider == nullptr) {
    return fail(AppError::invalid_input("no provider to write"));
  }
  const models::Provider& provider = *request.provider;
  auto settings = TRY(grok_live_settings(provider.settings_config, is_official_card(provider)));
  auto login = TRY(restore_grok_cli_login(grok_login_context(deps), provider));
  (void)TRY(apply_grok_provider_live(deps, purpose_word(request.purpose), request.previous,
                                     std::optional(std::move(settings)), request.context,
                                     std::nullopt, std::move(login)));
  return {};
}

Status grok_editor_save_live(const WriterDeps& deps, const GrokEditorChanges& changes,
                             const models::Provider* previous, const models::Provider* provider,
                             bool make_current) {
  std::optional<std::optional<GrokLiveSettings>> settings;
  std::optional<GrokLoginPlan> login;
  if (provider != nullptr) {
    settings = TRY(grok_live_settings(provider->settings_config, is_official_card(*provider)));
    login = TRY(restore_grok_cli_login(grok_login_context(deps), *provider));
  } else if (changes.changes.empty()) {
    return {};
  }
  const bool is_switch = provider != nullptr && make_current;
  mode::PendingTarget target =
      is_switch ? mode::new_live_write_context(provider->id) : mode::PendingTarget{};
  (void)TRY(apply_grok_provider_live(deps, is_switch ? "switch" : "apply", previous, settings,
                                     std::move(target), changes, std::move(login)));
  return {};
}

Result<GrokLiveSettings> grok_routed_config(const std::optional<GrokLiveSettings>& settings,
                                            std::string_view base_url, std::string_view key) {
  if (!settings) {
    return fail(AppError::localized("provider.grokbuild.proxy.official",
                                    "Grok Build 官方账号不能经本地路由使用",
                                    "The official Grok Build account cannot be used through "
                                    "local routing"));
  }
  GrokLiveSettings routed{settings->name, grok_copy_model_table(settings->table)};
  set_text(routed.table, "base_url", base_url);
  set_text(routed.table, "api_key", key);
  set_text(routed.table, "api_backend", "responses");
  return routed;
}

}  // namespace tallowby::tools::grok
