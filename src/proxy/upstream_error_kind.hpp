#pragma once
// The kind of a failed connection attempt as the endpoint speed test reports it.

#include <cstdint>
#include <string_view>

namespace tallowby::proxy {

enum class UpstreamErrorKind : std::uint8_t { Blocked, Refused, Timeout, Dns, Tls, Other };

// "blocked", "refused", "timeout", "dns", "tls", "other": the kind's JSON text.
constexpr std::string_view upstream_error_kind_text(UpstreamErrorKind kind) {
  constexpr std::string_view kTexts[] = {"blocked", "refused", "timeout", "dns", "tls", "other"};
  return kTexts[static_cast<std::size_t>(kind)];
}

}  // namespace tallowby::proxy
