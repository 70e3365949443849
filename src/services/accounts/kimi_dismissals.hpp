#pragma once
// The Kimi login poll's clean-up of the account store's `dismissed` list once a login completed
// under the managed key: neither the managed marker nor the signed-in user stays dismissed.

#include <string>
#include <string_view>
#include <vector>

namespace tallowby::services::accounts {

// Removes every "managed:kimi-code" and every copy of `user_id` (exact comparison); the other
// entries keep their order.
void clear_kimi_dismissals(std::vector<std::string>& dismissed, std::string_view user_id);

}  // namespace tallowby::services::accounts
