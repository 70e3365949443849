#pragma once
// The US-dollar exchange rates of the currencies the usage page converts costs into: the two
// public rate services tried in order through the global outbound client, each body read under
// a 1 MiB bound and handed to its reader. Called by `fetch_exchange_rates`; nothing is cached.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.hpp"
#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::pricing {

// Currency code -> units per US dollar, in code order; never empty.
using RateMap = std::map<std::string, double>;

struct ExchangeRatesSnapshot {
  RateMap rates;
  std::int64_t fetched_at = 0;  // Unix milliseconds
  std::string source;           // the display name of the service that answered
};
const models::RecordDesc<ExchangeRatesSnapshot>& record_desc(models::Tag<ExchangeRatesSnapshot>);

// A rate body larger than this counts as that service's failure.
inline constexpr std::uint64_t kMaxRateBodyBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kRateRequestTimeout{8'000};

// The code upper-cased (ASCII) with the rate, when the code is one of CNY, EUR, JPY, TWD, TRY,
// KRW, THB and the rate is finite and above 0.
std::optional<std::pair<std::string, double>> keep_supported_rate(std::string_view code,
                                                                  double rate);
// {"result": "success", "rates": {code: number}}; anything else answers nothing.
std::optional<RateMap> parse_latest_rates_response(std::string_view body);
// {code: {"rate": number or numeric text}}; members of other shapes are skipped.
std::optional<RateMap> parse_daily_rates_feed(std::string_view body);

// The display name of a service: its origin without the scheme.
std::string rate_source_name(std::string_view origin);

// First `latest_origin` + "/v6/latest/USD", then `daily_origin` + "/daily/usd.json"; both failing:
// "获取汇率失败（{name}: {error}；{name}: {error}）".
awaitable<Result<ExchangeRatesSnapshot>> fetch_exchange_rates(tallowby::proxy::HttpClient& client,
                                                              std::string latest_origin,
                                                              std::string daily_origin);

// Milliseconds since the Unix epoch (0 before 1970).
std::int64_t system_time_millis();

}  // namespace tallowby::services::pricing

TALLOWBY_RECORD_EXTERN(::tallowby::services::pricing::ExchangeRatesSnapshot);
