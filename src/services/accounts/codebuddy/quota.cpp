#include "services/accounts/codebuddy/quota.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "models/record_impl.hpp"
#include "proxy/error.hpp"
#include "proxy/http_client.hpp"
#include "proxy/upstream_body.hpp"
#include "services/accounts/codebuddy/values.hpp"
#include "services/accounts/workbuddy/billing.hpp"

namespace tallowby::services::accounts::codebuddy {

namespace {

namespace wb = workbuddy;

std::optional<std::string> trimmed_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  const std::string_view t = core::trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::int64_t> time_with_fallback(const json::Value& auth, std::string_view at,
                                               std::string_view in) {
  if (auto t = parse_codebuddy_time_millis(json::find_member(auth, at))) {
    return t;
  }
  auto base = parse_codebuddy_time_millis(json::find_member(auth, "lastRefreshTime"));
  auto span = json_positive_number(json::find_member(auth, in));
  if (base && span) {
    return add_seconds_millis(*base, *span);
  }
  return std::nullopt;
}

std::optional<double> signed_number(const json::Value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number()) {
    return v->get<double>();
  }
  if (v->is_string()) {
    std::string_view t = core::trim_white_space(v->get_ref<const std::string&>());
    double d = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size()) {
      return d;
    }
  }
  return std::nullopt;
}

const json::Value* first_of(const json::Value& o, std::string_view a, std::string_view b) {
  if (const json::Value* v = json::find_member(o, a)) {
    return v;
  }
  return json::find_member(o, b);
}

std::expected<json::Value, std::string> envelope_data(std::string_view body) {
  Envelope e = read_codebuddy_envelope(body);
  if (auto* text = std::get_if<std::string>(&e)) {
    return std::unexpected(*text);
  }
  if (std::holds_alternative<NoData>(e)) {
    return std::unexpected(std::string("CodeBuddy 没有返回额度"));
  }
  return std::get<json::Value>(std::move(e));
}

}  // namespace

const models::RecordDesc<CodebuddyQuota>& record_desc(models::Tag<CodebuddyQuota>) {
  using Q = CodebuddyQuota;
  static const auto d = models::record<Q>("CodebuddyQuota")
                            .field("credentialStatus", &Q::credential_status)
                            .field("success", &Q::success)
                            .field("planName", &Q::plan_name, models::WriteAlways{})
                            .field("isPaid", &Q::is_paid)
                            .field("enterprise", &Q::enterprise)
                            .field("unlimited", &Q::unlimited)
                            .field("total", &Q::total)
                            .field("remaining", &Q::remaining)
                            .field("used", &Q::used)
                            .field("expiries", &Q::expiries, models::WriteAlways{})
                            .field("error", &Q::error, models::WriteAlways{})
                            .field("queriedAt", &Q::queried_at);
  return d;
}

std::optional<CodebuddyQuotaCredentials> read_codebuddy_quota_credentials(std::string_view raw) {
  auto parsed = json::parse(raw);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const json::Value* auth = json::find_member(*parsed, "auth");
  const json::Value* account = json::find_member(*parsed, "account");
  if (auth == nullptr || !auth->is_object() || account == nullptr || !account->is_object()) {
    return std::nullopt;
  }
  CodebuddyQuotaCredentials c;
  const json::Value* uid = json::find_member(*account, "uid");
  if (auto text = trimmed_text(uid)) {
    c.uid = *text;
  } else if (uid != nullptr && uid->is_number()) {
    c.uid = json::dump_compact(*uid);
  } else {
    return std::nullopt;
  }
  auto token = trimmed_text(json::find_member(*auth, "accessToken"));
  if (!token) {
    return std::nullopt;
  }
  c.access_token = std::move(*token);
  c.expires_at = time_with_fallback(*auth, "expiresAt", "expiresIn");
  c.refresh_expires_at = time_with_fallback(*auth, "refreshExpiresAt", "refreshExpiresIn");
  c.domain = trimmed_text(json::find_member(*auth, "domain"));
  c.enterprise_id = trimmed_text(json::find_member(*account, "enterpriseId"));
  return c;
}

std::vector<std::string> codebuddy_known_sites(const core::ServiceEndpoints& e) {
  return {e.codebuddy_site_cn,         e.codebuddy_site_intl,          e.workbuddy_site_cn,
          e.coding_copilot_site,       e.coding_copilot_site_staging,  e.coding_copilot_site_alt,
          e.coding_copilot_site_alt_staging};
}

std::optional<std::string> codebuddy_quota_base_url(const std::optional<std::string>& domain,
                                                    const core::ServiceEndpoints& endpoints) {
  if (!domain) {
    return std::nullopt;
  }
  std::string host(core::trim_white_space(*domain));
  while (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  host = core::ascii_lower(host);
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  for (const auto& site : codebuddy_known_sites(endpoints)) {
    if (site.empty()) {
      continue;
    }
    if (host == site || (host.size() > site.size() && host.ends_with(site) &&
                         host[host.size() - site.size() - 1] == '.')) {
      std::string origin = "https://" + host;
      if (!endpoints.codebuddy_billing_port.empty()) {
        origin += ":" + endpoints.codebuddy_billing_port;
      }
      return origin;
    }
  }
  return std::nullopt;
}

Envelope read_codebuddy_envelope(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::string("CodeBuddy 返回的内容认不出");
  }
  if (!parsed->is_object()) {
    return NoData{};
  }
  std::int64_t code = 0;
  if (const json::Value* c = json::find_member(*parsed, "code")) {
    if (c->is_number_unsigned()) {
      const auto u = c->get<std::uint64_t>();
      code = u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    } else if (c->is_number_integer()) {
      code = c->get<std::int64_t>();
    }
  }
  if (code != 0) {
    const json::Value* msg = json::find_member(*parsed, "msg");
    if (msg == nullptr) {
      msg = json::find_member(*parsed, "message");
    }
    if (msg != nullptr && msg->is_string()) {
      std::string text = core::first_chars(msg->get_ref<const std::string&>(), 200);
      if (!text.empty()) {
        return text;
      }
    }
    return fmt::format("code {}", code);
  }
  if (const json::Value* data = json::find_member(*parsed, "data"); data && data->is_object()) {
    return *data;
  }
  return NoData{};
}

std::expected<CodebuddyQuotaFigures, std::string> parse_codebuddy_personal_quota(
    std::string_view body) {
  auto data = envelope_data(body);
  if (!data) {
    return std::unexpected(data.error());
  }
  CodebuddyQuotaFigures f;
  if (const json::Value* packages = json::find_member(*data, "Packages");
      packages && packages->is_array()) {
    for (const auto& p : *packages) {
      if (!p.is_object()) {
        continue;
      }
      f.total += wb::positive_number(json::find_member(p, "CycleTotalCapacity"));
      f.remaining += wb::positive_number(json::find_member(p, "CycleRemainCapacity"));
      f.used += wb::positive_number(json::find_member(p, "CycleUsedCapacity"));
    }
  }
  f.plan_name = trimmed_text(json::find_member(*data, "SubscriptionPackageName"));
  if (const json::Value* paid = json::find_member(*data, "IsPaidUser"); paid && paid->is_boolean()) {
    f.is_paid = paid->get<bool>();
  }
  return f;
}

std::expected<CodebuddyQuotaFigures, std::string> parse_codebuddy_enterprise_quota(
    std::string_view body, std::int64_t now_ms) {
  auto data = envelope_data(body);
  if (!data) {
    return std::unexpected(data.error());
  }
  CodebuddyQuotaFigures f;
  const json::Value* limit = first_of(*data, "limit_num", "limitNum");
  auto signed_limit = signed_number(limit);
  f.unlimited = signed_limit && *signed_limit < 0;
  f.total = f.unlimited ? 0 : wb::positive_number(limit);
  f.used = wb::positive_number(first_of(*data, "used_num", "credit"));
  f.remaining = f.unlimited ? 0 : std::max(f.total - f.used, 0.0);
  f.is_paid = true;
  f.enterprise = true;
  f.expiries.emplace();
  if (auto e = wb::enterprise_credit_expiry(*data, f.remaining, f.unlimited, now_ms)) {
    f.expiries->push_back(*e);
  }
  return f;
}

CodebuddyQuota codebuddy_quota_success(CodebuddyQuotaFigures f) {
  CodebuddyQuota q;
  q.credential_status = CredentialStatus::Valid;
  q.success = true;
  q.plan_name = std::move(f.plan_name);
  q.is_paid = f.is_paid;
  q.enterprise = f.enterprise;
  q.unlimited = f.unlimited;
  q.total = f.total;
  q.remaining = f.remaining;
  q.used = f.used;
  q.expiries = std::move(f.expiries);
  q.queried_at = now_millis();
  return q;
}

CodebuddyQuota codebuddy_quota_failure(CredentialStatus status, std::string error) {
  CodebuddyQuota q;
  q.credential_status = status;
  q.error = std::move(error);
  q.queried_at = now_millis();
  return q;
}

std::string normalise_quota_language(const std::optional<std::string>& lang) {
  if (!lang) {
    return "zh";
  }
  return core::ascii_lower(*lang).starts_with("zh") ? "zh" : "en";
}

awaitable<std::variant<BillingReply, CodebuddyQuota>> request_codebuddy_billing(
    const CodebuddyBillingEnv& env, std::string origin, std::string path, std::string lang,
    CodebuddyQuotaCredentials credentials, json::Value body) {
  proxy::HttpClientRequest request;
  request.method = "POST";
  request.url = origin + path;
  request.headers = {{"Authorization", "Bearer " + credentials.access_token},
                     {"X-User-Id", credentials.uid},
                     {"X-Product", "SaaS"},
                     {"Accept", "application/json"},
                     {"Accept-Language", lang},
                     {"User-Agent", std::string("tallowby/") + core::kAppVersion}};
  if (credentials.domain) {
    request.headers.push_back({"X-Domain", *credentials.domain});
  }
  if (credentials.enterprise_id) {
    request.headers.push_back({"X-Enterprise-Id", *credentials.enterprise_id});
    request.headers.push_back({"X-Tenant-Id", *credentials.enterprise_id});
  }
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::make_shared<const std::string>(json::dump_compact(body));
  request.timeout = env.timeout;
  auto sent = co_await env.client->send(std::move(request));
  if (!sent) {
    TLOG_WARN(kQuotaLogTarget, "[CodebuddyAccount] 查询额度失败: {}", sent.error().text);
    const bool timed_out = sent.error().failure == proxy::SendFailure::Timeout ||
                           sent.error().failure == proxy::SendFailure::HeadDeadline;
    co_return codebuddy_quota_failure(
        CredentialStatus::Valid,
        timed_out ? "查询 CodeBuddy 额度超时" : "连不上 CodeBuddy，没查到额度");
  }
  if (sent->status == 401) {
    co_return codebuddy_quota_failure(CredentialStatus::Expired, "CodeBuddy 登录已失效");
  }
  const std::uint16_t status = sent->status;
  auto collected = co_await proxy::collect_upstream_body(std::move(sent->body), kBillingBodyLimit,
                                                         nullptr);
  if (!collected) {
    if (collected.error().kind == proxy::ProxyErrorKind::UpstreamBodyTooLarge) {
      co_return codebuddy_quota_failure(CredentialStatus::Valid, "CodeBuddy 返回的内容太大");
    }
    TLOG_WARN(kQuotaLogTarget, "[CodebuddyAccount] 读取额度响应失败: {}",
              collected.error().display());
    co_return codebuddy_quota_failure(CredentialStatus::Valid, "没读到 CodeBuddy 的响应");
  }
  co_return BillingReply{status, std::move(collected->bytes)};
}

std::expected<std::vector<models::WorkBuddyCreditExpiry>, std::string>
parse_codebuddy_credit_expiries(const std::vector<std::string>& bodies, std::int64_t now_ms) {
  return wb::parse_credit_expiries(bodies, now_ms);
}

awaitable<Result<CodebuddyQuota>> codebuddy_account_quota(
    std::shared_ptr<CodebuddyAccountState> state, CodebuddyBillingEnv env, std::string account_id,
    std::optional<std::string> lang, bool force) {
  const std::string language = normalise_quota_language(lang);
  const auto key = std::make_pair(account_id, language);
  if (!force) {
    std::lock_guard guard(state->quota_mutex);
    auto it = state->quota_cache.find(key);
    if (it != state->quota_cache.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                         it->second.first)
                .count() <= kQuotaCacheSeconds) {
      co_return it->second.second;
    }
  }
  // The store step: the active account's newest tokens, then a copy of the account's sign-in.
  auto read_raw = runtime::erased_job([state, account_id]() -> Result<std::string> {
    std::lock_guard guard(state->store_mutex);
    CodebuddyLogin login = read_codebuddy_login(*state);
    auto [current, changed] = upsert_codebuddy_account(state->store, login, false);
    if (changed) {
      TRY_VOID(save_codebuddy_accounts(*state));
    }
    auto it = state->store.accounts.find(account_id);
    if (it == state->store.accounts.end() || !it->second.raw.plain) {
      return fail(AppError::message(fmt::format("找不到这个 CodeBuddy 账号: {}", account_id)));
    }
    return *it->second.raw.plain;
  });
  Result<std::string> raw = co_await runtime::blocking_try(std::move(read_raw));
  if (!raw) {
    co_return fail(std::move(raw.error()));
  }
  auto credentials = read_codebuddy_quota_credentials(*raw);
  if (!credentials) {
    co_return codebuddy_quota_failure(CredentialStatus::ParseError, "这个账号的登录信息认不出");
  }
  const std::int64_t now = now_millis();
  if (credentials->refresh_expires_at && now >= *credentials->refresh_expires_at) {
    co_return codebuddy_quota_failure(CredentialStatus::Expired, "CodeBuddy 登录已过期");
  }
  if (credentials->expires_at && now >= *credentials->expires_at) {
    co_return codebuddy_quota_failure(CredentialStatus::RefreshPending, "令牌待 CodeBuddy 续期");
  }
  auto origin = codebuddy_quota_base_url(credentials->domain, env.endpoints);
  if (!origin) {
    co_return codebuddy_quota_failure(CredentialStatus::Valid,
                                      "认不出这个账号的站点，没有查询额度");
  }
  const bool enterprise = credentials->enterprise_id.has_value();
  const std::string path(enterprise ? wb::kEnterpriseUsagePath : wb::kSummaryPath);
  auto answer = co_await request_codebuddy_billing(env, *origin, path, language, *credentials,
                                                   json::Value::object());
  if (auto* finished = std::get_if<CodebuddyQuota>(&answer)) {
    co_return std::move(*finished);
  }
  BillingReply reply = std::get<BillingReply>(std::move(answer));
  auto figures = enterprise ? parse_codebuddy_enterprise_quota(reply.body, now_millis())
                            : parse_codebuddy_personal_quota(reply.body);
  if (!figures) {
    TLOG_WARN(kQuotaLogTarget, "[CodebuddyAccount] 额度查询被拒: HTTP {} {}", reply.status,
              figures.error());
    co_return codebuddy_quota_failure(CredentialStatus::Valid, figures.error());
  }
  if (reply.status < 200 || reply.status > 299) {
    co_return codebuddy_quota_failure(CredentialStatus::Valid,
                                      fmt::format("HTTP {}", reply.status));
  }
  if (!enterprise) {
    std::vector<std::string> bodies;
    std::vector<wb::BillingRequest> extras =
        wb::credit_expiry_requests(reply.body, wb::local_date_text());
    for (auto& extra : extras) {
      auto got = co_await request_codebuddy_billing(env, *origin, extra.path, language,
                                                    *credentials, std::move(extra.body));
      if (auto* failed = std::get_if<CodebuddyQuota>(&got)) {
        TLOG_WARN(kQuotaLogTarget, "[CodebuddyAccount] 查积分到期时间失败: {}",
                  failed->error.value_or(""));
        continue;
      }
      auto& ok = std::get<BillingReply>(got);
      if (ok.status < 200 || ok.status > 299) {
        TLOG_WARN(kQuotaLogTarget, "[CodebuddyAccount] 查积分到期时间失败: HTTP {}", ok.status);
        continue;
      }
      bodies.push_back(std::move(ok.body));
    }
    auto expiries = parse_codebuddy_credit_expiries(bodies, now_millis());
    if (expiries) {
      figures->expiries = std::move(*expiries);
    } else {
      TLOG_WARN(kQuotaLogTarget, "[CodebuddyAccount] 积分到期时间认不出: {}", expiries.error());
    }
  }
  CodebuddyQuota result = codebuddy_quota_success(std::move(*figures));
  {
    std::lock_guard guard(state->quota_mutex);
    state->quota_cache[key] = {std::chrono::steady_clock::now(), result};
  }
  co_return result;
}

}  // namespace tallowby::services::accounts::codebuddy

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::codebuddy::CodebuddyQuota);
