#include "services/balance/balance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::balance {

using models::UsageData;
using models::UsageResult;
namespace http = usage_http;

namespace {

UsageResult failed(std::string error) {
  return UsageResult{.success = false, .data = std::nullopt, .error = std::move(error)};
}

UsageResult rows(std::vector<UsageData> data) {
  UsageResult r{.success = true, .data = std::nullopt, .error = std::nullopt};
  if (!data.empty()) {
    r.data = std::move(data);
  }
  return r;
}

UsageData balance_row(std::string plan, std::optional<double> remaining, std::string unit) {
  return UsageData{.plan_name = std::move(plan),
                   .extra = std::nullopt,
                   .is_valid = true,
                   .invalid_message = std::nullopt,
                   .total = std::nullopt,
                   .used = std::nullopt,
                   .remaining = remaining,
                   .unit = std::move(unit)};
}

std::optional<double> number_field(const json::Value& object, std::string_view key) {
  const json::Value* v = json::find_member(object, key);
  return v != nullptr ? http::json_number_as_f64(*v) : std::nullopt;
}

std::string text_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  const std::string* s = json::find_string(object, key);
  return s != nullptr ? *s : std::string(fallback);
}

::tallowby::proxy::HttpClientRequest bearer_get(std::string url, const std::string& api_key) {
  return tallowby::proxy::HttpClientRequest{
      .method = "GET",
      .url = std::move(url),
      .headers = {{"Authorization", "Bearer " + api_key}, {"Accept", "application/json"}},
      .body = nullptr,
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
}

// The common mapping of one exchange; `reader` turns a JSON answer into the result.
template <class Reader>
BalanceOutcome map_outcome(std::expected<json::Value, http::UsageHttpError> outcome,
                           Reader reader) {
  if (outcome) {
    return reader(*outcome);
  }
  switch (outcome.error().kind) {
    case http::UsageHttpError::Kind::Network:
      return std::unexpected(std::move(outcome.error().message));
    case http::UsageHttpError::Kind::Unauthorized:
      return balance_auth_failed(outcome.error().status);
    case http::UsageHttpError::Kind::Api:
      break;
  }
  return failed(std::move(outcome.error().message));
}

struct KindHost {
  BalanceKind kind;
  std::string host;
};

}  // namespace

std::optional<BalanceKind> balance_kind_for_base_url(const core::ServiceEndpoints& e,
                                                     std::string_view base_url) {
  const std::string host = live::url_host(base_url);
  if (host.empty()) {
    return std::nullopt;
  }
  const KindHost hosts[] = {
      {BalanceKind::DeepSeek, live::url_host(e.deepseek_api)},
      {BalanceKind::StepFun, live::url_host(e.stepfun_api)},
      {BalanceKind::StepFun, live::url_host(e.stepfun_api_alt)},
      {BalanceKind::SiliconFlowCn, live::url_host(e.siliconflow_cn)},
      {BalanceKind::SiliconFlowEn, live::url_host(e.siliconflow_en)},
      {BalanceKind::OpenRouter, live::url_host(e.openrouter)},
      {BalanceKind::Novita, live::url_host(e.novita_api)},
      {BalanceKind::Mimo, live::url_host(e.mimo_api)},
  };
  for (const auto& [kind, h] : hosts) {
    if (live::host_is_or_under(host, h)) {
      return kind;
    }
  }
  return std::nullopt;
}

UsageResult balance_auth_failed(std::uint16_t status) {
  const std::string text =
      fmt::format("Authentication failed (HTTP {})", tallowby::proxy::status_with_reason(status));
  UsageData row{.plan_name = std::nullopt,
                .extra = std::nullopt,
                .is_valid = false,
                .invalid_message = text,
                .total = std::nullopt,
                .used = std::nullopt,
                .remaining = std::nullopt,
                .unit = std::nullopt};
  return UsageResult{
      .success = false, .data = std::vector<UsageData>{std::move(row)}, .error = text};
}

awaitable<BalanceOutcome> query_balance(const BalanceEnv& env, const std::string& base_url,
                                        const std::string& api_key) {
  if (core::trim_white_space(api_key).empty()) {
    co_return failed("API key is empty");
  }
  const auto kind = balance_kind_for_base_url(env.endpoints, base_url);
  if (!kind) {
    co_return failed("Unknown balance provider");
  }
  if (*kind == BalanceKind::SiliconFlowCn || *kind == BalanceKind::SiliconFlowEn) {
    co_return co_await query_siliconflow_balance(env, api_key, *kind == BalanceKind::SiliconFlowCn);
  }
  const core::ServiceEndpoints& e = env.endpoints;
  std::string url;
  UsageResult (*reader)(const json::Value&) = nullptr;
  switch (*kind) {
    case BalanceKind::DeepSeek:
      url = e.deepseek_api + "/user/balance";
      reader = &parse_deepseek_balance_infos;
      break;
    case BalanceKind::StepFun:
      url = e.stepfun_api + "/v1/accounts";
      reader = &parse_stepfun_balance;
      break;
    case BalanceKind::OpenRouter:
      url = e.openrouter + "/api/v1/credits";
      reader = &parse_openrouter_credits;
      break;
    case BalanceKind::Novita:
      url = e.novita_api + "/v3/user/balance";
      reader = &parse_novita_balance;
      break;
    case BalanceKind::Mimo:
      url = e.mimo_api + "/v1/platform/balance";
      reader = &read_balance_infos;
      break;
    case BalanceKind::SiliconFlowCn:
    case BalanceKind::SiliconFlowEn:
      break;
  }
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request = bearer_get(std::move(url), api_key);
  auto outcome = co_await http::fetch_usage_json(*client, std::move(request));
  co_return map_outcome(std::move(outcome), reader);
}

awaitable<BalanceOutcome> query_siliconflow_balance(const BalanceEnv& env,
                                                    const std::string& api_key, bool china) {
  const std::string origin = china ? env.endpoints.siliconflow_cn : env.endpoints.siliconflow_en;
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request = bearer_get(origin + "/v1/user/info", api_key);
  auto outcome = co_await http::fetch_usage_json(*client, std::move(request));
  co_return map_outcome(std::move(outcome), [china](const json::Value& answer) {
    return parse_siliconflow_balance(answer, china);
  });
}

awaitable<BalanceOutcome> query_zhipu_balance(const BalanceEnv& env, const std::string& base_url,
                                              const std::string& api_key) {
  const bool china = live::host_is_or_under(live::url_host(base_url), env.endpoints.zhipu_cn_domain);
  const std::string origin = china ? env.endpoints.zhipu_cn : env.endpoints.zhipu_intl;
  tallowby::proxy::HttpClientRequest request{
      .method = "GET",
      .url = origin + "/api/biz/account/query-customer-account-report",
      .headers = {{"Authorization", api_key},
                  {"Accept", "application/json"},
                  {"Accept-Language", "en-US,en"}},
      .body = nullptr,
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  auto outcome = co_await http::fetch_usage_json(*client, std::move(request));
  const std::string brand = env.endpoints.zhipu_intl_brand;
  co_return map_outcome(std::move(outcome), [china, &brand](const json::Value& answer) {
    return parse_zhipu_balance(answer, china, brand);
  });
}

UsageResult parse_deepseek_balance_infos(const json::Value& answer) {
  std::vector<UsageData> out;
  const json::Value* infos = json::find_member(answer, "balance_infos");
  if (infos != nullptr && infos->is_array()) {
    for (const auto& entry : *infos) {
      const std::string currency = entry.is_object() ? text_or(entry, "currency", "CNY") : "CNY";
      const std::optional<double> remaining =
          entry.is_object() ? number_field(entry, "total_balance") : std::nullopt;
      out.push_back(balance_row(currency, remaining, currency));
    }
  }
  const bool any_positive = std::any_of(
      out.begin(), out.end(), [](const UsageData& r) { return r.remaining && *r.remaining > 0; });
  if (any_positive) {
    std::erase_if(out, [](const UsageData& r) { return r.remaining && !(*r.remaining > 0); });
  }
  return rows(std::move(out));
}

UsageResult parse_stepfun_balance(const json::Value& answer) {
  return rows({balance_row("StepFun", number_field(answer, "balance").value_or(0), "CNY")});
}

UsageResult parse_siliconflow_balance(const json::Value& answer, bool china) {
  const json::Value* data = json::find_member(answer, "data");
  if (data == nullptr) {
    return failed("Missing 'data' field in response");
  }
  return rows(
      {balance_row(china ? "SiliconFlow" : "SiliconFlow (EN)",
                   number_field(*data, "totalBalance").value_or(0), china ? "CNY" : "USD")});
}

UsageResult parse_openrouter_credits(const json::Value& answer) {
  const json::Value* data = json::find_member(answer, "data");
  const json::Value& object = data != nullptr ? *data : answer;
  const auto total = number_field(object, "total_credits");
  const auto used = number_field(object, "total_usage");
  if (!total || !used || !std::isfinite(*total) || !std::isfinite(*used)) {
    return failed("Missing or invalid OpenRouter credit amounts");
  }
  const double remaining = *total - *used;
  if (!std::isfinite(remaining)) {
    return failed("Invalid OpenRouter credit balance");
  }
  UsageData row = balance_row("OpenRouter", remaining, "USD");
  row.total = *total;
  row.used = *used;
  return rows({std::move(row)});
}

UsageResult parse_novita_balance(const json::Value& answer) {
  const auto available = number_field(answer, "availableBalance");
  if (!available || !std::isfinite(*available / 10000.0)) {
    return failed("Missing or invalid Novita AI balance");
  }
  return rows({balance_row("Novita AI", *available / 10000.0, "USD")});
}

UsageResult read_balance_infos(const json::Value& answer) {
  std::vector<UsageData> out;
  const json::Value* infos = json::find_member(answer, "balance_infos");
  if (infos != nullptr && infos->is_array()) {
    for (const auto& entry : *infos) {
      const auto total = entry.is_object() ? number_field(entry, "total_available") : std::nullopt;
      if (!total) {
        continue;
      }
      const double frozen = number_field(entry, "frozen_balance").value_or(0);
      out.push_back(balance_row("Xiaomi MiMo", *total - frozen, text_or(entry, "currency", "CNY")));
    }
  }
  if (out.empty()) {
    return failed("Unexpected balance response shape");
  }
  return rows(std::move(out));
}

UsageResult parse_zhipu_balance(const json::Value& answer, bool china,
                                std::string_view intl_brand) {
  if (const json::Value* ok = json::find_member(answer, "success");
      ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
    return failed(fmt::format("API error: {}", text_or(answer, "msg", "Unknown error")));
  }
  const json::Value* data = json::find_member(answer, "data");
  const json::Value& object = data != nullptr && data->is_object() ? *data : answer;
  std::optional<double> amount = number_field(object, "availableBalance");
  if (!amount) {
    amount = number_field(object, "balance");
  }
  if (!amount || !std::isfinite(*amount)) {
    return failed("Missing or invalid Zhipu balance");
  }
  return rows(
      {balance_row(china ? "Zhipu GLM" : std::string(intl_brand), *amount, china ? "CNY" : "USD")});
}

}  // namespace tallowby::services::balance
