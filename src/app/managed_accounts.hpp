#pragma once
// The proxy's view of the signed-in accounts, over the application's account managers: the
// ChatGPT (Codex), GitHub Copilot and xAI managers give the accounts and their tokens, the
// subscription usage query gives the usage the Codex quota gate decides on. A null manager
// leaves its members empty (the proxy then answers that the account handle is missing).

#include <functional>
#include <memory>

#include "core/service_endpoints.hpp"
#include "proxy/managed_accounts.hpp"

namespace tallowby::proxy {
class HttpClient;
}
namespace tallowby::services::accounts::codex_oauth {
class CodexOAuthManager;
}
namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}
namespace tallowby::services::accounts::xai_oauth {
class XaiOAuthManager;
}

namespace tallowby::app {

struct ManagedAccountSources {
  std::shared_ptr<services::accounts::codex_oauth::CodexOAuthManager> codex;
  std::shared_ptr<services::accounts::copilot::CopilotAuthState> copilot;
  std::shared_ptr<services::accounts::xai_oauth::XaiOAuthManager> xai;
  // The shared outbound client of the usage query, taken anew per query.
  std::function<std::shared_ptr<proxy::HttpClient>()> client;
  core::ServiceEndpoints endpoints;
};

std::shared_ptr<const proxy::ManagedAccounts> make_managed_accounts(ManagedAccountSources sources);

}  // namespace tallowby::app
