#pragma once
// CodeBuddy's custom models: every provider kept for CodeBuddy is one entry of its
// `models.json`, beside the user's own entries. The file is strict JSON but is edited through
// the comment-preserving document, so the user's entries and layout stay; edits are serialised
// by one process-wide mutex. `settings.json` (JSONC) is read only for the default `model`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::models {
struct ProviderMeta;
}

namespace tallowby::tools::codebuddy {

using Path = std::filesystem::path;

// The `codebuddyConfigDir` override, else CODEBUDDY_CONFIG_DIR (trimmed, not blank), else
// "<home>/.codebuddy".
Path codebuddy_config_dir(const Path& home);
Path codebuddy_models_path(const Path& home);
Path codebuddy_settings_path(const Path& home);

// The entries of `models` with a usable id, keyed by the trimmed id in file order (the first
// entry of an id wins). A missing file reads as no entries.
Result<json::Value> read_codebuddy_models(const Path& home);
Result<bool> codebuddy_model_is_live(const Path& home, std::string_view id);

// InvalidInput naming what to correct: the id, the object shape, the endpoint URL (or a "${"
// placeholder), the text, positive-integer and boolean fields.
Status validate_codebuddy_model(std::string_view id, const json::Value& entry);

// Validates, then adds the entry under `id`; an id the file already holds is refused.
Status add_codebuddy_model(const Path& home, std::string_view id, const json::Value& entry);
// Validates, then replaces the entry with that id in its place, or appends it.
Status upsert_codebuddy_model(const Path& home, std::string_view id, const json::Value& entry);
// Removes the entry; refused while CodeBuddy's settings name it as the default model. Nothing
// happens without a models.json.
Status remove_codebuddy_model(const Path& home, std::string_view id);

// The CodeBuddy account the provider is bound to ("codebuddy_oauth" binding), trimmed.
std::optional<std::string> codebuddy_bound_account_id(const models::ProviderMeta& meta);

}  // namespace tallowby::tools::codebuddy
