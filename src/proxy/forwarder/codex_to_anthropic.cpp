#include "proxy/forwarder/codex_to_anthropic.hpp"

#include "core/json_doc.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/cache_injector.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_anthropic_request_doc.hpp"
#include "proxy/forwarder/request_body.hpp"
#include "proxy/media_sanitizer.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kCodexToAnthropicTransformTarget =
    "tallowby_lib::proxy::providers::transform_codex_anthropic";

bool impersonates_claude_code(const models::Provider& provider) {
  return provider.meta && provider.meta->impersonate_claude_code.value_or(false);
}

// Removes a "[1m]" suffix (any case) from the model; true when there was one.
bool strip_one_m_suffix(json::Value& body) {
  json::Value* model = json::find_member(body, "model");
  if (model == nullptr || !model->is_string()) {
    return false;
  }
  auto& text = model->get_ref<std::string&>();
  constexpr std::string_view kSuffix = "[1m]";
  if (text.size() < kSuffix.size() ||
      !core::ascii_iequals(std::string_view(text).substr(text.size() - kSuffix.size()), kSuffix)) {
    return false;
  }
  text.resize(text.size() - kSuffix.size());
  return true;
}

// The media repair after the conversion walks the body only for a model the provider's
// settings say refuses images or files (sanitize_unsupported_media).
bool anthropic_media_walk_possible(const models::RectifierConfig* rectifier,
                                   const models::Provider& provider, std::string_view model) {
  if (rectifier == nullptr || !rectifier->enabled || !rectifier->request_media_fallback) {
    return false;
  }
  model = core::trim_white_space(model);
  const bool builtin = rectifier->request_media_heuristic;
  return model_rejects_images(provider.settings_config, model, builtin) == ModalityVerdict::Yes ||
         model_is_text_only(provider.settings_config, model, builtin);
}

// The Anthropic body written from the client's text, when the writer covers the request: the
// members the edits before the conversion may have changed ("model", "max_output_tokens") come
// from the tree. None leaves the tree road to run.
std::optional<converters::CodexAnthropicText> text_from_client(const json::Value& body,
                                                               const CodexRewriteContext& ctx,
                                                               converters::DropTally& dropped) {
  if (!body.is_object()) {
    return std::nullopt;
  }
  // The model the body goes out with.
  const std::string* model = json::find_string(body, "model");
  json::Value sent = json::make_object({{"model", model != nullptr ? *model : std::string()}});
  strip_one_m_suffix(sent);
  if (anthropic_media_walk_possible(ctx.rectifier, *ctx.provider,
                                    *json::find_string(sent, "model"))) {
    return std::nullopt;
  }
  json::Value edited = json::object_with_room(2);
  for (const std::string_view key : {"model", "max_output_tokens"}) {
    if (const json::Value* v = json::find_member(body, key)) {
      json::append_member(edited, key, *v);
    }
  }
  // The body is json::parse's tree of this very text, which it reads only when its strings are
  // well-formed UTF-8: they need no second check.
  auto doc = json::Document::parse(ctx.client_text, json::Document::KnownUtf8{});
  if (!doc) {
    return std::nullopt;
  }
  converters::CodexAnthropicEdits edits;
  edits.default_max_tokens = kCodexAnthropicDefaultMaxTokens;
  edits.edited = &edited;
  if (impersonates_claude_code(*ctx.provider)) {
    edits.identity = kClaudeCodeIdentity;
  }
  edits.cache_breakpoints = ctx.cache_injection;
  edits.room = ctx.client_text.size() + ctx.client_text.size() / 8 + 512;
  return converters::codex_request_to_anthropic_text(doc->root(), edits, dropped);
}

}  // namespace

ProxyResult<void> convert_codex_request_to_anthropic(json::Value& body,
                                                     const CodexRewriteContext& ctx,
                                                     CodexRewriteResult& out) {
  converters::DropTally dropped;
  if (!ctx.client_text.empty()) {
    if (auto text = text_from_client(body, ctx, dropped)) {
      dropped.warn(kCodexToAnthropicTransformTarget, "[Codex/Anthropic]");
      // What the attempt still reads of the body.
      json::Value head = json::object_with_room(2);
      if (text->model) {
        json::append_member(head, "model", std::move(*text->model));
      }
      if (const json::Value* stream = json::find_member(body, "stream")) {
        json::append_member(head, "stream", *stream);
      }
      body = std::move(head);
      out.converted = true;
      out.one_m_stripped = text->one_m_stripped;
      out.payload = std::move(text->text);
      return {};
    }
  }
  auto converted = converters::responses_to_anthropic_request(
      std::move(body), kCodexAnthropicDefaultMaxTokens, dropped);
  dropped.warn(kCodexToAnthropicTransformTarget, "[Codex/Anthropic]");
  if (!converted) {
    return std::unexpected(
        ProxyError::with_text(ProxyErrorKind::InvalidRequest, std::move(converted.error())));
  }
  body = std::move(*converted);
  out.converted = true;
  // Every request to an Anthropic Messages upstream: a model family that thinks adaptively by
  // default gets that setting when the request names no thinking of its own.
  const std::string* model = json::find_string(body, "model");
  converters::add_adaptive_thinking(
      body, model != nullptr ? std::optional<std::string>(*model) : std::nullopt);
  out.one_m_stripped = strip_one_m_suffix(body);
  if (impersonates_claude_code(*ctx.provider)) {
    inject_claude_code_identity(body);
  }
  models::OptimizerConfig cache;
  cache.enabled = true;
  cache.cache_injection = ctx.cache_injection;
  converters::inject_cache_breakpoints(body, cache);
  return {};
}

void plan_codex_anthropic_headers(UpstreamHeaderPlan& plan, const HeaderList& tool_headers,
                                  const models::Provider& provider, bool one_m_stripped) {
  const bool impersonate = impersonates_claude_code(provider);
  plan.responses_to_anthropic = true;
  plan.impersonate_claude_code = impersonate;
  plan.anthropic_beta = compute_anthropic_beta(tool_headers, false, impersonate, one_m_stripped);
  if (!plan.user_agent && impersonate) {
    plan.user_agent = std::string(kClaudeCliUserAgent);
  }
}

}  // namespace tallowby::proxy::forwarder
