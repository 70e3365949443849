#include "commands/qoder_auth.hpp"

#include "commands/frame.hpp"
#include "core/runtime.hpp"
#include "services/accounts/qoder/qoder_auth.hpp"
#include "services/accounts/qoder/qoder_login.hpp"
#include "services/app_context.hpp"
#include "tools/qoder/qoder_settings.hpp"

namespace tallowby::commands {

namespace qa = services::accounts::qoder;

namespace {

template <class Body>
awaitable<Result<json::Value>> under_save_lock(QoderAuthState& state, Body body) {
  auto guard = co_await state.save_lock().lock();
  // A named value: a temporary inside the co_await is destroyed twice by GCC 12.
  auto work = [body = std::move(body)]() -> Result<qa::QoderAuthStatus> {
    return body(tools::qoder::is_qoder_cn());
  };
  Result<qa::QoderAuthStatus> status = co_await runtime::blocking_try(std::move(work));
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
  auto body = [account_id](bool cn) { return qa::use_qoder_account(cn, account_id); };
  co_return co_await under_save_lock(*state, std::move(body));
}

awaitable<Result<json::Value>> delete_qoder_account(const CommandContext& ctx,
                                                    std::shared_ptr<QoderAuthState> state,
                                                    std::string account_id) {
  services::AppContext* context = CO_TRY(services_of(ctx));
  auto body = [context, account_id](bool cn) {
    return qa::delete_qoder_account(*context, cn, account_id);
  };
  co_return co_await under_save_lock(*state, std::move(body));
}

awaitable<Result<json::Value>> start_qoder_login(const CommandContext& ctx,
                                                 std::shared_ptr<QoderAuthState> state,
                                                 std::optional<std::string> account_id) {
  (void)CO_TRY(services_of(ctx));
  const bool cn = tools::qoder::is_qoder_cn();
  const auto& e = ctx.services->endpoints;
  qa::QoderLoginOptions options;
  options.domain = cn ? e.qoder_cn_domain : e.qoder_domain;
  options.domain_alt = cn ? e.qoder_cn_domain_alt : e.qoder_domain_alt;
  auto flow = co_await qa::start_qoder_login(state, cn, std::move(account_id), std::move(options));
  if (!flow) {
    co_return fail(std::move(flow.error()));
  }
  co_return json::Value(*flow);
}

awaitable<Result<json::Value>> poll_qoder_login(std::shared_ptr<QoderAuthState> state,
                                                std::string flow_id) {
  auto progress = qa::poll_qoder_login(*state, flow_id);
  if (!progress) {
    co_return fail(std::move(progress.error()));
  }
  co_return qa::to_json(*progress);
}

awaitable<Result<json::Value>> cancel_qoder_login(std::shared_ptr<QoderAuthState> state,
                                                  std::string flow_id) {
  co_await qa::cancel_qoder_login(*state, std::move(flow_id));
  co_return json::Value(nullptr);
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::get_qoder_auth_status, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_current_qoder_account, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::use_qoder_account, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::delete_qoder_account, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::start_qoder_login, "state", "accountId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::poll_qoder_login, "state", "flowId");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::cancel_qoder_login, "state", "flowId");
