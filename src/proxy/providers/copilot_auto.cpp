#include "proxy/providers/copilot_auto.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::proxy::providers {

namespace {

constexpr std::int64_t kMillisThreshold = 100'000'000'000;  // 10^11: from here on, milliseconds
constexpr std::string_view kUnrecognised = "expires_at 不是可识别的时间格式";

std::int64_t seconds_of(std::int64_t n) { return n >= kMillisThreshold ? n / 1000 : n; }

std::int64_t saturate(double d) {
  if (std::isnan(d)) {
    return 0;
  }
  if (d >= 9.2233720368547758e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (d <= -9.2233720368547758e18) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> signed_integer_text(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> decode_segment(std::string segment) {
  while (segment.ends_with('=')) {
    segment.pop_back();
  }
  if (auto bytes = models::base64url_decode(segment)) {
    return bytes;
  }
  while (segment.size() % 4 != 0) {
    segment.push_back('=');
  }
  return models::base64_decode(segment);
}

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string copilot_auto_prompt_json(const CopilotAutoPrompt& prompt) {
  json::Value v = json::Value::object();
  v["prompt"] = prompt.prompt;
  v["has_image"] = prompt.has_image;
  return json::dump_compact(v);
}

std::expected<std::optional<std::int64_t>, std::string> parse_copilot_auto_expires_at(
    const json::Value* value) {
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  if (value->is_string()) {
    const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
    if (auto instant = core::rfc3339_unix_seconds(text)) {
      return *instant;
    }
    if (auto n = signed_integer_text(text)) {
      return seconds_of(*n);
    }
    return std::unexpected(std::string(kUnrecognised));
  }
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    const auto n = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
    return seconds_of(n);
  }
  if (value->is_number_integer()) {
    return seconds_of(value->get<std::int64_t>());
  }
  if (value->is_number_float()) {
    return seconds_of(saturate(std::trunc(value->get<double>())));
  }
  return std::unexpected(std::string("expires_at 类型不受支持"));
}

std::optional<std::uint64_t> copilot_session_token_exp(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = token.substr(dot + 1);
  auto bytes = decode_segment(std::string(rest.substr(0, rest.find('.'))));
  if (!bytes) {
    return std::nullopt;
  }
  auto claims = json::parse(*bytes);
  if (!claims || !claims->is_object()) {
    return std::nullopt;
  }
  const json::Value* exp = json::find_member(*claims, "exp");
  if (exp == nullptr || !exp->is_number()) {
    return std::nullopt;
  }
  if (exp->is_number_unsigned()) {
    return exp->get<std::uint64_t>();
  }
  if (exp->is_number_integer()) {
    const auto n = exp->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  const double d = exp->get<double>();
  if (!(d > 0)) {
    return 0;
  }
  if (d >= 1.8446744073709552e19) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(d);
}

ProxyResult<CopilotAutoDecision> validate_copilot_auto_decision(std::string model_id,
                                                                std::string session_token,
                                                                const json::Value& expires_at,
                                                                const CopilotAutoClocks& clocks) {
  const auto now = clocks.monotonic ? clocks.monotonic() : std::chrono::steady_clock::now();
  auto top = parse_copilot_auto_expires_at(&expires_at);
  if (!top) {
    return std::unexpected(ProxyError::transform(
        fmt::format("Copilot /auto 响应顶层 expires_at 无效: {}", top.error())));
  }
  std::optional<std::int64_t> exp;
  if (auto e = copilot_session_token_exp(session_token); e && *e < (std::uint64_t{1} << 63)) {
    exp = static_cast<std::int64_t>(*e);
  }
  if (!*top && !exp) {
    return std::unexpected(ProxyError::transform("Copilot /auto 响应缺少可证期限"));
  }
  std::int64_t expiry = *top && exp ? std::min(**top, *exp) : (*top ? **top : *exp);
  expiry = std::max<std::int64_t>(expiry, 0);
  const std::int64_t unix_now = clocks.unix_seconds ? clocks.unix_seconds() : system_unix_seconds();
  std::int64_t remaining = 0;
  if (unix_now < 0 || expiry > unix_now) {
    if (__builtin_sub_overflow(expiry, unix_now, &remaining)) {
      remaining = std::numeric_limits<std::int64_t>::max();
    }
  }
  const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::time_point::max() - now)
                               .count();
  if (remaining > max_seconds) {
    return std::unexpected(ProxyError::transform("Copilot /auto 响应的授权期限超出范围"));
  }
  const auto deadline = now + std::chrono::seconds(remaining);
  if (deadline <= now) {
    return std::unexpected(
        ProxyError::transform("Copilot /auto 响应的授权期限已过期，拒绝使用该决议"));
  }
  return CopilotAutoDecision{std::move(model_id), std::move(session_token), deadline};
}

CopilotAutoValidator copilot_auto_validator(CopilotAutoClocks clocks) {
  return [clocks = std::move(clocks)](const CopilotAutoResponse& answer) {
    return validate_copilot_auto_decision(answer.selected_model, answer.session_token,
                                          answer.expires_at, clocks);
  };
}

ProxyError map_copilot_auto_send_error(const SendError& error) {
  if (error.failure == SendFailure::Timeout) {
    return ProxyError::timeout("Copilot /auto request timed out: " + error.text);
  }
  return ProxyError::forward_failed("Failed to reach Copilot /auto: " + error.text);
}

ProxyError map_copilot_auto_read_error(const ProxyError& read_error) {
  const std::string text = read_error.message.empty() ? read_error.display() : read_error.message;
  if (read_error.kind == ProxyErrorKind::Timeout) {
    return ProxyError::timeout("Copilot /auto request timed out: " + text);
  }
  return ProxyError::transform("Failed to parse Copilot /auto response JSON: " + text);
}

void strip_system_reminders(std::string_view text, std::vector<std::string>& out) {
  constexpr std::string_view kOpen = "<system-reminder>";
  constexpr std::string_view kClose = "</system-reminder>";
  std::string kept;
  if (text.find(kOpen) == std::string_view::npos) {
    kept = std::string(text);
  } else {
    std::size_t pos = 0;
    while (true) {
      const auto open = text.find(kOpen, pos);
      if (open == std::string_view::npos) {
        kept += text.substr(pos);
        break;
      }
      const auto close = text.find(kClose, open);
      if (close == std::string_view::npos) {
        kept += text.substr(pos);
        break;
      }
      kept += text.substr(pos, open - pos);
      pos = close + kClose.size();
    }
  }
  const std::string_view trimmed = core::trim_white_space(kept);
  if (!trimmed.empty()) {
    out.emplace_back(trimmed);
  }
}

}  // namespace tallowby::proxy::providers
