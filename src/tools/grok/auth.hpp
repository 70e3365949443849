#pragma once
// The Grok CLI's sign-in file `auth.json` in the Grok Build folder: login entries keyed by
// "<issuer>::<client id>". Handing an xAI account to the CLI writes the account's tokens as the
// CLI's own entry (a private edit: the file holds tokens), after its previous entry was saved in
// the program's stash file so that it can be restored later.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/engine.hpp"
#include "live/json_edit.hpp"

namespace tallowby::tools::grok {

// The account handed to the CLI (from the xAI account manager); expiry in Unix milliseconds.
struct GrokLoginAccount {
  std::string user_id;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> email;
  std::optional<std::string> team_id;
  std::optional<std::string> principal_type;
  std::optional<std::string> principal_id;
  std::int64_t expires_at_ms = 0;
};

// The xAI sign-in issuer URL and the Grok CLI's public OAuth client id, as the xAI sign-in
// uses them.
struct GrokCliClient {
  std::string issuer;
  std::string client_id;
  std::string entry_key() const { return issuer + "::" + client_id; }
};

std::filesystem::path grok_auth_json_path(const std::filesystem::path& config_dir);

live::LiveResult<live::JsonDocument> parse_grok_auth_json(std::string_view path,
                                                          const live::OptBytes& current);
// RFC 3339 UTC with microseconds and "Z".
std::string grok_auth_time(std::chrono::system_clock::time_point when);
live::LiveResult<std::string> grok_auth_with_login(
    std::string_view path, const live::OptBytes& current, const GrokLoginAccount& account,
    const GrokCliClient& client, const std::optional<json::Value>& stashed_entry,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// `grok-login-stash.json`: the CLI's first login, kept while bound accounts use the CLI. Absent
// members read as their defaults (version 0, no user, no entry, false); a member given twice
// makes the file unreadable.
struct GrokLoginStash {
  std::uint32_t version = 1;
  std::optional<std::string> user_id;
  std::optional<json::Value> entry;
  bool file_existed = false;
  friend bool operator==(const GrokLoginStash&, const GrokLoginStash&) = default;
};

// "<home>/.quillmark-tallowby/grok-login-stash.json".
std::filesystem::path grok_login_stash_path(const std::filesystem::path& home);
// None when the file does not exist; the error is a display text.
std::expected<std::optional<GrokLoginStash>, std::string> read_grok_login_stash(
    const std::filesystem::path& path);
// Pretty JSON (two spaces) with a final line feed, keys in declaration order.
std::string grok_login_stash_text(const GrokLoginStash& stash);
// Written 0600: the stash holds the CLI's login.
Status write_grok_login_stash(const std::filesystem::path& path, const GrokLoginStash& stash);

}  // namespace tallowby::tools::grok
