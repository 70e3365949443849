#pragma once
// The Antigravity provider editor's view: a gateway card is shown with `liveConfig` set to the
// live `config/config.json` as it would be once the card is applied, so the user edits the real
// file; a card without a gateway is shown without `liveConfig`.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"

namespace tallowby::services::provider {

// "gateway", "models" and "caCertPath": the members of `liveConfig` the card owns.
bool is_agy_owned_live_config_key(std::string_view key);

// (differences, always empty; the view's settingsConfig). `agy_root` is Antigravity's
// configuration root.
Result<std::pair<std::vector<json::Value>, json::Value>> agy_editor_view(
    const database::Database& db, const std::filesystem::path& agy_root,
    const json::Value& settings_config, std::string_view category);

}  // namespace tallowby::services::provider
