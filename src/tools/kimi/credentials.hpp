#pragma once
// Kimi Code's per-account credentials files: the OAuth reference that names one, the reading
// into the four results, the atomic 0600 writes, the freshness and refresh-margin rules, the
// refresh-token fingerprint, and the readers of the account service's reply fields. Callers:
// the Kimi account service (sign-in, listing, quota, model discovery) and the provider delete.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"

namespace tallowby::tools::kimi {

namespace fs = std::filesystem;

// Kimi Code's public OAuth client.
inline constexpr std::string_view kKimiClientId = "98d7e249-f742-7ecf-8883-1877fd84e162";
// Credential names the program gives the accounts it signs in begin with this.
inline constexpr std::string_view kOwnCredentialPrefix = "kimi-code-tallowby-";

// The credentials path of an OAuth reference (the provider entry's `oauth` table, or null):
// "Missing Kimi OAuth reference", "Invalid Kimi OAuth credential name", "This Kimi login uses a
// keyring; manage it in Kimi Code".
std::expected<fs::path, std::string> kimi_credentials_file_path(const fs::path& kimi_home,
                                                                const json::Value* oauth);
// The file name without its extension; "" when there is none.
std::string credential_file_stem(const fs::path& path);

struct CredentialsMissing {};
struct CredentialsUnusable {};
// Missing file, no token in it, the parsed object, or an error text ("Cannot read Kimi Code
// credentials: {}", "Invalid Kimi Code credentials; sign in again").
using CredentialsRead =
    std::variant<CredentialsMissing, CredentialsUnusable, json::Value, std::string>;
CredentialsRead read_kimi_credentials(const fs::path& path);

// `expires_at` when it is a JSON integer in the signed 64-bit range.
std::optional<std::int64_t> kimi_expires_at(const json::Value& credentials);
std::int64_t unix_now_seconds();
bool kimi_access_token_fresh(const json::Value& credentials, std::int64_t now);
bool kimi_needs_refresh(const json::Value& credentials, std::int64_t now);
// First 16 hex digits of SHA-256 of a non-empty `refresh_token`.
std::optional<std::string> kimi_refresh_token_fingerprint(const json::Value& credentials);
// `access_token` when it is a string, else "".
std::string kimi_access_token(const json::Value& credentials);

// ---- reply fields -----------------------------------------------------------------------------
// A non-empty string, else "Kimi response missing {key}".
std::expected<std::string, std::string> kimi_required_string(const json::Value& object,
                                                             std::string_view key);
// The positive-seconds rule (1 ..= one year), "Kimi response has invalid {key}".
std::expected<std::uint64_t, std::string> kimi_positive_seconds_field(
    const json::Value& object, std::string_view key, std::optional<std::uint64_t> fallback);
// A number's decimal text, a trimmed non-empty string; else none.
std::optional<std::string> kimi_text_field(const json::Value& object, std::string_view key);

// The credentials of a successful token reply, in Kimi Code's key order.
std::expected<json::Value, std::string> kimi_credentials_from_token_response(
    const json::Value& reply, std::int64_t now);
// Tokens emptied, times zeroed, `scope` and `token_type` carried over.
json::Value blank_kimi_credentials(const json::Value& previous);
// Two-space JSON through the atomic write, mode 0600; the error's display text on failure.
std::expected<void, std::string> write_kimi_credentials(const fs::path& path,
                                                        const json::Value& credentials);

}  // namespace tallowby::tools::kimi
