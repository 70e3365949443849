#include "services/accounts/copilot/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>

#include "core/unicode.hpp"
#include "models/record_impl.hpp"
#include "services/accounts/signin_accounts.hpp"

namespace tallowby::services::accounts::copilot {

namespace {

using Kind = CopilotAuthError::Kind;

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::size_t pos = 0;
  while (true) {
    const auto dot = host.find('.', pos);
    if (!is_label(host.substr(pos, dot - pos))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    pos = dot + 1;
  }
}

bool is_ipv6_literal(std::string_view bracketed) {
  if (bracketed.size() < 4 || bracketed.front() != '[' || bracketed.back() != ']') {
    return false;
  }
  return !boost::urls::parse_authority(bracketed).has_error() &&
         boost::urls::parse_authority(bracketed)->host_type() == boost::urls::host_type::ipv6;
}

bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

// host[:port] with the host a name, a dotted IPv4 literal (names cover its syntax) or a
// bracketed IPv6 literal.
bool is_host_and_port(std::string_view text) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = text.substr(0, close + 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return false;
      }
      port = rest.substr(1);
    }
    if (!is_ipv6_literal(host)) {
      return false;
    }
  } else {
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (!is_host_name(host)) {
      return false;
    }
  }
  return !port || is_port(*port);
}

}  // namespace

std::string CopilotAuthError::display() const {
  switch (kind) {
    case Kind::DeviceFlowNotStarted:
      return "设备码流程未启动";
    case Kind::AuthorizationPending:
      return "等待用户授权中";
    case Kind::AccessDenied:
      return "用户拒绝授权";
    case Kind::DeviceCodeExpired:
      return "设备码已过期";
    case Kind::GitHubTokenInvalid:
      return "GitHub 令牌无效或已过期";
    case Kind::ModelsUnauthorized:
      return "Copilot /models returned HTTP 401";
    case Kind::CopilotTokenFailed:
      return fmt::format("Copilot 令牌获取失败: {}", text);
    case Kind::Network:
      return fmt::format("网络错误: {}", text);
    case Kind::Parse:
      return fmt::format("解析错误: {}", text);
    case Kind::Io:
      return fmt::format("IO 错误: {}", text);
    case Kind::NotSubscribed:
      return "用户未订阅 Copilot";
    case Kind::AccountNotFound:
      return fmt::format("账号不存在: {}", text);
    case Kind::InvalidGitHubDomain:
      return fmt::format("无效的 GitHub 域名: {}", text);
  }
  return text;
}

const models::RecordDesc<GitHubUser>& record_desc(models::Tag<GitHubUser>) {
  static const auto d = models::record<GitHubUser>("GitHubUser")
                            .field("login", &GitHubUser::login)
                            .field("id", &GitHubUser::id)
                            .field("avatar_url", &GitHubUser::avatar_url, models::WriteAlways{});
  return d;
}

const models::RecordDesc<GitHubAccountData>& record_desc(models::Tag<GitHubAccountData>) {
  using A = GitHubAccountData;
  static const auto d = models::record<A>("GitHubAccountData")
                            .field("github_token", &A::github_token)
                            .field("user", &A::user)
                            .field("authenticated_at", &A::authenticated_at)
                            .field("github_domain", &A::github_domain, models::UseDefault{});
  return d;
}

const models::RecordDesc<CopilotAuthStore>& record_desc(models::Tag<CopilotAuthStore>) {
  using S = CopilotAuthStore;
  static const auto d = models::record<S>("CopilotAuthStore")
                            .field("version", &S::version, models::UseDefault{})
                            .field("accounts", &S::accounts, models::UseDefault{})
                            .field("default_account_id", &S::default_account_id)
                            .field("github_token", &S::github_token, models::NoWrite{})
                            .field("authenticated_at", &S::authenticated_at, models::NoWrite{});
  return d;
}

const models::RecordDesc<CopilotTokenResponse>& record_desc(models::Tag<CopilotTokenResponse>) {
  static const auto d = models::record<CopilotTokenResponse>("CopilotTokenResponse")
                            .field("token", &CopilotTokenResponse::token)
                            .field("expires_at", &CopilotTokenResponse::expires_at);
  return d;
}

const models::RecordDesc<QuotaDetail>& record_desc(models::Tag<QuotaDetail>) {
  static const auto d = models::record<QuotaDetail>("QuotaDetail")
                            .field("entitlement", &QuotaDetail::entitlement)
                            .field("remaining", &QuotaDetail::remaining)
                            .field("percent_remaining", &QuotaDetail::percent_remaining)
                            .field("unlimited", &QuotaDetail::unlimited)
                            .field("has_quota", &QuotaDetail::has_quota);
  return d;
}

const models::RecordDesc<QuotaSnapshots>& record_desc(models::Tag<QuotaSnapshots>) {
  static const auto d = models::record<QuotaSnapshots>("QuotaSnapshots")
                            .field("chat", &QuotaSnapshots::chat)
                            .field("completions", &QuotaSnapshots::completions)
                            .field("premium_interactions", &QuotaSnapshots::premium_interactions);
  return d;
}

const models::RecordDesc<CopilotEndpoints>& record_desc(models::Tag<CopilotEndpoints>) {
  static const auto d =
      models::record<CopilotEndpoints>("CopilotEndpoints")
          .field("api", &CopilotEndpoints::api)
          .field("telemetry", &CopilotEndpoints::telemetry, models::WriteAlways{});
  return d;
}

const models::RecordDesc<CopilotUsageResponse>& record_desc(models::Tag<CopilotUsageResponse>) {
  using U = CopilotUsageResponse;
  static const auto d = models::record<U>("CopilotUsageResponse")
                            .field("copilot_plan", &U::copilot_plan)
                            .field("access_type_sku", &U::access_type_sku)
                            .field("quota_reset_date", &U::quota_reset_date)
                            .field("quota_snapshots", &U::quota_snapshots)
                            .field("endpoints", &U::endpoints, models::WriteAlways{});
  return d;
}

bool copilot_token_expires_soon(const CopilotTokenResponse& token, std::int64_t now_unix) {
  return token.expires_at - now_unix < 60;
}

CopilotHosts CopilotHosts::from(const core::ServiceEndpoints& e) {
  return {e.github_domain, e.github_api, e.copilot_api, e.copilot_api_host_label,
          e.github_enterprise_scheme};
}

std::string github_api_base(const CopilotHosts& hosts, std::string_view domain) {
  if (hosts.is_public(domain)) {
    return hosts.github_api;
  }
  return fmt::format("{}://{}/api/v3", hosts.enterprise_scheme, domain);
}

std::string github_user_url(const CopilotHosts& hosts, std::string_view domain) {
  return github_api_base(hosts, domain) + "/user";
}

std::string copilot_token_url(const CopilotHosts& hosts, std::string_view domain) {
  return github_api_base(hosts, domain) + "/copilot_internal/v2/token";
}

std::string copilot_usage_url(const CopilotHosts& hosts, std::string_view domain) {
  return github_api_base(hosts, domain) + "/copilot_internal/user";
}

std::string default_copilot_api_endpoint(const CopilotHosts& hosts, std::string_view domain) {
  if (hosts.is_public(domain)) {
    return hosts.copilot_api;
  }
  return fmt::format("{}://{}.{}", hosts.enterprise_scheme, hosts.copilot_api_label, domain);
}

std::optional<std::string> usable_copilot_api_endpoint(const CopilotHosts& hosts,
                                                       std::string_view api) {
  auto origin = boost::urls::parse_absolute_uri(hosts.copilot_api);
  auto url = boost::urls::parse_absolute_uri(api);
  if (!origin || !url) {
    return std::nullopt;
  }
  if (!core::ascii_iequals(url->scheme(), origin->scheme()) || !url->has_authority() ||
      url->encoded_host().empty() || url->has_userinfo()) {
    return std::nullopt;
  }
  return std::string(api);
}

CopilotResult<std::string> normalize_github_domain(std::string_view input) {
  std::string_view text = core::trim_white_space(input);
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  const std::string lowered = core::ascii_lower(text);
  if (!is_host_and_port(lowered)) {
    return copilot_fail(Kind::InvalidGitHubDomain, std::string(input));
  }
  return lowered;
}

std::string github_account_key(const CopilotHosts& hosts, std::string_view domain,
                               std::uint64_t user_id) {
  if (hosts.is_public(domain)) {
    return std::to_string(user_id);
  }
  return fmt::format("{}:{}", domain, user_id);
}

GitHubAccount github_account_info(const CopilotHosts& hosts, const GitHubAccountData& a) {
  return GitHubAccount{.id = github_account_key(hosts, a.github_domain, a.user.id),
                       .login = a.user.login,
                       .avatar_url = a.user.avatar_url,
                       .authenticated_at = a.authenticated_at,
                       .is_default = false,
                       .github_domain = a.github_domain};
}

std::optional<std::string> latest_copilot_account_id(const CopilotAccounts& accounts) {
  return newest_account_id(accounts);
}

std::vector<GitHubAccount> list_copilot_accounts(const CopilotHosts& hosts,
                                                 const CopilotAccounts& accounts,
                                                 const std::optional<std::string>& default_id) {
  std::vector<GitHubAccount> out;
  out.reserve(accounts.size());
  for (const auto& [key, a] : accounts) {
    out.push_back(github_account_info(hosts, a));
  }
  sort_account_views(out, default_id);
  return out;
}

std::string serialize_copilot_auth_store(const CopilotAccounts& accounts,
                                         const std::optional<std::string>& default_account_id) {
  return signin_store_text<CopilotAuthStore>(kStoreVersion, accounts, default_account_id);
}

json::Value copilot_usage_json(const CopilotUsageResponse& usage) {
  return models::to_value(usage);
}

}  // namespace tallowby::services::accounts::copilot

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::GitHubUser);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::GitHubAccountData);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::CopilotAuthStore);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::CopilotTokenResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::QuotaDetail);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::QuotaSnapshots);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::CopilotEndpoints);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::copilot::CopilotUsageResponse);
