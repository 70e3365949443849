#pragma once
// The endpoint speed test: every usable URL probed at once (a warm-up request, then the timed
// one), one record per input URL in input order. Network trouble lands in the records; the test
// itself never fails.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::speedtest {

// One input URL's result: every key always written, an absent value as null.
struct EndpointLatency {
  std::string url;
  std::optional<std::uint64_t> latency;  // milliseconds
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;
  json::Value to_json() const;
};

// Absent: 8 s; below 3: 2 s; above 30: 30 s.
std::chrono::seconds clamp_timeout(std::optional<std::uint64_t> timeout_secs);

// The client a probed URL's requests go through (the trimmed URL text is passed).
using ClientForUrl = std::function<std::shared_ptr<::tallowby::proxy::HttpClient>(std::string_view url)>;

awaitable<std::vector<EndpointLatency>> test_endpoints(ClientForUrl client_for,
                                                       std::vector<std::string> urls,
                                                       std::optional<std::uint64_t> timeout_secs);

}  // namespace tallowby::services::speedtest
