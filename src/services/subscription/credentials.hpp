#pragma once
// The tools' own saved logins as the quota queries read them: Claude Code's
// `.credentials.json`, Codex's `auth.json`, Gemini CLI's `oauth_creds.json` and the Grok CLI's
// `auth.json`. Each reader judges whether the access token is usable and turns every problem
// into a credential status with a short English message. The files are only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/quota_records.hpp"

namespace tallowby::services::subscription {

struct ToolCredential {
  std::optional<std::string> access_token;
  // Codex: the ChatGPT account id; Gemini: the refresh token.
  std::optional<std::string> companion;
  models::CredentialStatus status = models::CredentialStatus::NotFound;
  std::optional<std::string> message;
  friend bool operator==(const ToolCredential&, const ToolCredential&) = default;
};

// The current time the readers judge expiry against.
struct ReadClock {
  std::int64_t now_seconds = 0;
  std::int64_t now_millis = 0;
};
ReadClock read_clock_now();

ToolCredential parse_claude_credentials(std::string_view text, const ReadClock& clock);
ToolCredential read_claude_credentials(const std::filesystem::path& file, const ReadClock& clock);

// Stale: `last_refresh` is RFC 3339 and lies more than 8 days before now.
bool codex_refresh_is_stale(std::string_view last_refresh, std::int64_t now_seconds);
ToolCredential parse_codex_auth(std::string_view text, const ReadClock& clock);
ToolCredential read_codex_credentials(const std::filesystem::path& file, const ReadClock& clock);

ToolCredential parse_gemini_oauth_creds(std::string_view text, const ReadClock& clock);
ToolCredential read_gemini_credentials(const std::filesystem::path& file, const ReadClock& clock);

// The Grok CLI login: the last entry named "<issuer>::...", else the last whose name contains
// "/sign-in", among entries with a non-empty `key`. `token` is `access_token`.
ToolCredential parse_grok_auth(std::string_view text, std::string_view issuer,
                               const ReadClock& clock);
ToolCredential read_grok_credentials(const std::filesystem::path& file, std::string_view issuer,
                                     const ReadClock& clock);

}  // namespace tallowby::services::subscription
