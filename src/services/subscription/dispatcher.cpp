#include <utility>

#include "core/runtime.hpp"
#include "services/subscription/grok.hpp"
#include "services/subscription/queries.hpp"
#include "services/subscription/quota.hpp"

namespace tallowby::services::subscription {

awaitable<QuotaOutcome> query_subscription_quota(const QueryEnv& env, const std::string& tool) {
  if (tool == "claude") {
    co_return co_await query_claude_subscription(env);
  }
  if (tool == "gemini") {
    co_return co_await query_gemini_subscription(env);
  }
  if (tool == "codex") {
    co_return co_await query_codex_cli_subscription(env);
  }
  if (tool == "grokbuild") {
    co_return co_await query_grok_subscription(env, false);
  }
  if (tool == "agy") {
    if (!env.agy_subscription) {
      co_return std::unexpected(std::string("Antigravity subscription quota is not available yet"));
    }
    auto answer = co_await env.agy_subscription();
    if (!answer) {
      co_return std::unexpected(answer.error().display());
    }
    co_return std::move(*answer);
  }
  co_return subscription_quota_empty(tool);
}

}  // namespace tallowby::services::subscription
