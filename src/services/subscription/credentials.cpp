#include "services/subscription/credentials.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/json_expiry.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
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

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Codex's auth.json and the Gemini CLI's oauth_creds.json, as far as the quota needs them; every
// field is optional, unknown keys are skipped.
struct CodexTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> account_id;
};
struct CodexAuthJson {
  std::optional<std::string> auth_mode;
  std::optional<CodexTokens> tokens;
  std::optional<std::string> last_refresh;
};
struct GeminiOAuthCredsFile {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expiry_date;
};

const models::RecordDesc<CodexTokens>& record_desc(models::Tag<CodexTokens>) {
  static const auto d = models::record<CodexTokens>("CodexTokens")
                            .field("access_token", &CodexTokens::access_token)
                            .field("account_id", &CodexTokens::account_id);
  return d;
}

const models::RecordDesc<CodexAuthJson>& record_desc(models::Tag<CodexAuthJson>) {
  static const auto d = models::record<CodexAuthJson>("CodexAuthJson")
                            .field("auth_mode", &CodexAuthJson::auth_mode)
                            .field("tokens", &CodexAuthJson::tokens)
                            .field("last_refresh", &CodexAuthJson::last_refresh);
  return d;
}

const models::RecordDesc<GeminiOAuthCredsFile>& record_desc(models::Tag<GeminiOAuthCredsFile>) {
  using G = GeminiOAuthCredsFile;
  static const auto d = models::record<G>("GeminiOAuthCredsFile")
                            .field("access_token", &G::access_token)
                            .field("refresh_token", &G::refresh_token)
                            .field("expiry_date", &G::expiry_date);
  return d;
}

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
  auto parsed = models::from_text<CodexAuthJson>(text);
  if (!parsed) {
    return status_only(
        CredentialStatus::ParseError,
        fmt::format("Failed to parse Codex auth JSON: {}", parsed.error().display()));
  }
  if (parsed->auth_mode != "chatgpt") {
    return status_only(CredentialStatus::NotFound, "Codex not using OAuth mode");
  }
  if (!parsed->tokens) {
    return status_only(CredentialStatus::ParseError, "No tokens in Codex auth");
  }
  const CodexTokens& tokens = *parsed->tokens;
  if (!non_empty(tokens.access_token)) {
    return status_only(CredentialStatus::ParseError, "access_token is empty or missing");
  }
  if (parsed->last_refresh && codex_refresh_is_stale(*parsed->last_refresh, clock.now_seconds)) {
    return with_token(CredentialStatus::Expired, *tokens.access_token, tokens.account_id,
                      "Codex token may be stale (>8 days since last refresh)");
  }
  return with_token(CredentialStatus::Valid, *tokens.access_token, tokens.account_id, std::nullopt);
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
  auto parsed = models::from_text<GeminiOAuthCredsFile>(text);
  if (!parsed) {
    return status_only(
        CredentialStatus::ParseError,
        fmt::format("Failed to parse Gemini credentials: {}", parsed.error().display()));
  }
  if (!non_empty(parsed->access_token)) {
    return status_only(CredentialStatus::ParseError, "access_token is empty or missing");
  }
  if (parsed->expiry_date && *parsed->expiry_date < clock.now_millis) {
    return with_token(CredentialStatus::Expired, *parsed->access_token, parsed->refresh_token,
                      "Gemini access token has expired");
  }
  return with_token(CredentialStatus::Valid, *parsed->access_token, parsed->refresh_token,
                    std::nullopt);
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

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::CodexTokens);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::CodexAuthJson);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::GeminiOAuthCredsFile);
