#include "services/skills/service_state.hpp"

#include "platform/secret_store.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::skills {

SkillServiceState::SkillServiceState(std::filesystem::path cache_file,
                                     std::shared_ptr<RepoTokenStore> token_store)
    : tokens(std::move(token_store)) {
  discovery.file = std::move(cache_file);
}

std::filesystem::path discovery_cache_path() {
  return settings::app_config_dir() / kDiscoveryCacheFile;
}

std::shared_ptr<SkillServiceState> make_skill_service_state(
    std::shared_ptr<platform::CredentialStore> secrets) {
  const bool secure = secrets != nullptr && platform::uses_secret_service(*secrets);
  auto tokens = std::make_shared<RepoTokenStore>(default_repo_token_index_path(),
                                                 std::move(secrets), secure);
  return std::make_shared<SkillServiceState>(discovery_cache_path(), std::move(tokens));
}

}  // namespace tallowby::services::skills
