/*
 * Both entry points end in a Claude live write, one driven by an editor save and the other by an
 * account change. The save packs card and edits into one request for the writer's `editor_save`;
 * the re-apply loads the current card and passes it to the general live write.
 */
#include "services/provider/claude_direct.hpp"

#include "database/dao/providers.hpp"
#include "mode/live_state.hpp"
#include "models/provider.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service_internal.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::provider {

using models::AppType;

Status apply_claude_provider_edit(AppContext& ctx, const std::vector<live::JsonEditChange>& edits,
                                  live::ConflictPolicy on_conflict,
                                  const ClaudeEditTarget& target) {
  // Both a kind and a card are required; a kind with a null card is treated as edits alone.
  const bool with_card = target.kind != ClaudeEditTarget::Kind::None && target.card != nullptr;
  if (edits.empty() && !with_card) {
    return {};
  }
  const tools::ToolWriters* writers = detail::writers_for(ctx, AppType::Claude);
  if (writers == nullptr || !writers->editor_save) {
    return fail(tools::not_implemented_error(AppType::Claude));
  }
  tools::SwitchRequest request;
  if (with_card) {
    const bool is_switch = target.kind == ClaudeEditTarget::Kind::Switch;
    request.purpose = is_switch ? tools::LivePurpose::Switch : tools::LivePurpose::Apply;
    request.previous = target.previous;
    request.provider = target.card;
    request.context =
        is_switch ? mode::new_live_write_context(target.card->id) : mode::PendingTarget{};
  }
  const live::EditorChangeSet changes{
      .env_changes = {}, .settings_changes = edits, .on_conflict = on_conflict};
  return run_claude_live_write(ctx, with_card ? target.card : nullptr, [&]() -> Status {
    // A failed save returns here, so the account folders are synchronised only from settings that
    // were written.
    TRY_VOID(writers->editor_save(request, changes));
    detail::hooks(ctx).claude_accounts->sync_shared_layers(settings::app_config_dir());
    return {};
  });
}

Status rewrite_live_after_auth_change(AppContext& ctx) {
  // Held until return, so the mode, the current id and the card can't be changed by another holder
  // of this lock before the write.
  auto guard = TRY(detail::acquire_mode_guard(ctx, AppType::Claude));
  if (detail::app_mode_state(AppType::Claude).mode == mode::Mode::Proxy) {
    return {};
  }
  auto id = TRY(detail::effective_current(ctx.db, AppType::Claude));
  if (!id) {
    return {};
  }
  auto card = TRY(database::dao::fetch_provider_by_id(ctx.db, *id, AppType::Claude));
  if (!card || !is_official(*card)) {
    return {};
  }
  return write_live_for_provider(ctx, AppType::Claude, *card);
}

}  // namespace tallowby::services::provider
