#pragma once
// Claude Code's writes that the provider service makes around the Claude writer record: the
// editor save of a Claude card (the editor's edits to the user's own settings, with the card
// when it is or becomes current) and the re-apply of the current official card after the auth
// centre signed an account out or removed it. Both carry the sign-in switch of official cards
// (claude_official.hpp) around the journaled write.

#include <vector>

#include "core/result.hpp"
#include "live/live_patch.hpp"
#include "services/app_context.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::services::provider {

// What an editor save writes besides the edits: the edited card when it is current ("apply",
// its stored previous version telling which keys the file holds), an added card that becomes the
// first current one ("switch"), or nothing.
struct ClaudeEditTarget {
  enum class Kind : std::uint8_t { None, Apply, Switch };
  Kind kind = Kind::None;
  const models::Provider* card = nullptr;
  const models::Provider* previous = nullptr;  // Apply only; may be null
};

// The editor's edits (with the conflict choice) and the target's card, as one journaled write of
// Claude Code's settings. A card's sign-in switch comes first (its failure writes nothing); after
// a successful write every managed account's shared settings layer is synchronised; the sign-in
// switch is then kept or undone. No edits and no target: nothing happens.
Status apply_claude_provider_edit(AppContext& ctx, const std::vector<live::JsonEditChange>& edits,
                                  live::ConflictPolicy on_conflict, const ClaudeEditTarget& target);

// After a sign-out or an account removal in the auth centre: under Claude Code's switch lock,
// the current official card is written again ("apply"), so that Claude Code's sign-in follows it
// where it still can. Routing mode, no current card or a third-party card: nothing to do.
Status rewrite_live_after_auth_change(AppContext& ctx);

}  // namespace tallowby::services::provider
