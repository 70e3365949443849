#include "proxy/forwarder/codex_rewrites.hpp"

#include <fmt/format.h>

#include "core/json_doc.hpp"
#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "proxy/forwarder/codex_to_anthropic.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/codex_chat_common.hpp"
#include "proxy/converters/codex_chat_request.hpp"
#include "proxy/converters/codex_chat_request_doc.hpp"
#include "proxy/converters/gemini/gemini_schema.hpp"
#include "proxy/converters/moonshot_schema.hpp"
#include "proxy/forwarder/codex_wire.hpp"
#include "proxy/forwarder/endpoint.hpp"
#include "proxy/providers/adapter.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::forwarder";

bool is_codex_family(models::AppType app) {
  return app == models::AppType::Codex || app == models::AppType::GrokBuild;
}

std::optional<std::string> body_text(const json::Value& body, std::string_view key) {
  const std::string* s = body.is_object() ? json::find_string(body, key) : nullptr;
  return s == nullptr ? std::nullopt : std::optional<std::string>(*s);
}

// The session key the prompt cache key is taken from after the conversion.
std::optional<std::string_view> cache_session(const CodexRewriteContext& ctx) {
  if (ctx.client_session_id) {
    return *ctx.client_session_id;
  }
  if (ctx.session_extra_id) {
    return *ctx.session_extra_id;
  }
  return std::nullopt;
}

// The Chat body written from the tool's text, where the one-pass writer covers the request and
// none of the edits after the conversion would change the Chat body (a Gemini model's schema
// and signature repairs, a prompt cache key the card routes by, Moonshot's schema rewrite).
// `body` is the tree of the same text, its model as the earlier steps left it.
std::optional<std::string> chat_text_from_client(const json::Value& body,
                                                 const CodexRewriteContext& ctx,
                                                 const converters::ChatReasoningSettings* reasoning,
                                                 bool keep_reasoning_content,
                                                 const std::optional<std::string>& cache_key,
                                                 converters::DropTally& dropped) {
  if (ctx.client_text.empty() || !body.is_object()) {
    return std::nullopt;
  }
  converters::CodexChatModel model;
  if (const json::Value* m = json::find_member(body, "model")) {
    if (!m->is_string()) {
      return std::nullopt;
    }
    model.text = m->get<std::string>();
    if (core::ascii_lower(*model.text).find("gemini") != std::string::npos) {
      return std::nullopt;
    }
  } else {
    model.removed = true;
  }
  if (ctx.hosts != nullptr) {
    json::Value scratch = json::Value::object();
    if (url_host_in(ctx.upstream_url, ctx.hosts->moonshot) ||
        apply_prompt_cache_key(*ctx.provider, scratch, cache_key, cache_session(ctx),
                               *ctx.hosts)) {
      return std::nullopt;
    }
  }
  // The tree was read from this very text, and that reading takes only well-formed UTF-8: the
  // document's strings need no second check.
  auto doc = json::Document::parse(ctx.client_text, json::Document::KnownUtf8{});
  if (!doc) {
    return std::nullopt;
  }
  return converters::responses_to_chat_request_text(doc->root(), reasoning,
                                                    keep_reasoning_content, dropped, &model,
                                                    ctx.client_text.size() + 512);
}

// What the attempt reads of a Chat body written as text.
json::Value chat_text_head(const json::Value& body) {
  json::Value head = json::object_with_room(2);
  for (std::string_view key : {"model", "stream"}) {
    if (const json::Value* v = json::find_member(body, key)) {
      json::append_member(head, key, *v);
    }
  }
  return head;
}

// Responses to Chat Completions: the reasoning settings the card (or its vendor) asks for, the
// conversion, then the edits some Chat upstreams need. A Chat body written from the tool's text
// goes into `payload`, the tree keeping only its model and stream.
void convert_to_chat(json::Value& body, const CodexRewriteContext& ctx, std::string& payload) {
  const models::Provider& provider = *ctx.provider;
  const std::optional<std::string> cache_key = body_text(body, "prompt_cache_key");
  std::optional<converters::ChatReasoningSettings> reasoning;
  if (auto resolved = resolve_codex_chat_reasoning(provider, body)) {
    reasoning.emplace();
    reasoning->config = std::move(resolved->config);
    if (!resolved->allowed_efforts.empty()) {
      reasoning->supported_efforts = std::move(resolved->allowed_efforts);
    }
  }
  const std::string base = codex_settings_base_url(provider).value_or(ctx.upstream_url);
  const bool mistral = ctx.hosts != nullptr ? core::ascii_lower(mode::url_host(base)) ==
                                                  core::ascii_lower(ctx.hosts->mistral)
                                            : converters::is_mistral_base_url(base);
  converters::DropTally dropped;
  if (auto text = chat_text_from_client(body, ctx, reasoning ? &*reasoning : nullptr, !mistral,
                                        cache_key, dropped)) {
    dropped.warn(converters::kCodexChatTarget, "[Codex Chat]");
    payload = std::move(*text);
    body = chat_text_head(body);
    return;
  }
  body = converters::responses_to_chat_request(std::move(body), reasoning ? &*reasoning : nullptr,
                                               !mistral, dropped);
  dropped.warn(converters::kCodexChatTarget, "[Codex Chat]");
  if (std::size_t changed = converters::gemini::sanitize_gemini_tool_enums(body); changed > 0) {
    TLOG_DEBUG(kTarget,
               "[Codex] Dropped non-string enums from {} tool schema(s) for a Gemini model",
               changed);
  }
  if (std::size_t filled = converters::fill_gemini_thought_signatures(body); filled > 0) {
    TLOG_DEBUG(kTarget,
               "[Codex] Filled {} missing Gemini thought signature(s) with the skip placeholder",
               filled);
  }
  if (ctx.hosts == nullptr) {
    return;
  }
  apply_prompt_cache_key(provider, body, cache_key, cache_session(ctx), *ctx.hosts);
  if (url_host_in(ctx.upstream_url, ctx.hosts->moonshot)) {
    if (std::size_t moved = converters::rewrite_moonshot_tool_schemas(body); moved > 0) {
      TLOG_DEBUG(kTarget,
                 "[Codex] Moved `$ref` siblings into allOf for {} tool schema(s) (Moonshot "
                 "upstream, provider={})",
                 moved, provider.id);
    }
  }
}

}  // namespace

CodexRoute codex_route(models::AppType app, std::string_view endpoint,
                       const models::Provider& provider, bool is_copilot, bool stacked) {
  CodexRoute r;
  const bool responses = is_codex_family(app) && is_responses_endpoint(endpoint);
  r.to_chat = responses && codex_uses_chat_wire(provider);
  r.to_anthropic = responses && !r.to_chat && mode::codex_api_format(provider);
  r.official = app == models::AppType::Codex && mode::uses_codex_official_auth(provider);
  r.copilot_codex = app == models::AppType::Codex && is_copilot && responses;
  r.stacked = stacked && app == models::AppType::Codex;
  return r;
}

MappedEndpoint codex_upstream_endpoint(std::string_view endpoint, const CodexRoute& route) {
  if (route.to_chat) {
    return responses_to_chat_endpoint(endpoint);
  }
  if (route.to_anthropic) {
    return responses_to_messages_endpoint(endpoint);
  }
  MappedEndpoint mapped{std::string(endpoint), std::nullopt};
  if (auto query = split_endpoint(endpoint).query) {
    mapped.query = std::string(*query);
  }
  return mapped;
}

ProxyResult<std::string> family_upstream_url(const providers::ProviderAdapter& adapter,
                                             models::AppType app, const models::Provider& provider,
                                             std::string_view base, const MappedEndpoint& mapped,
                                             const CodexRoute& route) {
  const std::string_view path = split_endpoint(mapped.endpoint).path;
  const CodexSpecialKind special =
      app == models::AppType::Codex ? codex_special_endpoint_kind(path) : CodexSpecialKind::None;
  const models::ProviderAuthKind kind = models::provider_auth_kind(provider);
  const bool full_url = provider.meta && provider.meta->is_full_url.value_or(false) &&
                        kind != models::ProviderAuthKind::CodexOauth &&
                        kind != models::ProviderAuthKind::XaiOauth &&
                        models::provider_auth_kind_with_copilot_url(provider) !=
                            models::ProviderAuthKind::GithubCopilot;
  if (full_url) {
    return special != CodexSpecialKind::None ? special_endpoint_url(base, mapped.query, special)
                                             : append_query(base, mapped.query);
  }
  if (special != CodexSpecialKind::None &&
      base_url_matches_endings(special != CodexSpecialKind::AlphaSearch, base)) {
    return special_endpoint_url(base, mapped.query, special);
  }
  if ((route.to_chat && path_ends_with(base, "/chat/completions")) ||
      (route.to_anthropic && path_ends_with(base, "/v1/messages"))) {
    return append_query(base, mapped.query);
  }
  // The non-Claude adapters build their URLs from the base alone.
  static const providers::VendorBases kUnused;
  return adapter.upstream_url(base, mapped.endpoint, kUnused);
}

ProxyResult<CodexRewriteResult> convert_codex_request(json::Value& body,
                                                      const CodexRewriteContext& ctx) {
  CodexRewriteResult out;
  const models::Provider& provider = *ctx.provider;
  if (ctx.route.to_chat) {
    out.converted = true;
    if (!ctx.stack_route && !ctx.route.copilot_codex) {
      apply_configured_model_for_chat(provider, body);
    }
    convert_to_chat(body, ctx, out.payload);
    return out;
  }
  if (ctx.route.to_anthropic) {
    out.converted = true;
    if (!ctx.stack_route) {
      apply_configured_model(provider, body);
    }
    if (provider.meta && provider.meta->max_output_tokens.value_or(0) != 0 && body.is_object()) {
      body["max_output_tokens"] = *provider.meta->max_output_tokens;
    }
    TRY_VOID(convert_codex_request_to_anthropic(body, ctx, out));
  }
  return out;
}

void repair_codex_native_history(json::Value& body, const CodexRewriteContext& ctx) {
  if (ctx.app != models::AppType::Codex || ctx.route.to_chat || ctx.route.to_anthropic ||
      ctx.route.official) {
    return;
  }
  if (converters::regroup_tool_outputs_with_calls(body)) {
    TLOG_DEBUG(kTarget,
               "[Codex] Regrouped tool outputs with their call batch for a native Responses "
               "upstream (provider={})",
               ctx.provider->id);
  }
}

CodexRewriteResult rewrite_codex_native_request(json::Value& body, const CodexRewriteContext& ctx) {
  CodexRewriteResult out;
  if (!is_codex_family(ctx.app) || ctx.route.to_chat || ctx.route.to_anthropic) {
    return out;
  }
  const models::Provider& provider = *ctx.provider;
  if (is_third_party_codex_upstream(ctx.app, provider, false, false) &&
      strip_openai_only_fields(body)) {
    TLOG_DEBUG(kTarget,
               "[Codex] Dropped OpenAI-only request fields for a third-party upstream "
               "(provider={})",
               provider.id);
  }
  if (ctx.route.stacked && ctx.hosts != nullptr) {
    auto model = body_text(body, "model");
    if (stacked_model_lacks_web_search(provider, model, *ctx.hosts) &&
        drop_hosted_web_search(body)) {
      TLOG_DEBUG(kTarget, "[Codex] Dropped hosted web_search for a stacked model (provider={})",
                 provider.id);
    }
  }
  return out;
}

}  // namespace tallowby::proxy::forwarder
