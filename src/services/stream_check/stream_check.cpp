#include "services/stream_check/stream_check.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/runtime.hpp"
#include "core/unicode_case.hpp"
#include "core/unicode.hpp"
#include "models/provider_meta_sub.hpp"
#include "proxy/forwarder/headers.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/http_client.hpp"
#include "proxy/providers/adapter.hpp"
#include "services/provider/checks.hpp"
#include "services/provider/service_internal.hpp"
#include "tools/omp/omp_config.hpp"

namespace tallowby::services::stream_check {
namespace {

using models::AppType;

const std::string* string_at(const json::Value& root, const char* pointer) {
  if (!root.is_object()) {
    return nullptr;
  }
  const json::Value::json_pointer ptr(pointer);
  if (!root.contains(ptr)) {
    return nullptr;
  }
  const json::Value& v = root.at(ptr);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// The trimmed string at `pointer` when it is non-blank.
std::optional<std::string> trimmed_at(const json::Value& root, const char* pointer) {
  const std::string* s = string_at(root, pointer);
  if (!s) {
    return std::nullopt;
  }
  const std::string_view t = core::trim_white_space(*s);
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

AppError extract_failed(const tallowby::proxy::ProxyError& e) {
  return AppError::message(fmt::format("Failed to extract base_url: {}", e.display()));
}

Result<std::string> from_adapter(const tallowby::proxy::providers::ProviderAdapter& adapter,
                                 const models::Provider& provider,
                                 const tallowby::proxy::providers::VendorBases& bases) {
  auto base = adapter.base_url(provider, bases);
  if (!base) {
    return fail(extract_failed(base.error()));
  }
  return std::move(*base);
}

AppError opencode_missing() {
  return AppError::localized(
      "opencode_base_url_missing",
      "OpenCode 供应商缺少 baseURL（V1 为 options.baseURL，V2 为 settings.baseURL），且当前 SDK "
      "包没有默认端点",
      "OpenCode provider is missing a base URL (`options.baseURL` in V1, `settings.baseURL` in "
      "V2) and the SDK package has no default endpoint");
}

bool opencode_is_v2(const models::Provider& provider) {
  if (provider.meta && provider.meta->opencode_config_format) {
    return *provider.meta->opencode_config_format == models::OpenCodeConfigFormat::V2;
  }
  const json::Value& s = provider.settings_config;
  return s.is_object() && s.contains("settings") && !s.contains("options");
}

Result<std::string> opencode_base_url(const models::Provider& provider,
                                      const core::ServiceEndpoints& ep) {
  const json::Value& s = provider.settings_config;
  const bool v2 = opencode_is_v2(provider);
  for (const char* p : v2 ? std::array{"/settings/baseURL", "/options/baseURL"}
                          : std::array{"/options/baseURL", "/settings/baseURL"}) {
    if (auto url = trimmed_at(s, p)) {
      return *url;
    }
  }
  for (const char* p : v2 ? std::array{"/package", "/npm"} : std::array{"/npm", "/package"}) {
    const auto pkg = trimmed_at(s, p);
    if (!pkg) {
      continue;
    }
    if (*pkg == "@ai-sdk/openai" || *pkg == "@opencode/ai/providers/openai" ||
        *pkg == "@opencode/ai/providers/openai/chat" ||
        *pkg == "@opencode/ai/providers/openai/responses") {
      return ep.openai_api_base;
    }
    if (*pkg == "@ai-sdk/anthropic" || *pkg == "@opencode/ai/providers/anthropic") {
      return ep.anthropic_api;
    }
    if (*pkg == "@ai-sdk/google" || *pkg == "@opencode/ai/providers/google") {
      return ep.gemini_api;
    }
    return fail(opencode_missing());
  }
  return fail(opencode_missing());
}

Result<std::string> pi_provider_request_url(const json::Value& settings) {
  if (!settings.is_object()) {
    return fail(AppError::invalid_input("Pi provider configuration must be an object"));
  }
  if (const std::string* s = json::find_string(settings, "baseUrl"); s && !s->empty()) {
    return *s;
  }
  if (const json::Value* models = json::find_member(settings, "models");
      models && models->is_array()) {
    for (const auto& m : *models) {
      if (!m.is_object()) {
        continue;
      }
      if (const std::string* s = json::find_string(m, "baseUrl"); s && !s->empty()) {
        return *s;
      }
    }
  }
  return fail(AppError::invalid_input("Pi provider has no request URL"));
}

std::optional<UpstreamErrorKind> kind_of(const tallowby::proxy::SendError& e) {
  using K = tallowby::proxy::handlers::UpstreamFailureKind;
  switch (tallowby::proxy::handlers::classify_upstream_error(e)) {
    case K::PermissionDenied:
      return UpstreamErrorKind::Blocked;
    case K::ConnectionRefused:
      return UpstreamErrorKind::Refused;
    case K::Timeout:
      return UpstreamErrorKind::Timeout;
    case K::Dns:
      return UpstreamErrorKind::Dns;
    case K::Tls:
      return UpstreamErrorKind::Tls;
    case K::Other:
      return UpstreamErrorKind::Other;
  }
  return UpstreamErrorKind::Other;
}

std::string_view status_text(CheckStatus s) {
  switch (s) {
    case CheckStatus::Operational:
      return "operational";
    case CheckStatus::Degraded:
      return "degraded";
    case CheckStatus::Failed:
      return "failed";
  }
  return "failed";
}

}  // namespace

json::Value StreamCheckResult::to_json() const {
  json::Value out = json::Value::object();
  out["status"] = std::string(status_text(status));
  out["success"] = success;
  out["message"] = message;
  out["responseTimeMs"] = response_time_ms ? json::Value(*response_time_ms) : json::Value(nullptr);
  out["httpStatus"] = http_status ? json::Value(*http_status) : json::Value(nullptr);
  out["testedAt"] = tested_at;
  out["retryCount"] = retry_count;
  if (error_kind) {
    out["errorKind"] = std::string(tallowby::proxy::upstream_error_kind_text(*error_kind));
  }
  return out;
}

Result<std::string> resolve_check_base_url(AppType app, const models::Provider& provider,
                                           const core::ServiceEndpoints& ep) {
  if (services::provider::is_official(provider)) {
    return fail(AppError::message(std::string(kOfficialRefusal)));
  }
  const auto vendor_bases = tallowby::proxy::providers::vendor_bases_from(ep);
  const json::Value& s = provider.settings_config;
  switch (app) {
    case AppType::Claude:
    case AppType::Codex:
    case AppType::GrokBuild:
    case AppType::Gemini:
      return from_adapter(*tallowby::proxy::providers::get_adapter(app), provider, vendor_bases);
    case AppType::ClaudeDesktop:
      return from_adapter(tallowby::proxy::providers::kClaudeAdapter, provider, vendor_bases);
    case AppType::OpenCode:
      return opencode_base_url(provider, ep);
    case AppType::OpenClaw:
      if (auto url = trimmed_at(s, "/baseUrl")) {
        return *url;
      }
      return fail(AppError::localized("openclaw_base_url_missing", "OpenClaw 供应商缺少 baseUrl",
                                      "OpenClaw provider is missing `baseUrl`"));
    case AppType::Hermes:
      if (auto url = trimmed_at(s, "/base_url")) {
        return *url;
      }
      return fail(AppError::localized("hermes_base_url_missing", "Hermes 供应商缺少 base_url",
                                      "Hermes provider is missing `base_url`"));
    case AppType::Pi:
      return pi_provider_request_url(s);
    case AppType::Agy: {
      if (provider.meta && provider.meta->partner_promotion_key == "google-official") {
        return fail(AppError::message(std::string(kOfficialRefusal)));
      }
      auto base = tallowby::proxy::providers::kGeminiAdapter.base_url(provider, vendor_bases);
      if (base && !core::trim_white_space(*base).empty()) {
        return std::move(*base);
      }
      return ep.gemini_api;
    }
    case AppType::Omp:
      return tools::omp::omp_provider_request_url(s);
    case AppType::Copilot:
      if (services::provider::detail::lacks_provider_object(provider)) {
        return fail(AppError::message(std::string(kOfficialRefusal)));
      }
      if (auto url = trimmed_at(s, "/provider/baseUrl")) {
        return *url;
      }
      return fail(
          AppError::message("The bring-your-own-model endpoint (provider.baseUrl) is empty"));
    case AppType::ZCode:
      if (auto url = trimmed_at(s, "/options/baseURL")) {
        return without_trailing_slashes(std::move(*url));
      }
      return fail(AppError::message("ZCode provider is missing options.baseURL"));
    case AppType::Qoder:
      if (auto url = trimmed_at(s, "/baseUrl")) {
        return without_trailing_slashes(std::move(*url));
      }
      return fail(AppError::message("Qoder provider is missing baseUrl"));
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::WorkBuddy:
    case AppType::Codebuddy:
      break;
  }
  return fail(AppError::invalid_input(
      fmt::format("{} does not support proxy adapters", models::app_type_id(app))));
}

ProbeOutcome probe_failure_from_error(const tallowby::proxy::SendError& error) {
  ProbeOutcome out;
  out.kind = kind_of(error);
  switch (error.failure) {
    case tallowby::proxy::SendFailure::Timeout:
    case tallowby::proxy::SendFailure::HeadDeadline:
      out.message = "Request timeout";
      break;
    case tallowby::proxy::SendFailure::ConnectionRefused:
    case tallowby::proxy::SendFailure::Connect:
      out.message = fmt::format("Connection failed: {}", error.text);
      break;
    default:
      out.message = error.text;
      break;
  }
  return out;
}

StreamCheckResult build_check_result(const ProbeOutcome& outcome, std::uint64_t elapsed_ms,
                                     std::uint64_t degraded_threshold_ms, std::int64_t now_secs) {
  StreamCheckResult r;
  r.response_time_ms = elapsed_ms;
  r.tested_at = now_secs;
  if (outcome.answered) {
    r.success = true;
    r.message = "Reachable";
    r.http_status = *outcome.answered;
    r.status = elapsed_ms > degraded_threshold_ms ? CheckStatus::Degraded : CheckStatus::Operational;
  } else {
    r.status = CheckStatus::Failed;
    r.message = outcome.message;
    r.error_kind = outcome.kind;
  }
  return r;
}

bool is_timeout_like(const StreamCheckResult& result) {
  if (result.error_kind == UpstreamErrorKind::Timeout) {
    return true;
  }
  const std::string lower = core::unicode_lower(result.message);
  return lower.find("timeout") != std::string::npos || lower.find("abort") != std::string::npos ||
         lower.find("timed out") != std::string::npos;
}

awaitable<Result<StreamCheckResult>> check_provider(CheckEnv env, AppType app,
                                                    models::Provider provider,
                                                    std::optional<std::string> copilot_endpoint) {
  const auto epoch = [&env] {
    return env.epoch_seconds ? env.epoch_seconds()
                             : std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  };
  StreamCheckResult result;
  for (std::uint32_t attempt = 0; attempt <= env.config.max_retries; ++attempt) {
    const auto start = env.clock();
    std::string base;
    if (copilot_endpoint) {
      base = *copilot_endpoint;
    } else {
      base = CO_TRY(resolve_check_base_url(app, provider, env.endpoints));
    }
    auto client = env.client_for(base);
    if (!client) {
      co_return fail(AppError::message(std::move(client.error())));
    }
    const auto user_agent = tallowby::proxy::forwarder::configured_user_agent(
        provider.meta ? provider.meta->custom_user_agent : std::nullopt);
    const std::string url(core::trim_white_space(base));
    ProbeOutcome outcome;
    if (url.empty()) {
      outcome.message = "base_url 为空";
    } else {
      tallowby::proxy::HttpClientRequest req{.method = "GET", .url = url};
      req.headers.push_back({"accept", "*/*"});
      req.headers.push_back({"accept-encoding", "identity"});
      if (user_agent) {
        req.headers.push_back({"user-agent", *user_agent});
      }
      req.timeout = std::chrono::seconds(env.config.timeout_secs);
      auto sent = co_await (*client)->send(std::move(req));
      if (sent) {
        outcome.answered = sent->status;  // the body is dropped unread
      } else {
        outcome = probe_failure_from_error(sent.error());
      }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock() - start);
    result = build_check_result(outcome, static_cast<std::uint64_t>(elapsed.count()),
                                env.config.degraded_threshold_ms, epoch());
    result.retry_count = attempt;
    if (result.success) {
      co_return result;
    }
    if (!(is_timeout_like(result) && attempt < env.config.max_retries)) {
      co_return result;
    }
  }
  co_return result;
}

}  // namespace tallowby::services::stream_check
