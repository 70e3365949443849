#include "services/accounts/codex_oauth/switch_ops.hpp"

#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "services/accounts/codex_oauth/manager.hpp"

namespace tallowby::services::accounts::codex_oauth {

namespace {

template <class T>
T wait_for(runtime::Runtime& rt, awaitable<T> task) {
  return boost::asio::co_spawn(rt.io_executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace

tools::codex::CodexAccountOps codex_switch_account_ops(std::shared_ptr<CodexOAuthManager> manager,
                                                       runtime::Runtime& runtime) {
  tools::codex::CodexAccountOps ops;
  ops.account_auth_json = [manager, &runtime](const std::string& id) -> Result<json::Value> {
    auto built = wait_for(runtime, manager->build_codex_managed_live_auth(id));
    if (!built) {
      return fail(AppError::message(std::move(built.error())));
    }
    return std::move(*built);
  };
  ops.adopt_live_credentials =
      [manager, &runtime](const std::string& id) -> Result<std::optional<std::string>> {
    auto adopted = wait_for(runtime, manager->adopt_codex_live_auth_tokens(id));
    if (!adopted) {
      return fail(AppError::message(std::move(adopted.error())));
    }
    if (adopted->kind == CodexLiveAuthAdoption::Kind::LiveRefreshToken) {
      return std::optional<std::string>(adopted->refresh_token);
    }
    return std::optional<std::string>();
  };
  return ops;
}

}  // namespace tallowby::services::accounts::codex_oauth
