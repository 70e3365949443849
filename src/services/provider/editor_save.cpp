/*
 * Merges an edited provider card into the stored one, saves the row, then carries the same change
 * list into the tool's live configuration. The save functions take the mode guard, resolve the
 * tool's editor, merge, validate, store the row and run the live write in that order, so a failed
 * merge or validation stops before the row is saved. The change list travels untyped from the
 * merge and is cast back in the live write. The add and update entries choose between these saves
 * and the plain ones, and the editor view uses the same resolved editor.
 */
#include "services/provider/editor_save.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "live/live_patch.hpp"
#include "live/toml_edit_set.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "services/app_context.hpp"
#include "services/provider/agy_editor.hpp"
#include "services/provider/claude_direct.hpp"
#include "services/provider/claude_editor.hpp"
#include "services/provider/codex_direct.hpp"
#include "services/provider/codex_editor.hpp"
#include "services/provider/gemini_editor.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/terminal.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/projection.hpp"
#include "tools/codex/writers.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/gemini/gemini_writer.hpp"
#include "tools/grok/config.hpp"
#include "tools/grok/editor.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::EditorSave;
using models::Provider;
using namespace detail;

namespace {

// Refuse leaves the switch and reaches the shared return, so a value outside the listed policies
// also ends as Refuse instead of picking a side.
live::ConflictPolicy live_policy(models::ConflictPolicy policy) {
  switch (policy) {
    case models::ConflictPolicy::KeepMine:
      return live::ConflictPolicy::KeepMine;
    case models::ConflictPolicy::KeepTheirs:
      return live::ConflictPolicy::KeepTheirs;
    case models::ConflictPolicy::Refuse:
      break;
  }
  return live::ConflictPolicy::Refuse;
}

AppError editor_member_missing(AppType app, std::string_view what) {
  return AppError::message(
      fmt::format("not implemented: {} editor {}", models::app_type_id(app), what));
}

// The change list the same tool's merge produced; another type is a wiring fault.
template <class T>
Result<const T*> changes_as(const tools::EditorWrite& write, AppType app) {
  // A missing or empty change list counts as no changes. The static instance stays valid after the
  // return, so on success callers can dereference the result without a null check.
  static const T kNone{};
  if (write.changes == nullptr || !write.changes->has_value()) {
    return &kNone;
  }
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the
  // mismatch becomes an ordinary error. The result points into the caller's std::any and lives
  // only as long as that does.
  const T* changes = std::any_cast<T>(write.changes);
  if (changes == nullptr) {
    return fail(AppError::message(
        fmt::format("{} editor: the merge's change list does not fit the live write",
                    models::app_type_id(app))));
  }
  return changes;
}

// Gives the tools' views one shape: {"settings": ..., "inactive": [{"path": ..., "value": ...}]}.
// With nothing inactive the array is still there, only empty, so a reader need not test for the
// key.
json::Value view_json(json::Value settings,
                      const std::vector<std::pair<live::KeyPath, json::Value>>& inactive) {
  json::Value out = json::Value::object();
  out["settings"] = std::move(settings);
  json::Value entries = json::Value::array();
  for (const auto& [path, value] : inactive) {
    json::Value entry = json::Value::object();
    entry["path"] = path;
    entry["value"] = value;
    entries.push_back(std::move(entry));
  }
  out["inactive"] = std::move(entries);
  return out;
}

// Lets an optional pointer go to merges and views that take a reference. The fallback is static
// because the reference is used after this function has returned.
const json::Value& or_null(const json::Value* v) {
  static const json::Value kNull;
  return v != nullptr ? *v : kNull;
}

// Either test is enough. The Codex save, the origin read from the live file and
// effective_editor_category all ask here, so they agree on whether the same card is official.
bool is_codex_official(const Provider& provider) {
  return is_official(provider) || mode::uses_codex_official_auth(provider);
}

// A new Codex card without a draft starts from the live config.toml: the optional keys the user
// set there, less those the current card wrote itself.
Result<CodexEditorOrigin> codex_origin_from_live(AppContext& ctx) {
  // A failure to read or parse the live text, or to look up the current card, is returned and ends
  // the merge. A failure to derive that card's fields further down is only logged.
  const std::string text = TRY(tools::codex::read_validated_codex_config_text(
      tools::codex::codex_dir_for(writer_deps(ctx))));
  const toml::Document live = TRY(parse_codex_editor_toml(text, "origin"));
  std::vector<std::pair<std::string, toml::Value>> own_fields;
  if (const auto card = TRY(codex_current_selection(ctx.db, mode_home()))) {
    auto config =
        tools::codex::codex_live_config(card->settings_config, is_codex_official(*card), true);
    if (config) {
      own_fields = config->model_keys;
      own_fields.insert(own_fields.end(), config->extra_keys.begin(), config->extra_keys.end());
    } else {
      // own_fields stays empty on this path, so nothing is subtracted and keys the current card
      // wrote can be taken for the user's own.
      TLOG_WARN(kLogTarget, "读取当前 Codex 供应商的字段失败，按无字段处理: {}",
                config.error().display());
    }
  }
  return codex_editor_origin_from_live(live, own_fields);
}

// The editor code this module knows, per tool.
tools::ToolEditor known_editor(AppContext& ctx, AppType app) {
  // Starts with no members set and fills in only what a case provides; a tool without a case gets
  // an empty editor. Lambdas that need ctx capture it by reference, so the returned editor must
  // not outlive it.
  tools::ToolEditor e;
  switch (app) {
    case AppType::Claude:
      e.merge = [](const tools::EditorMergeInput& in) -> Result<tools::EditorMerge> {
        auto merged =
            TRY(merge_claude_editor_settings(in.stored, or_null(in.edited), or_null(in.base)));
        // merge_claude_editor_settings is not given the conflict policy, so it is packed beside
        // the changes here and reaches apply_claude_provider_edit through the change set.
        return tools::EditorMerge{
            std::move(merged.merged),
            live::EditorChangeSet{.settings_changes = std::move(merged.changes),
                                  .on_conflict = in.policy}};
      };
      e.write_live = [&ctx](const tools::EditorWrite& w) -> Status {
        const auto* changes = TRY(changes_as<live::EditorChangeSet>(w, AppType::Claude));
        ClaudeEditTarget target;
        // A null provider means the saved card is not the one to apply, and the target keeps its
        // defaults while the changes are still passed on. Otherwise first selects Switch for a new
        // card that becomes current, and Apply for an edit of the card already in use.
        if (w.provider != nullptr) {
          target.kind = w.first ? ClaudeEditTarget::Kind::Switch : ClaudeEditTarget::Kind::Apply;
          target.card = w.provider;
          target.previous = w.previous;
        }
        return apply_claude_provider_edit(ctx, changes->settings_changes, changes->on_conflict,
                                          target);
      };
      e.view = [&ctx](const tools::EditorViewInput& in) -> Result<json::Value> {
        auto [inactive, view] =
            TRY(claude_editor_view(writer_deps(ctx), or_null(in.settings_config)));
        return view_json(std::move(view), inactive);
      };
      break;
    case AppType::Gemini:
      e.merge = [](const tools::EditorMergeInput& in) -> Result<tools::EditorMerge> {
        auto merged = TRY(merge_gemini_editor_settings(in.stored, or_null(in.edited),
                                                       or_null(in.base), in.policy));
        return tools::EditorMerge{std::move(merged.merged), std::move(merged.changes)};
      };
      e.view = [](const tools::EditorViewInput& in) -> Result<json::Value> {
        auto [inactive, view] = TRY(gemini_editor_view(
            core::get_home_dir(), or_null(in.settings_config), in.category.value_or("")));
        return view_json(std::move(view), inactive);
      };
      e.write_live = [&ctx](const tools::EditorWrite& w) -> Status {
        const auto* changes = TRY(changes_as<live::EditorChangeSet>(w, AppType::Gemini));
        return tools::gemini::gemini_editor_save_live(writer_deps(ctx), *changes, w.provider,
                                                      w.first);
      };
      break;
    case AppType::GrokBuild:
      e.merge = [](const tools::EditorMergeInput& in) -> Result<tools::EditorMerge> {
        // The Grok merge takes the stored settings as an optional value, so a new card stays
        // distinct from a stored one. The edited and base sides have no such distinction and fall
        // back through or_null.
        std::optional<json::Value> stored;
        if (in.stored != nullptr) {
          stored = *in.stored;
        }
        auto [changes, merged] = TRY(tools::grok::grok_editor_merge(
            stored, or_null(in.edited), or_null(in.base), in.official, in.policy));
        return tools::EditorMerge{std::move(merged), std::move(changes)};
      };
      e.view = [&ctx](const tools::EditorViewInput& in) -> Result<json::Value> {
        const auto path = tools::grok::grok_config_toml_path(tools::grok::grok_config_dir(
            settings::config_dir_override(AppType::GrokBuild), core::get_home_dir()));
        auto [entries, view] = TRY(tools::grok::grok_editor_view(
            ctx.db, path, or_null(in.settings_config), in.category.value_or("")));
        std::vector<std::pair<live::KeyPath, json::Value>> inactive;
        // The inactive entries arrive as text here, so each one is wrapped as a JSON value to fit
        // the list view_json expects. Both parts are moved out, and entries is not used again.
        for (auto& [key_path, text] : entries) {
          inactive.emplace_back(std::move(key_path), json::Value(std::move(text)));
        }
        return view_json(std::move(view), inactive);
      };
      break;
    case AppType::Codex:
      e.merge = [&ctx](const tools::EditorMergeInput& in) -> Result<tools::EditorMerge> {
        // The origin comes from the first source at hand: the stored card, then the draft, then
        // the live config.toml. A draft sent along with an edit of a stored card therefore does
        // not affect the origin, and the live file is read only when both are absent.
        const json::Value* origin_card = in.stored != nullptr ? in.stored : in.draft;
        const CodexEditorOrigin origin = origin_card != nullptr
                                             ? TRY(codex_editor_origin_from_card(*origin_card))
                                             : TRY(codex_origin_from_live(ctx));
        auto saved = TRY(merge_codex_editor_save({.stored = in.stored,
                                                  .edited = or_null(in.edited),
                                                  .base = or_null(in.base),
                                                  .origin = origin,
                                                  .official = in.official,
                                                  .managed_login = in.managed_login,
                                                  .policy = in.policy}));
        return tools::EditorMerge{std::move(saved.settings), std::move(saved.live_edits)};
      };
      // The live write is the Codex record's own (tools/codex/writers).
      e.view = [&ctx](const tools::EditorViewInput& in) -> Result<json::Value> {
        const tools::codex::CodexSwitchEnv env = codex_switch_env_for(ctx);
        const auto previous = TRY(codex_current_selection(ctx.db, env.app_dir));
        auto view = TRY(codex_editor_view(env, codex_accounts_of(ctx), previous ? &*previous : nullptr,
                                          or_null(in.settings_config), in.category, in.meta));
        return view_json(std::move(view.settings), view.inactive);
      };
      break;
    case AppType::Agy:
      // This tool gets only a view here. Unless its registered writers supply a merge or live
      // write, run_merge and run_write answer with an error. The first part of the view result is
      // dropped and the inactive list is left empty.
      e.view = [&ctx](const tools::EditorViewInput& in) -> Result<json::Value> {
        const auto root = tools::antigravity::agy_config_dir(
            tools::antigravity::normalize_agy_config_dir_override(
                settings::config_dir_override(AppType::Agy)),
            core::get_home_dir());
        auto [none, view] = TRY(
            agy_editor_view(ctx.db, root, or_null(in.settings_config), in.category.value_or("")));
        return view_json(std::move(view), {});
      };
      break;
    default:
      break;
  }
  return e;
}

// The routed provider's refresh after an editor write; only routing mode has a route.
Status refresh_routed_provider(AppContext& ctx, AppType app, const Provider& provider) {
  // Outside proxy mode this succeeds without doing anything, so a save can call it without
  // checking the mode first. In proxy mode a problem text from the hook becomes an error, which
  // the saves hand to rollback_failed_add like a failed live write.
  if (!is_proxy_mode(app)) {
    return {};
  }
  if (auto problem = hooks(ctx).refresh_route(app, provider)) {
    return fail(AppError::message(*problem));
  }
  return {};
}

Status run_write(const tools::ToolEditor& editor, AppType app, const tools::EditorWrite& write) {
  // resolve_editor may leave this member unset. Testing it first turns that into an error naming
  // the tool and the member, instead of a call through an empty function; run_merge does the same.
  if (!editor.write_live) {
    return fail(editor_member_missing(app, "live write"));
  }
  return editor.write_live(write);
}

Result<tools::EditorMerge> run_merge(const tools::ToolEditor& editor, AppType app,
                                     const tools::EditorMergeInput& input) {
  if (!editor.merge) {
    return fail(editor_member_missing(app, "merge"));
  }
  return editor.merge(input);
}

}  // namespace

tools::ToolEditor resolve_editor(AppContext& ctx, AppType app) {
  // Members are filled one at a time: what the registered writers supply wins, and known_editor
  // fills only the gaps. A tool can thus register its own live write and still use the merge and
  // view from here. A member neither side has stays empty.
  tools::ToolEditor editor;
  if (const auto* w = writers_for(ctx, app)) {
    editor = w->editor;
  }
  tools::ToolEditor known = known_editor(ctx, app);
  if (!editor.merge) {
    editor.merge = std::move(known.merge);
  }
  if (!editor.write_live) {
    editor.write_live = std::move(known.write_live);
  }
  if (!editor.view) {
    editor.view = std::move(known.view);
  }
  return editor;
}

// ---- the saves ----------------------------------------------------------------------------------

Result<bool> save_claude_editor(AppContext& ctx, Provider provider, const EditorSave& save,
                                bool is_update) {
  const AppType app = AppType::Claude;
  // The guard is a named variable so that it lives until the function returns and covers the row
  // read, the row save and the live write. As an unnamed temporary it would end with this
  // statement.
  auto guard = TRY(acquire_mode_guard(ctx, app));
  const tools::ToolEditor editor = resolve_editor(ctx, app);
  std::optional<Provider> previous;
  // Only an update merges against the stored row. For an add, previous stays empty, so the merge
  // and the live write both see a card without earlier values.
  if (is_update) {
    previous = TRY(read_provider(ctx, app, provider.id));
  }
  // Has to run before the merge, so that the change list and the merged settings are both worked
  // out from the normalized keys and not from the keys as submitted.
  normalize_claude_model_keys(app, provider);
  tools::EditorMerge merged =
      TRY(run_merge(editor, app,
                    {.stored = previous ? &previous->settings_config : nullptr,
                     .edited = &provider.settings_config,
                     .base = &save.base,
                     .policy = live_policy(save.on_conflict)}));
  provider.settings_config = std::move(merged.merged);
  const auto* writers = writers_for(ctx, app);
  // Checks the merged settings, since those are what gets stored, not the submitted ones. It
  // stands before the row save and the live write, so a rejected card reaches neither.
  TRY_VOID(validate_provider_settings(app, provider, writers));
  drop_redundant_usage_credentials(app, provider, writers);

  bool make_current = false;
  std::optional<Provider> restore;
  if (!is_update) {
    ensure_provider_meta(provider).common_config_enabled = true;
    // Kept for the roll-back only: a new card has no previous values in the files.
    restore = TRY(read_provider(ctx, app, provider.id));
    // Asked before the new row is saved, so the answer describes the state without it. The new
    // card becomes current only when no provider is in effect yet.
    make_current = !TRY(effective_current(ctx.db, app)).has_value();
    TRY_VOID(database::dao::save_provider(ctx.db, app, provider));
  } else {
    const mode::ModeState state = app_mode_state(app);
    make_current = TRY(is_current_for_apply(true, ctx, app, state, provider.id));
    TRY_VOID(save_editor_row(ctx, app, provider, save));
    restore = previous;
  }
  // Adding a card when none is in effect gives a provider and first = true, a switch. Editing the
  // current card gives a provider and first = false, an apply. Editing another card gives a null
  // provider, and the write runs with the change list alone.
  Status written = run_write(editor, app,
                             {.changes = &merged.changes,
                              .previous = previous ? &*previous : nullptr,
                              .provider = make_current ? &provider : nullptr,
                              .first = make_current && !is_update});
  if (written && is_update) {
    written = refresh_routed_provider(ctx, app, provider);
  }
  // Reached on success as well as on failure, with written carrying the outcome. The row is
  // already saved by now, so restore brings along the content it had before, or nothing if the id
  // was new.
  return rollback_failed_add(ctx, app, provider.id, restore, std::move(written));
}

Result<bool> save_codex_editor(AppContext& ctx, Provider provider, const EditorSave& save,
                               bool is_update) {
  const AppType app = AppType::Codex;
  auto guard = TRY(acquire_mode_guard(ctx, app));
  const tools::ToolEditor editor = resolve_editor(ctx, app);
  // Read for an add too, unlike in the Claude save. If a row with this id already exists, the
  // merge works against it and the roll-back gets it as the state to return to.
  const std::optional<Provider> previous = TRY(read_provider(ctx, app, provider.id));
  // The login kind and the official flag are both judged on the submitted card, before the merge
  // replaces its settings_config. Moving them below the merge could change the result.
  const auto kind = models::provider_auth_kind(provider);
  tools::EditorMergeInput input{.stored = previous ? &previous->settings_config : nullptr,
                                .edited = &provider.settings_config,
                                .base = &save.base,
                                .draft = save.draft ? &*save.draft : nullptr,
                                .official = is_codex_official(provider),
                                .managed_login = kind == models::ProviderAuthKind::XaiOauth ||
                                                 kind == models::ProviderAuthKind::GithubCopilot,
                                .policy = live_policy(save.on_conflict)};
  tools::EditorMerge merged = TRY(run_merge(editor, app, input));
  provider.settings_config = std::move(merged.merged);
  const auto* writers = writers_for(ctx, app);
  TRY_VOID(validate_provider_settings(app, provider, writers));
  drop_redundant_usage_credentials(app, provider, writers);
  if (!is_update) {
    ensure_provider_meta(provider).common_config_enabled = true;
  }
  const mode::ModeState state = app_mode_state(app);
  // Decided before the row is saved, then used three times: to choose the card for the live write,
  // to set first, and to decide whether the route needs a refresh.
  const bool current = TRY(is_current_for_apply(is_update, ctx, app, state, provider.id));
  TRY_VOID(save_editor_row(ctx, app, provider, save));
  Status written = run_write(editor, app,
                             {.changes = &merged.changes,
                              .previous = previous ? &*previous : nullptr,
                              .provider = current ? &provider : nullptr,
                              .first = current && !is_update});
  // A current card implies a mode other than proxy, because is_current_for_apply answers false
  // there. The refresh can only matter when current is false, and it does nothing outside proxy
  // mode.
  if (written && !current) {
    written = refresh_routed_provider(ctx, app, provider);
  }
  return rollback_failed_add(ctx, app, provider.id, previous, std::move(written));
}

// Serves two tools that differ in two places: only GrokBuild can pass the official flag to its
// merge, and only a new Gemini card has common_config_enabled switched on.
Result<bool> save_gemini_grok_editor(AppContext& ctx, AppType app, Provider provider,
                                     const EditorSave& save, bool is_update) {
  auto guard = TRY(acquire_mode_guard(ctx, app));
  const tools::ToolEditor editor = resolve_editor(ctx, app);
  const std::optional<Provider> previous = TRY(read_provider(ctx, app, provider.id));
  tools::EditorMerge merged =
      TRY(run_merge(editor, app,
                    {.stored = previous ? &previous->settings_config : nullptr,
                     .edited = &provider.settings_config,
                     .base = &save.base,
                     .official = app == AppType::GrokBuild && is_official(provider),
                     .policy = live_policy(save.on_conflict)}));
  provider.settings_config = std::move(merged.merged);
  const auto* writers = writers_for(ctx, app);
  TRY_VOID(validate_provider_settings(app, provider, writers));
  drop_redundant_usage_credentials(app, provider, writers);
  if (!is_update && app == AppType::Gemini) {
    ensure_provider_meta(provider).common_config_enabled = true;
  }
  const mode::ModeState state = app_mode_state(app);
  const bool current = TRY(is_current_for_apply(is_update, ctx, app, state, provider.id));
  TRY_VOID(database::dao::save_provider(ctx.db, app, provider));
  Status written = run_write(editor, app,
                             {.changes = &merged.changes,
                              .previous = previous ? &*previous : nullptr,
                              .provider = current ? &provider : nullptr,
                              .first = current && !is_update});
  // Runs after an add as well as an update, and only once the live write has succeeded, so a
  // failed write keeps its own error and the route is not refreshed.
  if (written) {
    written = refresh_routed_provider(ctx, app, provider);
  }
  return rollback_failed_add(ctx, app, provider.id, previous, std::move(written));
}

// Tells whether a save should also apply the card to the live files. Proxy mode always answers no.
// Otherwise, with "a" in effect, updating "a" gives true, while updating "b" or adding any card
// gives false; with nothing in effect, an add gives true and an update gives false.
Result<bool> is_current_for_apply(bool is_update, AppContext& ctx, AppType app,
                                  const mode::ModeState& state, const std::string& id) {
  if (state.mode == mode::Mode::Proxy) {
    return false;
  }
  const auto current = TRY(effective_current(ctx.db, app));
  return is_update ? current == id : !current.has_value();
}

// Without a migration token this is a plain row save. With one, the card must still be the current
// provider, or the save fails with the stale connection text before anything is stored; the
// token's expected row and renames then go into the transactional save.
Status save_editor_row(AppContext& ctx, AppType app, const Provider& provider,
                       const EditorSave& save) {
  if (!save.quillmark_migration) {
    return database::dao::save_provider(ctx.db, app, provider);
  }
  if (TRY(current_provider(ctx, app)) != provider.id) {
    return fail(AppError::message(std::string(kStaleConnectionText)));
  }
  const auto& token = *save.quillmark_migration;
  (void)TRY(database::dao::save_provider_tx(ctx.db, app, provider, token.expected, token.renames));
  return {};
}

// ---- add and update entries ---------------------------------------------------------------------

namespace {

// Gates run_editor_save, whose default branch sends whatever is left to the shared Gemini and Grok
// save. A tool added here without its own case there would end up in that save.
bool has_editor_save_path(AppType app) {
  return app == AppType::Claude || app == AppType::Codex || app == AppType::Gemini ||
         app == AppType::GrokBuild;
}

Result<bool> run_editor_save(AppContext& ctx, AppType app, Provider provider,
                             const EditorSave& save, bool is_update) {
  switch (app) {
    case AppType::Claude:
      return save_claude_editor(ctx, std::move(provider), save, is_update);
    case AppType::Codex:
      return save_codex_editor(ctx, std::move(provider), save, is_update);
    default:
      return save_gemini_grok_editor(ctx, app, std::move(provider), save, is_update);
  }
}

// A standby card saved without becoming current: only the row, against the token.
Result<bool> save_standby_card(AppContext& ctx, AppType app,
                               const std::optional<std::string>& original_id,
                               const Provider& provider, const models::QuillmarkMigration& token) {
  // A rename is refused: the original id, the submitted id and the id of the expected row must all
  // be equal. A missing original id fails as well, since an empty optional never equals a string.
  if ((app != AppType::Claude && app != AppType::Codex) || original_id != provider.id ||
      token.expected.id != provider.id) {
    return fail(AppError::message("无效的备用连接。"));
  }
  auto guard = TRY(acquire_mode_guard(ctx, app));
  // The opposite condition to save_editor_row: here the card must not be current, because this
  // path writes no live files and a card in use would drift from them. The check comes after the
  // guard is taken, so both it and the save run under the guard.
  if (TRY(current_provider(ctx, app)) == provider.id) {
    return fail(AppError::message("这条连接刚刚启用，请重新核对后迁移。"));
  }
  (void)TRY(database::dao::save_provider_tx(ctx.db, app, provider, token.expected, token.renames));
  return true;
}

}  // namespace

// add_to_live counts only on the plain path. When editor data is given and the tool has an editor
// save, that save decides by itself whether the new card becomes current.
Result<bool> add_provider_with_editor(AppContext& ctx, AppType app, Provider provider,
                                      bool add_to_live,
                                      const std::optional<EditorSave>& editor_save) {
  if (editor_save && has_editor_save_path(app)) {
    return run_editor_save(ctx, app, std::move(provider), *editor_save, false);
  }
  return add_provider(ctx, app, std::move(provider), add_to_live);
}

Result<bool> update_provider_with_editor(AppContext& ctx, AppType app,
                                         const std::optional<std::string>& original_id,
                                         Provider provider,
                                         const std::optional<EditorSave>& editor_save) {
  // Tested before the ordinary editor save, which would otherwise take the same card and run a
  // live write for it.
  if (editor_save && editor_save->quillmark_migration &&
      editor_save->quillmark_migration->saved_only) {
    return save_standby_card(ctx, app, original_id, provider, *editor_save->quillmark_migration);
  }
  // The editor save looks up the stored row by the new id, so it takes only cards that keep
  // theirs. Renaming "a" to "b" goes to update_provider, which gets both ids.
  if (editor_save && has_editor_save_path(app) && (!original_id || *original_id == provider.id)) {
    return run_editor_save(ctx, app, std::move(provider), *editor_save, true);
  }
  return update_provider(ctx, app, original_id, std::move(provider));
}

// ---- view and category --------------------------------------------------------------------------

Result<json::Value> build_provider_editor_view(AppContext& ctx, AppType app,
                                               const json::Value& settings_config,
                                               const std::optional<std::string>& category,
                                               const std::optional<std::string>& provider_id,
                                               const std::optional<models::ProviderMeta>& meta) {
  // Turns away other tools before any row is read. Supporting another tool's view takes an entry
  // here as well as a view from its writers or from known_editor.
  switch (app) {
    case AppType::Claude:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::Agy:
      break;
    default:
      return fail(AppError::invalid_input(
          fmt::format("{} 的编辑器还不支持按关键字段显示", models::app_type_id(app))));
  }
  std::optional<models::ProviderMeta> view_meta = meta;
  // Only Codex falls back to the stored meta, and only when the caller sent none; meta that was
  // passed in wins. An id without a row is no error and leaves the meta empty.
  if (app == AppType::Codex && !view_meta && provider_id) {
    if (auto stored = TRY(read_provider(ctx, app, *provider_id))) {
      view_meta = stored->meta;
    }
  }
  const tools::ToolEditor editor = resolve_editor(ctx, app);
  if (!editor.view) {
    return fail(editor_member_missing(app, "view"));
  }
  // The input holds pointers to settings_config and to the local view_meta, so they are good only
  // during this call. Claude's category is deliberately left out, and its view does not read one.
  return editor.view({.settings_config = &settings_config,
                      .category = app == AppType::Claude ? std::nullopt : category,
                      .meta = view_meta ? &*view_meta : nullptr});
}

// Lets the stored row, not the submitted form, decide whether a card is official. Without an id,
// without a stored row, or for a tool not listed, the caller's category comes back unchanged.
Result<std::optional<std::string>> effective_editor_category(
    AppContext& ctx, AppType app, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& category) {
  if (!provider_id) {
    return category;
  }
  bool official = false;
  switch (app) {
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::Agy:
    case AppType::Copilot: {
      const auto stored = TRY(read_provider(ctx, app, *provider_id));
      if (!stored) {
        return category;
      }
      if (app == AppType::Codex) {
        official = is_codex_official(*stored);
      } else if (app == AppType::Gemini) {
        official = is_official(*stored) || tools::gemini::is_google_official_gemini(*stored);
      } else if (app == AppType::Agy) {
        official = tools::antigravity::is_agy_official_card(*stored);
      } else {
        official = lacks_provider_object(*stored);
      }
      break;
    }
    default:
      return category;
  }
  // The stored row can only raise the category to "official". If it is not official, the caller's
  // value passes through as it is, even when that value is itself "official".
  return official ? std::optional<std::string>("official") : category;
}

std::optional<std::string> codex_bound_account_id(const std::optional<models::ProviderMeta>& meta) {
  return models::trimmed_bound_account_id(meta, models::kAuthCodexOauth);
}

}  // namespace tallowby::services::provider
