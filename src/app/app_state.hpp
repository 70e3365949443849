#pragma once
// The shared application state that start-up registers first among the managed states. Its
// presence tells handlers and the exit clean-up that start-up went past the database step.
// The proxy service and the OAuth managers join it with their subsystems.

#include <optional>

#include <memory>

#include "database/database.hpp"

namespace tallowby::services::accounts::codex_oauth {
class CodexOAuthManager;
}

namespace tallowby::services::accounts::copilot {
struct CopilotAuthState;
}

namespace tallowby::services::accounts::xai_oauth {
class XaiOAuthManager;
}

namespace tallowby::store {

struct AppState {
  // The database handle; empty only in tests that need the state's presence alone.
  std::optional<database::Database> db;
  // The one ChatGPT (Codex) account manager, also registered on its own (CodexOAuthState).
  std::shared_ptr<services::accounts::codex_oauth::CodexOAuthManager> codex_oauth;
  // The one GitHub Copilot account manager behind its lock, registered as CopilotAuthState.
  std::shared_ptr<services::accounts::copilot::CopilotAuthState> copilot_auth;
  // The one xAI account manager, also registered on its own (XaiOAuthState).
  std::shared_ptr<services::accounts::xai_oauth::XaiOAuthManager> xai_oauth;
};

}  // namespace tallowby::store
