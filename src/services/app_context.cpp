#include "services/app_context.hpp"

#include "settings/app_paths.hpp"

namespace tallowby::services {

std::shared_ptr<AppContext> make_app_context(AppContextParts parts) {
  auto settings = parts.settings;
  if (!settings || &settings->credentials() != parts.credentials.get()) {
    settings = std::make_shared<settings::SettingsStore>(parts.credentials);
  }
  return std::make_shared<AppContext>(AppContext{
      .db = std::move(parts.db),
      .credentials = std::move(parts.credentials),
      .settings = std::move(settings),
      .runtime = parts.runtime,
      .emit = std::move(parts.emit),
      .tool_writers = std::move(parts.tool_writers),
  });
}

std::shared_ptr<platform::CredentialStore> open_app_credential_store() {
  return std::make_shared<platform::FileCredentialStore>(settings::app_config_dir() /
                                                         settings::kCredentialsFile);
}

}  // namespace tallowby::services
