#pragma once
// Where the vendors' services live. Every outgoing request to a vendor takes its origin from
// this record; tests hand the services a record pointing at loopback mocks. Host checks compare
// against the configured origin, never against a literal elsewhere in the code.

#include <string>
#include <vector>

#include "core/value_members.hpp"

namespace tallowby::core {

// Upstream hosts whose requests from the Codex-family tools need particular edits. Host names
// match the host itself or any subdomain, ASCII case ignored.
struct CodexUpstreamHosts {
  // Tool schemas need `$ref` siblings moved into an `allOf`.
  std::vector<std::string> moonshot = {"moonshot.cn", "moonshot.ai", "kimi.com"};
  // Chat conversion without the non-Mistral extensions.
  std::string mistral = "api.mistral.ai";
  // Prompt-cache routing in "auto" mode: the OpenAI API, and the Kimi API under "/coding".
  std::string openai_api = "api.openai.com";
  std::string kimi_api = "api.kimi.com";
  // Responses upstreams that refuse assistant messages inside a tool-call group: three Kimi API
  // domains, then DeepSeek's.
  std::vector<std::string> kimi_history = {"api.moonshot.cn", "api.moonshot.ai", "api.kimi.com",
                                           "api.deepseek.com"};
  // Upstreams without hosted web search.
  std::vector<std::string> without_hosted_search = {
      "api.xiaomimimo.com", "api.longcat.chat", "api.minimax.io",     "api.minimaxi.com",
      "api.minimax.chat",   "api.stepfun.com",  "api.stepfun.ai",     "qianfan.baidubce.com",
      "spark-api-open.xf-yun.com",              "open.bigmodel.cn",   "api.z.ai"};

  // Copy, move and destruction: defined once, in service_endpoints_file.cpp.
  TALLOWBY_VALUE_MEMBERS(CodexUpstreamHosts);
};

struct ServiceEndpoints {
  // The ChatGPT backend (Codex's official model list and the ChatGPT sign-in's API).
  std::string chatgpt_backend = "https://chatgpt.com";
  // The OpenAI auth server of the ChatGPT sign-ins (token and authorize endpoints).
  std::string openai_auth = "https://auth.openai.com";
  // The outbound-proxy test's targets, tried in this order with HEAD requests.
  std::string proxy_test_echo = "https://httpbin.org/get";
  std::string proxy_test_search = "https://www.google.com/";
  std::string proxy_test_anthropic = "https://api.anthropic.com/";
  // The maker's own API hosts, whose large JSON request bodies go out zstd-compressed.
  std::vector<std::string> maker_api_hosts = {"api.quillmark.com", "api.quillmark.ai",
                                              "api-eu.quillmark.com"};
  CodexUpstreamHosts codex_upstream_hosts;

  // Subscription quotas of the tools' own sign-ins.
  std::string anthropic_api = "https://api.anthropic.com";
  std::string code_assist = "https://cloudcode-pa.googleapis.com";
  std::string google_oauth_token = "https://oauth2.googleapis.com";
  // The Gemini CLI's installed-app OAuth client, which renews its saved login. An installed
  // app's client secret is public by design; it stays a setting rather than a literal.
  std::string gemini_cli_client_id =
      "681255809395-oo8ft2oprdrnp9e3aqf6av3hmdib135j.apps.googleusercontent.com";
  std::string gemini_cli_client_secret = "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";
  std::string grok_web = "https://grok.com";
  std::string grok_cli_chat_proxy = "https://cli-chat-proxy.grok.com";
  // The xAI sign-in origin, which is also its OpenID issuer: discovery, the token endpoint and
  // the key of the Grok CLI's login entry.
  std::string xai_auth_issuer = "https://auth.x.ai";
  // agy's ACP sign-in: the Google sign-in host its link must name, and the Antigravity OAuth
  // callback address that link's redirect_uri must equal.
  std::string google_accounts_host = "accounts.google.com";
  std::string agy_oauth_callback = "https://antigravity.google/oauth-callback";
  // The host of Antigravity's two plugin marketplace files (the Pi package search uses
  // `npm_registry`).
  std::string agy_marketplace = "https://antigravity.google";
  // The xAI API base (ends in "/v1"): the signed-in accounts' model list.
  std::string xai_api = "https://api.x.ai/v1";

  // The diagnostics' outside services: the OpenAI API base and the Gemini API origin the
  // reachability check falls back to (beside `anthropic_api`), and the IP diagnosis's two
  // plain-IP services and its geolocation service (whose URL is followed directly by the
  // address).
  std::string openai_api_base = "https://api.openai.com/v1";
  std::string gemini_api = "https://generativelanguage.googleapis.com";
  std::string ip_service_v4 = "https://api4.ipify.org/";
  std::string ip_service_api = "https://api.ipify.org/";
  std::string ip_geolocation = "https://ipwho.is/";

  // GitHub Copilot accounts: the public GitHub domain (stored account domains are compared with
  // it byte for byte) and its API base, the public Copilot API origin, the label in front of an
  // Enterprise domain in its Copilot API host, and the scheme of Enterprise hosts.
  std::string github_domain = "github.com";
  std::string github_api = "https://api.github.com";
  std::string copilot_api = "https://api.githubcopilot.com";
  std::string copilot_api_host_label = "copilot-api";
  std::string github_enterprise_scheme = "https";
  // Skill repositories on the public GitHub host: its web origin (archives, refs advertisements)
  // beside the API origin above; and the public skills directory searched from the interface.
  std::string github_web = "https://github.com";
  std::string skills_directory = "https://skills.sh";

  // The DeepSeek account platform of the DeepSeek harness sign-in: its API, sign-in pages and
  // the issuer written into the harness's stored login.
  std::string dsh_platform = "https://platform.deepseek.com";

  // The Qoder service domains of each edition: a sign-in URL the Qoder CLI prints is only
  // shown when its host is one of them (or below one).
  std::string qoder_domain = "qoder.com";
  std::string qoder_domain_alt = "qoder.sh";
  // Hosts of Claude's web sign-in links: the first with its subdomains, the second exactly.
  std::string claude_login_domain = "claude.ai";
  std::string claude_login_domain_alt = "claude.com";
  std::string qoder_cn_domain = "qoder.cn";
  std::string qoder_cn_domain_alt = "qoder.com.cn";

  // Account balances. A provider's base URL selects the vendor by the host of its origin here
  // (or a subdomain of it); the request always goes to the origin.
  std::string deepseek_api = "https://api.deepseek.com";
  std::string stepfun_api = "https://api.stepfun.com";
  std::string stepfun_api_alt = "https://api.stepfun.ai";
  std::string siliconflow_cn = "https://api.siliconflow.cn";
  std::string siliconflow_en = "https://api.siliconflow.com";
  std::string openrouter = "https://openrouter.ai";
  std::string novita_api = "https://api.novita.ai";
  std::string mimo_api = "https://api.xiaomimimo.com";
  // Zhipu: the China site (chosen when the base URL lies in its parent domain) and the
  // international one, whose balance row carries the international brand name.
  std::string zhipu_cn = "https://open.bigmodel.cn";
  std::string zhipu_cn_domain = "bigmodel.cn";
  std::string zhipu_intl = "https://api.z.ai";
  std::string zhipu_intl_brand = "Z.ai";
  // The Zhipu international API host the coding-plan detection recognises.
  std::string zhipu_intl_host = "api.z.ai";

  // Coding plans. The detection compares the base URL's host with these hosts and domains
  // (equal, or a subdomain); the requests go to the origins below them.
  std::string kimi_cn_host = "api.moonshot.cn";
  std::string kimi_global_host = "api.kimi.com";
  std::string minimax_cn_host = "api.minimaxi.com";
  std::string minimax_cn_host_alt = "api.minimax.chat";
  std::string minimax_intl_host = "api.minimax.io";
  std::string zenmux_domain = "zenmux.ai";
  std::string opencode_domain = "opencode.ai";
  std::string command_code_host = "api.commandcode.ai";
  std::string volcengine_domain = "volces.com";
  std::string ollama_domain = "ollama.com";
  std::string mimo_token_plan_host = "token-plan-cn.xiaomimimo.com";
  std::string kimi_cn_api = "https://api.moonshot.cn";
  std::string kimi_global_api = "https://api.kimi.com";
  // Kimi Code's account services (device sign-in, tokens) of the two regions; each region's
  // coding API base is its API origin above followed by "/coding/v1".
  std::string kimi_cn_oauth = "https://auth.moonshot.cn";
  std::string kimi_global_oauth = "https://auth.kimi.com";
  std::string minimax_cn_api = "https://api.minimaxi.com";
  std::string minimax_intl_api = "https://api.minimax.io";
  std::string opencode_api = "https://opencode.ai";
  std::string command_code_api = "https://api.commandcode.ai";
  // One OpenAPI host for every region; its host (and port) is the signed host line.
  std::string volcengine_openapi = "https://open.volcengineapi.com";
  std::string ollama_api = "https://ollama.com";
  std::string mimo_token_plan_api = "https://token-plan-cn.xiaomimimo.com";

  // CodeBuddy's billing service: an account's token only goes to the https origin of its own
  // domain when that domain is one of these seven sign-in sites or below one (CodeBuddy's
  // mainland and international sites, WorkBuddy's mainland site, and the coding assistant's
  // production and staging domains under its two parent domains). A test build sets the port.
  std::string codebuddy_site_cn = "codebuddy.cn";
  std::string codebuddy_site_intl = "codebuddy.ai";
  std::string workbuddy_site_cn = "workbuddy.cn";
  std::string coding_copilot_site = "copilot.tencent.com";
  std::string coding_copilot_site_staging = "staging-copilot.tencent.com";
  std::string coding_copilot_site_alt = "copilot.tencentcloud.com";
  std::string coding_copilot_site_alt_staging = "staging-copilot.tencentcloud.com";
  std::string codebuddy_billing_port;
  // The trust roots of the billing requests (PEM file); empty: the usual ones. Only a test
  // build's override file sets it.
  std::string codebuddy_billing_ca_file;

  // The program's own updates: the maker's main and backup sites (manifest, then package
  // mirrors) and its download server. The update public key and the trust roots of the update
  // client are the build's own (empty here); only a test build's override file sets them.
  std::string update_main_site = "https://tallowby.quillmark.com";
  std::string update_backup_site = "https://tallowby.quillmark.ai";
  std::string update_download_server = "https://dl.quillmark.com";
  std::string update_public_key;
  std::string update_ca_file;
  // The deep-link icon fetch: fixed resolver answers ("host=address address,host=address"),
  // addresses allowed besides the public ones (comma-separated), the port contacted instead of
  // 443, and the trust roots (PEM file). Empty: the system's. Only a test build's override file
  // sets them.
  std::string deeplink_icon_hosts;
  std::string deeplink_icon_allowed_addresses;
  std::string deeplink_icon_port;
  std::string deeplink_icon_ca_file;
  // The maker's notices site under its four host names (each "host" or "host:port"; 443 when no
  // port is given), and the fixed IPv4 addresses of the pinned endpoints: the first host's, and
  // the second host's, which the third shares. The addresses are the build's to set.
  std::vector<std::string> notice_hosts = {"notice.quillmark.com", "notice.quillmark.ai",
                                           "notice-cn.quillmark.com", "notice.quillmark.net"};
  std::string notice_pin_first = "203.0.113.10";
  std::string notice_pin_second = "203.0.113.20";
  // The maker's documentation site and its backup, which publish the connector catalogue.
  std::string docs_main_site = "https://docs.quillmark.com";
  std::string docs_backup_site = "https://docs.quillmark.ai";
  // The usage page: the public model catalogue ("/api.json") and the two exchange-rate
  // services, tried in this order ("/v6/latest/USD", then "/daily/usd.json").
  std::string model_catalogue = "https://models.dev";
  std::string exchange_rates_latest = "https://open.er-api.com";
  std::string exchange_rates_daily = "https://www.floatrates.com";
  // The managed tools as installed software: newest published versions (npm dist-tags and
  // version manifests, GitHub releases, PyPI, the Antigravity CLI's update manifests) and the
  // vendors' published shell-script installers.
  std::string npm_registry = "https://registry.npmjs.org";
  std::string pypi_api = "https://pypi.org";
  std::string antigravity_manifests = "https://antigravity-cli.googleapis.com";
  std::string omp_install_script = "https://ohmypi.dev/install.sh";
  std::string agy_install_script = "https://antigravity.google/cli/install.sh";
  std::string kimi_install_script = "https://code.kimi.com/install.sh";
  std::string grok_install_script = "https://x.ai/cli/install.sh";
  std::string mcode_install_script = "https://code.minimax.io/install.sh";
  std::string claude_install_script = "https://claude.ai/install.sh";
  std::string opencode_install_script = "https://opencode.ai/install";
  std::string hermes_install_script =
      "https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh";
  std::string qoder_install_script = "https://qoder.com/install";
  std::string qodercn_install_script = "https://qoder.cn/install";

  // Sync storage. A WebDAV host containing the Jianguoyun (Nutstore) domain gets that
  // service's hints; an S3 endpoint containing the AWS domain means AWS itself (virtual-hosted,
  // https), and one whose host ends in a provider suffix gets virtual-hosted addressing.
  std::string nutstore_domain = "jianguoyun.com";
  std::string aws_s3_domain = "amazonaws.com";
  std::vector<std::string> s3_virtual_host_suffixes = {".aliyuncs.com", ".myqcloud.com",
                                                       ".myhuaweicloud.com"};

  // Copy, move and destruction: defined once, in service_endpoints_file.cpp.
  TALLOWBY_VALUE_MEMBERS(ServiceEndpoints);
};

}  // namespace tallowby::core
