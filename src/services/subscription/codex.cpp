// The ChatGPT subscription used through Codex: the usage windows, plan and credits, and the
// rate-limit reset credits, read from the ChatGPT backend with a ChatGPT access token.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "proxy/http_client.hpp"
#include "proxy/rate_limit_headers.hpp"
#include "proxy/response_head.hpp"
#include "services/subscription/queries.hpp"
#include "services/subscription/quota.hpp"
#include "services/usage_http/usage_http.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::subscription {

using models::CredentialStatus;
using models::QuotaTier;
using models::SubscriptionQuota;
namespace http = usage_http;
using namespace boost::asio::experimental::awaitable_operators;

// The two ChatGPT backend answers, as far as the quota reads them; every field is optional and
// unknown keys are skipped.
struct CodexRateLimitWindow {
  std::optional<double> used_percent;
  std::optional<std::int64_t> limit_window_seconds;
  std::optional<std::int64_t> reset_at;  // Unix seconds
};
struct CodexRateLimit {
  std::optional<CodexRateLimitWindow> primary_window;
  std::optional<CodexRateLimitWindow> secondary_window;
};
struct CodexUsageResponse {
  std::optional<CodexRateLimit> rate_limit;
  std::optional<json::Value> credits;  // looked at by codex_credits_balance
  std::optional<std::string> plan_type;
};
struct CodexResetCreditEntry {
  std::optional<std::string> status;
  std::optional<std::string> expires_at;
};
struct CodexResetCreditsResponse {
  std::vector<CodexResetCreditEntry> credits;  // empty when the key is missing
};

const models::RecordDesc<CodexRateLimitWindow>& record_desc(models::Tag<CodexRateLimitWindow>) {
  using W = CodexRateLimitWindow;
  static const auto d = models::record<W>("CodexRateLimitWindow")
                            .field("used_percent", &W::used_percent)
                            .field("limit_window_seconds", &W::limit_window_seconds)
                            .field("reset_at", &W::reset_at);
  return d;
}

const models::RecordDesc<CodexRateLimit>& record_desc(models::Tag<CodexRateLimit>) {
  static const auto d = models::record<CodexRateLimit>("CodexRateLimit")
                            .field("primary_window", &CodexRateLimit::primary_window)
                            .field("secondary_window", &CodexRateLimit::secondary_window);
  return d;
}

const models::RecordDesc<CodexUsageResponse>& record_desc(models::Tag<CodexUsageResponse>) {
  using U = CodexUsageResponse;
  static const auto d = models::record<U>("CodexUsageResponse")
                            .field("rate_limit", &U::rate_limit)
                            .field("credits", &U::credits)
                            .field("plan_type", &U::plan_type);
  return d;
}

const models::RecordDesc<CodexResetCreditEntry>& record_desc(models::Tag<CodexResetCreditEntry>) {
  using E = CodexResetCreditEntry;
  static const auto d = models::record<E>("CodexResetCreditEntry")
                            .field("status", &E::status)
                            .field("expires_at", &E::expires_at);
  return d;
}

const models::RecordDesc<CodexResetCreditsResponse>& record_desc(
    models::Tag<CodexResetCreditsResponse>) {
  using R = CodexResetCreditsResponse;
  static const auto d = models::record<R>("CodexResetCreditsResponse")
                            .field("credits", &R::credits, models::UseDefault{});
  return d;
}

namespace {

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

tallowby::proxy::HeaderList codex_headers(const std::string& token,
                                const std::optional<std::string>& account_id, bool beta) {
  tallowby::proxy::HeaderList headers{{"Authorization", "Bearer " + token},
                                      {"User-Agent", "codex-cli"},
                                      {"Accept", "application/json"}};
  if (beta) {
    headers.push_back({"OpenAI-Beta", "codex-1"});
  }
  if (account_id) {
    headers.push_back({"ChatGPT-Account-Id", *account_id});
  }
  return headers;
}

QuotaTier window_tier(const CodexRateLimitWindow& w) {
  QuotaTier tier;
  tier.utilization = *w.used_percent;
  tier.name =
      w.limit_window_seconds ? codex_window_name(*w.limit_window_seconds) : std::string("unknown");
  if (tier.utilization != 0 && w.reset_at) {
    tier.resets_at = http::seconds_to_rfc3339(*w.reset_at);
  }
  return tier;
}

std::optional<std::int64_t> rfc3339_seconds(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  auto t = core::parse_rfc3339(*text);
  if (!t) {
    return std::nullopt;
  }
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace

std::string codex_window_name(std::int64_t s) {
  if (s == 18000) {
    return "five_hour";
  }
  if (s == 604800) {
    return "seven_day";
  }
  if (s == 2592000) {
    return "30_day";
  }
  if (s < 86400) {
    return fmt::format("{}_hour", s / 3600);
  }
  return fmt::format("{}_day", s / 3600 / 24);
}

std::optional<double> codex_credits_balance(const json::Value& credits) {
  if (!credits.is_object()) {
    return std::nullopt;
  }
  const json::Value* has = json::find_member(credits, "has_credits");
  if (has == nullptr || !has->is_boolean() || !has->get<bool>()) {
    return std::nullopt;
  }
  if (const json::Value* unlimited = json::find_member(credits, "unlimited");
      unlimited != nullptr && unlimited->is_boolean() && unlimited->get<bool>()) {
    return std::nullopt;
  }
  const json::Value* balance = json::find_member(credits, "balance");
  std::optional<double> value;
  if (balance != nullptr && balance->is_number()) {
    value = balance->get<double>();
  } else if (balance != nullptr && balance->is_string()) {
    const std::string_view text = core::trim_white_space(balance->get_ref<const std::string&>());
    value = http::json_number_as_f64(json::Value(std::string(text)));
  }
  if (!value || !std::isfinite(*value) || *value <= 0) {
    return std::nullopt;
  }
  return value;
}

std::expected<SubscriptionQuota, std::string> codex_usage_to_quota(std::string_view tool,
                                                                   std::string_view body) {
  auto answer = models::from_text<CodexUsageResponse>(body);
  if (!answer) {
    return std::unexpected(answer.error().display());
  }
  SubscriptionQuota quota;
  quota.tool = std::string(tool);
  quota.credential_status = CredentialStatus::Valid;
  quota.success = true;
  if (answer->plan_type) {
    quota.plan_name = codex_plan_display_name(*answer->plan_type);
  }
  if (answer->rate_limit) {
    // A window without a used share gives no tier.
    for (const auto* window :
         {&answer->rate_limit->primary_window, &answer->rate_limit->secondary_window}) {
      if (*window && (*window)->used_percent) {
        quota.tiers.push_back(window_tier(**window));
      }
    }
  }
  if (answer->credits) {
    quota.credits_balance = codex_credits_balance(*answer->credits);
  }
  quota.queried_at = core::now_unix_millis();
  return quota;
}

std::expected<ResetCreditList, std::string> codex_reset_credits_from_answer(
    std::string_view body, std::int64_t now_seconds) {
  auto answer = models::from_text<CodexResetCreditsResponse>(body);
  if (!answer) {
    return std::unexpected(answer.error().display());
  }
  std::vector<std::optional<std::chrono::system_clock::time_point>> kept;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(now_seconds));
  for (const CodexResetCreditEntry& entry : answer->credits) {
    if (entry.status != "available") {
      continue;
    }
    if (!entry.expires_at) {
      kept.emplace_back(std::nullopt);
      continue;
    }
    auto at = core::parse_rfc3339(*entry.expires_at);
    if (!at) {
      kept.emplace_back(std::nullopt);
    } else if (*at > now) {
      kept.emplace_back(*at);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (!a || !b) {
      return !a && b;
    }
    return *a < *b;
  });
  ResetCreditList out;
  for (const auto& at : kept) {
    out.push_back(
        at ? std::optional<std::string>(core::format_rfc3339_utc(*at, core::UtcSuffix::PlusZero))
           : std::nullopt);
  }
  return out;
}

void record_codex_quota_snapshot(const std::string& access_token,
                                 const std::optional<std::string>& account_id,
                                 const SubscriptionQuota& quota, std::uint64_t ticket,
                                 bool protection_enabled, std::int64_t now_seconds) {
  if (!quota.success || !protection_enabled) {
    return;
  }
  tallowby::proxy::CodexRateLimitSnapshot snapshot;
  snapshot.observed_at = now_seconds;
  for (const auto& tier : quota.tiers) {
    tallowby::proxy::CodexWindowUsage usage{
        .resets_at = rfc3339_seconds(tier.resets_at),
        .used_percent = std::isfinite(tier.utilization) ? std::max(0.0, tier.utilization) : 0.0};
    if (tier.name == "five_hour" && !snapshot.five_hour) {
      snapshot.five_hour = usage;
    } else if (tier.name == "seven_day" && !snapshot.weekly) {
      snapshot.weekly = usage;
    }
  }
  if (!snapshot.five_hour && !snapshot.weekly) {
    return;
  }
  const std::string key = tallowby::proxy::codex_account_fingerprint(
      access_token, account_id ? std::optional<std::string_view>(*account_id) : std::nullopt);
  tallowby::proxy::codex_rate_limit_cache().remember_unless_newer(key, std::move(snapshot), ticket);
}

awaitable<QuotaOutcome> codex_usage_request(const QueryEnv& env, const CodexQuotaArgs& args,
                                            std::optional<std::uint64_t> ticket) {
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request{
      .method = "GET",
      .url = env.endpoints.chatgpt_backend + "/backend-api/wham/usage",
      .headers = codex_headers(args.access_token, args.account_id, false),
      .body = nullptr,
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response) {
    co_return std::unexpected(fmt::format("Network error: {}", response.error()));
  }
  const std::uint16_t status = response->status;
  QuotaOutcome outcome = std::unexpected(std::string());
  if (status == 401 || status == 403) {
    outcome =
        subscription_quota_with_status(args.tool, CredentialStatus::Expired,
                                       fmt::format("{} (HTTP {})", args.auth_failure_message,
                                                   tallowby::proxy::status_with_reason(status)));
  } else if (!is_2xx(status)) {
    const std::string text = co_await http::read_body_text(std::move(response->body));
    outcome = subscription_quota_with_status(
        args.tool, CredentialStatus::Valid,
        fmt::format("API error (HTTP {}): {}", tallowby::proxy::status_with_reason(status), text));
  } else {
    auto bytes = co_await http::read_body(std::move(response->body));
    if (!bytes) {
      co_return std::unexpected(fmt::format("Failed to read API response: {}", bytes.error()));
    }
    std::expected<SubscriptionQuota, std::string> quota = codex_usage_to_quota(args.tool, *bytes);
    outcome = quota ? std::move(*quota)
                    : subscription_quota_with_status(
                          args.tool, CredentialStatus::Valid,
                          fmt::format("Failed to parse API response: {}", quota.error()));
  }
  if (ticket) {
    const bool enabled = env.codex_quota_protection_enabled
                             ? env.codex_quota_protection_enabled()
                             : settings::settings_snapshot().codex_quota_protection.enabled;
    record_codex_quota_snapshot(args.access_token, args.account_id, *outcome, *ticket, enabled,
                                core::now_unix_seconds());
  }
  co_return outcome;
}

awaitable<std::optional<ResetCreditList>> codex_reset_credits_request(
    const QueryEnv& env, const std::string& access_token,
    const std::optional<std::string>& account_id) {
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request{
      .method = "GET",
      .url = env.endpoints.chatgpt_backend + "/backend-api/wham/rate-limit-reset-credits",
      .headers = codex_headers(access_token, account_id, true),
      .body = nullptr,
      .timeout = std::chrono::seconds(8),
      .head_deadline = std::nullopt};
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response) {
    co_return std::nullopt;
  }
  if (!is_2xx(response->status)) {
    TLOG_DEBUG(kLogTarget, "Codex reset credits query failed: HTTP {}",
               tallowby::proxy::status_with_reason(response->status));
    co_return std::nullopt;
  }
  auto bytes = co_await http::read_body(std::move(response->body));
  if (!bytes) {
    co_return std::nullopt;
  }
  auto list = codex_reset_credits_from_answer(*bytes, core::now_unix_seconds());
  if (!list) {
    TLOG_DEBUG(kLogTarget, "Codex reset credits answer unreadable: {}", list.error());
    co_return std::nullopt;
  }
  co_return std::move(*list);
}

awaitable<QuotaOutcome> query_codex_subscription(const QueryEnv& env, const CodexQuotaArgs& args) {
  const std::uint64_t ticket = tallowby::proxy::take_codex_rate_limit_ticket();
  auto usage_call = codex_usage_request(env, args, ticket);
  auto credits_call = codex_reset_credits_request(env, args.access_token, args.account_id);
  auto both = std::move(usage_call) && std::move(credits_call);
  auto [usage, credits] = co_await std::move(both);
  if (usage && usage->success && credits) {
    usage->reset_credits = models::ResetCredits{.expires_at = std::move(*credits)};
  }
  co_return std::move(usage);
}

awaitable<QuotaOutcome> query_codex_cli_subscription(const QueryEnv& env) {
  constexpr std::string_view kTool = "codex";
  const ToolCredential credential = read_codex_credentials(env.codex_auth_file, read_clock_now());
  const CodexQuotaArgs args{
      .tool = std::string(kTool),
      .access_token = credential.access_token.value_or(""),
      .account_id = credential.companion,
      .auth_failure_message = "Authentication failed. Please re-login with Codex CLI."};
  switch (credential.status) {
    case CredentialStatus::NotFound:
      co_return subscription_quota_empty(kTool);
    case CredentialStatus::ParseError:
      co_return subscription_quota_with_status(
          kTool, CredentialStatus::ParseError,
          credential.message.value_or("Failed to parse credentials"));
    case CredentialStatus::Valid:
      co_return co_await query_codex_subscription(env, args);
    default:
      break;
  }
  if (credential.access_token) {
    auto answer = co_await query_codex_subscription(env, args);
    if (!answer || answer->success) {
      co_return answer;
    }
  }
  co_return subscription_quota_with_status(
      kTool, CredentialStatus::Expired,
      credential.message.value_or("Codex OAuth token may be stale"));
}

}  // namespace tallowby::services::subscription

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::CodexRateLimitWindow);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::CodexRateLimit);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::CodexUsageResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::CodexResetCreditEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::CodexResetCreditsResponse);
