#include "services/provider/grok_direct.hpp"

#include "core/paths.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "services/app_context.hpp"
#include "services/provider/hooks.hpp"
#include "tools/grok/direct.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::services::provider {

tools::WriterDeps writer_deps(AppContext& context) {
  return tools::WriterDeps{.db = context.db,
                           .home = core::get_home_dir(),
                           .app_dir = live::home_app_dir(),
                           .settings = context.settings};
}

void bind_grok_direct(AppContext& context) {
  auto it = context.tool_writers.find(models::AppType::GrokBuild);
  if (it == context.tool_writers.end()) {
    return;
  }
  AppContext* ctx = &context;
  it->second.switch_live = [ctx, deps = writer_deps(context)](const tools::SwitchRequest& request) {
    const auto& prepare = ctx->provider_hooks->prepare_grok_login;
    return tools::grok::grok_switch_live(deps, prepare, request);
  };
}

Status grok_editor_save(AppContext& context, const tools::grok::GrokEditorChanges& changes,
                        const models::Provider* previous, const models::Provider* provider,
                        bool make_current) {
  return tools::grok::grok_editor_save_live(writer_deps(context),
                                            context.provider_hooks->prepare_grok_login, changes,
                                            previous, provider, make_current);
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
