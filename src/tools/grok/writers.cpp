#include "tools/grok/writers.hpp"

#include "core/log.hpp"
#include "settings/settings_store.hpp"
#include "tools/grok/config.hpp"
#include "tools/grok/direct.hpp"
#include "tools/grok/projection.hpp"

namespace tallowby::tools::grok {

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  auto toml_path = [home = deps.home] {
    return grok_config_toml_path(
        grok_config_dir(settings::config_dir_override(models::AppType::GrokBuild), home));
  };
  w.read_live = [toml_path]() -> Result<json::Value> {
    auto settings = TRY(grok_read_live(toml_path()));
    TRY_VOID(strip_grok_mcp_servers(settings));
    return settings;
  };
  // A card bound to an xAI account also moves the Grok CLI's sign-in (`deps.xai_accounts`).
  w.switch_live = [deps](const SwitchRequest& request) { return grok_switch_live(deps, request); };
  // The give-back keeps the CLI's sign-in on detach; on exit it puts back what the direct card
  // asks for, and a sign-in that cannot be restored does not keep the configuration back.
  w.give_back = [deps](const GiveBackRequest& request) -> Status {
    std::optional<GrokLiveSettings> settings;
    std::optional<GrokLoginPlan> login;
    if (request.attached && request.provider != nullptr) {
      const models::Provider& direct = *request.provider;
      if (auto read = grok_live_settings(direct.settings_config, is_official_card(direct))) {
        settings = std::move(*read);
      } else {
        TLOG_WARN(kGiveBackLogTarget, "写回直连的 {} 配置失败，只清空关键字段: {}", kAppId,
                  read.error().display());
      }
      if (request.label == "exit") {
        if (auto plan = restore_grok_cli_login(grok_login_context(deps), direct)) {
          login = std::move(*plan);
        } else {
          TLOG_WARN(kGiveBackLogTarget, "退出路由时换 Grok CLI 登录失败，只写回配置: {}",
                    plan.error().display());
        }
      }
    }
    // Not attached: no projection at all.
    std::optional<std::optional<GrokLiveSettings>> projection;
    if (request.attached) {
      projection.emplace(std::move(settings));
    }
    (void)TRY(apply_grok_provider_live(deps, request.label, request.previous,
                                       std::move(projection), request.context, std::nullopt,
                                       std::move(login)));
    return {};
  };
  // An editor save: the merge's `GrokEditorChanges`, with the card when it is (or becomes) current.
  w.editor.write_live = [deps](const EditorWrite& write) -> Status {
    static const GrokEditorChanges kNone{};
    const GrokEditorChanges* changes = &kNone;
    if (write.changes != nullptr && write.changes->has_value()) {
      changes = std::any_cast<GrokEditorChanges>(write.changes);
      if (changes == nullptr) {
        return fail(AppError::message("grokbuild editor: the change list does not fit the write"));
      }
    }
    return grok_editor_save_live(deps, *changes, write.previous, write.provider, write.first);
  };
  w.check_shape = [](const models::Provider& provider) -> Status {
    TRY(grok_live_settings(provider.settings_config, is_official_card(provider)));
    return {};
  };
  w.endpoint_and_key = [](const models::Provider& provider) {
    const json::Value& s = provider.settings_config;
    if (!s.is_object() || !s.contains("config") || !s["config"].is_string()) {
      return EndpointAndKey{};
    }
    auto pair = grok_live_endpoint_and_key(s["config"].get_ref<const std::string&>());
    return pair ? EndpointAndKey{pair->first, pair->second} : EndpointAndKey{};
  };
  return w;
}

}  // namespace tallowby::tools::grok
