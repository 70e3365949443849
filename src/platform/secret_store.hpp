#pragma once
// Named secrets of the current user: the Secret Service (through libsecret) when a session bus
// offers one, else a JSON file readable by the user alone. The account sign-ins of Antigravity,
// the access tokens of private skill repositories and the sync targets' secrets keep their
// secrets here; the three operations give the callers one meaning whatever the backend: an
// empty secret is no secret, deleting a missing entry succeeds, a secret that is not UTF-8 is an
// error.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/credential_store.hpp"

namespace tallowby::platform {

// The Secret Service's items of this program, one per name (attribute "target").
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // None when no session bus is set or no Secret Service answers on it.
  static std::unique_ptr<SecretServiceCredentialStore> connect();

  Result<std::optional<std::string>> get(std::string_view name) override;
  Status set(std::string_view name, std::string_view secret) override;
  Status remove(std::string_view name) override;
  // Stores with the user name kept beside the secret.
  Status set_with_user(std::string_view name, std::string_view user, std::string_view secret);

 private:
  SecretServiceCredentialStore() = default;
};

// The Secret Service when one answers, else the 0600 file `fallback_file`.
std::shared_ptr<CredentialStore> open_credential_store(const std::filesystem::path& fallback_file);

// The secret under `target`: none when missing or empty; an error when it is not UTF-8.
Result<std::optional<std::string>> read_credential(CredentialStore& store, std::string_view target);
// Replaces the secret under `target` (the user name is kept where the backend can).
Status write_credential(CredentialStore& store, std::string_view target, std::string_view user,
                        std::string_view secret);
// Removes it; a missing entry is success.
Status delete_credential(CredentialStore& store, std::string_view target);

}  // namespace tallowby::platform
