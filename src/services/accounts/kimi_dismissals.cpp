#include "services/accounts/kimi_dismissals.hpp"

#include "models/list_filters.hpp"

namespace tallowby::services::accounts {

void clear_kimi_dismissals(std::vector<std::string>& dismissed, std::string_view user_id) {
  models::drop_managed_kimi_marker(dismissed);
  std::erase_if(dismissed, [&](const std::string& entry) { return entry == user_id; });
}

}  // namespace tallowby::services::accounts
