#include "services/accounts/agy_account_state.hpp"

namespace tallowby::services::accounts {

std::shared_ptr<AgyAccountState> make_minimal_agy_account_state() {
  auto state = std::make_shared<AgyAccountState>();
  state->list_accounts = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  state->active_account = []() -> Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  state->switch_account = [](const std::string&) -> Status {
    return fail(AppError::message("Antigravity account switching is not available"));
  };
  return state;
}

}  // namespace tallowby::services::accounts
