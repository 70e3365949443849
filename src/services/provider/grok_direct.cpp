#include "services/provider/grok_direct.hpp"

#include "core/paths.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "services/app_context.hpp"
#include "settings/settings_store.hpp"
#include "tools/grok/config.hpp"
#include "tools/grok/direct.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::provider {

Result<std::vector<std::string>> grok_written_tables(const models::Provider* provider) {
  return tools::grok::grok_written_tables(live::home_app_dir(), provider);
}

std::optional<tools::grok::GrokLoginIdentity> read_grok_cli_login() {
  const auto dir = tools::grok::grok_config_dir(
      settings::config_dir_override(models::AppType::GrokBuild), core::get_home_dir());
  return tools::grok::read_grok_cli_login(tools::grok::grok_auth_json_path(dir),
                                          tools::grok::kDefaultGrokCliClient);
}

Result<std::optional<models::Provider>> load_provider_with_live_overlay(AppContext& context,
                                                                        models::AppType app,
                                                                        const std::string& id) {
  auto row = TRY(database::dao::read_provider_row(context.db, app, id));
  if (!row) {
    return std::optional<models::Provider>();
  }
  if (auto* skipped = std::get_if<database::dao::SkippedRow>(&*row)) {
    return fail(AppError::database(skipped->reason));
  }
  models::Provider provider = std::get<models::Provider>(std::move(*row));
  if (app == models::AppType::Qoder) {
    const json::Value live =
        TRY(tools::qoder::qoder_settings_providers(tools::qoder::is_qoder_cn()));
    if (const json::Value* entry = json::find_member(live, id)) {
      provider.settings_config = *entry;
    }
  }
  return std::optional<models::Provider>(std::move(provider));
}

}  // namespace tallowby::services::provider
