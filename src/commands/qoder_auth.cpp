#include "commands/qoder_auth.hpp"

#include "core/runtime.hpp"
#include "services/accounts/qoder/qoder_auth.hpp"
#include "services/app_context.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::commands {

namespace qa = services::accounts::qoder;

namespace {

template <class Body>
awaitable<Result<json::Value>> under_save_lock(QoderAuthState& state, Body body) {
  auto guard = co_await state.save_lock().lock();
  Result<qa::QoderAuthStatus> status =
      co_await runtime::blocking_try([body = std::move(body)]() -> Result<qa::QoderAuthStatus> {
        return body(tools::qoder::is_qoder_cn());
      });
  if (!status) {
    co_return fail(std::move(status.error()));
  }
  co_return qa::to_json(*status);
}

}  // namespace

awaitable<Result<json::Value>> get_qoder_auth_status(std::shared_ptr<QoderAuthState> state) {
  co_return co_await under_save_lock(*state,
                                     [](bool cn) { return qa::collect_qoder_auth_status(cn); });
}

awaitable<Result<json::Value>> import_current_qoder_account(std::shared_ptr<QoderAuthState> state) {
  co_return co_await under_save_lock(*state,
                                     [](bool cn) { return qa::import_current_qoder_account(cn); });
}

awaitable<Result<json::Value>> use_qoder_account(std::shared_ptr<QoderAuthState> state,
                                                 std::string account_id) {
  co_return co_await under_save_lock(
      *state, [account_id](bool cn) { return qa::use_qoder_account(cn, account_id); });
}

awaitable<Result<json::Value>> delete_qoder_account(const CommandContext& ctx,
                                                    std::shared_ptr<QoderAuthState> state,
                                                    std::string account_id) {
  if (ctx.services == nullptr) {
    co_return fail(AppError::message("The application context is not ready"));
  }
  services::AppContext* context = ctx.services;
  co_return co_await under_save_lock(*state, [context, account_id](bool cn) {
    return qa::delete_qoder_account(*context, cn, account_id);
  });
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_qoder_auth_status, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_current_qoder_account, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::use_qoder_account, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_qoder_account, "state", "accountId");
