#pragma once
// Where the access tokens of private skill repositories are kept: the credential store, one
// entry per token named "quillmark-tallowby-skill-repo:" and the account key the skill
// repository service chooses. The service reaches it through its token storage interface.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/credential_store.hpp"

namespace tallowby::services {

inline constexpr std::string_view kSkillRepoTokenService = "quillmark-tallowby-skill-repo";

class SkillRepoTokenBackend {
 public:
  explicit SkillRepoTokenBackend(platform::CredentialStore& store) : store_(store) {}

  // The token, or nothing when none (or an empty one) is stored.
  Result<std::optional<std::string>> get(std::string_view account_key);
  Status set(std::string_view account_key, std::string_view token);
  // A missing token is no error.
  Status remove(std::string_view account_key);

  static std::string target_name(std::string_view account_key);

 private:
  platform::CredentialStore& store_;
};

}  // namespace tallowby::services
