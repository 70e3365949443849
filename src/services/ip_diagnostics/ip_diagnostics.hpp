#pragma once
// Which public address traffic leaves from through a chosen proxy, and where it is located: two
// plain-IP services asked at once, the first address found looked up. Network trouble lands in
// the record; only an unusable proxy fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "models/ip_location.hpp"
#include "core/service_endpoints.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::ip_diagnostics {

enum class IpProbeError : std::uint8_t { Network, Http, InvalidResponse, Unavailable };
std::string_view to_string(IpProbeError e);

inline constexpr std::size_t kBodyCap = 65536;

struct IpSample {
  std::string source;
  std::optional<models::IpAddress> ip;
  std::uint64_t latency_ms = 0;
  std::optional<IpProbeError> error;
  json::Value to_json() const;
};

struct IpDiagnosis {
  std::vector<IpSample> samples;
  std::optional<models::IpLocation> location;
  std::optional<IpProbeError> location_error;
  json::Value to_json() const;
};

// Valid UTF-8, trimmed, exactly an IPv4 or IPv6 address.
std::optional<models::IpAddress> parse_ip_text(std::string_view bytes);
// The geolocation reply for `expected`: "unavailable" when it says so, "invalidResponse" for any
// other shape or another address.
std::expected<models::IpLocation, IpProbeError> parse_location_reply(
    std::string_view bytes, const models::IpAddress& expected);

// The domain name of a service URL, its sample's label.
std::string service_label(std::string_view url);

// The two samples and the location, through `client` (10 s, no redirects).
awaitable<IpDiagnosis> diagnose(std::shared_ptr<::tallowby::proxy::HttpClient> client,
                                const core::ServiceEndpoints& endpoints);

}  // namespace tallowby::services::ip_diagnostics
