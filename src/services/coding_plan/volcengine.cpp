// Volcengine: the signed OpenAPI request and the two usage actions.
#include "services/coding_plan/volcengine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "live/predicates.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/coding_plan/vendors.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::coding_plan {

using models::QuotaTier;
namespace http = usage_http;
using Kind = VolcengineCallError::Kind;

namespace {

constexpr std::string_view kVersion = "2024-01-01";
constexpr std::string_view kService = "ark";

// "YYYYMMDDTHHMMSSZ" and "YYYYMMDD" of one instant.
std::pair<std::string, std::string> request_time(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(at);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const std::string date =
      fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return {fmt::format("{}T{:02}{:02}{:02}Z", date, hms.hours().count(), hms.minutes().count(),
                      hms.seconds().count()),
          date};
}

// The host line of an origin: what follows the scheme, up to the path.
std::string origin_authority(std::string_view origin) {
  const std::string_view rest = live::strip_url_scheme(origin);
  return core::ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
}

VolcengineCallError call_error(Kind kind, std::string message) {
  return VolcengineCallError{.kind = kind, .message = std::move(message)};
}

}  // namespace

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string volcengine_query_string(std::string_view action, std::string_view region) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"Action", action}, {"Region", region}, {"Version", kVersion}};
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out.push_back('&');
    }
    out += percent_encode_unreserved(name);
    out.push_back('=');
    out += percent_encode_unreserved(value);
  }
  return out;
}

std::string volcengine_canonical_request(std::string_view host, std::string_view query,
                                         std::string_view x_date, std::string_view payload_hash) {
  return fmt::format(
      "POST\n/\n{}\nhost:{}\nx-date:{}\nx-content-sha256:{}\ncontent-type:{}\n\n{}\n{}", query,
      host, x_date, payload_hash, kVolcengineContentType, kVolcengineSignedHeaders, payload_hash);
}

VolcengineSignature sign_volcengine_request(std::string_view access_key_id,
                                            std::string_view secret_access_key,
                                            std::string_view region, std::string_view host,
                                            std::string_view query, std::string_view body,
                                            std::chrono::system_clock::time_point at) {
  namespace crypto = core::crypto;
  const auto [x_date, date] = request_time(at);
  const std::string payload_hash = crypto::hex_lower(crypto::sha256(body));
  const std::string canonical = volcengine_canonical_request(host, query, x_date, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/request", date, region, kService);
  const std::string to_sign = fmt::format("HMAC-SHA256\n{}\n{}\n{}", x_date, scope,
                                          crypto::hex_lower(crypto::sha256(canonical)));
  std::vector<std::uint8_t> key = crypto::hmac_sha256(secret_access_key, date);
  key = crypto::hmac_sha256(key, region);
  key = crypto::hmac_sha256(key, kService);
  key = crypto::hmac_sha256(key, "request");
  const std::string signature = crypto::hex_lower(crypto::hmac_sha256(key, to_sign));
  return VolcengineSignature{
      .authorization = fmt::format("HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                   access_key_id, scope, kVolcengineSignedHeaders, signature),
      .x_date = x_date,
      .content_sha256 = payload_hash};
}

std::optional<std::pair<std::string, std::string>> parse_volcengine_error(const json::Value& v) {
  if (!v.is_object()) {
    return std::nullopt;
  }
  const json::Value* error = nullptr;
  if (const json::Value* meta = json::find_member(v, "ResponseMetadata");
      meta != nullptr && meta->is_object()) {
    error = json::find_member(*meta, "Error");
  }
  if (error == nullptr) {
    error = json::find_member(v, "Error");
  }
  if (error == nullptr) {
    return std::nullopt;
  }
  const std::string* code = json::find_string(*error, "Code");
  const std::string* message = json::find_string(*error, "Message");
  if ((code == nullptr || code->empty()) && (message == nullptr || message->empty())) {
    return std::nullopt;
  }
  return std::pair{code != nullptr ? *code : std::string(),
                   message != nullptr ? *message : std::string()};
}

bool is_volcengine_auth_code(std::string_view code) {
  if (code.empty()) {
    return false;
  }
  const std::string lower = core::unicode_lower(code);
  for (std::string_view word : {"auth", "signature", "accessdenied", "denied", "unauthorized",
                                "forbidden", "credential", "token"}) {
    if (lower.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

awaitable<std::expected<json::Value, VolcengineCallError>> volcengine_signed_post(
    const CodingPlanEnv& env, const std::string& region, const std::string& access_key_id,
    const std::string& secret_access_key, const std::string& action) {
  const std::string query = volcengine_query_string(action, region);
  const std::string& origin = env.endpoints.volcengine_openapi;
  const auto now = env.clock ? env.clock() : std::chrono::system_clock::now();
  const VolcengineSignature sig = sign_volcengine_request(access_key_id, secret_access_key, region,
                                                          origin_authority(origin), query, "", now);
  tallowby::proxy::HttpClientRequest request{
      .method = "POST",
      .url = origin + "/?" + query,
      .headers = {{"X-Date", sig.x_date},
                  {"X-Content-Sha256", sig.content_sha256},
                  {"Content-Type", std::string(kVolcengineContentType)},
                  {"Authorization", sig.authorization}},
      .body = std::make_shared<const std::string>(),
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  auto client = env.client();
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response) {
    co_return std::unexpected(
        call_error(Kind::Transport, fmt::format("Network error: {}", response.error())));
  }
  const std::uint16_t status = response->status;
  const std::string shown = tallowby::proxy::status_with_reason(status);
  if (status == 401 || status == 403) {
    co_return std::unexpected(call_error(
        Kind::Auth, fmt::format("Authentication failed (HTTP {}). {}", shown, kVolcengineHint)));
  }
  if (status < 200 || status > 299) {
    const std::string text = co_await http::read_body_text(std::move(response->body));
    if (auto parsed = json::parse(text)) {
      if (auto err = parse_volcengine_error(*parsed)) {
        if (is_volcengine_auth_code(err->first)) {
          co_return std::unexpected(
              call_error(Kind::Auth, fmt::format("Authentication failed (HTTP {}, {}): {}. {}",
                                                 shown, err->first, err->second, kVolcengineHint)));
        }
        co_return std::unexpected(call_error(
            Kind::Api, fmt::format("API error (HTTP {}, {}): {}", shown, err->first, err->second)));
      }
    }
    co_return std::unexpected(
        call_error(Kind::Api, fmt::format("API error (HTTP {}): {}", shown, text)));
  }
  auto bytes = co_await http::read_body(std::move(response->body));
  if (!bytes) {
    co_return std::unexpected(
        call_error(Kind::Transport, fmt::format("Failed to read response: {}", bytes.error())));
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    co_return std::unexpected(call_error(
        Kind::Api, fmt::format("Failed to parse response: {}", parsed.error().display())));
  }
  if (auto err = parse_volcengine_error(*parsed)) {
    if (is_volcengine_auth_code(err->first)) {
      co_return std::unexpected(
          call_error(Kind::Auth, fmt::format("Authentication failed ({}): {}. {}", err->first,
                                             err->second, kVolcengineHint)));
    }
    co_return std::unexpected(
        call_error(Kind::Api, fmt::format("API error ({}): {}", err->first, err->second)));
  }
  co_return std::move(*parsed);
}

std::string volcengine_region_from_url(std::string_view base_url) {
  const std::string host = live::url_host(base_url);
  std::string_view rest = host;
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.starts_with("cn-") || label.starts_with("ap-")) {
      return std::string(label);
    }
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return "cn-beijing";
}

std::vector<QuotaTier> parse_afp_usage_tiers(const json::Value& data) {
  std::vector<QuotaTier> tiers;
  constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"AFPFiveHour", "five_hour"}, {"AFPWeekly", "weekly_limit"}, {"AFPMonthly", "monthly"}};
  for (const auto& [key, name] : kRows) {
    const json::Value* e = json::find_member(data, key);
    if (e == nullptr || !e->is_object()) {
      continue;
    }
    const auto quota = member_number(*e, "Quota");
    if (!quota || !(*quota > 0)) {
      continue;
    }
    const double used = member_number(*e, "Used").value_or(0.0);
    std::optional<std::string> reset;
    if (const json::Value* r = json::find_member(*e, "ResetTime")) {
      reset = http::reset_time_from_json(*r);
    }
    tiers.push_back(QuotaTier{
        .name = std::string(name), .utilization = used / *quota * 100.0, .resets_at = reset});
  }
  return tiers;
}

std::vector<QuotaTier> parse_coding_plan_usage_tiers(const json::Value& data) {
  std::vector<QuotaTier> tiers;
  const json::Value* items = nullptr;
  for (std::string_view key : {"QuotaUsage", "Usages", "Details"}) {
    const json::Value* v = json::find_member(data, key);
    if (v != nullptr && v->is_array()) {
      items = v;
      break;
    }
  }
  if (items == nullptr) {
    return tiers;
  }
  for (const json::Value& item : *items) {
    std::string word;
    for (std::string_view key : {"Level", "Type", "Period", "Label", "Window"}) {
      if (const std::string* s = json::find_string(item, key)) {
        word = *s;
        break;
      }
    }
    word = core::unicode_lower(word);
    std::string_view name;
    for (std::string_view w : {"5h", "session", "fivehour", "five_hour", "rolling_5h"}) {
      name = word == w ? "five_hour" : name;
    }
    for (std::string_view w : {"7d", "week", "weekly"}) {
      name = word == w ? "weekly_limit" : name;
    }
    for (std::string_view w : {"month", "monthly"}) {
      name = word == w ? "monthly" : name;
    }
    if (name.empty()) {
      continue;
    }
    double utilization = 0;
    for (std::string_view key : {"Percent", "UsedPercent", "UsagePercent"}) {
      if (auto p = member_number(item, key)) {
        utilization = *p;
        break;
      }
    }
    std::optional<std::string> reset;
    if (const json::Value* r = json::find_member(item, "ResetTime")) {
      reset = http::reset_time_from_json(*r);
    } else if (const json::Value* t = json::find_member(item, "ResetTimestamp")) {
      reset = http::reset_time_from_json(*t);
    }
    tiers.push_back(
        QuotaTier{.name = std::string(name), .utilization = utilization, .resets_at = reset});
  }
  return tiers;
}

std::string raw_response_snippet(std::string_view label, const json::Value& value) {
  return fmt::format("{}={}", label, core::first_chars(json::dump_compact(value), 700));
}

awaitable<QuotaOutcome> query_volcengine_usage(const CodingPlanEnv& env,
                                               const std::string& base_url,
                                               const std::string& access_key_id,
                                               const std::string& secret_access_key) {
  const std::string region = volcengine_region_from_url(base_url);
  std::vector<std::string> errors;
  std::vector<std::string> raws;
  for (const std::string action : {"GetAFPUsage", "GetCodingPlanUsage"}) {
    auto reply =
        co_await volcengine_signed_post(env, region, access_key_id, secret_access_key, action);
    if (!reply) {
      switch (reply.error().kind) {
        case Kind::Auth:
          co_return coding_plan_invalid_key_quota(std::move(reply.error().message));
        case Kind::Transport:
          co_return std::unexpected(fmt::format("{}: {}", action, reply.error().message));
        case Kind::Api:
          errors.push_back(fmt::format("{}: {}", action, reply.error().message));
          break;
      }
      continue;
    }
    const json::Value* result = json::find_member(*reply, "Result");
    const json::Value& data = result != nullptr ? *result : *reply;
    const bool afp = action == "GetAFPUsage";
    auto tiers = afp ? parse_afp_usage_tiers(data) : parse_coding_plan_usage_tiers(data);
    if (!tiers.empty()) {
      std::optional<std::string> label;
      if (!afp) {
        label = "Coding Plan";
      } else if (const std::string* plan = json::find_string(data, "PlanType")) {
        const std::string_view kind = core::trim_white_space(*plan);
        if (!kind.empty()) {
          label = fmt::format("Agent Plan {}", kind);
        }
      }
      co_return coding_plan_success_quota(std::move(tiers), std::move(label));
    }
    raws.push_back(raw_response_snippet(action, *reply));
  }
  if (!errors.empty()) {
    co_return coding_plan_error_quota(fmt::format("{}", fmt::join(errors, "; ")));
  }
  co_return coding_plan_error_quota(
      fmt::format("No active subscription found (signature OK). Raw: {}", fmt::join(raws, " || ")));
}

}  // namespace tallowby::services::coding_plan
