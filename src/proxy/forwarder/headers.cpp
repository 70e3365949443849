#include "proxy/forwarder/headers.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/provider_auth.hpp"
#include "proxy/forwarder/vendor_ops.hpp"
#include "tools/antigravity/gateway.hpp"

namespace tallowby::proxy::forwarder {
namespace {

bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

template <std::size_t N>
bool in(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view n) { return core::ascii_iequals(name, n); });
}

constexpr std::array<std::string_view, 27> kAlwaysDropped = {
    "content-length",    "transfer-encoding",
    "forwarded",         "x-forwarded-host",
    "x-forwarded-port",  "x-forwarded-proto",
    "true-client-ip",    "cf-connecting-ip",
    "cf-ipcountry",      "cf-ray",
    "cf-visitor",        "fastly-client-ip",
    "akamai-origin-hop", "x-akamai-config-log-detail",
    "x-azure-clientip",  "x-azure-fdid",
    "x-azure-ref",       "x-amzn-trace-id",
    "x-b3-traceid",      "x-b3-spanid",
    "x-b3-parentspanid", "x-b3-sampled",
    "traceparent",       "tracestate",
    "x-trace-id",        "x-request-id",
    "x-correlation-id",
};

constexpr std::array<std::string_view, 11> kResponsesToAnthropicDropped = {
    "version",
    "thread-id",
    "originator",
    "session_id",
    "session-id",
    "openai-beta",
    "openai-project",
    "conversation_id",
    "chatgpt-account-id",
    "x-client-request-id",
    "openai-organization",
};
constexpr std::array<std::string_view, 5> kResponsesToAnthropicPrefixes = {
    "x-stainless-", "x-codex-", "x-oai-", "x-openai-", "x-responsesapi-"};

constexpr std::array<std::string_view, 4> kCodexNoAccountDropped = {
    "version", "openai-project", "openai-organization", "chatgpt-account-id"};
constexpr std::array<std::string_view, 3> kCodexNoAccountPrefixes = {"x-oai-", "x-openai-",
                                                                     "x-responsesapi-"};

constexpr std::array<std::string_view, 12> kCopilotManaged = {
    "user-agent",
    "editor-version",
    "editor-plugin-version",
    "copilot-integration-id",
    "x-github-api-version",
    "openai-intent",
    "x-initiator",
    "x-interaction-type",
    "x-interaction-id",
    "x-vscode-user-agent-library-version",
    "x-request-id",
    "x-agent-task-id",
};

constexpr std::array<std::string_view, 44> kProtected = {
    "te",
    "host",
    "cf-ray",
    "trailer",
    "upgrade",
    "x-api-key",
    "forwarded",
    "connection",
    "session_id",
    "cf-visitor",
    "x-trace-id",
    "tracestate",
    "x-azure-ref",
    "x-b3-spanid",
    "traceparent",
    "content-type",
    "cf-ipcountry",
    "x-azure-fdid",
    "x-request-id",
    "x-b3-traceid",
    "x-b3-sampled",
    "authorization",
    "content-length",
    "x-goog-api-key",
    "true-client-ip",
    "accept-encoding",
    "x-amzn-trace-id",
    "x-forwarded-host",
    "x-forwarded-port",
    "cf-connecting-ip",
    "fastly-client-ip",
    "x-azure-clientip",
    "x-correlation-id",
    "transfer-encoding",
    "x-codex-window-id",
    "x-forwarded-proto",
    "akamai-origin-hop",
    "x-b3-parentspanid",
    "proxy-authenticate",
    "chatgpt-account-id",
    "proxy-authorization",
    "x-client-request-id",
    "copilot-session-token",
    "x-akamai-config-log-detail",
};

void set_header(HeaderList& h, std::string_view name, std::string value) {
  remove_header(h, name);
  h.push_back({std::string(name), std::move(value)});
}

constexpr std::string_view kClaudeCodeBeta = "claude-code-20250219";

}  // namespace

bool is_protected_header(std::string_view name) { return in(name, kProtected); }

bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

CustomUserAgent parse_custom_user_agent(const std::optional<std::string>& custom) {
  if (!custom) {
    return {};
  }
  const std::string_view t = core::trim_white_space(*custom);
  if (t.empty()) {
    return {};
  }
  if (!is_header_value(t)) {
    return {.kind = CustomUserAgent::Kind::Invalid};
  }
  return {.kind = CustomUserAgent::Kind::Value, .value = std::string(t)};
}

std::optional<std::string> configured_user_agent(const std::optional<std::string>& custom) {
  auto ua = parse_custom_user_agent(custom);
  if (ua.kind != CustomUserAgent::Kind::Value) {
    return std::nullopt;
  }
  return std::move(ua.value);
}

bool is_opencode_host(std::string_view authority, std::string_view domain) {
  if (domain.empty()) {
    return false;
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
    host.remove_suffix(1);
  }
  return host_in_domain(host, domain);
}

std::optional<std::string> compute_anthropic_beta(const HeaderList& tool_headers,
                                                  bool native_anthropic,
                                                  bool impersonate_claude_code,
                                                  bool one_m_context) {
  if (native_anthropic) {
    auto tool = header_value(tool_headers, "anthropic-beta");
    if (tool && is_visible_header_value(*tool)) {
      if (tool->find(kClaudeCodeBeta) != std::string_view::npos) {
        return std::string(*tool);
      }
      return std::string(kClaudeCodeBeta) + "," + std::string(*tool);
    }
    return std::string(kClaudeCodeBeta);
  }
  std::string out;
  if (impersonate_claude_code) {
    out = kClaudeCodeBeta;
  }
  if (one_m_context) {
    out += out.empty() ? "" : ",";
    out += "context-1m-2025-08-07";
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

HeaderList codex_session_headers(std::string_view session_id) {
  while (!session_id.empty() && (session_id.front() == ' ' || session_id.front() == '\t')) {
    session_id.remove_prefix(1);
  }
  while (!session_id.empty() && (session_id.back() == ' ' || session_id.back() == '\t')) {
    session_id.remove_suffix(1);
  }
  HeaderList out;
  if (session_id.empty()) {
    return out;
  }
  if (is_visible_header_value(session_id)) {
    out.push_back({"session_id", std::string(session_id)});
    out.push_back({"x-client-request-id", std::string(session_id)});
  }
  std::string window = std::string(session_id) + ":0";
  if (is_visible_header_value(window)) {
    out.push_back({"x-codex-window-id", std::move(window)});
  }
  return out;
}

HeaderList build_upstream_headers(const HeaderList& tool, const UpstreamHeaderPlan& plan) {
  const std::vector<std::string> hop_only = connection_listed_names(tool);
  HeaderList out;
  out.reserve(tool.size() + plan.auth_headers.size() + 4);
  bool placed = false;
  bool saw_accept = false;
  bool saw_accept_encoding = false;
  bool saw_user_agent = false;
  bool saw_beta = false;
  bool passed_version = false;
  auto place_credentials = [&] {
    if (!placed) {
      out.insert(out.end(), plan.auth_headers.begin(), plan.auth_headers.end());
      placed = true;
    }
  };
  for (const auto& h : tool) {
    const std::string_view name = h.name;
    if (plan.copilot_upstream && core::ascii_iequals(name, "copilot-session-token")) {
      continue;
    }
    if (core::ascii_iequals(name, "host")) {
      if (plan.upstream_authority && is_visible_header_value(*plan.upstream_authority)) {
        out.push_back({"host", *plan.upstream_authority});
      }
      continue;
    }
    if (in(name, kAlwaysDropped)) {
      continue;
    }
    // Meant for the hop to the proxy alone: the standard set (the tool's proxy credentials
    // among them), "connection" itself and every header it names. The upstream connection has
    // its own, which the upstream client manages.
    if (is_hop_by_hop_header(name) || is_connection_listed(name, hop_only)) {
      continue;
    }
    if (core::ascii_iequals(name, "authorization") && plan.pass_client_authorization) {
      out.push_back(h);
      placed = true;
      continue;
    }
    if (core::ascii_iequals(name, "authorization") || core::ascii_iequals(name, "x-api-key") ||
        core::ascii_iequals(name, "x-goog-api-key")) {
      place_credentials();
      continue;
    }
    if (core::ascii_iequals(name, "x-app") && plan.impersonate_claude_code) {
      continue;
    }
    if (plan.responses_to_anthropic) {
      if (in(name, kResponsesToAnthropicDropped) ||
          std::any_of(kResponsesToAnthropicPrefixes.begin(), kResponsesToAnthropicPrefixes.end(),
                      [&](std::string_view p) { return istarts(name, p); })) {
        continue;
      }
      if (core::ascii_iequals(name, "accept")) {
        if (!saw_accept) {
          out.push_back({"accept", "application/json"});
        }
        saw_accept = true;
        continue;
      }
    } else if (plan.codex_client_without_chatgpt_account && !plan.pass_client_authorization) {
      if (in(name, kCodexNoAccountDropped) ||
          std::any_of(kCodexNoAccountPrefixes.begin(), kCodexNoAccountPrefixes.end(),
                      [&](std::string_view p) { return istarts(name, p); })) {
        continue;
      }
    }
    if (core::ascii_iequals(name, "accept")) {
      saw_accept = true;
    }
    if (core::ascii_iequals(name, "accept-encoding")) {
      if (!saw_accept_encoding) {
        out.push_back(plan.force_identity_encoding ? Header{"accept-encoding", "identity"} : h);
      }
      saw_accept_encoding = true;
      continue;
    }
    if (core::ascii_iequals(name, "user-agent") && !plan.copilot_upstream) {
      if (!saw_user_agent) {
        out.push_back(plan.user_agent ? Header{h.name, *plan.user_agent} : h);
      }
      saw_user_agent = true;
      continue;
    }
    if (core::ascii_iequals(name, "anthropic-beta")) {
      if (!saw_beta && plan.anthropic_beta && is_visible_header_value(*plan.anthropic_beta)) {
        set_header(out, "anthropic-beta", *plan.anthropic_beta);
      }
      saw_beta = true;
      continue;
    }
    if (core::ascii_iequals(name, "anthropic-version")) {
      if (plan.native_anthropic) {
        out.push_back(h);
        passed_version = true;
      }
      continue;
    }
    if (plan.copilot_upstream && in(name, kCopilotManaged)) {
      continue;
    }
    out.push_back(h);
  }
  if (plan.copilot_session_token) {
    set_header(out, "copilot-session-token", *plan.copilot_session_token);
  }
  place_credentials();
  if (plan.force_identity_encoding && !saw_accept_encoding) {
    out.push_back({"accept-encoding", "identity"});
  }
  if (plan.responses_to_anthropic && !saw_accept) {
    out.push_back({"accept", "application/json"});
  }
  if (plan.impersonate_claude_code) {
    set_header(out, "x-app", "cli");
  }
  if (!saw_user_agent) {
    if (plan.user_agent) {
      out.push_back({"user-agent", *plan.user_agent});
    } else if (plan.fallback_user_agent) {
      out.push_back({"user-agent", *plan.fallback_user_agent});
    }
  }
  if (!saw_beta && plan.anthropic_beta && is_visible_header_value(*plan.anthropic_beta)) {
    set_header(out, "anthropic-beta", *plan.anthropic_beta);
  }
  if (!passed_version && (plan.responses_to_anthropic || plan.native_anthropic)) {
    set_header(out, "anthropic-version", "2023-06-01");
  }
  for (const auto& h : plan.codex_session_headers) {
    set_header(out, h.name, h.value);
  }
  return out;
}

namespace {

constexpr std::string_view kOverrideTarget = "tallowby_lib::proxy::forwarder::headers";

// Sets each configured header (trimmed, lower-cased, a valid token, not protected, a valid value),
// replacing what the builder produced under the same name.
template <typename Pairs>
void apply_configured_headers(HeaderList& headers, const Pairs& pairs, std::string_view tag) {
  for (const auto& [configured, value] : pairs) {
    std::string_view trimmed = core::trim_white_space(configured);
    if (trimmed.empty()) {
      TLOG_WARN(kOverrideTarget, "[{}] Ignoring header override with empty name", tag);
      continue;
    }
    const std::string name = core::ascii_lower(trimmed);
    if (!is_header_name(name)) {
      TLOG_WARN(kOverrideTarget, "[{}] Ignoring invalid header override name: {}", tag, configured);
      continue;
    }
    if (is_protected_header(name)) {
      TLOG_DEBUG(kOverrideTarget, "[{}] Ignoring protected header override: {}", tag, name);
      continue;
    }
    if (!is_visible_header_value(value)) {
      TLOG_WARN(kOverrideTarget, "[{}] Ignoring invalid header override value for {}", tag, name);
      continue;
    }
    std::erase_if(headers, [&](const Header& h) { return core::ascii_lower(h.name) == name; });
    headers.push_back({name, value});
  }
}

}  // namespace

void apply_local_header_overrides(
    HeaderList& headers, const std::optional<models::LocalProxyRequestOverrides>& overrides,
    bool copilot_upstream) {
  if (!overrides || copilot_upstream) {
    return;
  }
  apply_configured_headers(headers, overrides->headers, "LocalProxyOverrides");
}

void apply_gateway_custom_headers(HeaderList& headers, const models::Provider& provider) {
  for (const auto& [configured, value] :
       tools::antigravity::gateway_custom_headers(provider.settings_config)) {
    const std::string name = core::ascii_lower(configured);
    if (!is_header_name(name)) {
      TLOG_WARN(kOverrideTarget, "[Agy] Ignoring invalid custom header name: {}", configured);
      continue;
    }
    // The gateway's own key header may be replaced; the other protected names may not.
    if (is_protected_header(name) && name != "x-goog-api-key") {
      TLOG_DEBUG(kOverrideTarget, "[Agy] Ignoring protected custom header: {}", name);
      continue;
    }
    if (!is_visible_header_value(value)) {
      TLOG_WARN(kOverrideTarget, "[Agy] Ignoring invalid custom header value for {}", name);
      continue;
    }
    std::erase_if(headers, [&](const Header& h) { return core::ascii_iequals(h.name, name); });
    headers.push_back({name, value});
  }
}

bool preserve_exact_header_case(std::string_view adapter_name, const models::Provider& provider,
                                std::optional<std::string_view> api_format, bool copilot_upstream) {
  if (adapter_name == "Gemini" || adapter_name == "Codex" || copilot_upstream) {
    return false;
  }
  const models::ProviderAuthKind kind = models::provider_auth_kind(provider);
  if (kind == models::ProviderAuthKind::CodexOauth || kind == models::ProviderAuthKind::XaiOauth) {
    return false;
  }
  return !api_format || *api_format == "anthropic";
}

}  // namespace tallowby::proxy::forwarder
