#pragma once
// The subscription quota of a tool's own sign-in (Claude Code, Codex, Gemini CLI, Grok Build;
// Antigravity through a slot) and the dispatcher on the tool id. Each query reads the saved
// login, asks the vendor with the user's token and answers a `SubscriptionQuota`; an error
// text only when no usable answer was obtained. The outside pieces come in through `QueryEnv`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "models/quota_records.hpp"
#include "services/subscription/credentials.hpp"
#include "tools/claude_code/usage_snapshot.hpp"

namespace tallowby::proxy {
class HttpClient;
}
namespace tallowby::runtime {
class Runtime;
}

namespace tallowby::services::subscription {

inline constexpr std::string_view kLogTarget = "tallowby_lib::services::subscription";

using QuotaOutcome = std::expected<models::SubscriptionQuota, std::string>;
using ResetCreditList = std::vector<std::optional<std::string>>;

struct QueryEnv {
  // The shared outbound client, taken anew for each query.
  std::function<std::shared_ptr<tallowby::proxy::HttpClient>()> client;
  core::ServiceEndpoints endpoints;
  runtime::Runtime* runtime = nullptr;  // the blocking workers of the Claude fallback
  std::filesystem::path home;
  // Claude Code's configuration folder, and whether the user moved it.
  std::filesystem::path claude_config_dir;
  bool claude_dir_overridden = false;
  std::filesystem::path codex_auth_file;
  std::filesystem::path gemini_creds_file;
  std::filesystem::path grok_auth_file;
  // Asks Claude Code to refresh its usage snapshot of an account ("Claude accounts" fills it,
  // throttled there); empty: not run.
  std::function<void(const std::string& account_id)> refresh_claude_cached_usage;
  // The Antigravity quota ("Antigravity accounts" fills it); empty: fails naming it.
  std::function<awaitable<Result<models::SubscriptionQuota>>()> agy_subscription;
  // Whether the Codex quota protection is on; empty: the settings.
  std::function<bool()> codex_quota_protection_enabled;
};

// ---- Claude ----------------------------------------------------------------------------------

inline constexpr std::int64_t kClaudeSnapshotMaxAgeMs = 645000;

// The usage answer (or a cached copy) as a successful "claude" record.
models::SubscriptionQuota claude_usage_to_quota(const json::Value& answer);
awaitable<QuotaOutcome> fetch_claude_usage(const QueryEnv& env, const std::string& token);
// By the credential status: the usage request, the empty record or a status record.
awaitable<QuotaOutcome> query_claude_quota_from_credentials(const QueryEnv& env,
                                                            const ToolCredential& credential);
// Whether a record asks for the cached-usage fallback: failed, expired or refresh pending.
bool wants_cached_claude_usage(const models::SubscriptionQuota& quota);
// The snapshot's quota when it is at most 645000 ms old at `now_ms`, else the failed record.
models::SubscriptionQuota merge_cached_claude_usage(
    models::SubscriptionQuota failed,
    const std::optional<tools::claude_code::CachedClaudeUsage>& snapshot, std::int64_t now_ms);
// Refreshes (through the slot) and reads the snapshot of an account in a configuration folder;
// run on a blocking worker.
std::optional<tools::claude_code::CachedClaudeUsage> read_claude_account_cached_usage(
    const QueryEnv& env, const std::string& account_id, const std::filesystem::path& config_dir);
awaitable<QuotaOutcome> query_claude_subscription(const QueryEnv& env);

// ---- Gemini ----------------------------------------------------------------------------------

std::string gemini_tier_name(std::string_view model_id);
// The windows of a retrieveUserQuota answer's body, sorted; a reading failure is its text.
std::expected<std::vector<models::QuotaTier>, std::string> gemini_quota_tiers(
    std::string_view body);
std::optional<std::string> code_assist_plan_name(std::string_view load_body);
// A new access token for one query, or none (never reported, never saved).
awaitable<std::optional<std::string>> renew_gemini_token(const QueryEnv& env,
                                                         const std::string& refresh_token);
awaitable<QuotaOutcome> query_code_assist(const QueryEnv& env, const std::string& token);
awaitable<QuotaOutcome> query_gemini_subscription(const QueryEnv& env);

// ---- Codex -----------------------------------------------------------------------------------

struct CodexQuotaArgs {
  std::string tool;
  std::string access_token;
  std::optional<std::string> account_id;
  std::string auth_failure_message;
};

std::string codex_window_name(std::int64_t seconds);
std::optional<double> codex_credits_balance(const json::Value& credits);
// The usage answer's body as a successful record of `tool`; a reading failure is its text.
std::expected<models::SubscriptionQuota, std::string> codex_usage_to_quota(
    std::string_view tool, std::string_view body);
// The available reset credits of the answer's body, soonest first, those without a date before
// them; a reading failure is its text.
std::expected<ResetCreditList, std::string> codex_reset_credits_from_answer(
    std::string_view body, std::int64_t now_seconds);
// `ticket`: the protection ticket taken for this request; none (the forwarder's own use) notes
// nothing.
awaitable<QuotaOutcome> codex_usage_request(const QueryEnv& env, const CodexQuotaArgs& args,
                                            std::optional<std::uint64_t> ticket);
awaitable<std::optional<ResetCreditList>> codex_reset_credits_request(
    const QueryEnv& env, const std::string& access_token,
    const std::optional<std::string>& account_id);
// Both requests at once; reset credits only on a successful usage record.
awaitable<QuotaOutcome> query_codex_subscription(const QueryEnv& env, const CodexQuotaArgs& args);
// Hands a successful record's five-hour and weekly windows to the proxy's Codex quota
// protection, unless a newer snapshot arrived since `ticket` was taken.
void record_codex_quota_snapshot(const std::string& access_token,
                                 const std::optional<std::string>& account_id,
                                 const models::SubscriptionQuota& quota, std::uint64_t ticket,
                                 bool protection_enabled, std::int64_t now_seconds);
awaitable<QuotaOutcome> query_codex_cli_subscription(const QueryEnv& env);

// ---- Dispatcher ------------------------------------------------------------------------------

// "claude", "gemini", "codex", "grokbuild", "agy"; any other id the empty record.
awaitable<QuotaOutcome> query_subscription_quota(const QueryEnv& env, const std::string& tool);

}  // namespace tallowby::services::subscription
