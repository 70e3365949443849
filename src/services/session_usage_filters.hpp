#pragma once
// Small filters of the session usage imports: the signed reading of a JSON count (DeepSeek
// harness) and whether one Antigravity planner step still needs importing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/json.hpp"

namespace tallowby::services {

// A JSON integer that fits a signed 64-bit value; nothing for floats, larger integers and
// anything that is not a number.
std::optional<std::int64_t> json_signed_integer(const json::Value* v);

// A record's `model` when it is a string that is neither blank nor "unknown" (any case).
std::optional<std::string> json_model_field(const json::Value& record);

// How the Antigravity import tells its special models apart (passed in by the import).
struct AgyModelClasses {
  std::function<bool(std::string_view)> is_orchestrator;
  std::function<bool(std::string_view)> is_worker;
};
// The step's index when it is to be imported. `inferred` gives models guessed for steps
// without their own; `no_fast_row` holds imported steps without a request-log row of latency
// 0 or less, `no_row` imported steps without any row.
std::optional<std::uint64_t> agy_step_needs_import(
    const json::Value& step, const std::unordered_map<std::uint64_t, std::string>& inferred,
    const std::unordered_set<std::uint64_t>& no_fast_row,
    const std::unordered_set<std::uint64_t>& no_row, const AgyModelClasses& classes);

}  // namespace tallowby::services
