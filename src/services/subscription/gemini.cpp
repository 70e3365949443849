// The Gemini CLI subscription quota: Code Assist's loadCodeAssist and retrieveUserQuota with the
// CLI's saved token, renewed in memory for the one query when it has expired.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "core/json_expiry.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/record_impl.hpp"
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

// The Code Assist answers, as far as the quota reads them; every field is optional and unknown
// keys are skipped.
struct GeminiLoadCodeAssistResponse {
  std::optional<json::Value> cloudaicompanionProject;
};
// The same loadCodeAssist answer, read for the plan name.
struct LoadCodeAssistResponse {
  std::optional<json::Value> currentTier;
  std::optional<json::Value> paidTier;
};
struct GeminiBucketInfo {
  std::optional<double> remainingFraction;  // 1 = nothing used
  std::optional<std::string> resetTime;     // passed on as given
  std::optional<std::string> modelId;
};
struct GeminiQuotaResponse {
  std::optional<std::vector<GeminiBucketInfo>> buckets;
};

const models::RecordDesc<GeminiLoadCodeAssistResponse>& record_desc(
    models::Tag<GeminiLoadCodeAssistResponse>) {
  using L = GeminiLoadCodeAssistResponse;
  static const auto d = models::record<L>("GeminiLoadCodeAssistResponse")
                            .field("cloudaicompanionProject", &L::cloudaicompanionProject);
  return d;
}

const models::RecordDesc<LoadCodeAssistResponse>& record_desc(models::Tag<LoadCodeAssistResponse>) {
  using L = LoadCodeAssistResponse;
  static const auto d = models::record<L>("LoadCodeAssistResponse")
                            .field("currentTier", &L::currentTier)
                            .field("paidTier", &L::paidTier);
  return d;
}

const models::RecordDesc<GeminiBucketInfo>& record_desc(models::Tag<GeminiBucketInfo>) {
  using B = GeminiBucketInfo;
  static const auto d = models::record<B>("GeminiBucketInfo")
                            .field("remainingFraction", &B::remainingFraction)
                            .field("resetTime", &B::resetTime)
                            .field("modelId", &B::modelId);
  return d;
}

const models::RecordDesc<GeminiQuotaResponse>& record_desc(models::Tag<GeminiQuotaResponse>) {
  static const auto d = models::record<GeminiQuotaResponse>("GeminiQuotaResponse")
                            .field("buckets", &GeminiQuotaResponse::buckets);
  return d;
}

namespace {

constexpr std::string_view kTool = "gemini";

bool gemini_is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower_ascii(s.substr(0, prefix.size())) == prefix;
}

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

std::string plan_display_name(std::string name, const std::string* id) {
  if (starts_with_ascii_ci(name, "google ")) {
    const std::string_view rest = core::trim_white_space_start(std::string_view(name).substr(7));
    if (starts_with_ascii_ci(rest, "ai ") && !blank(rest.substr(3))) {
      name = std::string(rest);
    }
  }
  std::string_view suffix;
  if (id != nullptr && *id == "g1-ultra-tier") {
    suffix = "20x";
  } else if (id != nullptr && *id == "g1-ultra-lite-tier") {
    suffix = "5x";
  }
  const std::string lower = lower_ascii(name);
  if (!suffix.empty() && lower.find("ultra") != std::string::npos &&
      lower.find("5x") == std::string::npos && lower.find("20x") == std::string::npos) {
    return name + " " + std::string(suffix);
  }
  return name;
}

// One request with the bearer token and a JSON body. Its outcome as the caller words it.
struct CodeAssistStep {
  std::string_view path;
  std::string_view network_text;  // "Network error (loadCodeAssist): {}"
  std::string_view refused_text;  // "Authentication failed (HTTP {})..."
  std::string_view failed_text;   // "loadCodeAssist failed (HTTP {}): {}"
  std::string_view read_text;     // "Failed to read loadCodeAssist response: {}"
  std::string_view parse_text;    // "Failed to parse loadCodeAssist response: {}"
};

// The body bytes of a 2xx answer, or the finished outcome.
awaitable<std::expected<std::string, QuotaOutcome>> code_assist_call(const QueryEnv& env,
                                                                     const CodeAssistStep& step,
                                                                     const std::string& token,
                                                                     const std::string& body) {
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request{
      .method = "POST",
      .url = env.endpoints.code_assist + std::string(step.path),
      .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
      .body = std::make_shared<const std::string>(body),
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response) {
    co_return std::unexpected(QuotaOutcome(
        std::unexpect, fmt::format(fmt::runtime(step.network_text), response.error())));
  }
  const std::uint16_t status = response->status;
  if (status == 401 || status == 403) {
    co_return std::unexpected(QuotaOutcome(
        subscription_quota_with_status(kTool, CredentialStatus::Expired,
                                       fmt::format(fmt::runtime(step.refused_text),
                                                   tallowby::proxy::status_with_reason(status)))));
  }
  if (!gemini_is_2xx(status)) {
    const std::string text = co_await http::read_body_text(std::move(response->body));
    co_return std::unexpected(QuotaOutcome(subscription_quota_with_status(
        kTool, CredentialStatus::Valid,
        fmt::format(fmt::runtime(step.failed_text), tallowby::proxy::status_with_reason(status),
                    text))));
  }
  auto bytes = co_await http::read_body(std::move(response->body));
  if (!bytes) {
    co_return std::unexpected(
        QuotaOutcome(std::unexpect, fmt::format(fmt::runtime(step.read_text), bytes.error())));
  }
  co_return std::move(*bytes);
}

QuotaOutcome parse_failure(const CodeAssistStep& step, const std::string& why) {
  return subscription_quota_with_status(kTool, CredentialStatus::Valid,
                                        fmt::format(fmt::runtime(step.parse_text), why));
}

constexpr CodeAssistStep kLoad{"/v1internal:loadCodeAssist",
                               "Network error (loadCodeAssist): {}",
                               "Authentication failed (HTTP {}). Please re-login with Gemini CLI.",
                               "loadCodeAssist failed (HTTP {}): {}",
                               "Failed to read loadCodeAssist response: {}",
                               "Failed to parse loadCodeAssist response: {}"};
constexpr CodeAssistStep kQuota{
    "/v1internal:retrieveUserQuota",     "Network error (retrieveUserQuota): {}",
    "Authentication failed (HTTP {}).",  "retrieveUserQuota failed (HTTP {}): {}",
    "Failed to read quota response: {}", "Failed to parse quota response: {}"};

}  // namespace

std::string gemini_tier_name(std::string_view model_id) {
  if (model_id.find("flash-lite") != std::string_view::npos) {
    return "gemini_flash_lite";
  }
  if (model_id.find("flash") != std::string_view::npos) {
    return "gemini_flash";
  }
  if (model_id.find("pro") != std::string_view::npos) {
    return "gemini_pro";
  }
  return std::string(model_id);
}

std::expected<std::vector<QuotaTier>, std::string> gemini_quota_tiers(std::string_view body) {
  auto answer = models::from_text<GeminiQuotaResponse>(body);
  if (!answer) {
    return std::unexpected(answer.error().display());
  }
  struct Entry {
    double remaining;
    std::optional<std::string> reset;
  };
  std::vector<std::pair<std::string, Entry>> entries;  // first-seen order
  std::vector<GeminiBucketInfo> buckets =
      std::move(answer->buckets).value_or(std::vector<GeminiBucketInfo>{});
  for (GeminiBucketInfo& bucket : buckets) {
    const std::string name = gemini_tier_name(bucket.modelId.value_or("unknown"));
    const double r = std::clamp(bucket.remainingFraction.value_or(1.0), 0.0, 1.0);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it == entries.end()) {
      entries.push_back({name, Entry{r, std::move(bucket.resetTime)}});
    } else if (r < it->second.remaining) {
      it->second.remaining = r;
      if (bucket.resetTime) {
        it->second.reset = std::move(bucket.resetTime);
      }
    }
  }
  std::vector<QuotaTier> tiers;
  for (auto& [name, entry] : entries) {
    tiers.push_back(QuotaTier{.name = name,
                              .utilization = (1.0 - entry.remaining) * 100.0,
                              .resets_at = std::move(entry.reset),
                              .used_value_usd = std::nullopt,
                              .max_value_usd = std::nullopt});
  }
  sort_gemini_tiers(tiers);
  return tiers;
}

std::optional<std::string> code_assist_plan_name(std::string_view load_body) {
  auto parsed = models::from_text<LoadCodeAssistResponse>(load_body);
  if (!parsed) {
    return std::nullopt;
  }
  const json::Value* paid = parsed->paidTier ? &*parsed->paidTier : nullptr;
  if (paid != nullptr && paid->is_object()) {
    const std::string* name = json::find_string(*paid, "name");
    if (name != nullptr && !blank(*name)) {
      return plan_display_name(std::string(core::trim_white_space(*name)),
                               json::find_string(*paid, "id"));
    }
  }
  const json::Value* current = parsed->currentTier ? &*parsed->currentTier : nullptr;
  if (current == nullptr || !current->is_object()) {
    return std::nullopt;
  }
  const std::string* id = json::find_string(*current, "id");
  if (id == nullptr) {
    return std::nullopt;
  }
  if (*id == "free-tier") {
    return "Free";
  }
  if (*id == "standard-tier") {
    return "Paid";
  }
  const std::string* name = json::find_string(*current, "name");
  if (name != nullptr && !blank(*name)) {
    return plan_display_name(std::string(core::trim_white_space(*name)), id);
  }
  return std::nullopt;
}

awaitable<std::optional<std::string>> renew_gemini_token(const QueryEnv& env,
                                                         const std::string& refresh_token) {
  const std::function<std::string(std::string_view)> form = [](std::string_view s) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '*') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    return out;
  };
  std::string body = "client_id=" + form(env.endpoints.gemini_cli_client_id) +
                     "&client_secret=" + form(env.endpoints.gemini_cli_client_secret) +
                     "&refresh_token=" + form(refresh_token) + "&grant_type=refresh_token";
  std::shared_ptr<tallowby::proxy::HttpClient> client = env.client();
  tallowby::proxy::HttpClientRequest request{
      .method = "POST",
      .url = env.endpoints.google_oauth_token + "/token",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = std::make_shared<const std::string>(std::move(body)),
      .timeout = http::kRequestTimeout,
      .head_deadline = std::nullopt};
  auto response = co_await http::send_request(*client, std::move(request));
  if (!response || !gemini_is_2xx(response->status)) {
    co_return std::nullopt;
  }
  auto bytes = co_await http::read_body(std::move(response->body));
  if (!bytes) {
    co_return std::nullopt;
  }
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) {
    co_return std::nullopt;
  }
  if (const std::string* token = json::find_string(*parsed, "access_token")) {
    co_return *token;
  }
  co_return std::nullopt;
}

namespace {

// The project id of loadCodeAssist's project value: a string is itself; an object gives its
// "id" when that key is present (a non-string "id" names no project), else its "projectId".
std::optional<std::string> code_assist_project_id(const json::Value& project) {
  if (project.is_string()) {
    return project.get<std::string>();
  }
  if (!project.is_object()) {
    return std::nullopt;
  }
  const json::Value* member = json::find_member(project, "id");
  if (member == nullptr) {
    member = json::find_member(project, "projectId");
  }
  if (member == nullptr || !member->is_string()) {
    return std::nullopt;
  }
  return member->get<std::string>();
}

}  // namespace

awaitable<QuotaOutcome> query_code_assist(const QueryEnv& env, const std::string& token) {
  const std::string load_body = R"({"metadata":{"ideType":"GEMINI_CLI","pluginType":"GEMINI"}})";
  auto loaded = co_await code_assist_call(env, kLoad, token, load_body);
  if (!loaded) {
    co_return std::move(loaded.error());
  }
  auto load = models::from_text<GeminiLoadCodeAssistResponse>(*loaded);
  if (!load) {
    co_return parse_failure(kLoad, load.error().display());
  }
  json::Value quota_body = json::Value::object();
  if (const auto& project = load->cloudaicompanionProject) {
    if (auto id = code_assist_project_id(*project)) {
      quota_body["project"] = std::move(*id);
    }
  }
  const std::string quota_text = json::dump_compact(quota_body);
  auto answered = co_await code_assist_call(env, kQuota, token, quota_text);
  if (!answered) {
    co_return std::move(answered.error());
  }
  auto tiers = gemini_quota_tiers(*answered);
  if (!tiers) {
    co_return parse_failure(kQuota, tiers.error());
  }
  SubscriptionQuota quota;
  quota.tool = std::string(kTool);
  quota.credential_status = CredentialStatus::Valid;
  quota.success = true;
  quota.tiers = std::move(*tiers);
  quota.plan_name = code_assist_plan_name(*loaded);
  quota.queried_at = core::now_unix_millis();
  co_return quota;
}

awaitable<QuotaOutcome> query_gemini_subscription(const QueryEnv& env) {
  const ToolCredential credential =
      read_gemini_credentials(env.gemini_creds_file, read_clock_now());
  switch (credential.status) {
    case CredentialStatus::NotFound:
      co_return subscription_quota_empty(kTool);
    case CredentialStatus::ParseError:
      co_return subscription_quota_with_status(
          kTool, CredentialStatus::ParseError,
          credential.message.value_or("Failed to parse credentials"));
    case CredentialStatus::Valid:
      co_return co_await query_code_assist(env, credential.access_token.value_or(""));
    default:
      break;
  }
  if (credential.companion && !credential.companion->empty()) {
    auto renewed = co_await renew_gemini_token(env, *credential.companion);
    if (renewed) {
      co_return co_await query_code_assist(env, *renewed);
    }
  }
  if (credential.access_token) {
    auto answer = co_await query_code_assist(env, *credential.access_token);
    if (!answer || answer->success) {
      co_return answer;
    }
  }
  co_return subscription_quota_with_status(
      kTool, CredentialStatus::Expired,
      credential.message.value_or("Gemini OAuth token has expired"));
}

}  // namespace tallowby::services::subscription

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::GeminiLoadCodeAssistResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::LoadCodeAssistResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::GeminiBucketInfo);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::subscription::GeminiQuotaResponse);
