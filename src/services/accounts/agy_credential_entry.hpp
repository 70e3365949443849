#pragma once
// The read operation of the credential-store backend that keeps the Antigravity sign-ins: the
// Secret Service item named by its two parts, read as the Antigravity account store reads its
// own.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::platform {
class SecretItems;
}

namespace tallowby::services::accounts {

// The stored text of the item (service, account), or none when there is no such item.
Result<std::optional<std::string>> read_agy_credential_entry(platform::SecretItems& items,
                                                             std::string_view service,
                                                             std::string_view account);

}  // namespace tallowby::services::accounts
