#pragma once
// Antigravity in the provider service: switching its current card (direct mode: `config.json`
// rewritten; routing mode: the proxy route moved), switching its Google sign-in to a card's
// bound account, switching to an account together with its card, and saving cards from the
// editor with the editor's edits of `config.json`. The sign-in is switched before the journaled
// write and switched back when that write fails without a published journal. The caller holds
// Antigravity's account-switch guard (its switch lock).

#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/live_patch.hpp"
#include "models/provider.hpp"
#include "services/provider/service.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::services::accounts {
struct AgyAccountState;
}

namespace tallowby::services::provider {

// Switches Antigravity to card `id`; `accounts` none leaves the sign-in alone.
Result<SwitchResult> switch_agy_provider(AppContext& context, accounts::AgyAccountState* accounts,
                                         const std::string& id);

// Switches the sign-in to `account_id`, and in direct mode also to the first card bound to it
// when the current card is bound elsewhere. True when a card was switched. Takes the
// account-switch guard itself (the auth centre's account switch calls it).
Result<bool> switch_agy_login_with_card(AppContext& context, accounts::AgyAccountState& accounts,
                                        const std::string& account_id);

// The sign-in change for a card: nothing for a card without a bound account; the account must
// be stored on this computer ("agy.account.bound_missing"). `previous` is the account signed in
// before, for the undo.
struct AgySigninSwitch {
  bool switched = false;
  std::optional<std::string> previous;
};
Result<AgySigninSwitch> switch_agy_login_for_provider(accounts::AgyAccountState& accounts,
                                                      const models::Provider& card);

// The editor's form of a save: the settings the editor started from and the conflict choice.
struct AgyEditorSave {
  json::Value starting_settings;
  live::ConflictPolicy policy = live::ConflictPolicy::Refuse;
};

// (settings to store, edits of config.json): "liveConfig" split off, the edits being the
// differences between the starting and the saved `liveConfig`.
Result<std::pair<json::Value, std::optional<live::JsonEditChecks>>> split_agy_editor_settings(
    const json::Value& settings, const json::Value& starting, live::ConflictPolicy policy);

// The add and update of an Antigravity card (stored, then written by case); a failure after the
// row was stored puts the previous row back.
Result<bool> save_agy_provider_edit(AppContext& context, accounts::AgyAccountState* accounts,
                                    models::Provider card,
                                    const std::optional<AgyEditorSave>& editor);

// Antigravity's branches of the provider service (run under its account-switch guard).
tools::OwnService make_agy_service(AppContext& context);

}  // namespace tallowby::services::provider
