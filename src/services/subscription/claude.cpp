// The Claude subscription quota: the OAuth usage endpoint with Claude Code's token, and the
// usage snapshot Claude Code keeps, used when the token has lapsed.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/json_expiry.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/subscription/queries.hpp"
#include "services/subscription/quota.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::subscription {

using models::CredentialStatus;
using models::QuotaTier;
using models::SubscriptionQuota;
namespace http = usage_http;

namespace {

constexpr std::string_view kTool = "claude";
constexpr std::string_view kKnownWindows[] = {"five_hour", "seven_day", "seven_day_fable",
                                              "seven_day_opus", "seven_day_sonnet"};

// A window value: an object whose `utilization` is a number and whose `resets_at` is a text,
// null or absent. Anything else counts as no window.
std::optional<QuotaTier> window_tier(std::string_view name, const json::Value& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const json::Value* utilization = json::find_member(value, "utilization");
  const json::Value* resets = json::find_member(value, "resets_at");
  if (resets != nullptr && !resets->is_null() && !resets->is_string()) {
    return std::nullopt;
  }
  if (utilization == nullptr || !utilization->is_number()) {
    return std::nullopt;
  }
  QuotaTier tier;
  tier.name = std::string(name);
  tier.utilization = utilization->get<double>();
  if (resets != nullptr && resets->is_string()) {
    tier.resets_at = resets->get<std::string>();
  }
  return tier;
}

std::optional<std::string_view> scoped_window_name(const json::Value& element) {
  if (!element.is_object()) {
    return std::nullopt;
  }
  const std::string* kind = json::find_string(element, "kind");
  const std::string* group = json::find_string(element, "group");
  if (kind == nullptr || *kind != "weekly_scoped" || group == nullptr || *group != "weekly") {
    return std::nullopt;
  }
  const json::Value* scope = json::find_member(element, "scope");
  if (scope == nullptr || !scope->is_object()) {
    return std::nullopt;
  }
  if (const json::Value* surface = json::find_member(*scope, "surface");
      surface != nullptr && !surface->is_null()) {
    return std::nullopt;
  }
  const json::Value* model = json::find_member(*scope, "model");
  const std::string* display =
      model != nullptr ? json::find_string(*model, "display_name") : nullptr;
  if (display == nullptr) {
    return std::nullopt;
  }
  std::string name(core::trim_white_space(*display));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  if (name == "opus") {
    return "seven_day_opus";
  }
  if (name == "sonnet") {
    return "seven_day_sonnet";
  }
  if (name == "fable") {
    return "seven_day_fable";
  }
  return std::nullopt;
}

std::optional<models::ExtraUsage> extra_usage_of(const json::Value& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  models::ExtraUsage extra;
  auto number = [&](std::string_view key, std::optional<double>& out) {
    const json::Value* v = json::find_member(value, key);
    if (v == nullptr || v->is_null()) {
      return true;
    }
    if (!v->is_number()) {
      return false;
    }
    out = v->get<double>();
    return true;
  };
  if (const json::Value* e = json::find_member(value, "is_enabled"); e && !e->is_null()) {
    if (!e->is_boolean()) {
      return std::nullopt;
    }
    extra.is_enabled = e->get<bool>();
  }
  if (!number("monthly_limit", extra.monthly_limit) ||
      !number("used_credits", extra.used_credits) || !number("utilization", extra.utilization)) {
    return std::nullopt;
  }
  if (const json::Value* c = json::find_member(value, "currency"); c && !c->is_null()) {
    if (!c->is_string()) {
      return std::nullopt;
    }
    extra.currency = c->get<std::string>();
  }
  return extra;
}

SubscriptionQuota expired_or_message(const ToolCredential& credential) {
  return subscription_quota_with_status(kTool, credential.status,
                                        credential.message.value_or("OAuth token has expired"));
}

}  // namespace

SubscriptionQuota claude_usage_to_quota(const json::Value& answer) {
  SubscriptionQuota quota;
  quota.tool = std::string(kTool);
  quota.credential_status = CredentialStatus::Valid;
  quota.success = true;
  quota.queried_at = core::now_unix_millis();
  if (!answer.is_object()) {
    return quota;
  }
  for (std::string_view key : kKnownWindows) {
    if (const json::Value* v = json::find_member(answer, key)) {
      if (auto tier = window_tier(key, *v)) {
        quota.tiers.push_back(std::move(*tier));
      }
    }
  }
  for (const auto& [key, value] : answer.items()) {
    if (key == "limits" || key == "extra_usage" ||
        claude_tier_rank(key) < static_cast<int>(std::size(kKnownWindows))) {
      continue;
    }
    if (auto tier = window_tier(key, value)) {
      quota.tiers.push_back(std::move(*tier));
    }
  }
  if (const json::Value* limits = json::find_member(answer, "limits");
      limits != nullptr && limits->is_array()) {
    std::vector<std::string_view> done;
    for (const auto& element : *limits) {
      auto name = scoped_window_name(element);
      if (!name) {
        continue;
      }
      const json::Value* percent = json::find_member(element, "percent");
      const json::Value* resets = json::find_member(element, "resets_at");
      if (percent == nullptr || !percent->is_number() ||
          (resets != nullptr && !resets->is_null() && !resets->is_string())) {
        continue;
      }
      const double p = percent->get<double>();
      if (!std::isfinite(p) || p < 0) {
        continue;
      }
      if (std::find(done.begin(), done.end(), *name) != done.end()) {
        continue;
      }
      done.push_back(*name);
      QuotaTier tier;
      tier.name = std::string(*name);
      tier.utilization = p;
      if (resets != nullptr && resets->is_string()) {
        tier.resets_at = resets->get<std::string>();
      }
      auto it = std::find_if(quota.tiers.begin(), quota.tiers.end(),
                             [&](const QuotaTier& t) { return t.name == *name; });
      if (it != quota.tiers.end()) {
        *it = std::move(tier);
      } else {
        quota.tiers.push_back(std::move(tier));
      }
    }
  }
  sort_claude_tiers(quota.tiers);
  if (const json::Value* extra = json::find_member(answer, "extra_usage")) {
    quota.extra_usage = extra_usage_of(*extra);
  }
  return quota;
}

awaitable<QuotaOutcome> fetch_claude_usage(const QueryEnv& env, const std::string& token) {
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request{
      .method = "GET",
      .url = env.endpoints.anthropic_api + "/api/oauth/usage",
      .headers = {{"Authorization", "Bearer " + token},
                  {"anthropic-beta", "oauth-2025-04-20"},
                  {"Accept", "application/json"}},
      .body = nullptr,
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response) {
    co_return std::unexpected(fmt::format("Network error: {}", response.error()));
  }
  const std::uint16_t status = response->status;
  if (status == 401 || status == 403) {
    co_return subscription_quota_with_status(
        kTool, CredentialStatus::Expired,
        fmt::format("Authentication failed (HTTP {}). Please re-login with Claude CLI.",
                    tallowby::proxy::status_with_reason(status)));
  }
  if (status < 200 || status > 299) {
    const std::string text = co_await http::read_body_text(std::move(response->body));
    co_return subscription_quota_with_status(
        kTool, CredentialStatus::Valid,
        fmt::format("API error (HTTP {}): {}", tallowby::proxy::status_with_reason(status), text));
  }
  auto bytes = co_await http::read_body(std::move(response->body));
  if (!bytes) {
    co_return std::unexpected(fmt::format("Failed to read API response: {}", bytes.error()));
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    co_return subscription_quota_with_status(
        kTool, CredentialStatus::Valid,
        fmt::format("Failed to parse API response: {}", parsed.error().display()));
  }
  co_return claude_usage_to_quota(*parsed);
}

awaitable<QuotaOutcome> query_claude_quota_from_credentials(const QueryEnv& env,
                                                            const ToolCredential& credential) {
  switch (credential.status) {
    case CredentialStatus::NotFound:
      co_return subscription_quota_empty(kTool);
    case CredentialStatus::ParseError:
      co_return subscription_quota_with_status(
          kTool, CredentialStatus::ParseError,
          credential.message.value_or("Failed to parse credentials"));
    case CredentialStatus::Valid:
      if (credential.access_token) {
        co_return co_await fetch_claude_usage(env, *credential.access_token);
      }
      co_return subscription_quota_with_status(kTool, CredentialStatus::ParseError,
                                               "accessToken is empty or missing");
    case CredentialStatus::Expired:
    case CredentialStatus::RefreshPending:
      break;
  }
  if (!credential.access_token) {
    co_return expired_or_message(credential);
  }
  auto answer = co_await fetch_claude_usage(env, *credential.access_token);
  if (!answer || answer->success) {
    co_return answer;
  }
  co_return expired_or_message(credential);
}

bool wants_cached_claude_usage(const SubscriptionQuota& quota) {
  return !quota.success && (quota.credential_status == CredentialStatus::Expired ||
                            quota.credential_status == CredentialStatus::RefreshPending);
}

SubscriptionQuota merge_cached_claude_usage(
    SubscriptionQuota failed, const std::optional<tools::claude_code::CachedClaudeUsage>& snapshot,
    std::int64_t now_ms) {
  if (!snapshot || now_ms - snapshot->fetched_at_ms > kClaudeSnapshotMaxAgeMs) {
    return failed;
  }
  SubscriptionQuota cached = claude_usage_to_quota(snapshot->utilization);
  cached.queried_at = snapshot->fetched_at_ms;
  return cached;
}

std::optional<tools::claude_code::CachedClaudeUsage> read_claude_account_cached_usage(
    const QueryEnv& env, const std::string& account_id, const std::filesystem::path& config_dir) {
  const std::string key(claude_identity_account_uuid(account_id));
  if (env.refresh_claude_cached_usage) {
    env.refresh_claude_cached_usage(account_id);
  }
  return tools::claude_code::read_cached_claude_usage(
      tools::claude_code::claude_global_config_path(config_dir, env.home), key);
}

awaitable<QuotaOutcome> query_claude_subscription(const QueryEnv& env) {
  const ToolCredential credential =
      read_claude_credentials(env.claude_config_dir / ".credentials.json", read_clock_now());
  auto answer = co_await query_claude_quota_from_credentials(env, credential);
  if (!answer || !wants_cached_claude_usage(*answer) || env.claude_dir_overridden) {
    co_return answer;
  }
  const QueryEnv* e = &env;
  auto read_cached =
      runtime::erased_job([e]() -> std::optional<tools::claude_code::CachedClaudeUsage> {
        auto account = tools::claude_code::current_claude_account_uuid(e->home);
        if (!account) {
          return std::nullopt;
        }
        return read_claude_account_cached_usage(*e, *account, e->claude_config_dir);
      });
  auto snapshot = co_await runtime::blocking(*env.runtime, std::move(read_cached));
  if (!snapshot) {
    co_return std::unexpected(snapshot.error().display());
  }
  co_return merge_cached_claude_usage(std::move(*answer), *snapshot, core::now_unix_millis());
}

}  // namespace tallowby::services::subscription
