#include "services/accounts/kimi_dismissals.hpp"

namespace tallowby::services::accounts {

void clear_kimi_dismissals(std::vector<std::string>& dismissed, std::string_view user_id) {
  std::erase_if(dismissed, [&](const std::string& entry) {
    return entry == kManagedKimiKey || entry == user_id;
  });
}

}  // namespace tallowby::services::accounts
