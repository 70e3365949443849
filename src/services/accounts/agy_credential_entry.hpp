#pragma once
// The read operation of the credential-store backend that keeps the Antigravity sign-ins: the
// entry named by its two parts, read by the Antigravity account store's own reader, which the
// caller passes in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::services::accounts {

struct AgyCredentialReader {
  // The stored text of the entry (service, account), or none when there is no such entry.
  std::function<Result<std::optional<std::string>>(std::string_view service,
                                                   std::string_view account)>
      read_agy_credential;
};

// Forwards to `reader.read_agy_credential` and answers it unchanged; fails with a text naming
// the reader when none was given.
Result<std::optional<std::string>> read_agy_credential_entry(const AgyCredentialReader& reader,
                                                             std::string_view service,
                                                             std::string_view account);

}  // namespace tallowby::services::accounts
