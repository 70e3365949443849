#pragma once
// The tools' subscription quotas as the interface and the tray ask for them: the
// `get_subscription_quota` command, and one item of the tray's usage refresh, which queries
// the quota of a signed-in account, of a tool's own sign-in or a provider card's usage, stores
// the result in the usage cache and asks the tray to rebuild its titles (a failure is only
// logged). The account kinds go through collaborators their account services fill; until then
// each means "no such account".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "models/quota_records.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::accounts::agy_account {
struct AgyAccountState;
}
namespace tallowby::shell {
class Application;
}

namespace tallowby::commands {

inline constexpr std::string_view kSubscriptionLogTarget = "tallowby_lib::commands::subscription";

enum class TrayUsageKind : std::uint8_t {
  CodexAccount,
  ClaudeAccount,
  XaiAccount,
  AgyAccount,
  Subscription,
  ProviderUsage
};

struct TrayUsageItem {
  TrayUsageKind kind = TrayUsageKind::ProviderUsage;
  std::optional<std::string> account_id;
  std::string app_id;
  std::string provider_id;
  std::string app_display_name;
};

// What an account quota collaborator found: no account at all (nothing stored), a failure
// text (logged), or a record to store under `account_id`. `secrets` are masked in the log.
struct AccountQuotaAnswer {
  enum class Kind : std::uint8_t { NoAccount, Failure, Record };
  Kind kind = Kind::NoAccount;
  std::string account_id;
  std::string failure;
  models::SubscriptionQuota quota;
  std::vector<std::string> secrets;
};

using AccountQuotaQuery =
    std::function<awaitable<AccountQuotaAnswer>(const std::optional<std::string>& account_id)>;

// The account managers' quota queries; an empty member means "no such account".
struct TrayQuotaServices {
  // The Codex (ChatGPT) account: the bound account or the manager's default, its token, then
  // the Codex query with tool "codex_oauth".
  AccountQuotaQuery codex_account;
  // The xAI account (without the plan-name request).
  AccountQuotaQuery xai_account;
  // An Antigravity account (300 s).
  AccountQuotaQuery agy_account;
  // The tool's own sign-ins that other services answer: Antigravity's (20 s; empty: the
  // subscription dispatcher) and Grok Build's with the xAI fallback (empty: the Grok CLI's own
  // sign-in, plan name included).
  std::function<awaitable<Result<models::SubscriptionQuota>>()> agy_subscription;
  std::function<awaitable<Result<models::SubscriptionQuota>>()> grok_subscription;
};

// The account managers of `state` behind the items: the Codex and xAI accounts, Grok Build's
// own sign-in with the xAI fallback (plan name included) when the xAI manager exists, and the
// Antigravity accounts' cached quota when their state is registered (`agy`).
TrayQuotaServices tray_quota_services(
    std::shared_ptr<services::AppContext> state,
    std::shared_ptr<services::accounts::agy_account::AgyAccountState> agy = nullptr);

// Runs the item to the end; never fails. `app` may be null (no tray to refresh).
awaitable<void> refresh_tray_usage_item(shell::Application* app, services::AppContext& state,
                                        const TrayUsageItem& item,
                                        const TrayQuotaServices& services);

// `get_subscription_quota`: queries the tool's own sign-in; for a tool that names an app it
// emits "usage-cache-updated", stores a copy in the usage cache and refreshes the tray titles.
awaitable<Result<json::Value>> get_subscription_quota(const CommandContext& ctx,
                                                      std::shared_ptr<services::AppContext> state,
                                                      std::string tool);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_subscription_quota, "state", "tool");
