#pragma once
// Small readers of vendor usage figures: the Xiaomi MiMo balance reply for the balance
// queries, and the reasoning-token sum of the session usage reader.

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "core/json.hpp"
#include "models/usage_script.hpp"

namespace tallowby::models {

// One balance row: "total_available" minus "frozen_balance" in "currency" (default "CNY");
// none without a readable "total_available". Numbers may come as numeric strings.
std::optional<UsageData> mimo_balance_from_response(const json::Value& reply);

// Adds the unsigned "reasoning_tokens" of each output-token-detail object (null entries and
// objects without it add nothing) to `total`.
std::uint64_t sum_reasoning_tokens(std::initializer_list<const json::Value*> details,
                                   std::uint64_t total);

}  // namespace tallowby::models
