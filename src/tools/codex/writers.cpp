/*
 * Supplies the callbacks through which Codex's files are read, switched, edited and previewed.
 * Each callback keeps its own copy of the deps and works out the folder and settings it needs when
 * it runs, not when the table is built. An editor save takes one of two paths: with a card it
 * resolves the login, builds the plan and writes the files together, without one it only rewrites
 * config.toml. The preview projects a plan onto the parsed config.toml in memory.
 */
#include "tools/codex/writers.hpp"

#include <system_error>

#include "core/log.hpp"
#include "mode/codex_readers.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "models/provider.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/client_generations.hpp"
#include "tools/codex/direct_switch.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/projection.hpp"

namespace tallowby::tools::codex {

std::filesystem::path codex_dir_for(const WriterDeps& deps) {
  std::optional<std::filesystem::path> override_dir;
  if (deps.settings) {
    override_dir = settings::config_dir_override(models::AppType::Codex);
  }
  return codex_config_dir(deps.home, override_dir);
}

CodexSwitchEnv codex_switch_env(const WriterDeps& deps) {
  CodexSwitchEnv env{.db = deps.db, .app_dir = deps.app_dir, .codex_dir = codex_dir_for(deps)};
  if (deps.settings) {
    auto settings = settings::read_settings();
    // Replaces the whole settings value, so the catalogue's is_text_only_model has to be filled in
    // after this block; set earlier, it would be lost. Without deps.settings the defaults stand.
    env.settings = {
        .preserve_official_auth = settings->preserve_codex_official_auth_on_switch,
        .proxy_without_official_login = settings->codex_proxy_without_official_login,
        .stack_classic_tools = settings->codex_stack_classic_tools,
        .stack_auto_review_model = settings->codex_stack_auto_review_model,
        .stack_subagent_model = settings->codex_stack_subagent_model,
        .stack_subagent_reasoning_effort = settings->codex_stack_subagent_reasoning_effort};
  }
  env.settings.catalog.is_text_only_model = deps.is_text_only_model;
  env.now_seconds = system_now_seconds;
  // Captures copies of both folders, since the callback leaves this function inside env and may
  // run after the locals here are gone.
  env.after_write = [app_dir = env.app_dir, codex_dir = env.codex_dir] {
    record_codex_client_generations(app_dir, codex_dir, system_now_ms());
  };
  return env;
}

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  w.read_live = [deps]() { return read_codex_live_settings(codex_dir_for(deps)); };
  w.switch_live = [deps](const SwitchRequest& request) -> Status {
    const CodexAccountOps accounts = deps.codex_accounts ? *deps.codex_accounts : CodexAccountOps{};
    return switch_codex_direct(codex_switch_env(deps), accounts, purpose_word(request.purpose),
                               request.previous, *request.provider, request.context);
  };
  // A switch to a third-party card with the official login not preserved removes auth.json; one
  // that is still there (an unreadable file is left alone) would hand Codex that login for the
  // new provider, so the user is told. A failed existence check counts as gone.
  w.after_switch = [deps](const models::Provider& provider) -> std::vector<std::string> {
    if (provider.category == "official" || mode::uses_codex_official_auth(provider) ||
        codex_switch_env(deps).settings.preserve_official_auth) {
      return {};
    }
    std::error_code ec;
    if (!std::filesystem::exists(codex_auth_path(codex_dir_for(deps)), ec) || ec) {
      return {};
    }
    TLOG_WARN("tallowby_lib::services::provider",
              "Codex auth.json still present after a preservation-off third-party switch");
    return {"codex_auth_cleanup_failed"};
  };
  // An editor save: the merge's config.toml edits, with the card when it is (or becomes) current.
  w.editor.write_live = [deps](const EditorWrite& write) -> Status {
    // Static, because edits points at it when the write carries no change list.
    static const live::TomlLiveEditSet kNone{};
    const live::TomlLiveEditSet* edits = &kNone;
    // A missing or empty change list counts as no edits. One that holds another type makes
    // any_cast answer null, and the save is refused before a file is touched.
    if (write.changes != nullptr && write.changes->has_value()) {
      edits = std::any_cast<live::TomlLiveEditSet>(write.changes);
      if (edits == nullptr) {
        return fail(AppError::message("codex editor: the change list does not fit the write"));
      }
    }
    if (write.provider == nullptr) {
      return codex_apply_live_edits(deps, *edits);
    }
    return codex_editor_save_live(deps, *edits, write.previous, *write.provider, write.first);
  };
  // The plan alone: a card whose configuration cannot be projected fails here, before any row
  // or file changes. Answers config.toml's projected text.
  w.build_live = [deps](const SwitchRequest& request)
      -> Result<std::vector<std::pair<std::string, std::string>>> {
    const CodexSwitchTarget target{.card = request.provider};
    const CodexSwitchEnv env = codex_switch_env(deps);
    // The default login resolution keeps the account operations out of the preview; of the plan
    // only config_part is used below.
    auto plan = TRY(build_codex_direct_config(env.db, request.previous, target,
                                              CodexLoginResolution{}, env.settings));
    const Path dir = codex_dir_for(deps);
    // A config.toml that yields no text is treated as empty, so the preview also works before
    // there is one; a text that does not parse ends here.
    auto doc = toml::parse(read_codex_config_text(dir).value_or(std::string()));
    if (!doc) {
      return fail(AppError::config(doc.error().display()));
    }
    const std::string path = codex_config_path(dir).string();
    if (auto projected = codex_live_projection(plan.config_part, path, *doc); !projected) {
      return fail(live::live_error_to_app_error(std::move(projected.error())));
    }
    return std::vector<std::pair<std::string, std::string>>{{path, doc->to_string()}};
  };
  return w;
}

// The login is resolved first because the plan depends on it, and a failure in either step returns
// before the write starts. The same env serves the plan and the write, so both work from one
// reading of the settings.
Status codex_editor_save_live(const WriterDeps& deps, const live::TomlLiveEditSet& edits,
                              const models::Provider* previous, const models::Provider& card,
                              bool first) {
  const CodexAccountOps accounts = deps.codex_accounts ? *deps.codex_accounts : CodexAccountOps{};
  const CodexSwitchEnv env = codex_switch_env(deps);
  const CodexSwitchTarget target{.card = &card};
  const CodexLoginResolution resolution =
      TRY(resolve_codex_switch_login(accounts, previous, target));
  const CodexDirectPlan plan =
      TRY(build_codex_direct_config(env.db, previous, target, resolution, env.settings));
  // first decides both the label and the context: a card that becomes current is a switch with a
  // fresh context for its id, while a save of the current card is an apply with an empty one.
  const LivePurpose purpose = first ? LivePurpose::Switch : LivePurpose::Apply;
  mode::PendingTarget context =
      first ? mode::new_live_write_context(card.id) : mode::PendingTarget{};
  return switch_codex_official_login(env, purpose_word(purpose), plan, resolution,
                                     std::move(context), edits.edits.empty() ? nullptr : &edits);
}

Status codex_apply_live_edits(const WriterDeps& deps, const live::TomlLiveEditSet& edits) {
  if (edits.edits.empty()) {
    return {};
  }
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  // Begun before config.toml is read, so the check for a key and the rewrite both happen inside
  // the live write.
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(
      deps.app_dir, std::string(models::app_type_id(models::AppType::Codex)), publish));
  const Path dir = codex_dir_for(deps);
  // A config.toml that carries a key stays private through the rewrite.
  const bool holds_key =
      codex_config_text_holds_secret(read_codex_config_text(dir).value_or(std::string()));
  // The transform works on the bytes run_live_write hands it, not on the text read above, which
  // only decides is_private. A failed edit comes back as an error instead of bytes.
  live::LiveEdit edit{
      .path = codex_config_path(dir),
      .is_private = holds_key,
      .transform = [edits](const live::Path& path,
                           const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
        auto text = live::apply_live_edits_to_text(path, current, edits);
        if (!text) {
          return std::unexpected(std::move(text.error()));
        }
        return live::OptBytes(std::move(*text));
      }};
  (void)TRY(
      mode::run_live_write(guard, "apply", {std::move(edit)}, mode::PendingTarget{}, publish));
  return {};
}

}  // namespace tallowby::tools::codex
