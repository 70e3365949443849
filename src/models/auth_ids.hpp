#pragma once
// The id of the GitHub Copilot sign-in, shared by the provider bindings and the sign-in centre.

#include <string_view>

namespace tallowby::models {

inline constexpr std::string_view kAuthGithubCopilot = "github_copilot";

}  // namespace tallowby::models
