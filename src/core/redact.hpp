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

}  // namespace tallowby::core
