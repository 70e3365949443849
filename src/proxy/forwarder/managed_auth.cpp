#include "proxy/forwarder/managed_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>

#include "core/deadline.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "models/provider_auth.hpp"
#include "proxy/codex_quota_protection.hpp"
#include "proxy/forwarder/attempt_utils.hpp"
#include "proxy/forwarder/vendor_ops.hpp"
#include "proxy/rate_limit_headers.hpp"
#include "proxy/url_parts.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::proxy::forwarder {
namespace {

namespace asio = boost::asio;
using providers::AuthScheme;

constexpr std::string_view kTarget = "tallowby_lib::proxy::forwarder::managed_auth";

constexpr std::string_view kOfficialLoginMissing =
    "Codex 官方登录不可用，请先在 Codex 中完成 ChatGPT 登录";
constexpr std::string_view kOfficialLoginPlaceholder =
    "已切换到 OpenAI 官方供应商，但这个请求仍按第三方供应商的配置发出。如果这是切换前用第三方供应商"
    "创建的旧会话，它会一直沿用原供应商，重启也无效，请新建会话继续；否则请重启 Codex "
    "以加载官方登录配置";
constexpr std::string_view kOfficialLoginWrongAccount =
    "当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试";

ProxyError auth_error(std::string text) {
  return ProxyError::with_text(ProxyErrorKind::AuthError, std::move(text));
}

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

// The header's first value when it is visible ASCII and not blank, trimmed.
std::optional<std::string_view> usable_header(const HeaderList& headers, std::string_view name) {
  auto v = header_value(headers, name);
  if (!v || !is_visible_header_value(*v)) {
    return std::nullopt;
  }
  std::string_view t = trim(*v);
  return t.empty() ? std::nullopt : std::optional(t);
}

struct Origin {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::uint16_t port = 0;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parts = url_parts(url);
  if (!parts->is_uri || !parts->has_scheme || parts->host_address.empty()) {
    return std::nullopt;
  }
  Origin o{core::ascii_lower(parts->scheme), core::ascii_lower(parts->host_address), 0};
  if (parts->has_port) {
    o.port = parts->port_number;
  } else if (o.scheme == "https") {
    o.port = 443;
  } else if (o.scheme == "http") {
    o.port = 80;
  }
  return o;
}

std::string path_of(std::string_view url) {
  auto parts = url_parts(url);
  std::string_view target = parts->encoded_target;
  return std::string(target.substr(0, target.find('?')));
}

// The Copilot API domain the configured origin lies in: the public one when it is below it,
// else the configured host itself.
std::string copilot_api_domain(const Origin& configured) {
  return host_in_domain(configured.host, models::kGithubCopilotApiDomain)
             ? std::string(models::kGithubCopilotApiDomain)
             : configured.host;
}

// The vendors' origins, parsed once per thread while the bases stay the same: every request
// checks against them, and parsing them each time would also push the request's own URLs out of
// the parsed-URL cache.
struct VendorOrigins {
  std::optional<Origin> chatgpt;
  std::optional<Origin> xai;
  std::optional<Origin> copilot;
  std::string copilot_domain;
};

const VendorOrigins& vendor_origins(const providers::VendorBases& bases) {
  thread_local struct {
    bool filled = false;
    providers::VendorBases bases;
    VendorOrigins origins;
  } last;
  if (!last.filled || last.bases.chatgpt_codex != bases.chatgpt_codex ||
      last.bases.xai_api != bases.xai_api || last.bases.copilot_api != bases.copilot_api) {
    last.origins.chatgpt = origin_of(bases.chatgpt_codex);
    last.origins.xai = origin_of(bases.xai_api);
    last.origins.copilot = origin_of(bases.copilot_api);
    last.origins.copilot_domain =
        last.origins.copilot ? copilot_api_domain(*last.origins.copilot) : std::string();
    last.bases = bases;
    last.filled = true;
  }
  return last.origins;
}

bool same_origin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string account_label(const std::optional<std::string>& bound, const std::string& used) {
  return bound ? used : std::string("default");
}

awaitable<ProxyResult<ManagedCredential>> copilot_credential(const ManagedAccounts* accounts,
                                                             const models::Provider& provider,
                                                             providers::UpstreamCredential& cred) {
  if (accounts == nullptr || !accounts->copilot_token) {
    TLOG_ERROR(kTarget, "[Copilot] AppHandle 不可用");
    co_return std::unexpected(auth_error("GitHub Copilot 认证不可用（无 AppHandle）"));
  }
  std::optional<std::string> bound = bound_account(provider, "github_copilot");
  if (bound) {
    TLOG_DEBUG(kTarget, "[Copilot] 使用指定账号 {} 获取 token", *bound);
  } else {
    TLOG_DEBUG(kTarget, "[Copilot] 使用默认账号获取 token");
  }
  AccountResult<AccountToken> token = co_await accounts->copilot_token(bound);
  if (!token) {
    TLOG_ERROR(kTarget, "[Copilot] 获取 Copilot token 失败 (account={}): {}",
               bound.value_or("default"), token.error());
    co_return std::unexpected(auth_error("GitHub Copilot 认证失败: " + token.error()));
  }
  TLOG_DEBUG(kTarget, "[Copilot] 成功获取 Copilot token (account={})",
             account_label(bound, token->account_id));
  cred.key = token->token;
  ManagedCredential out;
  out.copilot = std::move(*token);
  co_return out;
}

awaitable<ProxyResult<ManagedCredential>> codex_credential(const ManagedAccounts* accounts,
                                                           const models::Provider& provider,
                                                           providers::UpstreamCredential& cred) {
  if (accounts == nullptr || !accounts->codex_access_token || !accounts->codex_default_account ||
      !accounts->codex_chatgpt_account_id) {
    TLOG_ERROR(kTarget, "[CodexOAuth] AppHandle 不可用");
    co_return std::unexpected(missing_codex_app_handle());
  }
  std::optional<std::string> bound = bound_account(provider, "codex_oauth");
  std::optional<std::string> account = bound;
  if (!account) {
    std::optional<std::string> fallback = co_await accounts->codex_default_account();
    account = std::move(fallback);
  }
  if (!account) {
    co_return std::unexpected(auth_error("Codex OAuth 认证失败: 无可用的 ChatGPT 账号"));
  }
  TLOG_DEBUG(kTarget, "[CodexOAuth] 使用指定账号 {} 获取 token", *account);
  AccountResult<std::string> token = co_await accounts->codex_access_token(*account);
  if (!token) {
    TLOG_ERROR(kTarget, "[CodexOAuth] 获取 access_token 失败: {}", token.error());
    co_return std::unexpected(auth_error("Codex OAuth 认证失败: " + token.error()));
  }
  AccountResult<std::string> chatgpt = co_await accounts->codex_chatgpt_account_id(*account);
  if (!chatgpt) {
    co_return std::unexpected(auth_error("Codex OAuth 账号解析失败: " + chatgpt.error()));
  }
  TLOG_DEBUG(kTarget, "[CodexOAuth] 成功获取 access_token (account={})",
             account_label(bound, *account));
  cred.key = std::move(*token);
  ManagedCredential out;
  out.chatgpt_account_id = std::move(*chatgpt);
  out.managed_session = true;
  co_return out;
}

awaitable<ProxyResult<ManagedCredential>> xai_credential(const ManagedAccounts* accounts,
                                                         const models::Provider& provider,
                                                         providers::UpstreamCredential& cred) {
  if (accounts == nullptr || !accounts->xai_access_token || !accounts->xai_default_account) {
    co_return std::unexpected(auth_error("xAI OAuth 认证不可用（无 AppHandle）"));
  }
  std::optional<std::string> bound = bound_account(provider, "xai_oauth");
  AccountResult<std::string> account = std::unexpected(std::string());
  if (bound) {
    account = *bound;
  } else {
    AccountResult<std::string> fallback = co_await accounts->xai_default_account();
    account = std::move(fallback);
  }
  AccountResult<std::string> token = std::unexpected(std::string());
  if (account) {
    AccountResult<std::string> got = co_await accounts->xai_access_token(*account);
    token = std::move(got);
  } else {
    token = std::unexpected(account.error());
  }
  if (!token) {
    TLOG_ERROR(kTarget, "[XaiOAuth] 获取 access_token 失败: {}", token.error());
    co_return std::unexpected(auth_error("xAI OAuth 认证失败: " + token.error()));
  }
  TLOG_DEBUG(kTarget, "[XaiOAuth] 成功获取 access_token (account={})",
             account_label(bound, *account));
  cred.key = std::move(*token);
  co_return ManagedCredential{};
}

awaitable<std::optional<models::SubscriptionQuota>> usage_query(
    const ManagedAccounts& accounts, std::string token, std::optional<std::string> account_id) {
  std::optional<models::SubscriptionQuota> out;
  try {
    AccountResult<models::SubscriptionQuota> got =
        co_await accounts.codex_usage(std::move(token), std::move(account_id));
    if (got) {
      out = std::move(*got);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      TLOG_WARN(kTarget, "[CodexOAuth] usage query failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    TLOG_WARN(kTarget, "[CodexOAuth] usage query failed: {}", e.what());
  }
  co_return out;
}

// The usage of the login, or none when the query failed or did not end within the time-out; a
// query still running then is cancelled and has ended when this returns.
awaitable<std::optional<models::SubscriptionQuota>> usage_within_timeout(
    const ManagedAccounts& accounts, std::string token, std::optional<std::string> account_id) {
  std::optional<std::optional<models::SubscriptionQuota>> done = co_await runtime::within(
      kCodexUsageQueryTimeout, usage_query(accounts, std::move(token), std::move(account_id)));
  if (!done) {
    co_return std::nullopt;
  }
  co_return std::move(*done);
}

}  // namespace

bool is_managed_scheme(AuthScheme scheme) {
  return scheme == AuthScheme::CopilotToken || scheme == AuthScheme::CodexLogin ||
         scheme == AuthScheme::XaiLogin;
}

std::optional<std::string> bound_account(const models::Provider& provider,
                                         std::string_view auth_provider) {
  if (!provider.meta) {
    return std::nullopt;
  }
  std::optional<std::string> id = provider.meta->bound_account_id(auth_provider);
  if (!id) {
    return std::nullopt;
  }
  std::string_view t = trim(*id);
  return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

awaitable<ProxyResult<ManagedCredential>> resolve_managed_credential(
    const ManagedAccounts* accounts, const models::Provider& provider,
    providers::UpstreamCredential& credential) {
  ProxyResult<ManagedCredential> out = ManagedCredential{};
  switch (credential.scheme) {
    case AuthScheme::CopilotToken: {
      ProxyResult<ManagedCredential> got =
          co_await copilot_credential(accounts, provider, credential);
      out = std::move(got);
      break;
    }
    case AuthScheme::CodexLogin: {
      ProxyResult<ManagedCredential> got =
          co_await codex_credential(accounts, provider, credential);
      out = std::move(got);
      break;
    }
    case AuthScheme::XaiLogin: {
      ProxyResult<ManagedCredential> got = co_await xai_credential(accounts, provider, credential);
      out = std::move(got);
      break;
    }
    default:
      co_return out;
  }
  if (out) {
    credential.oauth_access_token.reset();
  }
  co_return out;
}

std::optional<ProxyError> check_managed_token_host(
    AuthScheme scheme, std::string_view url, const providers::VendorBases& bases,
    const std::optional<std::string>& copilot_endpoint) {
  if (!is_managed_scheme(scheme)) {
    return std::nullopt;
  }
  std::optional<Origin> target = origin_of(url);
  const VendorOrigins& vendors = vendor_origins(bases);
  bool allowed = false;
  if (target) {
    if (scheme == AuthScheme::CodexLogin) {
      allowed = vendors.chatgpt && same_origin(*vendors.chatgpt, *target);
    } else if (scheme == AuthScheme::XaiLogin) {
      allowed = vendors.xai && same_origin(*vendors.xai, *target);
    } else {
      const std::optional<Origin>& vendor = vendors.copilot;
      allowed = vendor && vendor->scheme == target->scheme && vendor->port == target->port &&
                host_in_domain(target->host, vendors.copilot_domain);
      if (!allowed && copilot_endpoint) {
        auto own = origin_of(*copilot_endpoint);
        allowed = own && same_origin(*own, *target);
      }
    }
  }
  if (allowed) {
    return std::nullopt;
  }
  return auth_error(fmt::format("Managed account token is only sent to its vendor's hosts: {}",
                                target ? target->host : std::string(url_parts(url)->encoded_host)));
}

std::optional<ProxyError> guard_proxy_managed_placeholder(std::string_view url,
                                                          const HeaderList& headers,
                                                          const providers::VendorBases& bases) {
  // Almost no request carries the placeholder: the headers are searched for it (before a value
  // is checked to be visible text) before the URL is looked at.
  const bool placeholder = std::ranges::any_of(headers, [](const Header& h) {
    return h.value.find(kProxyManagedPlaceholder) != std::string::npos &&
           is_visible_header_value(h.value);
  });
  if (!placeholder) {
    return std::nullopt;
  }
  std::optional<Origin> target = origin_of(url);
  if (!target) {
    return std::nullopt;
  }
  const VendorOrigins& vendors = vendor_origins(bases);
  bool applies = host_in_domain(target->host, models::kGithubCopilotApiDomain) ||
                 (vendors.copilot && host_in_domain(target->host, vendors.copilot_domain));
  if (!applies) {
    const std::string path = path_of(url);
    applies = (vendors.xai && target->host == vendors.xai->host && path.starts_with("/v1/")) ||
              (vendors.chatgpt && target->host == vendors.chatgpt->host &&
               path.starts_with("/backend-api/codex"));
  }
  if (!applies) {
    return std::nullopt;
  }
  return auth_error(
      "Managed account proxy auth was not resolved; PROXY_MANAGED must not be sent upstream");
}

std::optional<std::string> bearer_token_from_authorization(const HeaderList& tool_headers) {
  auto v = header_value(tool_headers, "authorization");
  if (!v || !is_visible_header_value(*v)) {
    return std::nullopt;
  }
  std::vector<std::string_view> words;
  std::string_view rest = trim(*v);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(" \t");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    rest = trim(rest.substr(end));
  }
  if (words.size() != 2 || !core::ascii_iequals(words[0], "bearer")) {
    return std::nullopt;
  }
  return std::string(words[1]);
}

std::optional<ProxyError> check_codex_official_login_request(
    const HeaderList& tool_headers, const models::Provider& provider,
    const std::optional<std::string>& expected_account_id, bool token_matches_bound_login) {
  std::optional<std::string_view> authorization = usable_header(tool_headers, "authorization");
  if (!authorization) {
    return auth_error(std::string(kOfficialLoginMissing));
  }
  if (authorization->find(kProxyManagedPlaceholder) != std::string_view::npos) {
    return auth_error(std::string(kOfficialLoginPlaceholder));
  }
  if (!bound_account(provider, "codex_oauth")) {
    return std::nullopt;
  }
  std::optional<std::string_view> sent = usable_header(tool_headers, "chatgpt-account-id");
  const bool account_matches =
      expected_account_id ? sent && *sent == trim(*expected_account_id) : !sent;
  if (token_matches_bound_login && account_matches) {
    return std::nullopt;
  }
  return auth_error(std::string(kOfficialLoginWrongAccount));
}

Status validate_settings(const settings::CodexQuotaProtection& protection) {
  return settings::validate_codex_quota_protection(protection);
}

awaitable<ProxyResult<CodexGatePass>> codex_official_gate(const ManagedAccounts* accounts,
                                                          const models::Provider& provider,
                                                          const HeaderList& tool_headers,
                                                          std::string_view method,
                                                          const json::Value& body,
                                                          CodexRateLimitCache& store) {
  const settings::AppSettings settings = settings::settings_snapshot();
  if (settings.codex_proxy_without_official_login) {
    co_return std::unexpected(ProxyError::of(ProxyErrorKind::CodexOfficialLoginPaused));
  }
  const std::optional<std::string> bearer = bearer_token_from_authorization(tool_headers);
  std::optional<std::string> expected;
  bool session_matches = false;
  if (std::optional<std::string> bound = bound_account(provider, "codex_oauth")) {
    if (accounts == nullptr || !accounts->codex_chatgpt_account_id ||
        !accounts->codex_live_login_holds_token) {
      co_return std::unexpected(missing_codex_app_handle());
    }
    AccountResult<std::string> id = co_await accounts->codex_chatgpt_account_id(*bound);
    if (!id) {
      co_return std::unexpected(auth_error("Codex OAuth 账号解析失败: " + id.error()));
    }
    expected = std::move(*id);
    if (bearer) {
      auto read_live_login =
          runtime::erased_job([holds = accounts->codex_live_login_holds_token, account = *bound,
                               token = *bearer] { return holds(account, token); });
      Result<Result<bool>> checked = co_await runtime::blocking(std::move(read_live_login));
      Result<bool> flag = checked ? std::move(*checked) : std::unexpected(checked.error());
      if (!flag) {
        co_return std::unexpected(codex_session_check_failed(flag.error().display()));
      }
      session_matches = *flag;
    }
  }
  if (auto refused =
          check_codex_official_login_request(tool_headers, provider, expected, session_matches)) {
    co_return std::unexpected(std::move(*refused));
  }
  CodexGatePass pass;
  if (method != "POST") {
    co_return pass;
  }
  if (!bearer) {
    co_return std::unexpected(missing_codex_bearer());
  }
  pass.bearer = bearer;
  const std::string* model = json::find_string(body, "model");
  if (model != nullptr && is_codex_auto_review_model(*model)) {
    co_return pass;
  }
  const settings::CodexQuotaProtection& protection = settings.codex_quota_protection;
  if (!protection.enabled || !validate_settings(protection)) {
    co_return pass;
  }
  std::optional<std::string> account_header;
  if (auto v = header_value(tool_headers, "chatgpt-account-id"); v && is_visible_header_value(*v)) {
    account_header = std::string(*v);
  }
  const std::string key = codex_account_fingerprint(
      *bearer, account_header ? std::optional<std::string_view>(*account_header) : std::nullopt);
  const std::int64_t now = unix_now_secs();
  std::optional<CodexRateLimitSnapshot> snapshot = lookup_fresh_codex_snapshot(store, key, now);
  if (!snapshot) {
    std::optional<models::SubscriptionQuota> quota;
    if (accounts != nullptr && accounts->codex_usage) {
      std::optional<models::SubscriptionQuota> got =
          co_await usage_within_timeout(*accounts, *bearer, account_header);
      quota = std::move(got);
    }
    CodexRateLimitSnapshot read;
    read.observed_at = now;
    if (quota && quota->success) {
      read = codex_snapshot_from_quota(*quota, now);
    }
    snapshot = record_or_reuse_codex_snapshot(store, key, std::move(read), now);
  }
  if (auto refused = decide_codex_quota_protection(*snapshot, protection)) {
    co_return std::unexpected(std::move(*refused));
  }
  co_return pass;
}

awaitable<ProxyResult<CopilotSession>> prepare_copilot_session(
    const ManagedAccounts* accounts, std::optional<std::string> bound_account,
    bool* catalogue_unauthorized) {
  if (accounts == nullptr || !accounts->copilot_token || !accounts->copilot_models ||
      !accounts->copilot_api_endpoint) {
    co_return std::unexpected(auth_error("GitHub Copilot 认证不可用（无 AppHandle）"));
  }
  AccountResult<AccountToken> token = co_await accounts->copilot_token(std::move(bound_account));
  if (!token) {
    co_return std::unexpected(auth_error("GitHub Copilot authentication failed: " + token.error()));
  }
  CopilotSession session;
  session.account_id = token->account_id;
  session.token = std::move(token->token);
  using Catalogue = std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError>;
  Catalogue models = co_await accounts->copilot_models(
      session.account_id, std::string(providers::kCopilotVscodeApiVersion));
  if (models && std::none_of(models->begin(), models->end(), [](const auto& m) {
        return providers::copilot_model_has_auto_marker(m);
      })) {
    Catalogue again = co_await accounts->copilot_models(
        session.account_id, std::string(providers::kCopilotCliApiVersion));
    models = std::move(again);
  }
  if (!models) {
    if (models.error().unauthorized) {
      if (catalogue_unauthorized != nullptr) {
        *catalogue_unauthorized = true;
      }
      co_return std::unexpected(ProxyError::upstream(401, models.error().text));
    }
    co_return std::unexpected(
        ProxyError::forward_failed("Copilot catalogue lookup failed: " + models.error().text));
  }
  session.models = std::move(*models);
  std::string endpoint = co_await accounts->copilot_api_endpoint(session.account_id);
  session.api_endpoint = std::move(endpoint);
  co_return session;
}

}  // namespace tallowby::proxy::forwarder
