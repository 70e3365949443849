#pragma once
// The ChatGPT login the official model list is fetched for, read from a Codex auth.json value:
// its cache key ("<workspace>|sub:<subject>"), access token and workspace id, or why there is
// none. The direct switch compares these keys to tell whether a login changed under it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace tallowby::tools::codex {

// Why the official list is unavailable (one byte; the display text is shown to the user).
enum class OfficialModelsUnavailable : std::uint8_t {
  NoLogin = 0,
  StaleLogin = 1,
  MissingIdentity = 2,
  NoClientVersion = 3,
  FetchFailed = 4,
  InvalidList = 5,
};
std::string_view official_unavailable_text(OfficialModelsUnavailable reason);

struct CodexOfficialModelsLogin {
  std::string cache_key;
  std::string access_token;
  std::string account_id;
  friend bool operator==(const CodexOfficialModelsLogin&,
                         const CodexOfficialModelsLogin&) = default;
};

using OfficialLoginOrReason = std::variant<CodexOfficialModelsLogin, OfficialModelsUnavailable>;

// A login refreshed more than 8 days (691,200 s) before `now_seconds` is stale.
inline constexpr std::int64_t kStaleLoginSeconds = 691'200;
OfficialLoginOrReason codex_official_models_login(const json::Value& auth,
                                                  std::int64_t now_seconds);

}  // namespace tallowby::tools::codex
