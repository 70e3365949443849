#pragma once
// What a managed tool's writer offers the provider service. Each tool's folder builds one
// `ToolWriters` record (plain `std::function` members, no class hierarchy) with the collaborators
// it needs bound in (`WriterDeps`); start-up collects them in the `ToolWriterTable` of the
// application context, and the service looks a tool up there instead of linking the tool's code.
// A member left empty means the tool does not offer that operation: the service answers its own
// refusal, else `not_implemented_error`.

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mode/endpoints.hpp"
#include "mode/live_state.hpp"
#include "models/app_type.hpp"

namespace tallowby::models {
struct Provider;
struct ProviderMeta;
enum class OpenCodeConfigFormat;
}  // namespace tallowby::models

namespace tallowby::live {
enum class ConflictPolicy : std::uint8_t;
}
namespace tallowby::live {
struct EditorChangeSet;
}

namespace tallowby::tools {

// "switch" makes the context's provider current when the journaled write publishes; "apply" only
// rewrites the tool's files and leaves the current provider as it is.
enum class LivePurpose : std::uint8_t { Switch, Apply };

constexpr std::string_view purpose_word(LivePurpose purpose) {
  return purpose == LivePurpose::Switch ? "switch" : "apply";
}

// One write of a switched tool (Claude Code, Claude Desktop, Codex, Gemini CLI, Grok Build,
// Antigravity). `previous` is the card whose values the files hold now (the card itself when
// there is none): writers use it to know which keys or tables the old card owned. `context` is
// `mode::new_live_write_context(id)` for a switch and an empty target for an apply.
struct SwitchRequest {
  LivePurpose purpose = LivePurpose::Apply;
  const models::Provider* previous = nullptr;
  const models::Provider* provider = nullptr;
  mode::PendingTarget context;
  // Called (when set) by a writer that has taken from `previous` all it reads of its settings:
  // the caller may empty them then, so that a large card is not held for the whole write.
  std::function<void()> done_with_previous_settings;
};

// The way back from a proxy takeover (`label` "exit" or "detach") for tools whose give-back
// differs from a switch: `provider` is the direct card (none: only what the takeover wrote is
// cleared), `previous` the card the files were written for. A direct card that fails its own
// checks falls back to the clearing write (logged under the mode controller's target).
struct GiveBackRequest {
  std::string_view label;
  const models::Provider* previous = nullptr;
  const models::Provider* provider = nullptr;
  mode::PendingTarget context;
  // Whether the tool's files point at the proxy; when not, the writer takes no provider settings
  // into them and the write mostly publishes the new mode.
  bool attached = true;
};
inline constexpr std::string_view kGiveBackLogTarget = "tallowby_lib::mode::controller";

// Runs the database step of a keyed edit inside the tool's guarded file write, so a failed row
// save puts the file back.
using DatabaseStep = std::function<Status()>;

// An endpoint and key as a tool's settings hold them ("" when absent).
using EndpointAndKey = mode::EndpointAndKey;

// Tools whose files are owned by a service of their own (Pi, Oh My Pi, Qoder, Antigravity): the
// provider service hands the whole operation over. Each member takes the provider id or card.
struct OwnService {
  std::function<Result<json::Value>(const std::string& id)> switch_provider;  // SwitchResult JSON
  std::function<Status(const std::string& id)> delete_provider;
  std::function<Result<bool>(const models::Provider& provider, bool add_to_live)> add_provider;
  std::function<Result<bool>(const std::optional<std::string>& original_id,
                             const models::Provider& provider)>
      update_provider;
  std::function<Result<bool>(const std::string& id)> remove_from_live;
  std::function<Result<bool>(const std::string& id)> add_to_live;
  // The tool's provider list, keyed by id in the tool's order, and its current id ("" for none).
  std::function<Result<std::vector<models::Provider>>()> list_providers;
  std::function<Result<std::string>()> current_provider;
};

// The structured provider editor of a tool (Claude Code, Codex, Gemini CLI, Grok Build; the view
// also Antigravity). The merge's change list is read only by the same tool's `write_live`; the
// provider service's own mergers put there `live::EditorChangeSet` (Claude Code and Gemini CLI),
// `live::TomlLiveEditSet` (Codex) and
// `grok::GrokEditorChanges` (Grok Build).
struct EditorMergeInput {
  const json::Value* stored = nullptr;  // the stored card's settingsConfig; none for a new card
  const json::Value* edited = nullptr;  // what the user saved
  const json::Value* base = nullptr;    // what the editor showed
  const json::Value* draft = nullptr;   // Codex: the origin of a card without a stored row
  bool official = false;                // an official card (Codex: or on the official login)
  bool managed_login = false;           // Codex: GitHub Copilot or xAI sign-in
  live::ConflictPolicy policy{};
};

struct EditorMerge {
  json::Value merged;  // the settingsConfig to store
  std::any changes;    // the edits of the user's own settings in the live files
};

struct EditorWrite {
  const std::any* changes = nullptr;
  const models::Provider* previous = nullptr;  // the stored row before the save, if any
  const models::Provider* provider = nullptr;  // set when the card is (or becomes) current
  bool first = false;  // the add of a first card: the write makes it current
};

struct EditorViewInput {
  const json::Value* settings_config = nullptr;
  std::optional<std::string> category;
  const models::ProviderMeta* meta = nullptr;
};

struct ToolEditor {
  std::function<Result<EditorMerge>(const EditorMergeInput& input)> merge;
  std::function<Status(const EditorWrite& write)> write_live;
  // {"settings": the settingsConfig as shown, "inactive": [{"path": [...], "value": ...}]}
  std::function<Result<json::Value>(const EditorViewInput& input)> view;
};

struct ToolWriters {
  // Switched tools: write the card into the tool's files through the journaled write.
  std::function<Status(const SwitchRequest& request)> switch_live;
  // The same write built but not run: the files' new contents, for checks before a switch.
  std::function<Result<std::vector<std::pair<std::string, std::string>>>(
      const SwitchRequest& request)>
      build_live;

  // Set where the give-back needs more than `switch_live` (Gemini CLI, Grok Build).
  std::function<Status(const GiveBackRequest& request)> give_back;

  // Additive tools: write or remove the entry the tool's file keeps under the card's id.
  // `opencode_format` is the OpenCode layout the entry belongs to (the card's recorded one, as
  // the caller settled it); none lets OpenCode's writer tell it from the entry. Other tools
  // ignore it.
  std::function<Status(const std::string& id, const json::Value& settings,
                       std::optional<models::OpenCodeConfigFormat> opencode_format)>
      write_entry;
  std::function<Status(const std::string& id)> remove_entry;
  // The folder the tool keeps its configuration in (OpenCode, OpenClaw, Hermes): without it a
  // removal has nothing to remove. Empty: the removal always runs.
  std::function<std::filesystem::path()> config_dir;

  // Claude Desktop: the card only works through local routing (model mapping, a managed
  // account), so a direct switch refuses it and a first add stores it without writing.
  std::function<bool(const models::Provider& provider)> needs_routing;
  // The tool's follow-up once a switch wrote its files (Codex's check for a leftover official
  // sign-in, Hermes' model defaults): the warnings it ends with, each logged by the tool.
  std::function<std::vector<std::string>(const models::Provider& provider)> after_switch;

  // Keyed tools (Kimi, Copilot, DeepSeek harness): the entry under `key` is written or removed
  // inside the tool's guarded write, whose body also runs `database_step`. `strict` refuses a key
  // the file already holds.
  std::function<Status(const std::string& key, const json::Value& settings, bool strict,
                       const DatabaseStep& database_step)>
      keyed_upsert;
  std::function<Status(const std::string& key, const DatabaseStep& database_step)> keyed_remove;
  // Enabling a stored card: writes its entry unless the file already lists the key, in which
  // case only `database_step` runs. Empty: `keyed_upsert` (not strict) serves.
  std::function<Status(const std::string& key, const json::Value& settings,
                       const DatabaseStep& database_step)>
      keyed_add_to_live;
  // Keyed tools whose files name the current provider (Kimi's default_model): makes `key` current,
  // writing the card's settings first when the file lacks the key; `save_card` gets what the file
  // then holds for it and runs inside the guarded write.
  std::function<Status(const std::string& key, const json::Value& settings,
                       const std::function<Status(const json::Value& snapshot)>& save_card)>
      keyed_switch;
  // The provider those files make current ("" for none).
  std::function<Result<std::string>()> live_current_provider;

  // The tool's live settings as one settings value (what an import or the editor starts from).
  std::function<Result<json::Value>()> read_live;
  // The providers in the tool's files, keyed by id in file order, and a test for one id.
  std::function<Result<json::Value>()> read_live_providers;
  std::function<Result<bool>(const std::string& id)> has_live_provider;

  // The tool's own shape check of a card's settings, run before a row is stored.
  std::function<Status(const models::Provider& provider)> check_shape;
  // Where the tool's code must answer the endpoint and key of a card.
  std::function<EndpointAndKey(const models::Provider& provider)> endpoint_and_key;
  // The structured editor's merge, live write and view.
  ToolEditor editor;

  // Set for tools with a service of their own.
  std::optional<OwnService> own_service;

  // An editor save of a switched tool: the editor's changes to the user's own settings, written
  // with the card of `request` (its purpose, previous card and context as for `switch_live`), or
  // alone as an "apply" when `request.provider` is null.
  std::function<Status(const SwitchRequest& request, const live::EditorChangeSet& changes)>
      editor_save;

  // Work a tool's writes leave for later (Claude Code's removal of the entries a switch blanked):
  // start-up runs `after_recovery` once the journals were recovered; the exit clean-up runs
  // `before_exit` after the proxy stopped and waits for it.
  std::function<void()> after_recovery;
  std::function<void()> before_exit;
};

// One entry per tool that has writers; a tool without an entry has no live files to write.
using ToolWriterTable = std::map<models::AppType, ToolWriters>;

// The tool's writers, or nothing when the table has none for it.
inline const ToolWriters* find_writers(const ToolWriterTable& table, models::AppType app) {
  auto it = table.find(app);
  return it == table.end() ? nullptr : &it->second;
}

// "not implemented: {tool} writer": what an empty member answers when the caller has no refusal
// of its own.
AppError not_implemented_error(models::AppType app);

}  // namespace tallowby::tools
