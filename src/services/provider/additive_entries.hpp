#pragma once
// Shaping of the entries the provider service writes for additive tools that have no writer of
// their own here: a WorkBuddy card's model entries. (The Hermes `custom_providers` upsert and
// the DeepSeek harness lookup live with those tools' writers.)

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::services::provider {

// One element of a WorkBuddy card's `models` list as WorkBuddy stores it: `id` first, the other
// keys in order, `vendor`/`url`/`apiKey`/`api` inherited from the card when missing, `name`
// from `vendor` when missing, and `tallowbyProviderId` set to the card id last. None for an
// element that is not an object.
std::optional<json::Value> workbuddy_model_entry(const json::Value& element,
                                                 const json::Value& card_settings,
                                                 std::string_view card_id);

}  // namespace tallowby::services::provider
