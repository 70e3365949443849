#include "services/usage_http/usage_http.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cmath>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/error.hpp"
#include "proxy/response_head.hpp"

namespace tallowby::services::usage_http {

namespace {

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

UsageHttpError network(std::string message) {
  return {.kind = UsageHttpError::Kind::Network, .status = 0, .message = std::move(message)};
}
UsageHttpError api(std::string message) {
  return {.kind = UsageHttpError::Kind::Api, .status = 0, .message = std::move(message)};
}
UsageHttpError unauthorized(std::uint16_t status) {
  return {.kind = UsageHttpError::Kind::Unauthorized, .status = status, .message = {}};
}

std::expected<json::Value, UsageHttpError> parse_json_body(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) {
    return std::unexpected(
        api(fmt::format("Failed to parse response: {}", parsed.error().display())));
  }
  return std::move(*parsed);
}

// Days since 1970-01-01 to (year, month, day) in the proleptic Gregorian calendar.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) {
    y += 1;
  }
}

// The years the date library of the original program represents.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

std::optional<std::string> format_utc(std::int64_t seconds, int millis) {
  // Far beyond any representable year: refuse before the day arithmetic could overflow.
  constexpr std::int64_t kBound = 9'000'000'000'000LL;
  if (seconds > kBound || seconds < -kBound) {
    return std::nullopt;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  if (year < kMinYear || year > kMaxYear) {
    return std::nullopt;
  }
  std::string out;
  if (year >= 0 && year <= 9999) {
    out = fmt::format("{:04}", year);
  } else if (year > 9999) {
    out = fmt::format("+{}", year);
  } else {
    out = fmt::format("-{:04}", -year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, rem / 3600, (rem % 3600) / 60,
                     rem % 60);
  if (millis != 0) {
    out += fmt::format(".{:03}", millis);
  }
  out += "+00:00";
  return out;
}

void append_form_encoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

awaitable<std::expected<tallowby::proxy::UpstreamResponse, std::string>> send_request(
    tallowby::proxy::HttpClient& client, tallowby::proxy::HttpClientRequest request) {
  if (request.timeout.count() == 0) {
    request.timeout = kRequestTimeout;
  }
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    co_return std::unexpected(std::move(sent.error().text));
  }
  co_return std::move(*sent);
}

awaitable<std::expected<std::string, std::string>> read_body(tallowby::proxy::UpstreamBody body) {
  auto collected =
      co_await tallowby::proxy::collect_upstream_body(std::move(body), kMaxBodyBytes, nullptr);
  if (!collected) {
    if (collected.error().kind == tallowby::proxy::ProxyErrorKind::UpstreamBodyTooLarge) {
      co_return std::unexpected(
          fmt::format("response body exceeds the limit of {} bytes", kMaxBodyBytes));
    }
    co_return std::unexpected(collected.error().display());
  }
  co_return std::move(collected->bytes);
}

awaitable<std::string> read_body_text(tallowby::proxy::UpstreamBody body) {
  auto bytes = co_await read_body(std::move(body));
  co_return bytes ? core::utf8_lossy(*bytes) : std::string();
}

awaitable<std::expected<json::Value, UsageHttpError>> fetch_usage_json(
    tallowby::proxy::HttpClient& client, tallowby::proxy::HttpClientRequest request) {
  auto response = co_await send_request(client, std::move(request));
  if (!response) {
    co_return std::unexpected(network(fmt::format("Network error: {}", response.error())));
  }
  const std::uint16_t status = response->status;
  if (status == 401 || status == 403) {
    co_return std::unexpected(unauthorized(status));
  }
  if (!is_2xx(status)) {
    const std::string text = co_await read_body_text(std::move(response->body));
    co_return std::unexpected(api(
        fmt::format("API error (HTTP {}): {}", tallowby::proxy::status_with_reason(status), text)));
  }
  auto bytes = co_await read_body(std::move(response->body));
  if (!bytes) {
    co_return std::unexpected(network(fmt::format("Failed to read response: {}", bytes.error())));
  }
  co_return parse_json_body(*bytes);
}

std::expected<std::string, std::string> build_command_code_url(std::string_view base_url,
                                                               std::string_view path,
                                                               const QueryPairs& query) {
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.remove_suffix(1);
  }
  std::string text(base_url);
  text += path;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    return std::unexpected(
        fmt::format("Invalid Command Code endpoint: {}", parsed.error().message()));
  }
  if (query.empty()) {
    return std::string(parsed->buffer());
  }
  std::string encoded(parsed->encoded_query());
  for (const auto& [name, value] : query) {
    if (!encoded.empty()) {
      encoded += '&';
    }
    append_form_encoded(encoded, name);
    encoded += '=';
    append_form_encoded(encoded, value);
  }
  boost::urls::url url(*parsed);
  url.set_encoded_query(encoded);
  return std::string(url.buffer());
}

awaitable<std::expected<json::Value, UsageHttpError>> get_command_code_json(
    tallowby::proxy::HttpClient& client, const std::string& base_url, const std::string& path,
    const QueryPairs& query, const std::string& api_key) {
  auto url = build_command_code_url(base_url, path, query);
  if (!url) {
    co_return std::unexpected(network(std::move(url.error())));
  }
  tallowby::proxy::HttpClientRequest request{
      .method = "GET",
      .url = std::move(*url),
      .headers = {{"Authorization", "Bearer " + api_key}, {"Accept", "application/json"}},
      .body = nullptr,
      .timeout = kRequestTimeout,
      .head_deadline = std::nullopt};
  auto response = co_await send_request(client, std::move(request));
  if (!response) {
    co_return std::unexpected(network(fmt::format("Network error: {}", response.error())));
  }
  const std::uint16_t status = response->status;
  if (status == 401) {
    co_return std::unexpected(unauthorized(status));
  }
  auto bytes = co_await read_body(std::move(response->body));
  if (!bytes) {
    co_return std::unexpected(network(fmt::format("Failed to read response: {}", bytes.error())));
  }
  if (is_2xx(status)) {
    co_return parse_json_body(*bytes);
  }
  co_return std::unexpected(
      api(fmt::format("API error (HTTP {}): {}", tallowby::proxy::status_with_reason(status),
                      core::utf8_lossy(*bytes))));
}

std::optional<double> json_number_as_f64(const json::Value& value) {
  if (value.is_number()) {
    return value.get<double>();
  }
  if (!value.is_string()) {
    return std::nullopt;
  }
  std::string_view s = value.get_ref<const std::string&>();
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) {
      return std::nullopt;
    }
  }
  if (s.empty()) {
    return std::nullopt;
  }
  double out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // An overflowing spelling is still a number: its infinity or zero.
    if (end == s.data() + s.size()) {
      return std::strtod(std::string(s).c_str(), nullptr);
    }
    return std::nullopt;
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> reset_time_from_json(const json::Value& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  std::int64_t n = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u >= (1ULL << 63)) {
      return std::nullopt;
    }
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (n <= 0) {
    return std::nullopt;
  }
  if (n < 1'000'000'000'000LL) {
    return millis_to_rfc3339(n * 1000);
  }
  return millis_to_rfc3339(n);
}

std::optional<std::string> millis_to_rfc3339(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t rem = millis % 1000;
  if (rem < 0) {
    rem += 1000;
    seconds -= 1;
  }
  return format_utc(seconds, static_cast<int>(rem));
}

std::optional<std::string> seconds_to_rfc3339(std::int64_t seconds) {
  return format_utc(seconds, 0);
}

}  // namespace tallowby::services::usage_http
