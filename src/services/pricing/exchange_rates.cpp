/*
 * Fetches US-dollar exchange rates from two services in turn and returns the first usable answer
 * with its time and source name. Each service is paired with the parser for its own JSON shape,
 * and both parsers pass their numbers through the same filter for supported currencies and usable
 * values. A body that yields no supported rate counts as a failure of that service. The failures
 * are gathered, and their text is returned if neither service answers.
 */
#include "services/pricing/exchange_rates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::services::pricing {
namespace {

// Spelled in upper case because keep_supported_rate compares after upper-casing. A code added here
// is accepted by both parsers.
constexpr std::array<std::string_view, 7> kSupported = {"CNY", "EUR", "JPY", "TWD",
                                                        "TRY", "KRW", "THB"};
constexpr std::string_view kUnreadable = "返回内容无法解析";

// Pairs gathered in walking order; of one code the pair gathered last counts.
std::optional<RateMap> collect(const std::vector<std::pair<std::string, double>>& kept) {
  // Answering nothing here is what keeps a RateMap from ever being empty, and it makes
  // fetch_exchange_rates move on to the next service.
  if (kept.empty()) {
    return std::nullopt;
  }
  RateMap out;
  // Duplicates arise when codes differ just in case. "CNY" sorts before "cny" in byte order and
  // both become CNY, so the value of "cny" is the one that stays.
  for (const auto& [code, rate] : kept) {
    out.insert_or_assign(code, rate);
  }
  return out;
}

// The object's members in byte order of their names (the parser already kept the last value of
// a repeated name).
std::vector<std::pair<std::string, const json::Value*>> members_by_name(const json::Value& obj) {
  std::vector<std::pair<std::string, const json::Value*>> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Stores pointers into the object, so the parsed document must outlive the returned list.
    out.emplace_back(it.key(), &it.value());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<double> decimal_text(std::string_view text) {
  text = core::trim_white_space(text);
  if (text.empty()) {
    return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: "7.1" is read, while "7,1" stops at the comma and gives
  // nothing. Words such as "inf" do parse here, and keep_supported_rate then drops them as not
  // finite.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

// Ties a service's address to the parser for its answer, so try_source can treat both services
// alike.
struct Source {
  std::string name;
  std::string url;
  std::optional<RateMap> (*parse)(std::string_view);
};

// The rates of one service, or the text its failure is listed with.
awaitable<std::expected<RateMap, std::string>> try_source(tallowby::proxy::HttpClient& client,
                                                          const Source& source) {
  tallowby::proxy::HttpClientRequest request;
  request.method = "GET";
  request.url = source.url;
  request.timeout = kRateRequestTimeout;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    co_return std::unexpected(sent.error().text);
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected("HTTP " + tallowby::proxy::status_with_reason(sent->status));
  }
  auto body = co_await tallowby::proxy::collect_upstream_body(std::move(sent->body), kMaxRateBodyBytes,
                                                    nullptr);
  if (!body) {
    // A body past the bound is not read on: it is as useless as one that does not parse.
    if (body.error().kind == tallowby::proxy::ProxyErrorKind::UpstreamBodyTooLarge) {
      co_return std::unexpected(std::string(kUnreadable));
    }
    co_return std::unexpected(body.error().display());
  }
  // Invalid UTF-8 is replaced before parsing. The parser gets a view of this local text, and the
  // map it returns owns its strings.
  const std::string text = core::utf8_lossy(body->bytes);
  auto rates = source.parse(text);
  if (!rates) {
    co_return std::unexpected(std::string(kUnreadable));
  }
  co_return std::move(*rates);
}

}  // namespace

const models::RecordDesc<ExchangeRatesSnapshot>& record_desc(models::Tag<ExchangeRatesSnapshot>) {
  using S = ExchangeRatesSnapshot;
  static const auto d = models::record<S>("ExchangeRatesSnapshot")
                            .field("rates", &S::rates)
                            .field("fetchedAt", &S::fetched_at)
                            .field("source", &S::source);
  return d;
}

// The shared gate for both parsers. "krw" with 1350.5 becomes KRW with 1350.5, while a rate of 0,
// a negative one or NaN is dropped, since costs could not be converted with it.
std::optional<std::pair<std::string, double>> keep_supported_rate(std::string_view code,
                                                                  double rate) {
  std::string upper(code);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  // Just the seven listed currencies pass; the rest are dropped without an error.
  if (std::find(kSupported.begin(), kSupported.end(), upper) == kSupported.end()) {
    return std::nullopt;
  }
  if (!std::isfinite(rate) || rate <= 0) {
    return std::nullopt;
  }
  return std::pair{std::move(upper), rate};
}

// Stricter than the daily feed: one rate that is not a number rejects the whole body, even under a
// code that is not supported. A null "result" or "rates" passes the type check but is refused
// afterwards, so both must really be present.
std::optional<RateMap> parse_latest_rates_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  const json::Value* result = nullptr;
  const json::Value* rates = nullptr;
  if (auto it = doc->find("result"); it != doc->end()) {
    result = &*it;
  }
  if (auto it = doc->find("rates"); it != doc->end()) {
    rates = &*it;
  }
  // The shape is checked whole first: an ill-typed member makes the body unreadable.
  if (result && !result->is_null() && !result->is_string()) {
    return std::nullopt;
  }
  if (rates && !rates->is_null()) {
    if (!rates->is_object()) {
      return std::nullopt;
    }
    for (const auto& [code, v] : rates->items()) {
      if (!v.is_number()) {
        return std::nullopt;
      }
    }
  }
  if (!result || !result->is_string() || result->get_ref<const std::string&>() != "success") {
    return std::nullopt;
  }
  if (!rates || rates->is_null()) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [code, v] : members_by_name(*rates)) {
    if (auto pair = keep_supported_rate(code, v->get<double>())) {
      kept.push_back(std::move(*pair));
    }
  }
  return collect(kept);
}

std::optional<RateMap> parse_daily_rates_feed(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [code, v] : members_by_name(*doc)) {
    // Members that are not objects are passed over, so the feed may carry other data beside its
    // rates.
    if (!v->is_object()) {
      continue;
    }
    auto it = v->find("rate");
    if (it == v->end()) {
      continue;
    }
    // Accepts a number or a numeric text. Other types leave this empty, and that currency alone is
    // skipped.
    std::optional<double> rate;
    if (it->is_number()) {
      rate = it->get<double>();
    } else if (it->is_string()) {
      rate = decimal_text(it->get_ref<const std::string&>());
    }
    if (!rate) {
      continue;
    }
    if (auto pair = keep_supported_rate(code, *rate)) {
      kept.push_back(std::move(*pair));
    }
  }
  return collect(kept);
}

std::string rate_source_name(std::string_view origin) {
  if (auto p = origin.find("://"); p != std::string_view::npos) {
    origin.remove_prefix(p + 3);
  }
  while (!origin.empty() && origin.back() == '/') {
    origin.remove_suffix(1);
  }
  return std::string(origin);
}

awaitable<Result<ExchangeRatesSnapshot>> fetch_exchange_rates(tallowby::proxy::HttpClient& client,
                                                              std::string latest_origin,
                                                              std::string daily_origin) {
  // Order is priority. The array lives in this coroutine's frame, so the reference given to
  // try_source stays valid while it is suspended.
  const std::array<Source, 2> sources = {
      Source{rate_source_name(latest_origin), latest_origin + "/v6/latest/USD",
             &parse_latest_rates_response},
      Source{rate_source_name(daily_origin), daily_origin + "/daily/usd.json",
             &parse_daily_rates_feed},
  };
  std::vector<std::string> errors;
  for (const auto& source : sources) {
    // The services are asked one after the other, and the second request is not sent if the first
    // succeeds. Each request carries its own timeout.
    auto rates = co_await try_source(client, source);
    if (rates) {
      co_return ExchangeRatesSnapshot{std::move(*rates), system_time_millis(), source.name};
    }
    errors.push_back(source.name + ": " + rates.error());
  }
  co_return fail(AppError::message(fmt::format("获取汇率失败（{}）", fmt::join(errors, "；"))));
}

std::int64_t system_time_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is reported as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace tallowby::services::pricing

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::pricing::ExchangeRatesSnapshot);
