#pragma once
// The Copilot CLI's files as the provider service reads them: where its home, `providers.json`
// and `settings.json` lie, the reading of `providers.json`, the provider names it lists, its
// providers in the shape of a Copilot card's settings, the guard that keeps the CLI's default
// model on the card that owns it, and the model choice a card's settings carry. Nothing here
// writes a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::copilot {

using Path = std::filesystem::path;

// The Copilot CLI home: the settings' folder override (a leading "~" expanded), else
// `COPILOT_HOME` when set and not empty (used unchanged), else ".copilot" under `home`.
Path copilot_home(const Path& home, const std::optional<std::string>& override_dir);
// `COPILOT_PROVIDERS_CONFIG` when set and not empty, else `providers.json` in the CLI home.
Path copilot_providers_path(const Path& copilot_home);
// The CLI's own settings file; it stays in the home whatever `COPILOT_PROVIDERS_CONFIG` says.
Path copilot_settings_path(const Path& copilot_home);

// A JSON object file of the CLI (`settings.json`, `mcp-config.json`): none when missing, an empty
// object when blank; strict JSON first, then JSON5 (the CLI accepts comments and trailing
// commas). Io for an unreadable or non-UTF-8 file, Config for bad text or a non-object.
Result<std::optional<json::Value>> read_copilot_json_object(const Path& path);

// The CLI's default model ("key/model") from its `settings.json`: the trimmed text member
// `model`; none when the file is missing or the member is absent, not text or blank.
Result<std::optional<std::string>> read_copilot_default_model(const Path& settings_path);

// The CLI's state as a card's settings, for an import: {"env": {"COPILOT_MODEL": model}} when
// the default model is not one of providers.json's own entries, else {"env": {}}. A missing
// settings file is `copilot.config.missing`; an unreadable providers.json counts as empty.
Result<json::Value> read_copilot_live_settings(const Path& settings_path,
                                               const Path& providers_path);

// Reads `providers.json` from its bytes: none or only white space is an empty document; the
// document must be an object whose `providers` and `models`, when present, are arrays.
Result<json::Value> parse_copilot_providers_text(std::string_view bytes, const Path& path);
// The same from the file; a missing file is an empty document.
Result<json::Value> parse_copilot_providers_file(const Path& path);

// The `name` texts of the document's provider entries, in file order (other entries skipped).
std::vector<std::string> copilot_provider_names(const json::Value& document);
bool copilot_has_provider(const json::Value& document, std::string_view name);

// The providers of the document as Copilot cards' settings, keyed by name in file order:
// {"provider": the entry without `name`, "models": the entry's models without `provider`}.
// A model's `maxPromptTokens` that the window and output limits already imply is left out.
json::Value copilot_live_provider_configs(const json::Value& document);

// The prompt-token limit a model's window and output limits imply: their difference when both
// are finite numbers, the output limit is not negative and the difference is a whole number from
// 1 to 4294967295.
std::optional<double> derived_max_prompt_tokens(const json::Value& model);

// The provider key that owns the CLI's default model ("key/model"), when the key is listed.
std::optional<std::string> copilot_default_model_owner(
    const std::optional<std::string>& default_model, const json::Value& document);
// Refuses an edit of the card keyed `key` that drops the CLI's default model from its model
// list (`new_settings` given), or the removal of that card (`new_settings` null).
Status ensure_copilot_default_model_kept(const std::optional<std::string>& default_model,
                                         const json::Value& document, std::string_view key,
                                         const json::Value* new_settings);

// The model and reasoning level a Copilot card's settings choose (trimmed; absent when empty).
struct CopilotModelSelection {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  friend bool operator==(const CopilotModelSelection&, const CopilotModelSelection&) = default;
};
CopilotModelSelection copilot_model_selection(const json::Value& settings);
bool copilot_settings_name_model(const json::Value& settings);
std::optional<std::string> copilot_reasoning_effort(const json::Value& settings);

}  // namespace tallowby::tools::copilot
