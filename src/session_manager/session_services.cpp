/*
 * Turns the current settings into the two things the session services are built from: a function
 * that yields the tools' session folders and an environment for the search index. Both ask the
 * settings store when they are called, not when the services are built.
 */
#include "session_manager/session_services.hpp"

#include "core/fs.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::session_manager {

std::shared_ptr<SessionServices> make_session_services(
    std::filesystem::path app_dir,
    std::function<void(std::string_view event, const json::Value& payload)> emit) {
  // Holds its own copy of `app_dir`, made here because the parameter is moved into `env` below.
  // The values match the fields of `SessionDirs` by position, so their order matters.
  auto dirs = [app_dir] {
    const auto s = settings::settings_snapshot();
    return SessionDirs{core::fs::get_home_dir(),
                       s.copilot_config_dir,
                       s.grok_config_dir,
                       settings::config_dir_override(models::AppType::Codex),
                       tools::qoder::qoder_config_dir(false),
                       tools::qoder::qoder_config_dir(true),
                       settings::config_dir_override(models::AppType::OpenClaw),
                       settings::config_dir_override(models::AppType::Kimi),
                       tools::antigravity::normalize_agy_config_dir_override(
                           settings::config_dir_override(models::AppType::Agy)),
                       app_dir};
  };
  SearchEnv env{std::move(app_dir),
                [] { return settings::settings_snapshot().session_content_search_enabled; },
                std::move(emit)};
  return std::make_shared<SessionServices>(std::move(dirs), std::move(env));
}

}  // namespace tallowby::session_manager
