#pragma once
// What the forwarder asks the signed-in account managers (ChatGPT through Codex, GitHub Copilot,
// xAI) and the subscription usage service, passed in by the application as a record of
// functions (those services sit above the proxy): the account a card uses, its current token,
// the Copilot account's catalogue and API endpoint, and a Codex account's usage. An empty member
// means the application gave no handle for it: the request then fails with the "no AppHandle"
// error of its kind.
//
// Failures are the account manager's display texts; the forwarder wraps them in its own errors.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/quota_records.hpp"
#include "proxy/providers/copilot_headers.hpp"

namespace tallowby::proxy {

template <class T>
using AccountResult = std::expected<T, std::string>;

// A Copilot catalogue failure: its display text, and whether the models list answered 401.
struct CopilotCatalogueError {
  std::string text;
  bool unauthorized = false;
};

// A signed-in account's token and the account it was taken for.
struct AccountToken {
  std::string account_id;
  std::string token;
};

struct ManagedAccounts {
  // ---- ChatGPT (Codex OAuth)
  // The manager's default account; none when no account is signed in.
  std::function<awaitable<std::optional<std::string>>()> codex_default_account;
  // A valid access token of the account, refreshed when due (one refresh at a time).
  std::function<awaitable<AccountResult<std::string>>(std::string account_id)> codex_access_token;
  // The account's ChatGPT account id (the `chatgpt-account-id` header).
  std::function<awaitable<AccountResult<std::string>>(std::string account_id)>
      codex_chatgpt_account_id;
  // Blocking: whether the live Codex login is the copy managed for the account and holds
  // `access_token`.
  std::function<Result<bool>(const std::string& account_id, const std::string& access_token)>
      codex_live_login_holds_token;

  // ---- GitHub Copilot
  // Under the manager's read lock: the bound account, or (after migrating a legacy single-token
  // store) the default one; none when there is neither.
  std::function<awaitable<std::optional<std::string>>(std::optional<std::string> bound_account)>
      copilot_account;
  // Under the manager's read lock: the bound account, or (after migrating a legacy single-token
  // store) the default one; then its Copilot token, exchanged when due (one exchange at a time).
  std::function<awaitable<AccountResult<AccountToken>>(std::optional<std::string> bound_account)>
      copilot_token;
  // The account's model catalogue for an "x-github-api-version".
  std::function<
      awaitable<std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError>>(
          std::string account_id, std::string api_version)>
      copilot_models;
  // The account's Copilot API endpoint (the default one when none is known); never fails.
  std::function<awaitable<std::string>(std::string account_id)> copilot_api_endpoint;
  // Drops the account's cached Copilot token when it is still `failed_token`; true when dropped.
  std::function<awaitable<bool>(std::string account_id, std::string failed_token)>
      copilot_drop_token_after_401;

  // ---- xAI
  // The stored default when it is usable, else the newest usable account; the manager's
  // "account not found" failure when there is none.
  std::function<awaitable<AccountResult<std::string>>()> xai_default_account;
  // A valid access token of the account, refreshed when due (and handed to the Grok CLI).
  std::function<awaitable<AccountResult<std::string>>(std::string account_id)> xai_access_token;

  // ---- Codex usage, for the official route's quota gate
  // The ChatGPT usage of the login the token belongs to ("codex"); a failure is its text.
  std::function<awaitable<AccountResult<models::SubscriptionQuota>>(
      std::string access_token, std::optional<std::string> chatgpt_account_id)>
      codex_usage;
};

}  // namespace tallowby::proxy
