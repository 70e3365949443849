#include "services/coding_plan/dispatcher.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json_expiry.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/coding_plan/vendor.hpp"
#include "services/coding_plan/vendors.hpp"
#include "services/coding_plan/volcengine.hpp"

namespace tallowby::services::coding_plan {

using models::CredentialStatus;
using models::QuotaTier;
using models::SubscriptionQuota;

namespace {

SubscriptionQuota base_record() {
  SubscriptionQuota q;
  q.tool = std::string(kCodingPlanTool);
  return q;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(core::trim_white_space(*text)) : std::string();
}

CodingPlanOutcome without_flag(QuotaOutcome outcome) {
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()));
  }
  return CodingPlanAnswer{.quota = std::move(*outcome), .zhipu_without_plan = false};
}

CodingPlanAnswer refused(std::string text) {
  return CodingPlanAnswer{.quota = coding_plan_input_error_quota(std::move(text)),
                          .zhipu_without_plan = false};
}

}  // namespace

SubscriptionQuota coding_plan_input_error_quota(std::string text) {
  SubscriptionQuota q = base_record();
  q.credential_status = CredentialStatus::NotFound;
  q.error = std::move(text);
  return q;
}

SubscriptionQuota coding_plan_error_quota(std::string text) {
  SubscriptionQuota q = base_record();
  q.credential_status = CredentialStatus::Valid;
  q.error = std::move(text);
  q.queried_at = core::now_unix_millis();
  return q;
}

SubscriptionQuota coding_plan_invalid_key_quota(std::string text) {
  SubscriptionQuota q = base_record();
  q.credential_status = CredentialStatus::Expired;
  q.credential_message = "Invalid API key";
  q.error = std::move(text);
  q.queried_at = core::now_unix_millis();
  return q;
}

SubscriptionQuota coding_plan_auth_failed_quota(std::uint16_t status) {
  return coding_plan_invalid_key_quota(
      fmt::format("Authentication failed (HTTP {})", tallowby::proxy::status_with_reason(status)));
}

SubscriptionQuota coding_plan_success_quota(std::vector<QuotaTier> tiers,
                                            std::optional<std::string> label) {
  SubscriptionQuota q = base_record();
  q.credential_status = CredentialStatus::Valid;
  q.credential_message = std::move(label);
  q.success = true;
  q.tiers = std::move(tiers);
  q.queried_at = core::now_unix_millis();
  return q;
}

awaitable<CodingPlanOutcome> query_coding_plan_quota(const CodingPlanEnv& env,
                                                     const CodingPlanQuery& query) {
  const std::optional<std::string>& provider = query.coding_plan_provider;
  if (provider && provider->size() == 10 && core::ascii_iequals(*provider, "zhipu_team")) {
    const std::string organization = trimmed(query.team_organization_id);
    const std::string project = trimmed(query.team_project_id);
    if (core::trim_white_space(query.api_key).empty() || organization.empty() || project.empty()) {
      co_return refused("Zhipu team plan needs the API key + organization ID + project ID");
    }
    co_return without_flag(
        co_await query_zhipu_team_quota(env, query.api_key, organization, project));
  }
  const std::optional<CodingPlanVendor> vendor =
      detect_coding_plan_vendor(env.endpoints, query.base_url);
  if (vendor == CodingPlanVendor::Volcengine) {
    const std::string key_id = trimmed(query.access_key_id);
    const std::string secret = trimmed(query.secret_access_key);
    if (key_id.empty() || secret.empty()) {
      co_return refused(
          "Volcengine usage query needs the account AccessKey ID + Secret (not the inference API "
          "key)");
    }
    co_return without_flag(co_await query_volcengine_usage(env, query.base_url, key_id, secret));
  }
  if (!vendor) {
    co_return refused("Unknown coding plan provider");
  }
  if (core::trim_white_space(query.api_key).empty()) {
    co_return refused("API key is empty");
  }
  const std::string& key = query.api_key;
  switch (*vendor) {
    case CodingPlanVendor::Kimi:
      co_return without_flag(
          co_await query_kimi_usage(env, kimi_coding_base(env.endpoints, query.base_url), key));
    case CodingPlanVendor::ZhipuCn:
    case CodingPlanVendor::ZhipuIntl:
      co_return co_await query_zhipu_personal_quota(env, query.base_url, key);
    case CodingPlanVendor::MinimaxCn:
    case CodingPlanVendor::MinimaxIntl:
      co_return without_flag(
          co_await query_minimax_coding_plan(env, *vendor == CodingPlanVendor::MinimaxCn, key));
    case CodingPlanVendor::Zenmux:
      co_return without_flag(co_await query_zenmux_plan_quota(env, query.base_url, key));
    case CodingPlanVendor::OpenCodeGo:
      co_return without_flag(co_await query_opencode_go_usage(env, key));
    case CodingPlanVendor::CommandCode:
      co_return without_flag(co_await query_command_code_plan(env, key));
    case CodingPlanVendor::OllamaCloud:
      co_return without_flag(co_await query_ollama_cloud_plan(env, key));
    case CodingPlanVendor::Mimo:
      co_return without_flag(co_await query_mimo_token_plan(env, key));
    case CodingPlanVendor::Volcengine:
      break;
  }
  co_return refused("Unknown coding plan provider");
}

// ---- shared by the branches ------------------------------------------------------------------

std::optional<std::int64_t> json_i64(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<double> member_number(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find_member(object, key);
  return v != nullptr ? usage_http::json_number_as_f64(*v) : std::nullopt;
}

tallowby::proxy::HttpClientRequest usage_get(std::string url, tallowby::proxy::HeaderList headers) {
  return tallowby::proxy::HttpClientRequest{.method = "GET",
                                            .url = std::move(url),
                                            .headers = std::move(headers),
                                            .body = nullptr,
                                            .timeout = usage_http::kRequestTimeout,
                                            .head_deadline = std::nullopt};
}

QuotaOutcome map_usage_error(usage_http::UsageHttpError error) {
  switch (error.kind) {
    case usage_http::UsageHttpError::Kind::Network:
      return std::unexpected(std::move(error.message));
    case usage_http::UsageHttpError::Kind::Unauthorized:
      return coding_plan_auth_failed_quota(error.status);
    case usage_http::UsageHttpError::Kind::Api:
      break;
  }
  return coding_plan_error_quota(std::move(error.message));
}

}  // namespace tallowby::services::coding_plan
