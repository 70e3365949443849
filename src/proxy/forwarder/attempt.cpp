// One upstream attempt of the Claude Messages road: the provider's base URL and credential
// through its adapter, the upstream URL, the self-loop guard, the private-field filter, the
// header set, the send and the check of the answer's status.

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "proxy/canonical_json.hpp"
#include "proxy/codex_chat_history.hpp"
#include "proxy/copilot_auto_session.hpp"
#include "proxy/converters/gemini/gemini_url.hpp"
#include "proxy/forwarder/attempt_utils.hpp"
#include "proxy/forwarder/claude_conversion.hpp"
#include "proxy/forwarder/codex_rewrites.hpp"
#include "proxy/forwarder/codex_to_anthropic.hpp"
#include "proxy/forwarder/codex_wire.hpp"
#include "proxy/forwarder/copilot.hpp"
#include "proxy/forwarder/diagnostics.hpp"
#include "proxy/forwarder/forward.hpp"
#include "proxy/forwarder/headers.hpp"
#include "proxy/forwarder/managed_auth.hpp"
#include "proxy/forwarder/native_history.hpp"
#include "proxy/forwarder/opaque_state.hpp"
#include "proxy/forwarder/opencode.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/forwarder/resend.hpp"
#include "proxy/forwarder/response_check.hpp"
#include "proxy/forwarder/send.hpp"
#include "proxy/forwarder/turn_state.hpp"
#include "proxy/http_client.hpp"
#include "proxy/model_mapper.hpp"
#include "proxy/providers/adapter.hpp"
#include "proxy/rate_limit_headers.hpp"
#include "proxy/response_processor.hpp"
#include "proxy/rewriters/codex_compaction.hpp"
#include "proxy/rewriters/copilot_optimizer.hpp"
#include "proxy/upstream_guard.hpp"
#include "proxy/url_parts.hpp"
#include "tools/claude_desktop/routes.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::forwarder";

std::optional<std::string> authority_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) {
    return std::nullopt;
  }
  std::string out(u->encoded_host());
  if (u->has_port()) {
    out += ":" + std::string(u->port());
  }
  return out;
}

// The card's own wire format, worked out on the first call and kept in `memo`.
const std::string& card_api_format(std::optional<std::string>& memo,
                                   const models::Provider& provider) {
  if (!memo) {
    memo = providers::claude_provider_api_format(provider);
  }
  return *memo;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace attempt_detail {

// The texts a request shows its upstream URL by: its log form (the request's secrets hidden)
// and its authority. A provider's URL and key repeat from request to request, so the last
// ones worked out on this thread are kept.
struct UrlTexts {
  std::string log_url;
  std::optional<std::string> authority;
};

}  // namespace attempt_detail

namespace {

using attempt_detail::UrlTexts;

const UrlTexts& url_texts(const std::string& url, const std::vector<std::string>& secrets) {
  thread_local struct {
    bool filled = false;
    std::string url;
    std::vector<std::string> secrets;
    UrlTexts texts;
  } last;
  if (!last.filled || last.url != url || last.secrets != secrets) {
    last.texts.log_url = secrets.empty() ? core::url_origin_for_log(url)
                                         : core::sanitize_url_for_log(url, secrets);
    last.texts.authority = authority_of(url);
    last.url = url;
    last.secrets = secrets;
    last.filled = true;
  }
  return last.texts;
}

// A card whose base URL is the whole upstream URL. The managed sign-ins and Copilot build their
// own URLs whatever the card says.
bool full_url_card(const models::Provider& provider) {
  if (!provider.meta || !provider.meta->is_full_url.value_or(false)) {
    return false;
  }
  return models::provider_auth_kind(provider) != models::ProviderAuthKind::CodexOauth &&
         !uses_injected_account(provider);
}

// A URL that would carry control characters or white space onto the wire.
std::optional<ProxyError> refused_url(std::string_view url) {
  if (!url_has_forbidden_bytes(url)) {
    return std::nullopt;
  }
  return ProxyError::config("Provider base URL contains control characters or white space");
}

// The paths a Copilot upstream serves at its API root, without the "/v1" other vendors use.
bool is_copilot_path(std::string_view path) {
  return path == "/responses" || path == "/responses/compact" || path == "/chat/completions";
}

std::optional<std::string> endpoint_query(std::string_view endpoint) {
  const std::optional<std::string_view> query = split_endpoint(endpoint).query;
  return query ? std::optional<std::string>(*query) : std::nullopt;
}

// The Codex-family body for its road: converted for a Chat Completions or Anthropic Messages
// upstream, or prepared for a native Responses upstream; then the media its model cannot take.
// Answers whether the body was converted or rewritten (the privacy filter then runs again).
ProxyResult<CodexRewriteResult> prepare_codex_body(json::Value& body,
                                                   const CodexRewriteContext& ctx,
                                                   bool copilot_upstream,
                                                   const models::RectifierConfig& rectifier) {
  const models::Provider& provider = *ctx.provider;
  CodexRewriteResult result;
  bool changed = false;
  if (ctx.route.to_chat || ctx.route.to_anthropic) {
    auto converted = convert_codex_request(body, ctx);
    if (!converted) {
      return std::unexpected(std::move(converted.error()));
    }
    result = std::move(*converted);
    changed = true;
  } else {
    if (ctx.route.official && scrub_foreign_turn_state(body)) {
      TLOG_INFO(kTarget,
                "[Codex] Scrubbed third-party turn state before the official upstream "
                "(provider={})",
                provider.id);
      changed = true;
    }
    if (!ctx.route.official && ctx.app == models::AppType::Codex &&
        rewriters::compaction_request_body(body)) {
      TLOG_DEBUG(kTarget,
                 "[Codex] Rewrote compaction items for a native Responses upstream (provider={})",
                 provider.id);
      changed = true;
    }
    changed = rewrite_native_history(body, ctx) || changed;
    if (!copilot_upstream || ctx.route.copilot_codex) {
      auto prepared = prepare_responses_upstream_body(provider, body, ctx.stack_route);
      if (!prepared) {
        return std::unexpected(std::move(prepared.error()));
      }
      changed = changed || *prepared;
    }
    changed = rewrite_codex_native_request(body, ctx).converted || changed;
  }
  changed = replace_unsupported_media(rectifier, body, provider) > 0 || changed;
  result.converted = changed;
  return result;
}

// A body with a member the resend without a rejected sampling parameter could drop.
bool has_sampling_member(const json::Value& body) {
  return body.is_object() && (body.contains("temperature") || body.contains("top_p"));
}

}  // namespace

awaitable<ProxyResult<AttemptSuccess>> upstream_attempt(const RequestForwarder& f,
                                                        std::string_view method,
                                                        std::string_view endpoint,
                                                        const models::Provider& provider,
                                                        const HeaderList& headers, json::Value body,
                                                        KeptBytes* kept, bool* needs_fresh_route,
                                                        ClientText client) {
  f.last_upstream_model->set(std::nullopt);
  const std::optional<models::LocalProxyRequestOverrides> overrides =
      provider.meta ? provider.meta->local_proxy_request_overrides : std::nullopt;
  // The Chat body is written from the tool's text only where every step after the conversion
  // leaves it as it is: no privacy pass, no body override, no debug lines that print the tree.
  const bool text_road_open = f.app == models::AppType::Claude && !f.stacked && method != "GET" &&
                              method != "HEAD" && !f.privacy_filter.enabled &&
                              !(overrides && overrides->body) && !log::enabled(log::Level::Debug);
  // The same for a Codex request converted to Chat Completions or Anthropic Messages.
  const bool codex_text_open = f.app == models::AppType::Codex && !f.stacked && method != "GET" &&
                               method != "HEAD" && !f.privacy_filter.enabled &&
                               !(overrides && overrides->body) && !log::enabled(log::Level::Debug);
  const providers::ProviderAdapter* adapter = providers::get_adapter(f.app);
  if (adapter == nullptr) {
    co_return std::unexpected(
        ProxyError::config(fmt::format("{} does not support proxy routing", f.app_id)));
  }
  auto base = adapter->base_url(provider, f.state->vendor_bases);
  if (!base) {
    co_return std::unexpected(std::move(base.error()));
  }
  // An OpenCode upstream keeps one session per conversation: without a session of the tool's
  // own, the conversation's start names it.
  const bool opencode_names_session =
      !f.session_id_client_provided && !f.state->opencode_domain.empty() &&
      !tool_sent_session_header(headers) &&
      is_opencode_host(url_parts(*base)->encoded_host_and_port, f.state->opencode_domain);
  const bool copilot_upstream = models::provider_auth_kind_with_copilot_url(provider) ==
                                models::ProviderAuthKind::GithubCopilot;
  // The card's own wire format, worked out once it is asked for.
  std::optional<std::string> card_format;
  // A head goes on only where the body is written from the text: no Copilot shaping, no
  // OpenCode conversation name, and a format whose text road takes heads (the others read the
  // whole request).
  if (client.head_only &&
      (!text_road_open || copilot_upstream ||
       !text_road_takes_heads(card_api_format(card_format, provider)) || opencode_names_session)) {
    CO_TRY_VOID(client.make_whole(body));
  }
  if (!text_road_open && !codex_text_open) {
    client.release();
  }
  // Only the Chat and Anthropic roads (without Copilot's shaping) take the Codex text.
  if (codex_text_open) {
    const CodexRoute route = codex_route(f.app, endpoint, provider, false, f.stacked);
    if ((!route.to_chat && !route.to_anthropic) || copilot_upstream) {
      client.release();
    }
  }
  const ManagedAccounts* accounts = f.state->managed_accounts.get();
  // Codex on the tool's own ChatGPT login: the paused login, the bound account and the quota
  // protection decide before anything is built. A POST keeps the tool's token, so that the
  // answer's usage headers are recorded for its account.
  std::optional<std::string> official_bearer;
  if (f.app == models::AppType::Codex && mode::uses_codex_official_auth(provider)) {
    ProxyResult<CodexGatePass> gate = co_await codex_official_gate(
        accounts, provider, headers, method, body, codex_rate_limit_cache());
    if (!gate) {
      co_return std::unexpected(std::move(gate.error()));
    }
    official_bearer = std::move(gate->bearer);
  }
  // Model mapping; a stacked request already names its member's upstream model.
  if (f.app == models::AppType::ClaudeDesktop) {
    if (f.stacked) {
      body = tools::claude_desktop::claude_desktop_upstream_request(std::move(body), provider);
    } else {
      auto routed = tools::claude_desktop::claude_desktop_request_route(std::move(body), provider);
      if (!routed) {
        co_return std::unexpected(ProxyError::config(routed.error().display()));
      }
      body = std::move(*routed);
    }
  } else if (!f.stacked) {
    // A Codex request that failed over takes the failover mapping in place of the plain one.
    if (f.app == models::AppType::Codex && f.codex_failover_mapping &&
        codex_special_endpoint_kind(endpoint) == CodexSpecialKind::None) {
      body = codex_failover_model(std::move(body), provider);
    } else {
      body = map_request_model(std::move(body), provider).body;
    }
  }
  if (f.app == models::AppType::Claude) {
    body = strip_local_1m_marker(std::move(body));
  }
  apply_privacy_filter(f, body, "client");
  std::optional<std::string> opencode_conversation;
  if (opencode_names_session) {
    opencode_conversation = opencode_conversation_session_id(body);
  }
  if (f.app == models::AppType::GrokBuild) {
    apply_configured_model(provider, body);
  }
  const bool claude_family = adapter == &providers::kClaudeAdapter;
  const bool full_url = full_url_card(provider);
  CodexRoute codex;
  if (!claude_family) {
    codex = codex_route(f.app, endpoint, provider, copilot_upstream, f.stacked);
  }
  // Copilot: the request classified and its model matched to the account's catalogue, the
  // account's own API endpoint as the base, the endpoint and wire format the model offers.
  CopilotShaping copilot;
  if (copilot_upstream) {
    CopilotShapingInput in;
    in.accounts = accounts;
    in.provider = &provider;
    in.forwarder = &f;
    in.headers = &headers;
    in.optimizer = f.copilot_optimizer;
    in.base_url = *base;
    in.copilot_claude = f.app != models::AppType::Codex;
    in.copilot_codex = codex.copilot_codex;
    in.claude_adapter = claude_family;
    in.full_url = full_url;
    in.codex_format_code = codex_copilot_api_format(provider.meta);
    in.endpoint = endpoint;
    in.streaming = is_streaming_request(endpoint, body, headers);
    in.auto_sessions = f.state->copilot_auto_sessions.get();
    in.client = f.state->client.get();
    in.needs_fresh_route = needs_fresh_route;
    ProxyResult<CopilotShaping> shaped = co_await shape_copilot_request(in, body);
    if (!shaped) {
      co_return std::unexpected(std::move(shaped.error()));
    }
    copilot = std::move(*shaped);
    if (copilot.base_url) {
      *base = std::move(*copilot.base_url);
    }
    if (copilot.codex_endpoint) {
      codex.to_chat =
          copilot.codex_endpoint->kind == providers::CopilotEndpointKind::ChatCompletions;
      codex.to_anthropic = false;
    }
  }
  // Claude family: the body repaired and converted for the provider's wire format, with its
  // upstream path. The other families keep their wire format; Codex-family Responses requests
  // may take a converted road.
  std::optional<std::string> api_format;
  std::string mapped_endpoint(endpoint);
  std::string url;
  CodexRewriteResult codex_rewrite;
  std::optional<std::string> gemini_path_model;
  // Set by every step that rewrites the body for the upstream; the privacy filter then runs
  // over the final body again.
  bool converted = false;
  // The Chat body written from the tool's text; `body` then keeps only the members read below.
  std::optional<std::string> text_payload;
  // The long literals that body copied from the kept bytes unchanged.
  std::vector<json::SourceCopy> kept_copies;
  // The tool's request asked for a sampling parameter: a body written from the text may hold it.
  bool sampling_asked = false;
  // The self-loop guard looks only at the upstream's scheme, host and port. A Claude-family URL
  // takes its path from the body's conversion, which runs after the guard; its base URL already
  // fixes what the guard reads.
  if (claude_family) {
    api_format =
        copilot.api_format ? std::move(copilot.api_format) : card_api_format(card_format, provider);
    // Copilot takes no thinking blocks back in a converted format.
    if (copilot_upstream && f.app != models::AppType::Codex && f.copilot_optimizer.enabled &&
        f.copilot_optimizer.strip_thinking && providers::is_converted_api_format(*api_format)) {
      body = rewriters::strip_assistant_thinking(std::move(body));
    }
    url = *base;
  } else {
    MappedEndpoint mapped = copilot.codex_endpoint
                                ? override_endpoint_path(endpoint, copilot.codex_endpoint->path)
                                : codex_upstream_endpoint(endpoint, codex);
    if (copilot_upstream && !full_url && is_copilot_path(split_endpoint(mapped.endpoint).path)) {
      url = append_query(join_copilot_url(*base, split_endpoint(mapped.endpoint).path),
                         mapped.query);
    } else {
      CO_TRY_ASSIGN(url, family_upstream_url(*adapter, f.app, provider, *base, mapped, codex));
    }
    mapped_endpoint = std::move(mapped.endpoint);
  }
  if (auto refused = refused_url(url)) {
    co_return std::unexpected(std::move(*refused));
  }
  ListenSettings listen;
  {
    std::lock_guard lock(f.state->mu);
    listen = f.state->listen;
  }
  std::optional<bool> self_loop = url_points_to_listener_now(url, listen.address, listen.port);
  if (!self_loop) {
    self_loop = co_await url_points_to_listener(url, listen.address, listen.port);
  }
  if (*self_loop) {
    co_return std::unexpected(ProxyError::config(std::string(kSelfLoopText)));
  }
  // The model the request goes out with, before a conversion may move it into the path.
  set_upstream_model(*f.last_upstream_model, body);
  if (claude_family) {
    GeminiReplay replay{f.state->gemini_shadow.get(),
                        f.session_id_client_provided ? std::optional(f.session_id) : std::nullopt};
    ChatTextRoad text_road{client.text, {}, client.head_only, client.read.get()};
    text_road.note_copies = kept != nullptr && kept->size() >= KeptBytes::kShareFrom;
    const bool offer_text = !client.text.empty() && !copilot_upstream;
    sampling_asked = has_sampling_member(body);
    ProxyResult<ClaudeConversion> prepared =
        prepare_claude_body(body, provider, *api_format, endpoint, f.session_id, &f.rectifier,
                            replay, offer_text ? &text_road : nullptr);
    client.release();
    if (!text_road.payload.empty()) {
      text_payload = std::move(text_road.payload);
      kept_copies = std::move(text_road.copies);
    }
    CO_TRY_ASSIGN(ClaudeConversion conversion, std::move(prepared));
    mapped_endpoint = std::move(conversion.endpoint);
    converted = conversion.converted;
    if (*api_format == "gemini_native") {
      url = converters::gemini::build_gemini_url(*base, mapped_endpoint, full_url);
      gemini_path_model = std::move(conversion.path_model);
    } else if (full_url) {
      url = append_query(*base, endpoint_query(mapped_endpoint));
    } else if (copilot_upstream && is_copilot_path(split_endpoint(mapped_endpoint).path)) {
      url = append_query(join_copilot_url(*base, split_endpoint(mapped_endpoint).path),
                         endpoint_query(mapped_endpoint));
    } else {
      url = adapter->upstream_url(*base, mapped_endpoint, f.state->vendor_bases);
    }
    if (auto refused = refused_url(url)) {
      co_return std::unexpected(std::move(*refused));
    }
  }
  if (f.app == models::AppType::Codex || f.app == models::AppType::GrokBuild) {
    CodexRewriteContext ctx;
    ctx.app = f.app;
    ctx.provider = &provider;
    ctx.route = codex;
    ctx.stack_route = f.stacked;
    if (f.session_id_client_provided) {
      ctx.client_session_id = f.session_id;
    }
    ctx.cache_injection = f.optimizer.cache_injection;
    std::size_t restored = 0;
    if (codex.to_chat && f.state->codex_chat_history) {
      // A follow-up gets back the calls its tool outputs answer before it is converted.
      restored =
          co_await restore_chat_history(*f.state->codex_chat_history, body, ctx.client_session_id);
    }
    ctx.hosts = &f.state->codex_upstream_hosts;
    ctx.upstream_url = url;
    // The upstream body may be written from the tool's text while the tree still is that
    // text's (restored calls make the Chat body's tree another's).
    if (codex_text_open && !copilot_upstream &&
        ((codex.to_chat && restored == 0) || codex.to_anthropic)) {
      ctx.client_text = client.text;
      ctx.rectifier = &f.rectifier;
    }
    ProxyResult<CodexRewriteResult> rewritten =
        prepare_codex_body(body, ctx, copilot_upstream, f.rectifier);
    client.release();
    CO_TRY_ASSIGN(codex_rewrite, std::move(rewritten));
    if (!codex_rewrite.payload.empty()) {
      text_payload = std::move(codex_rewrite.payload);
    }
    converted = converted || codex_rewrite.converted;
  }

  if (overrides && !copilot_upstream &&
      apply_body_override(body, filter_override_body(f, overrides->body))) {
    converted = true;
  }
  if (!text_payload) {
    body = finalize_upstream_body(std::move(body));
  }
  if (converted) {
    apply_privacy_filter(f, body, "upstream");
  }
  // Two statements: a conditional expression of a built value and `body` would copy the body.
  if (gemini_path_model) {
    set_upstream_model(*f.last_upstream_model, json::Value{{"model", *gemini_path_model}});
  } else {
    set_upstream_model(*f.last_upstream_model, body);
  }
  std::optional<std::string> upstream_model = read_upstream_model(*f.last_upstream_model);
  log_cache_trace(f.app_id, provider.id, mapped_endpoint, api_format, body,
                  f.session_id_client_provided);
  const bool streaming = is_streaming_request(mapped_endpoint, body, headers);

  UpstreamHeaderPlan plan;
  std::vector<std::string> secrets;
  ManagedCredential managed;
  if (auto cred = adapter->credential(provider)) {
    if (is_managed_scheme(cred->scheme)) {
      // The signed-in account's token in place of the placeholder, sent only to its vendor.
      CO_TRY_ASSIGN(managed, co_await resolve_managed_credential(accounts, provider, *cred));
      if (auto refused =
              check_managed_token_host(cred->scheme, url, f.state->vendor_bases, std::nullopt)) {
        // A Copilot account may be served from an API endpoint of its own.
        std::optional<std::string> own_endpoint;
        if (managed.copilot && accounts != nullptr && accounts->copilot_api_endpoint) {
          std::string endpoint =
              co_await accounts->copilot_api_endpoint(managed.copilot->account_id);
          own_endpoint = std::move(endpoint);
        }
        if (!own_endpoint ||
            check_managed_token_host(cred->scheme, url, f.state->vendor_bases, own_endpoint)) {
          co_return std::unexpected(std::move(*refused));
        }
      }
    }
    auto auth = adapter->auth_headers(*cred);
    if (!auth) {
      co_return std::unexpected(std::move(auth.error()));
    }
    plan.auth_headers = std::move(*auth);
    if (copilot.context) {
      if (auto refused = apply_copilot_request_headers(
              *copilot.context, plan.auth_headers,
              f.copilot_optimizer.request_classification)) {
        co_return std::unexpected(std::move(*refused));
      }
    }
    const std::string* values[] = {&cred->key,
                                   cred->oauth_access_token ? &*cred->oauth_access_token : nullptr};
    for (const std::string* secret : values) {
      if (secret != nullptr && !secret->empty() &&
          std::find(secrets.begin(), secrets.end(), *secret) == secrets.end()) {
        secrets.push_back(*secret);
      }
    }
  }
  if (copilot.auto_route) {
    if (!is_visible_header_value(copilot.auto_route->session_token)) {
      co_return std::unexpected(ProxyError::config("Invalid Copilot Auto session token"));
    }
    plan.copilot_session_token = copilot.auto_route->session_token;
  }
  if (managed.managed_session && f.session_id_client_provided) {
    plan.codex_session_headers = codex_session_headers(f.session_id);
  }
  // The thread's last texts, read before this attempt first waits (another request on the thread
  // may replace them then): what is sent keeps copies.
  const UrlTexts& url_text = url_texts(url, secrets);
  plan.upstream_authority = url_text.authority;
  plan.native_anthropic = claude_family && api_format == "anthropic";
  plan.anthropic_beta = compute_anthropic_beta(headers, plan.native_anthropic, false, false);
  // A Copilot upstream carries the user agent of its own header set.
  if (!copilot_upstream) {
    plan.user_agent = configured_user_agent(provider.meta ? provider.meta->custom_user_agent
                                                          : std::optional<std::string>());
  }
  if (codex.to_anthropic) {
    plan_codex_anthropic_headers(plan, headers, provider, codex_rewrite.one_m_stripped);
  }
  const bool opencode_upstream =
      url_text.authority && is_opencode_host(*url_text.authority, f.state->opencode_domain);
  if (!plan.user_agent && opencode_upstream) {
    plan.fallback_user_agent = std::string(kOpenCodeFallbackUserAgent);
  }
  // The tool's own "x-opencode-session" passes through the builder; otherwise one value per
  // conversation is added beside the credentials.
  if (opencode_upstream && !header_value(headers, kOpenCodeSessionHeader)) {
    const std::optional<std::string> client_session =
        f.session_id_client_provided ? std::optional<std::string>(f.session_id) : std::nullopt;
    std::optional<std::string> session =
        pick_opencode_session_id(opencode_session_header_value(headers), client_session,
                                 opencode_conversation, std::optional<std::string>(f.session_id));
    if (session && is_visible_header_value(*session)) {
      plan.auth_headers.push_back({std::string(kOpenCodeSessionHeader), std::move(*session)});
    }
  }
  // On the official ChatGPT login the tool's own credential and account headers go upstream;
  // any other Codex upstream gets neither the tool's account id nor its OpenAI headers.
  plan.pass_client_authorization = codex.official;
  plan.codex_client_without_chatgpt_account =
      f.app == models::AppType::Codex &&
      models::provider_auth_kind(provider) != models::ProviderAuthKind::CodexOauth;
  plan.force_identity_encoding = streaming || codex.to_chat || codex.to_anthropic ||
                                 (api_format && providers::is_converted_api_format(*api_format));
  HeaderList out = build_upstream_headers(headers, plan);

  std::string payload;
  if (text_payload) {
    payload = std::move(*text_payload);
  } else if (method != "GET" && method != "HEAD" && !body.is_null()) {
    payload = compact_json_with_room(body, f.client_body_bytes);
  }
  if (!header_value(out, "content-type")) {
    out.push_back({"content-type", "application/json"});
  }
  apply_local_header_overrides(out, overrides, copilot_upstream);
  if (f.app == models::AppType::Agy) {
    apply_gateway_custom_headers(out, provider);
  }
  // Set after the overrides, so that none replaces it; a value that cannot be a header is not sent.
  if (managed.chatgpt_account_id && is_visible_header_value(*managed.chatgpt_account_id)) {
    remove_header(out, "chatgpt-account-id");
    out.push_back({"chatgpt-account-id", *managed.chatgpt_account_id});
  }
  if (auto refused = guard_proxy_managed_placeholder(url, out, f.state->vendor_bases)) {
    co_return std::unexpected(std::move(*refused));
  }

  const std::string& log_url = url_text.log_url;
  TLOG_INFO(kTarget, "[{}] >>> 请求目标: {} (model={})", adapter->name, log_url,
            upstream_model.value_or("<none>"));
  TLOG_DEBUG(kTarget, "[{}] >>> 请求体已准备: bytes={}, hash={} (content omitted)", adapter->name,
             payload.size(), canonical_json_hash(&body));

  UpstreamSend send;
  send.method = std::string(method);
  send.url = std::move(url);
  send.log_url = log_url;
  send.headers = std::move(out);
  send.body = std::move(payload);
  send.tool_header_cases = f.tool_header_cases;
  send.is_streaming = streaming;
  send.preserve_exact_header_case =
      preserve_exact_header_case(adapter->name, provider, api_format, copilot_upstream);
  send.kept = kept;
  send.kept_copies = std::move(kept_copies);
  if (copilot.auto_route) {
    send.auto_model_deadline = copilot.auto_route->deadline;
  }
  // Responses providers reject sampling parameters some of their models do not take; only a
  // Claude request converted for one keeps its text to be sent again without them. A body
  // written from the tool's text holds one only where the tool's request asked for it.
  std::optional<OptionalParamResend> resend;
  // A Codex-family stream sent with state another vendor encrypted: the final body stays for the
  // success check, which watches the stream's first events for the upstream refusing that state.
  std::optional<json::Value> replay;
  if (claude_family && api_format == "openai_responses") {
    if (text_payload ? sampling_asked : has_sampling_member(body)) {
      resend = prepare_optional_param_resend(send);
    }
  } else if ((f.app == models::AppType::Codex || f.app == models::AppType::GrokBuild) &&
             !codex.to_chat && !codex.to_anthropic && streaming && f.rectifier.enabled &&
             input_has_opaque_state(body)) {
    replay = std::move(body);
  }
  // The tree is not read again: it need not stay while the upstream answers.
  body = json::Value();
  // The official route records the answer's usage headers for the tool's account.
  HttpHeaders official_request;
  if (official_bearer) {
    if (auto account = header_value(headers, "chatgpt-account-id")) {
      official_request.emplace_back("chatgpt-account-id", std::string(*account));
    }
  }
  CO_TRY_ASSIGN(UpstreamResponse response, co_await send_upstream_request(f, std::move(send)));
  if (official_bearer) {
    HttpHeaders answer;
    answer.reserve(response.headers.size());
    for (const Header& h : response.headers) {
      answer.emplace_back(h.name, h.value);
    }
    capture_codex_rate_limit_headers(*official_bearer, official_request, answer);
  }
  if (resend) {
    // Only a body with an optional sampling parameter can be sent again without it; the others
    // skip the extra coroutine frame and the moves of the answer.
    CO_TRY_ASSIGN(response, co_await resend_without_rejected_parameter(
                                f, adapter->name, std::move(response), std::move(resend)));
  }
  if (copilot.auto_route) {
    CopilotAutoSessionCache* sessions = f.state->copilot_auto_sessions.get();
    if (response.status == 401) {
      // The route went stale: its session goes (unless a newer one replaced it) and the loop
      // tries once more with a fresh one.
      if (sessions != nullptr) {
        sessions->update(copilot.auto_route->key, copilot.auto_route->session_token);
      }
      if (needs_fresh_route != nullptr) {
        *needs_fresh_route = true;
      }
    } else if (response.status >= 200 && response.status <= 299 && sessions != nullptr) {
      (void)sessions->get_cached(copilot.auto_route->key);
    }
  }
  if (response.status < 200 || response.status > 299) {
    const std::uint16_t status = response.status;
    auto error_body =
        co_await read_upstream_error_body(std::move(response), std::nullopt, f.state->budget);
    if (!error_body) {
      co_return std::unexpected(std::move(error_body.error()));
    }
    co_return std::unexpected(ProxyError::upstream(status, std::move(error_body->body)));
  }
  SuccessCheck check;
  check.wait.streaming = streaming;
  check.wait.streaming_first_byte_timeout = std::chrono::seconds(f.streaming_first_byte_timeout);
  check.wait.non_streaming_timeout = std::chrono::seconds(f.non_streaming_timeout);
  check.codex_to_anthropic = codex.to_anthropic;
  check.api_format = api_format;
  check.replay_body = replay ? &*replay : nullptr;
  std::optional<ProxyResult<UpstreamResponse>> checked =
      upstream_success_now(response, check, f.state->budget);
  if (!checked) {
    checked = co_await check_upstream_success(std::move(response), check, f.state->budget);
  }
  CO_TRY_ASSIGN(response, std::move(*checked));
  if (copilot.auto_route && copilot.auto_route->commit && f.state->copilot_auto_sessions) {
    // The session is kept for the conversation only once an answer on it came through whole.
    response = wrap_response_completion(
        std::move(response),
        [sessions = f.state->copilot_auto_sessions, key = copilot.auto_route->key,
         session = *copilot.auto_route->commit]() -> awaitable<void> {
          sessions->commit(key, session);
          co_return;
        });
  }
  const ResponsesRouteKind route_kind =
      codex.to_chat        ? ResponsesRouteKind::Chat
      : codex.to_anthropic ? ResponsesRouteKind::Anthropic
      : ((f.app == models::AppType::Codex || f.app == models::AppType::GrokBuild) &&
         is_responses_endpoint(endpoint))
          ? ResponsesRouteKind::Native
          : ResponsesRouteKind::Other;
  co_return AttemptSuccess{std::move(response), api_format, std::move(upstream_model), route_kind};
}

}  // namespace tallowby::proxy::forwarder
