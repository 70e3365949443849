#include "tools/claude_code/writers.hpp"

#include <memory>

#include "live/engine.hpp"
#include "models/provider.hpp"
#include "settings/app_paths.hpp"
#include "tools/claude_code/live_settings.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/claude_code/settings_write.hpp"

namespace tallowby::tools::claude_code {
namespace {

// The write of `request`'s card: the key filter from the card the file holds now to the card,
// "switch" or "apply" as the request says.
ClaudeSettingsWrite card_write(const SwitchRequest& request) {
  const json::Value* previous =
      request.previous != nullptr ? &request.previous->settings_config : nullptr;
  return {.label = std::string(purpose_word(request.purpose)),
          .key_filter = claude_switch_key_filter(previous, request.provider->settings_config,
                                                 settings::app_config_dir()),
          .edits = {},
          .on_conflict = live::ConflictPolicy::Refuse,
          .target = request.context};
}

}  // namespace

ToolWriters make_writers(const WriterDeps& deps) { return make_writers(deps, {}); }

ToolWriters make_writers(const WriterDeps& deps, TombstoneTiming timing) {
  auto sweeper = std::make_shared<TombstoneSweeper>(deps.home, deps.app_dir, std::move(timing));
  ToolWriters w;
  w.switch_live = [deps, sweeper](const SwitchRequest& request) -> Status {
    if (request.provider == nullptr) {
      return fail(AppError::invalid_input("no provider to write"));
    }
    ClaudeSettingsWrite write = card_write(request);
    if (request.done_with_previous_settings) {
      request.done_with_previous_settings();  // the key filter holds what it needs of them
    }
    (void)TRY(write_claude_settings(deps, *sweeper, std::move(write)));
    return {};
  };
  w.build_live = [deps](const SwitchRequest& request)
      -> Result<std::vector<std::pair<std::string, std::string>>> {
    if (request.provider == nullptr) {
      return fail(AppError::invalid_input("no provider to write"));
    }
    auto plan = live::plan_live_edit(claude_settings_file(deps.home, card_write(request)));
    if (!plan) {
      return fail(live::live_error_to_app_error(std::move(plan.error())));
    }
    return std::vector<std::pair<std::string, std::string>>{
        {plan->path.string(), plan->after.value_or(std::string())}};
  };
  w.editor_save = [deps, sweeper](const SwitchRequest& request,
                                  const live::EditorChangeSet& changes) -> Status {
    ClaudeSettingsWrite write;
    if (request.provider != nullptr) {
      write = card_write(request);
    } else {
      write.label = "apply";
    }
    write.edits = changes.settings_changes;
    write.on_conflict = changes.on_conflict;
    (void)TRY(write_claude_settings(deps, *sweeper, std::move(write)));
    return {};
  };
  w.read_live = [home = deps.home]() { return read_claude_live_settings(home); };
  w.after_recovery = [sweeper] { sweeper->cleanup_at_startup(); };
  w.before_exit = [sweeper] { sweeper->sweep_before_exit(); };
  return w;
}

}  // namespace tallowby::tools::claude_code
