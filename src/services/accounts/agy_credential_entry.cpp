#include "services/accounts/agy_credential_entry.hpp"

namespace tallowby::services::accounts {

Result<std::optional<std::string>> read_agy_credential_entry(const AgyCredentialReader& reader,
                                                             std::string_view service,
                                                             std::string_view account) {
  if (!reader.read_agy_credential) {
    return fail(AppError::message(
        "The Antigravity credential reader (read_agy_credential) is not available"));
  }
  return reader.read_agy_credential(service, account);
}

}  // namespace tallowby::services::accounts
