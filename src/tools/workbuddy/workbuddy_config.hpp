#pragma once
// WorkBuddy's `models.json`: every WorkBuddy card of the program contributes its models side by
// side with the user's own, each entry marked with `tallowbyProviderId` = the card's id. Writing
// a card replaces exactly its marked entries (appended at the end), keeps `availableModels` in
// step when the user keeps one, and refuses a model id another entry already has.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::workbuddy {

inline constexpr std::string_view kOwnerKey = "tallowbyProviderId";

// The `workbuddyConfigDir` override, else WORKBUDDY_CONFIG_DIR trimmed when not blank, else
// ~/.workbuddy.
std::filesystem::path workbuddy_config_dir();
std::filesystem::path workbuddy_models_path();

// A missing, empty or null file gives `{}`; a top-level array becomes `{"models": [...]}`.
Result<json::Value> read_workbuddy_models_file(const std::filesystem::path& path);
// The `models` array (empty when missing or null).
Result<json::Value> workbuddy_models_array(const json::Value& document);

// The entry's `id` trimmed, when a non-blank string.
std::optional<std::string> json_entry_id(const json::Value& entry);
// The entry's `tallowbyProviderId`, unchanged.
std::optional<std::string> json_entry_owner(const json::Value& entry);
// Null, or a string of white space only.
bool is_blank_json_value(const json::Value& value);

// One model of a card as WorkBuddy stores it: `id` first, the model's other members, the card's
// non-blank `vendor`/`url`/`apiKey`/`api` the model lacks, a `name` (else the vendor), and the
// owner marker last. None for a model that is not an object.
std::optional<json::Value> workbuddy_model_entry(const json::Value& model,
                                                 const json::Value& card_settings,
                                                 std::string_view card_id);

// At least one model, every model with a unique id, and an http(s) endpoint for each model (its
// own `url`, else the card's; "${...}" references pass).
Status validate_workbuddy_settings(const json::Value& settings);

// Replaces the card's entries by the models of `settings` (none: removes them). Nothing is
// written when there is nothing of the card to remove. A new file is owner-only.
Status write_workbuddy_models(const std::filesystem::path& path, std::string_view card_id,
                              const std::optional<json::Value>& settings);
Status write_workbuddy_provider(std::string_view card_id, const json::Value& settings);
Status remove_workbuddy_provider(std::string_view card_id);

// The program's entries grouped by card, in the order each card first occurs.
Result<std::vector<std::pair<std::string, std::vector<json::Value>>>>
group_workbuddy_models_by_owner();

}  // namespace tallowby::tools::workbuddy
