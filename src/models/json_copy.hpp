#pragma once
// Member copies between JSON objects for the account code: the loop step that copies all but
// an excluded set, and the machine-side remainder of Claude Code's stored credential object.

#include <array>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::models {

// The members of Claude Code's credential object that belong to the signed-in account.
inline constexpr std::array<std::string_view, 7> kClaudeAccountMembers = {
    "claudeAiOauth",     "organizationUuid", "trustedDeviceToken",
    "enterpriseGateway", "designOauth",      "trustedDeviceEnrolledAfterRefusalAtMs",
    "cloudSessionsOauth"};

// Puts a copy of (key, value) into `target` (replacing its value under that key) unless
// `exclude` is given and has the key.
void copy_members_except(std::string_view key, const json::Value& value, const json::Value* exclude,
                         json::Value& target);
// Appends to `destination` a deep copy of every top-level member of `source` whose name is not
// one of the account members (exact, case-sensitive), in the source's order.
void copy_non_account_members(const json::Value& source, json::Value& destination);

}  // namespace tallowby::models
