/*
 * Fills the tool writer record with closures for Claude Desktop's direct and official cards.
 * Switching, giving back and previewing each turn a card into an optional profile through
 * `direct_profile`, where none stands for the tool's own sign-in. The first two hand it to
 * `apply_claude_desktop_config`, while the preview only plans the same edits. Folders are resolved
 * on each call, not once when the record is made.
 */
#include "tools/claude_desktop/writers.hpp"

#include "core/log.hpp"
#include "settings/settings_store.hpp"
#include "tools/claude_desktop/config.hpp"

namespace tallowby::tools::claude_desktop {

namespace {

// The profile a card needs in direct mode: none for the official card.
Result<std::optional<json::Value>> direct_profile(const models::Provider& provider) {
  // Success without a profile is distinct from an error: callers write the 1p mode for the first
  // and must not take the second for it unawares.
  if (is_official(provider)) {
    return std::optional<json::Value>();
  }
  TRY_VOID(validate_claude_desktop_direct_provider(provider));
  return std::optional<json::Value>(TRY(build_claude_desktop_direct_profile(provider)));
}

}  // namespace

ClaudeDesktopPaths claude_desktop_paths(const WriterDeps& deps) {
  return claude_desktop_config_dir(settings::config_dir_override(models::AppType::ClaudeDesktop),
                                   deps.app_dir);
}

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  w.switch_live = [deps](const SwitchRequest& request) -> Status {
    // `request.provider` must be set. A card that fails validation returns here, before the write
    // is started.
    auto profile = TRY(direct_profile(*request.provider));
    return apply_claude_desktop_config(deps.db, claude_desktop_paths(deps),
                                       purpose_word(request.purpose), true, profile,
                                       request.context);
  };
  // Back to direct use: a card whose profile cannot be built leaves the tool on its own sign-in
  // rather than pointed at the proxy.
  w.give_back = [deps](const GiveBackRequest& request) -> Status {
    std::optional<json::Value> profile;
    // When the tool is not attached, no profile is built and `write_files` is false below, so only
    // the context is published.
    if (request.attached && request.provider != nullptr) {
      if (auto built = direct_profile(*request.provider)) {
        profile = std::move(*built);
      } else {
        TLOG_WARN(kGiveBackLogTarget, "写回直连的 Claude Desktop 配置失败，改为官方: {}",
                  built.error().display());
      }
    }
    return apply_claude_desktop_config(deps.db, claude_desktop_paths(deps), request.label,
                                       request.attached, profile, request.context);
  };
  w.build_live = [deps](const SwitchRequest& request)
      -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto profile = TRY(direct_profile(*request.provider));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& edit : claude_desktop_edits(claude_desktop_paths(deps), profile)) {
      // The first edit that cannot be planned fails the whole preview, so a partial list is not
      // returned. A plan without resulting content is shown as empty text.
      auto plan = live::plan_live_edit(edit);
      if (!plan) {
        return fail(live::live_error_to_app_error(std::move(plan.error())));
      }
      out.emplace_back(plan->path.string(), plan->after.value_or(""));
    }
    return out;
  };
  w.check_shape = [](const models::Provider& provider) {
    return validate_claude_desktop_provider(provider);
  };
  w.endpoint_and_key = [](const models::Provider& provider) {
    auto creds = claude_desktop_direct_credentials(provider);
    // A card without direct credentials yields an empty pair, not an error.
    return creds ? EndpointAndKey{creds->first, creds->second} : EndpointAndKey{};
  };
  return w;
}

}  // namespace tallowby::tools::claude_desktop
