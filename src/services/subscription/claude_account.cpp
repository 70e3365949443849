#include "services/subscription/claude_account.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/fs.hpp"
#include "core/json_expiry.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "services/provider/claude_accounts.hpp"

namespace tallowby::services::subscription {

Result<std::optional<ClaudeAccountSignin>> read_claude_account_credentials(
    const provider::ClaudeAccountService& accounts, const std::filesystem::path& app_dir,
    const std::filesystem::path& claude_config_dir, const std::string& account_id) {
  const std::optional<std::filesystem::path> managed =
      accounts.account_dir ? accounts.account_dir(app_dir, account_id) : std::nullopt;
  if (!managed) {
    return std::optional<ClaudeAccountSignin>{};
  }
  const bool current = accounts.is_current_account && accounts.is_current_account(account_id);
  const std::filesystem::path dir = current ? claude_config_dir : *managed;
  const auto file = dir / ".credentials.json";
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<ClaudeAccountSignin>{};
    }
    return fail(AppError::io(file.string(), bytes.error()));
  }
  if (core::trim_white_space(*bytes).empty()) {
    return std::optional<ClaudeAccountSignin>{};
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    return fail(AppError::json(file.string(), parsed.error().display()));
  }
  ClaudeAccountSignin signin{.config_dir = dir, .credentials = std::move(*parsed), .plan = {}};
  signin.plan = claude_plan_from_credentials(signin.credentials);
  return std::optional<ClaudeAccountSignin>(std::move(signin));
}

awaitable<std::expected<ClaudeAccountQuota, std::string>> query_claude_account_quota(
    const QueryEnv& env, const provider::ClaudeAccountService& accounts,
    const std::filesystem::path& app_dir, const std::string& account_id) {
  const provider::ClaudeAccountService* a = &accounts;
  const std::filesystem::path* dir = &app_dir;
  const QueryEnv* e = &env;
  const std::string* id = &account_id;
  auto pool_job = runtime::erased_job([a, dir, e, id] {
    return read_claude_account_credentials(*a, *dir, e->claude_config_dir, *id);
  });
  auto read = co_await runtime::blocking(*env.runtime, std::move(pool_job));
  if (!read) {
    co_return std::unexpected(read.error().display());
  }
  if (!*read) {
    co_return std::unexpected(read->error().display());
  }
  if (!**read) {
    co_return build_claude_account_quota(subscription_quota_empty("claude"), std::nullopt);
  }
  const ClaudeAccountSignin& signin = ***read;
  const ToolCredential credential =
      parse_claude_credentials(json::dump_compact(signin.credentials), read_clock_now());
  auto answer = co_await query_claude_quota_from_credentials(env, credential);
  if (!answer) {
    co_return std::unexpected(std::move(answer.error()));
  }
  if (wants_cached_claude_usage(*answer)) {
    const std::filesystem::path* config_dir = &signin.config_dir;
    auto pool_job = runtime::erased_job(
        [e, id, config_dir] { return read_claude_account_cached_usage(*e, *id, *config_dir); });
    auto snapshot = co_await runtime::blocking(*env.runtime, std::move(pool_job));
    if (!snapshot) {
      co_return std::unexpected(snapshot.error().display());
    }
    *answer = merge_cached_claude_usage(std::move(*answer), *snapshot, core::now_unix_millis());
  }
  co_return build_claude_account_quota(std::move(*answer), signin.plan);
}

}  // namespace tallowby::services::subscription
