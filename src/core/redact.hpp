#pragma once
// Redaction of remote targets and known secrets before they reach a log line or
// an error text. Used by the usage and balance queries, the forwarder and its
// diagnostics, the WebDAV client and the model listing. None of these fails:
// text that cannot be understood is reduced, never passed through.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::core {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kInvalidTarget = "[invalid target]";

// The target reduced to scheme, host and a non-default port
// ("https://api.example.com:8443"); "//host[:port]" for a target written
// without a scheme ("//host/..."); "[invalid target]" when it does not parse as
// a URL with a host.
std::string url_origin_for_log(std::string_view target);

// The target without user information, query and fragment (the path is kept),
// with the secrets of at least 8 characters masked.
std::string sanitize_url_for_log(std::string_view target, std::span<const std::string> secrets);
std::string sanitize_url_for_log(std::string_view target,
                                 std::initializer_list<std::string_view> secrets);

// `text` with every occurrence of each secret that has at least `min_chars`
// Unicode scalar values replaced by "[REDACTED]", secret by secret in the order
// given, left to right, without overlaps. Empty secrets change nothing.
std::string redact_secrets(std::string_view text, std::span<const std::string> secrets,
                           std::size_t min_chars);
std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets,
                           std::size_t min_chars);

// Whether a parameter of this name carries a credential: after its percent escapes are
// decoded, its last run of letters, digits, "_", "-" and "." names a key, token, secret,
// password or authorisation, in any case ("apiKey", "usage_api_key", "api%4Bey").
bool is_secret_param_name(std::string_view name);

// `text` (a link, or a message or log line made from one) with the value of every
// "name=value" whose name carries a credential replaced by "[REDACTED]", wherever it sits
// (path, query, fragment, an echo inside a message), with "=" also written "%3D" or "%253D",
// and the password of the user information of every "scheme://user:password@" it holds (the
// user name too when it stands alone: it is then a token).
// A value runs to the next "&", "#", blank or control byte, or a closing quote or bracket; an
// escaped "&" does not end it, so an escaped value is hidden whole. The values such
// parameters carry in `link` are then also masked where `text` shows them without their name
// (as received, percent-decoded, or re-encoded), when they have at least 8 characters. Bytes
// that are not UTF-8 are passed over like any other byte.
std::string redact_link_secrets(std::string_view text, std::string_view link = {});

// An error made from a link (or from the request read from one) with its texts redacted as
// above: what its display shows never carries a key.
AppError redact_link_secrets(AppError error, std::string_view link = {});

// The log form of a link or of a web address taken from one: without user information,
// query and fragment, and with every credential parameter's value hidden.
std::string link_for_log(std::string_view link);

}  // namespace tallowby::core
