/*
 * Copies the service and account views into an owned key and passes it to the keychain reader,
 * whose answer, including none for an absent item and any error, goes back to the caller
 * unchanged.
 */
#include "services/accounts/agy_credential_entry.hpp"

#include "platform/secret_store.hpp"
#include "services/accounts/agy/keychain.hpp"

namespace tallowby::services::accounts {

Result<std::optional<std::string>> read_agy_credential_entry(platform::SecretItems& items,
                                                             std::string_view service,
                                                             std::string_view account) {
  return agy_account::read_agy_credential(
      items, platform::SecretItemKey{.service = std::string(service),
                                     .username = std::string(account)});
}

}  // namespace tallowby::services::accounts
