#pragma once
// Operations the provider service calls but does not own: the proxy route of a tool in proxy
// mode, the MCP and skill projections, the Claude Code sign-in switch around a Claude write, the
// OpenCode OMO configuration and the Kimi account check. Start-up fills the slots whose owners
// are built; every slot starts with a safe default, so an empty record can be passed anywhere.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::services::provider {

// A Claude Code sign-in change made before a write: what the finish step needs to keep it or to
// put the previous account back.
struct PendingLoginChange {
  json::Value data;
};

// The failure text of a route slot whose operation is not built yet.
inline std::string missing_operation(std::string_view operation) {
  return "not implemented: " + std::string(operation);
}

struct ServiceHooks {
  // Refreshes what the proxy route of a tool in proxy mode knows of an edited card. Nothing back
  // is success; a text back is the failure.
  std::function<std::optional<std::string>(models::AppType, const models::Provider&)>
      refresh_routed_provider = [](models::AppType, const models::Provider&) {
        return std::optional<std::string>(missing_operation("refresh_routed_provider"));
      };

  // Writes the MCP servers enabled for one tool into its files.
  std::function<Status(models::AppType)> reproject_app_mcp = [](models::AppType) -> Status {
    return {};
  };
  // Writes every MCP server into every tool's files.
  std::function<Status()> sync_mcp_servers_to_apps = []() -> Status { return {}; };
  // Projects the installed skills into one tool.
  std::function<Status(models::AppType)> sync_app_skills = [](models::AppType) -> Status {
    return {};
  };

  // Before a Claude Code write: switches the login to an official card's account and answers the
  // pending change (nothing for other cards). Its error stops the write before any file changes.
  std::function<Result<std::optional<PendingLoginChange>>(const models::Provider&)>
      switch_claude_official_login =
          [](const models::Provider&) -> Result<std::optional<PendingLoginChange>> {
    return std::nullopt;
  };
  // After the write, always: keeps the new login when the write succeeded, else switches back.
  std::function<void(std::optional<PendingLoginChange> pending, bool write_succeeded)>
      finish_claude_account_switch = [](std::optional<PendingLoginChange>, bool) {};

  // OpenCode's OMO plugin configuration of one variant ("omo" or "omo-slim"): turn it off, write
  // it from the category's current card, and put it back after a failed change (logs its own
  // failure).
  std::function<Status(std::string_view variant)> write_omo_config =
      [](std::string_view) -> Status {
    return fail(AppError::message(missing_operation("write_omo_config")));
  };
  std::function<Status(std::string_view variant)> apply_omo_provider =
      [](std::string_view) -> Status {
    return fail(AppError::message(missing_operation("apply_omo_provider")));
  };
  std::function<void(std::string_view variant)> restore_omo_config_logged = [](std::string_view) {};

  // Refuses a Kimi OAuth card whose account is not signed in ("kimi.account.not_signed_in").
  std::function<Status(const json::Value& settings)> ensure_kimi_account_signed_in =
      [](const json::Value&) -> Status { return {}; };
};

}  // namespace tallowby::services::provider
