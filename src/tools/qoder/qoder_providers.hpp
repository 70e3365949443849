#pragma once
// Qoder's model providers in an edition's `settings.json`: the strict parse (a repeated
// `providers` or `model` key is refused, not silently merged), the entry rules, Qoder's current
// model ("auto" or "<provider>/<model>"), the entry upsert that re-points the current model when
// the entry drops it, and the three guarded transactions that change the file together with the
// card row (commit, detach, switch): a row that cannot be saved puts the file back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::tools::qoder {

// ---- the settings document ------------------------------------------------------------------

// The parsed settings (a missing file reads as `{}`; a leading byte-order mark is dropped).
Result<json::Value> qoder_parse_settings(const std::filesystem::path& path);
// The edition's `providers` (empty when missing), read under the edition's settings lock.
Result<json::Value> qoder_settings_providers(bool cn_edition);
// `/model/name`: "auto" when missing, not a string or empty.
std::string qoder_current_model(const json::Value& settings);
// The edition's current model, read under its settings lock.
Result<std::string> read_qoder_current_model(bool cn_edition);
// The provider part of a current model ("p" of "p/m"); none for "auto", no "/" or a leading "/".
std::optional<std::string> qoder_model_provider(std::string_view model);

// ---- entries --------------------------------------------------------------------------------

// The entry's rules, first failure decides (InvalidInput).
Status validate_qoder_provider_config(std::string_view id, const json::Value& entry);
// `model` when not blank, else the first element's `model` of `models`.
std::optional<std::string> qoder_provider_default_model(const json::Value& entry);
bool qoder_provider_has_model(const json::Value& entry, std::string_view model);

// ---- edits of a settings value --------------------------------------------------------------

Status set_qoder_current_model(json::Value& settings, std::string_view model);
// Puts the entry under `id` (whole); a current model of this provider whose model the entry no
// longer has is re-pointed to the entry's default model.
Status upsert_qoder_provider(json::Value& settings, std::string_view id, const json::Value& entry);
// Refuses ("qoder.provider.defaultCannotRemove") while the provider holds the current model;
// otherwise removes it from `providers`.
Status qoder_guard_default_model(json::Value& settings, std::string_view id);

// ---- transactions: one guarded write of the settings file and the row step -----------------

Status commit_qoder_provider(bool cn_edition, std::string_view id, const json::Value& entry,
                             const DatabaseStep& save_row);
// `save_row` gets the entry the file held (none when it had none).
Status detach_qoder_provider(
    bool cn_edition, std::string_view id,
    const std::function<Status(const std::optional<json::Value>& removed)>& save_row);
// Writes the entry unless `entry_present`, then makes "<id>/<model>" current.
Status commit_qoder_switch(bool cn_edition, std::string_view id, const json::Value& entry,
                           bool entry_present, std::string_view model,
                           const DatabaseStep& save_row);
// Points the edition's current model ("model" -> "name") at `model`, unchecked, as one guarded
// write under the edition's lock; the provider switch passes "auto" (Qoder's own model through
// the signed-in account). The file is written only when the value changes.
Status set_qoder_current_model_locked(bool cn_edition, std::string_view model);

}  // namespace tallowby::tools::qoder
