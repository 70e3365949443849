// The Grok Build subscription quota over the billing service's gRPC-Web call.

#include "services/subscription/grok.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/hex.hpp"
#include "core/json_expiry.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/subscription/quota.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::subscription {

using models::CredentialStatus;
using models::SubscriptionQuota;
namespace http = usage_http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool grok_is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// A base-128 varint of at most 10 bytes at `p`; none when it does not end inside `s`.
std::optional<std::uint64_t> read_varint(std::string_view s, std::size_t& p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p + i >= s.size()) {
      return std::nullopt;
    }
    const auto byte = static_cast<unsigned char>(s[p + i]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      p += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) {
      return std::nullopt;
    }
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    i += std::max<std::size_t>(1, core::utf8_sequence_len(text, i));
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

SubscriptionQuota status_record(std::string_view tool, CredentialStatus status,
                                std::string message) {
  return subscription_quota_with_status(tool, status, std::move(message));
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = core::hex_digit_value(text[i + 1]);
      const int lo = core::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return core::utf8_lossy(out);
}

std::map<std::string, std::string> parse_grpc_web_trailers(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t p = 0;
  while (body.size() - p >= 5) {
    const auto flag = static_cast<unsigned char>(body[p]);
    const std::uint64_t len = be32(body, p + 1);
    if (len > body.size() - p - 5) {
      break;
    }
    const std::string_view payload = body.substr(p + 5, len);
    p += 5 + len;
    if ((flag & 0x80) == 0 || !core::is_valid_utf8(payload)) {
      continue;
    }
    std::size_t start = 0;
    while (start <= payload.size()) {
      std::size_t end = payload.find('\n', start);
      if (end == std::string_view::npos) {
        end = payload.size();
      }
      std::string_view line = payload.substr(start, end - start);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(trim(line.substr(0, colon)));
        for (char& c : name) {
          if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
          }
        }
        out[name] = percent_decode_lossy(trim(line.substr(colon + 1)));
      }
      start = end + 1;
    }
  }
  return out;
}

std::uint64_t scan_protobuf_fields(std::string_view m, int depth,
                                   const std::vector<std::uint64_t>& path, std::uint64_t ordinal,
                                   ProtobufScan& scan) {
  std::size_t p = 0;
  while (p < m.size()) {
    const std::size_t start = p;
    auto tag = read_varint(m, p);
    if (!tag || *tag == 0) {
      p = start + 1;
      continue;
    }
    std::vector<std::uint64_t> field_path = path;
    field_path.push_back(*tag >> 3);
    switch (*tag & 7) {
      case 2: {
        auto len = read_varint(m, p);
        if (!len || *len > m.size() - p) {
          p = start + 1;
          continue;
        }
        const std::string_view inner = m.substr(p, *len);
        if (depth < 4) {
          ordinal = scan_protobuf_fields(inner, depth + 1, field_path, ordinal, scan);
        }
        p += *len;
        break;
      }
      case 0: {
        auto value = read_varint(m, p);
        if (!value) {
          p = start + 1;
          continue;
        }
        scan.varints.push_back({std::move(field_path), *value});
        break;
      }
      case 1:
        if (m.size() - p < 8) {
          return ordinal;
        }
        p += 8;
        break;
      case 5: {
        if (m.size() - p < 4) {
          return ordinal;
        }
        const auto b = [&](std::size_t i) {
          return static_cast<std::uint32_t>(static_cast<unsigned char>(m[p + i]));
        };
        const std::uint32_t v = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
        scan.fixed32.push_back({std::move(field_path), v, ordinal});
        ++ordinal;
        p += 4;
        break;
      }
      default:
        p = start + 1;
        break;
    }
  }
  return ordinal;
}

std::expected<GrokCreditsUsage, std::string> decode_grok_credits_config(std::string_view body,
                                                                        std::int64_t now_seconds) {
  const std::string kNoPayload = "Grok billing response contained no protobuf payload";
  if (body.empty()) {
    return std::unexpected(kNoPayload);
  }
  std::vector<std::string_view> messages;
  std::size_t p = 0;
  bool framed = true;
  while (p < body.size()) {
    if (body.size() - p < 5) {
      framed = false;
      break;
    }
    const auto flag = static_cast<unsigned char>(body[p]);
    const std::uint64_t len = be32(body, p + 1);
    if (len > body.size() - p - 5) {
      framed = false;
      break;
    }
    if ((flag & 0x80) == 0) {
      messages.push_back(body.substr(p + 5, len));
    }
    p += 5 + len;
  }
  if (!framed) {
    messages.clear();
  }
  if (messages.empty()) {
    // No data frame: the whole body as one bare message, when its first byte could start one.
    const auto first = static_cast<unsigned char>(body[0]);
    const unsigned wire = first & 7;
    if (first < 8 || !(wire == 0 || wire == 1 || wire == 2 || wire == 5)) {
      return std::unexpected(kNoPayload);
    }
    messages.push_back(body);
  }
  ProtobufScan scan;
  for (std::string_view m : messages) {
    scan_protobuf_fields(m, 0, {}, 0, scan);
  }
  const ProtobufScan::Fixed32* best = nullptr;
  for (const auto& f : scan.fixed32) {
    if (f.path.empty() || f.path.back() != 1) {
      continue;
    }
    float value = 0;
    std::memcpy(&value, &f.value, sizeof value);
    if (!(value >= 0.0f && value <= 100.0f)) {
      continue;
    }
    if (best == nullptr || f.path.size() < best->path.size() ||
        (f.path.size() == best->path.size() && f.ordinal < best->ordinal)) {
      best = &f;
    }
  }
  std::optional<std::int64_t> reset;
  std::optional<std::int64_t> reset_preferred;
  const std::vector<std::uint64_t> kPreferred = {1, 5, 1};
  for (const auto& v : scan.varints) {
    if (v.value < 1'700'000'000ULL || v.value > 2'100'000'000ULL ||
        static_cast<std::int64_t>(v.value) <= now_seconds) {
      continue;
    }
    const auto t = static_cast<std::int64_t>(v.value);
    reset = reset ? std::min(*reset, t) : t;
    if (v.path == kPreferred) {
      reset_preferred = reset_preferred ? std::min(*reset_preferred, t) : t;
    }
  }
  if (reset_preferred) {
    reset = reset_preferred;
  }
  if (best != nullptr) {
    float value = 0;
    std::memcpy(&value, &best->value, sizeof value);
    return GrokCreditsUsage{.reset_at = reset, .percent = static_cast<double>(value)};
  }
  const bool idle_window =
      scan.fixed32.empty() && reset &&
      std::any_of(scan.varints.begin(), scan.varints.end(), [](const auto& v) {
        const bool under_six = v.path.size() >= 2 && v.path[0] == 1 && v.path[1] == 6;
        const bool plan_flag =
            v.path == std::vector<std::uint64_t>{1, 8, 1} && (v.value == 1 || v.value == 2);
        return under_six || plan_flag;
      });
  if (idle_window) {
    return GrokCreditsUsage{.reset_at = reset, .percent = 0};
  }
  return std::unexpected(std::string("Could not locate usage percent in Grok billing response"));
}

QuotaOutcome map_grok_grpc_status(std::int64_t status, std::string_view message,
                                  std::string_view tool, std::string_view hint) {
  const std::string lower = core::unicode_lower(message);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  enum class Outcome { Transient, Rejected, Team, Generic } outcome = Outcome::Generic;
  switch (status) {
    case 1:
      outcome = has("timeout") || has("deadline") || has("expired") ? Outcome::Transient
                                                                    : Outcome::Generic;
      break;
    case 4:
    case 14:
      outcome = Outcome::Transient;
      break;
    case 7:
      if (has("bad-credentials") || has("unauthenticated") ||
          (has("oauth2") && has("could not be validated")) ||
          (has("access token") &&
           (has("invalid") || has("expired") || has("could not be validated")))) {
        outcome = Outcome::Rejected;
      }
      break;
    case 9: {
      const std::string trimmed = core::unicode_lower(trim(message));
      if (trimmed == "no personal team" || trimmed == "no personal team.") {
        outcome = Outcome::Team;
      }
      break;
    }
    case 16:
      outcome = Outcome::Rejected;
      break;
    default:
      break;
  }
  switch (outcome) {
    case Outcome::Transient:
      return std::unexpected(
          fmt::format("Transient gRPC failure (grpc-status {}): {}", status, message));
    case Outcome::Rejected:
      return status_record(
          tool, CredentialStatus::Expired,
          fmt::format("Grok credentials were rejected (grpc-status {}). {}", status, hint));
    case Outcome::Team:
      return status_record(tool, CredentialStatus::Valid,
                           "Grok team usage is not available from the billing API yet");
    case Outcome::Generic:
      break;
  }
  return status_record(
      tool, CredentialStatus::Valid,
      fmt::format("Grok billing RPC failed (grpc-status {}): {}", status, message));
}

std::string grok_window_name(std::optional<std::int64_t> reset_at, std::int64_t now_seconds) {
  if (!reset_at) {
    return "credits";
  }
  const double raw =
      std::round((static_cast<double>(*reset_at) - static_cast<double>(now_seconds)) / 86400.0);
  std::int64_t days = 0;
  if (std::isnan(raw)) {
    days = 0;
  } else if (raw >= 9.2e18) {
    days = std::numeric_limits<std::int64_t>::max();
  } else if (raw <= -9.2e18) {
    days = std::numeric_limits<std::int64_t>::min();
  } else {
    days = static_cast<std::int64_t>(raw);
  }
  if (days >= 4 && days <= 12) {
    return "weekly_limit";
  }
  if (days >= 20 && days <= 45) {
    return "monthly";
  }
  return "credits";
}

std::optional<std::string> grok_plan_name_from_settings(const json::Value& answer) {
  if (!answer.is_object()) {
    return std::nullopt;
  }
  const json::Value* settings = json::find_member(answer, "settings");
  if (settings != nullptr && !settings->is_object()) {
    settings = nullptr;
  }
  auto lookup = [&](std::string_view key) -> const json::Value* {
    if (settings != nullptr) {
      if (const json::Value* v = json::find_member(*settings, key)) {
        return v;
      }
    }
    return json::find_member(answer, key);
  };
  if (const json::Value* display = lookup("subscription_tier_display");
      display != nullptr && display->is_string()) {
    const std::string_view t = trim(display->get_ref<const std::string&>());
    if (!t.empty()) {
      return std::string(t);
    }
  }
  const json::Value* tier = lookup("subscription_tier");
  if (tier == nullptr || !tier->is_string()) {
    return std::nullopt;
  }
  const std::string_view t = trim(tier->get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  std::string letters;
  std::string lowered(t);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
    if (c >= 'a' && c <= 'z') {
      letters.push_back(c);
    }
  }
  if (letters == "supergrok") {
    return "SuperGrok";
  }
  if (letters == "supergrokheavy" || letters == "heavy") {
    return "SuperGrok Heavy";
  }
  return title_case_words(lowered);
}

awaitable<QuotaOutcome> fetch_grok_billing_quota(const QueryEnv& env, const std::string& token,
                                                 const std::string& tool, const std::string& hint) {
  const std::string origin = env.endpoints.grok_web;
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request{
      .method = "POST",
      .url = origin + "/grok_api_v2.GrokBuildBilling/GetGrokCreditsConfig",
      .headers = {{"Authorization", "Bearer " + token},
                  {"Origin", origin},
                  {"Referer", origin + "/?_s=usage"},
                  {"Accept", "*/*"},
                  {"Content-Type", "application/grpc-web+proto"},
                  {"x-grpc-web", "1"},
                  {"x-user-agent", "connect-es/2.1.1"},
                  {"User-Agent", "tallowby"}},
      .body = std::make_shared<const std::string>(std::string(5, '\0')),
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response) {
    co_return std::unexpected(fmt::format("Network error: {}", response.error()));
  }
  const std::uint16_t status = response->status;
  if (status == 401 || status == 403) {
    co_return status_record(tool, CredentialStatus::Expired,
                            fmt::format("Authentication failed (HTTP {}). {}",
                                        tallowby::proxy::status_with_reason(status), hint));
  }
  if (status == 408) {
    co_return std::unexpected(fmt::format("Transient HTTP failure (HTTP {})",
                                          tallowby::proxy::status_with_reason(status)));
  }
  std::optional<std::int64_t> grpc_status;
  if (auto v = tallowby::proxy::header_value(response->headers, "grpc-status");
      v && tallowby::proxy::is_visible_header_value(*v)) {
    grpc_status = parse_i64(*v);
  }
  std::string grpc_message;
  if (auto v = tallowby::proxy::header_value(response->headers, "grpc-message");
      v && tallowby::proxy::is_visible_header_value(*v)) {
    grpc_message = percent_decode_lossy(*v);
  }
  if (!grok_is_2xx(status)) {
    const std::string text = co_await http::read_body_text(std::move(response->body));
    co_return status_record(
        tool, CredentialStatus::Valid,
        fmt::format("API error (HTTP {}): {}", tallowby::proxy::status_with_reason(status),
                    first_chars(text, 400)));
  }
  if (grpc_status && *grpc_status != 0) {
    co_return map_grok_grpc_status(*grpc_status, grpc_message, tool, hint);
  }
  auto bytes = co_await http::read_body(std::move(response->body));
  if (!bytes) {
    co_return std::unexpected(fmt::format("Failed to read API response: {}", bytes.error()));
  }
  const auto trailers = parse_grpc_web_trailers(*bytes);
  if (auto it = trailers.find("grpc-status"); it != trailers.end()) {
    if (auto s = parse_i64(it->second); s && *s != 0) {
      auto m = trailers.find("grpc-message");
      co_return map_grok_grpc_status(*s, m != trailers.end() ? m->second : std::string(), tool,
                                     hint);
    }
  }
  const std::int64_t now = core::now_unix_seconds();
  auto usage = decode_grok_credits_config(*bytes, now);
  if (!usage) {
    co_return status_record(tool, CredentialStatus::Valid,
                            fmt::format("Failed to parse API response: {}", usage.error()));
  }
  SubscriptionQuota quota;
  quota.tool = tool;
  quota.credential_status = CredentialStatus::Valid;
  quota.success = true;
  models::QuotaTier tier;
  tier.name = grok_window_name(usage->reset_at, now);
  tier.utilization = std::clamp(usage->percent, 0.0, 100.0);
  if (usage->reset_at) {
    tier.resets_at = http::seconds_to_rfc3339(*usage->reset_at);
  }
  quota.tiers.push_back(std::move(tier));
  quota.queried_at = core::now_unix_millis();
  co_return quota;
}

awaitable<std::optional<std::string>> fetch_grok_plan_name(const QueryEnv& env,
                                                           const std::string& token) {
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request{
      .method = "GET",
      .url = env.endpoints.grok_cli_chat_proxy + "/v1/settings",
      .headers = {{"Authorization", "Bearer " + token},
                  {"Accept", "application/json"},
                  {"User-Agent", "tallowby"}},
      .body = nullptr,
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response || !grok_is_2xx(response->status)) {
    co_return std::nullopt;
  }
  auto bytes = co_await http::read_body(std::move(response->body));
  if (!bytes) {
    co_return std::nullopt;
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    co_return std::nullopt;
  }
  co_return grok_plan_name_from_settings(*parsed);
}

awaitable<QuotaOutcome> query_grok_billing_quota(const QueryEnv& env, const std::string& token,
                                                 const std::string& tool, const std::string& hint,
                                                 bool fetch_plan_name) {
  QuotaOutcome billing = std::unexpected(std::string());
  std::optional<std::string> plan;
  if (fetch_plan_name) {
    auto billing_call = fetch_grok_billing_quota(env, token, tool, hint);
    auto plan_call = fetch_grok_plan_name(env, token);
    auto both = std::move(billing_call) && std::move(plan_call);
    auto [b, p] = co_await std::move(both);
    billing = std::move(b);
    plan = std::move(p);
  } else {
    billing = co_await fetch_grok_billing_quota(env, token, tool, hint);
  }
  if (billing && billing->success) {
    billing->plan_name = std::move(plan);
  }
  co_return billing;
}

awaitable<QuotaOutcome> query_grok_subscription(const QueryEnv& env, bool fetch_plan_name) {
  const ToolCredential credential =
      read_grok_credentials(env.grok_auth_file, env.endpoints.xai_auth_issuer, read_clock_now());
  const std::string tool(kGrokTool);
  const std::string hint(kGrokReloginHint);
  switch (credential.status) {
    case CredentialStatus::NotFound:
      co_return subscription_quota_empty(kGrokTool);
    case CredentialStatus::ParseError:
      co_return subscription_quota_with_status(kGrokTool, CredentialStatus::ParseError,
                                               credential.message.value_or(""));
    case CredentialStatus::Valid:
      co_return co_await query_grok_billing_quota(env, *credential.access_token, tool, hint,
                                                  fetch_plan_name);
    default:
      break;
  }
  auto answer =
      co_await query_grok_billing_quota(env, *credential.access_token, tool, hint, fetch_plan_name);
  if (!answer || answer->success) {
    co_return answer;
  }
  std::string message = credential.message.value_or("");
  if (credential.status == CredentialStatus::Expired) {
    message += " " + hint;
  }
  co_return subscription_quota_with_status(kGrokTool, credential.status, std::move(message));
}

}  // namespace tallowby::services::subscription
