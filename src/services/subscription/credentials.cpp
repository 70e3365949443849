#include "services/subscription/credentials.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_expiry.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "models/signin_records.hpp"

namespace tallowby::services::subscription {

using models::CredentialStatus;

namespace {

constexpr std::int64_t kCodexStaleSeconds = 691200;  // 8 days

ToolCredential status_only(CredentialStatus status, std::optional<std::string> message) {
  return ToolCredential{.access_token = std::nullopt,
                        .companion = std::nullopt,
                        .status = status,
                        .message = std::move(message)};
}

ToolCredential with_token(CredentialStatus status, std::string token,
                          std::optional<std::string> companion,
                          std::optional<std::string> message) {
  return ToolCredential{.access_token = std::move(token),
                        .companion = std::move(companion),
                        .status = status,
                        .message = std::move(message)};
}

// The file's text, or the credential that ends the read: no metadata is `not_found` without a
// message; a failed read is `parse_error` with "<prefix>: <error>".
std::expected<std::string, ToolCredential> read_text(const std::filesystem::path& file,
                                                     std::string_view read_prefix) {
  std::error_code ec;
  const auto st = std::filesystem::status(file, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found) {
    return std::unexpected(status_only(CredentialStatus::NotFound, std::nullopt));
  }
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return std::unexpected(status_only(
        CredentialStatus::ParseError, fmt::format("{}: {}", read_prefix, bytes.error().message())));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return std::unexpected(
        status_only(CredentialStatus::ParseError,
                    fmt::format("{}: stream did not contain valid UTF-8", read_prefix)));
  }
  return std::move(*bytes);
}

// An optional text member: absent or null is none; another type is a reading error.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& object,
                                                                     std::string_view key) {
  const json::Value* v = json::find_member(object, key);
  if (v == nullptr || v->is_null()) {
    return std::optional<std::string>{};
  }
  if (!v->is_string()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string for `{}`", json::describe_found(*v), key));
  }
  return std::optional<std::string>(v->get<std::string>());
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

ReadClock read_clock_now() {
  return ReadClock{.now_seconds = core::now_unix_seconds(), .now_millis = core::now_unix_millis()};
}

// ---- Claude Code -----------------------------------------------------------------------------

ToolCredential parse_claude_credentials(std::string_view text, const ReadClock& clock) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return status_only(
        CredentialStatus::ParseError,
        fmt::format("Failed to parse credentials JSON: {}", parsed.error().display()));
  }
  auto entry = models::claude_oauth_entry_from_credentials(*parsed);
  if (!entry) {
    return status_only(CredentialStatus::ParseError, entry.error().display());
  }
  if (!*entry) {
    return status_only(CredentialStatus::ParseError, "No OAuth entry found in credentials");
  }
  const models::ClaudeOAuthEntry& e = **entry;
  if (!non_empty(e.access_token)) {
    return status_only(CredentialStatus::ParseError, "accessToken is empty or missing");
  }
  auto passed = [&](const std::optional<json::Value>& v) {
    return v && core::json_expiry_passed(*v, clock.now_seconds);
  };
  if (!passed(e.expires_at)) {
    return with_token(CredentialStatus::Valid, *e.access_token, std::nullopt, std::nullopt);
  }
  if (!non_empty(e.refresh_token) || passed(e.refresh_token_expires_at)) {
    return with_token(CredentialStatus::Expired, *e.access_token, std::nullopt,
                      "OAuth token has expired");
  }
  return with_token(CredentialStatus::RefreshPending, *e.access_token, std::nullopt,
                    "Access token has expired; Claude Code refreshes it the next time it runs");
}

ToolCredential read_claude_credentials(const std::filesystem::path& file, const ReadClock& clock) {
  auto text = read_text(file, "Failed to read credentials file");
  if (!text) {
    return std::move(text.error());
  }
  return parse_claude_credentials(*text, clock);
}

// ---- Codex -----------------------------------------------------------------------------------

bool codex_refresh_is_stale(std::string_view last_refresh, std::int64_t now_seconds) {
  auto at = core::parse_rfc3339(last_refresh);
  if (!at || now_seconds <= 0) {
    return false;
  }
  const auto then = std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
  const std::int64_t age = then >= now_seconds ? 0 : now_seconds - then;
  return age > kCodexStaleSeconds;
}

ToolCredential parse_codex_auth(std::string_view text, const ReadClock& clock) {
  auto unparsable = [](const std::string& why) {
    return status_only(CredentialStatus::ParseError,
                       fmt::format("Failed to parse Codex auth JSON: {}", why));
  };
  auto parsed = json::parse(text);
  if (!parsed) {
    return unparsable(parsed.error().display());
  }
  if (!parsed->is_object()) {
    return unparsable(fmt::format("invalid type: {}, expected struct CodexAuthJson",
                                  json::describe_found(*parsed)));
  }
  auto mode = optional_text(*parsed, "auth_mode");
  auto last_refresh = optional_text(*parsed, "last_refresh");
  if (!mode) {
    return unparsable(mode.error());
  }
  if (!last_refresh) {
    return unparsable(last_refresh.error());
  }
  const json::Value* tokens = json::find_member(*parsed, "tokens");
  if (tokens != nullptr && tokens->is_null()) {
    tokens = nullptr;
  }
  std::optional<std::string> access;
  std::optional<std::string> account;
  if (tokens != nullptr) {
    if (!tokens->is_object()) {
      return unparsable(fmt::format("invalid type: {}, expected a map for `tokens`",
                                    json::describe_found(*tokens)));
    }
    auto a = optional_text(*tokens, "access_token");
    auto b = optional_text(*tokens, "account_id");
    if (!a) {
      return unparsable(a.error());
    }
    if (!b) {
      return unparsable(b.error());
    }
    access = std::move(*a);
    account = std::move(*b);
  }
  if (*mode != "chatgpt") {
    return status_only(CredentialStatus::NotFound, "Codex not using OAuth mode");
  }
  if (tokens == nullptr) {
    return status_only(CredentialStatus::ParseError, "No tokens in Codex auth");
  }
  if (!non_empty(access)) {
    return status_only(CredentialStatus::ParseError, "access_token is empty or missing");
  }
  if (*last_refresh && codex_refresh_is_stale(**last_refresh, clock.now_seconds)) {
    return with_token(CredentialStatus::Expired, *access, account,
                      "Codex token may be stale (>8 days since last refresh)");
  }
  return with_token(CredentialStatus::Valid, *access, account, std::nullopt);
}

ToolCredential read_codex_credentials(const std::filesystem::path& file, const ReadClock& clock) {
  auto text = read_text(file, "Failed to read Codex auth file");
  if (!text) {
    return std::move(text.error());
  }
  return parse_codex_auth(*text, clock);
}

// ---- Gemini CLI ------------------------------------------------------------------------------

ToolCredential parse_gemini_oauth_creds(std::string_view text, const ReadClock& clock) {
  auto unparsable = [](const std::string& why) {
    return status_only(CredentialStatus::ParseError,
                       fmt::format("Failed to parse Gemini credentials: {}", why));
  };
  auto parsed = json::parse(text);
  if (!parsed) {
    return unparsable(parsed.error().display());
  }
  if (!parsed->is_object()) {
    return unparsable(fmt::format("invalid type: {}, expected struct GeminiOAuthCredsFile",
                                  json::describe_found(*parsed)));
  }
  auto access = optional_text(*parsed, "access_token");
  auto refresh = optional_text(*parsed, "refresh_token");
  if (!access) {
    return unparsable(access.error());
  }
  if (!refresh) {
    return unparsable(refresh.error());
  }
  std::optional<std::int64_t> expiry;
  if (const json::Value* e = json::find_member(*parsed, "expiry_date"); e && !e->is_null()) {
    if (e->is_number_integer() &&
        (!e->is_number_unsigned() ||
         e->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      expiry = e->get<std::int64_t>();
    } else {
      return unparsable(fmt::format("invalid type: {}, expected i64 for `expiry_date`",
                                    json::describe_found(*e)));
    }
  }
  if (!non_empty(*access)) {
    return status_only(CredentialStatus::ParseError, "access_token is empty or missing");
  }
  if (expiry && *expiry < clock.now_millis) {
    return with_token(CredentialStatus::Expired, **access, *refresh,
                      "Gemini access token has expired");
  }
  return with_token(CredentialStatus::Valid, **access, *refresh, std::nullopt);
}

ToolCredential read_gemini_credentials(const std::filesystem::path& file, const ReadClock& clock) {
  auto text = read_text(file, "Failed to read Gemini credentials");
  if (!text) {
    return std::move(text.error());
  }
  return parse_gemini_oauth_creds(*text, clock);
}

// ---- Grok CLI --------------------------------------------------------------------------------

ToolCredential parse_grok_auth(std::string_view text, std::string_view issuer,
                               const ReadClock& clock) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return status_only(CredentialStatus::ParseError,
                       fmt::format("Failed to parse Grok auth JSON: {}", parsed.error().display()));
  }
  if (!parsed->is_object()) {
    return status_only(CredentialStatus::ParseError, "Grok auth.json root is not an object");
  }
  const std::string preferred_prefix = std::string(issuer) + "::";
  const json::Value* preferred = nullptr;
  const json::Value* fallback = nullptr;
  for (const auto& [name, entry] : parsed->items()) {
    const std::string* key = entry.is_object() ? json::find_string(entry, "key") : nullptr;
    if (key == nullptr || key->empty()) {
      continue;
    }
    if (name.starts_with(preferred_prefix)) {
      preferred = &entry;
    } else if (name.find("/sign-in") != std::string::npos) {
      fallback = &entry;
    }
  }
  const json::Value* chosen = preferred != nullptr ? preferred : fallback;
  if (chosen == nullptr) {
    return status_only(CredentialStatus::ParseError,
                       "Grok auth.json contains no usable access token");
  }
  std::string token = *json::find_string(*chosen, "key");
  const std::string* expires = json::find_string(*chosen, "expires_at");
  if (expires == nullptr) {
    return with_token(CredentialStatus::Valid, std::move(token), std::nullopt, std::nullopt);
  }
  const auto at = core::datetime_text_unix_seconds(*expires);
  if (!at || *at >= clock.now_seconds) {
    return with_token(CredentialStatus::Valid, std::move(token), std::nullopt, std::nullopt);
  }
  const std::string* refresh = json::find_string(*chosen, "refresh_token");
  if (refresh != nullptr && !refresh->empty()) {
    return with_token(CredentialStatus::RefreshPending, std::move(token), std::nullopt,
                      "Access token has expired; Grok refreshes it the next time it runs");
  }
  return with_token(CredentialStatus::Expired, std::move(token), std::nullopt,
                    "Grok OAuth token has expired");
}

ToolCredential read_grok_credentials(const std::filesystem::path& file, std::string_view issuer,
                                     const ReadClock& clock) {
  auto text = read_text(file, "Failed to read Grok auth file");
  if (!text) {
    return std::move(text.error());
  }
  return parse_grok_auth(*text, issuer, clock);
}

}  // namespace tallowby::services::subscription
