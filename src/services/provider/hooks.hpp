#pragma once
// The operations the provider service calls but other parts of the program own (the mode
// controller's routes and stacks, the MCP and skill projections, the Claude sign-in steps,
// OpenCode's OMO plugin files, the Kimi account helpers, the Antigravity account manager).
// Start-up fills the slots it has; every other slot keeps a default that never claims work it
// did not do: where the operation has something to do, it fails naming what is missing (route
// and stack operations, the MCP and skill projections, the OMO files, the Kimi sign-in steps);
// it succeeds only where there is nothing to do; account managers know no account.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"
#include "services/provider/claude_accounts.hpp"

namespace tallowby::models {
struct Provider;
}
namespace tallowby::services::accounts {
struct AgyAccountState;
}

namespace tallowby::services::provider {

// What the mode controller did when a switch moved a routed tool's proxy route.
struct RouteSwitchOutcome {
  enum class Kind : std::uint8_t { Remembered, Route, Stack };
  Kind kind = Kind::Route;
  bool client_config_changed = false;
  friend bool operator==(const RouteSwitchOutcome&, const RouteSwitchOutcome&) = default;
};

std::string_view route_kind_name(RouteSwitchOutcome::Kind kind);

// The Claude Code sign-in change a switch to an official Claude card made before its write: what
// undoes it when the write fails.
using PendingClaudeLogin = ClaudeLoginSwitch;

struct ServiceHooks {
  // Routing mode: move the tool's proxy route to the card (the failure is a text).
  std::function<std::expected<RouteSwitchOutcome, std::string>(models::AppType,
                                                               const models::Provider&)>
      switch_route;
  // Routing mode: refresh the route's view of an edited card (the failure is a text).
  std::function<std::optional<std::string>(models::AppType, const models::Provider&)> refresh_route;
  // Take a card out of the tool's stack. The owner takes the tool's switch lock itself, so the
  // service calls it without holding that lock.
  std::function<std::optional<std::string>(models::AppType, const std::string& id)>
      remove_stack_member;

  // Write the tool's enabled MCP servers and skills into its files again after a switch.
  std::function<Status(models::AppType)> reproject_mcp;
  // Write every stored MCP server into every tool after the data changed wholesale (an import,
  // a restore, a download from remote storage); every tool is tried, the failures come together.
  std::function<Status()> sync_all_mcp;
  std::function<Status(models::AppType)> project_skills;

  // Claude Code's sign-in steps around its journaled write: the sign-in switch a card asks for,
  // made before the write (none when the card is not bound to an account on this computer), and
  // the step after the write: it keeps the new login when the write succeeded or its journal was
  // published, and switches Claude Code back to the previous login otherwise. The defaults run
  // the official-card switch over `claude_accounts`.
  std::function<Result<std::optional<PendingClaudeLogin>>(const models::Provider&)>
      claude_signin_switch;
  std::function<Status(const std::optional<PendingClaudeLogin>&, bool write_succeeded)>
      claude_signin_finish;
  // The Claude account service (managed accounts and their sign-in switch journal), shared so
  // that the two steps above see the service the program (or a test) puts there later.
  std::shared_ptr<ClaudeAccountService> claude_accounts;

  // OpenCode's OMO plugin files: write the card's variant file ("omo" or "omo-slim") from the
  // card, and remove a variant's file.
  std::function<Status(const models::Provider&)> omo_write;
  std::function<Status(std::string_view category)> omo_remove;
  // Puts back the variant's files as they were before the last removal (a failure is only
  // logged): the roll-back when the database step after a removal fails.
  std::function<void(std::string_view category)> omo_restore_logged;

  // Kimi: the check that an OAuth card's account is signed in on this computer, and the clean-up
  // of a deleted OAuth card's credentials (the failure is a text).
  std::function<Status(const json::Value& settings)> kimi_ensure_signed_in;
  std::function<std::optional<std::string>(const std::string& id, const json::Value& settings)>
      kimi_cleanup_credentials;

  // Codex's state database: how many threads are filed under the model provider `bucket`
  // (none when the count is unavailable). The default reads the database under the user's home.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& codex_dir,
                                             std::string_view config_text, std::string_view bucket)>
      count_codex_threads;
  // The mode controller's write of a reordered stack (the caller holds the tool's switch lock);
  // the failure is a text. Empty: the reorder is refused with a text saying it is not built.
  std::function<std::optional<std::string>(models::AppType, const mode::StackState&)>
      apply_stack_member_order;

  // Antigravity's account manager; the default is the minimal state that knows no account.
  std::shared_ptr<accounts::AgyAccountState> agy_accounts;
};

// Every slot filled with its default.
ServiceHooks default_service_hooks();

// `hooks` with each empty slot given its default.
ServiceHooks with_defaults(ServiceHooks hooks);

}  // namespace tallowby::services::provider
