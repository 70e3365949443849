#pragma once
// The GitHub user the Copilot CLI last signed in as, from `config.json` in its home. Read by
// the Copilot command that pairs the CLI's sign-in with a stored account.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::tools::copilot {

struct CopilotCliUser {
  std::string login;          // trimmed, never blank
  std::string github_domain;  // the host of `host` (lower-case, no port), else `host` trimmed
  friend bool operator==(const CopilotCliUser&, const CopilotCliUser&) = default;
};

// `lastLoggedInUser` of the CLI home's config.json; a `host` that is missing or not a text is
// "https://" and `public_domain`. None when the file is missing, unreadable or not an object, or
// the user or a non-blank login is missing.
std::optional<CopilotCliUser> read_copilot_cli_signed_in_user(const std::filesystem::path& home,
                                                              std::string_view public_domain);

}  // namespace tallowby::tools::copilot
