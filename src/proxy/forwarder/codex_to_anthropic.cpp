#include "proxy/forwarder/codex_to_anthropic.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/cache_injector.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/forwarder/request_body.hpp"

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

}  // namespace

ProxyResult<void> convert_codex_request_to_anthropic(json::Value& body,
                                                     const CodexRewriteContext& ctx,
                                                     CodexRewriteResult& out) {
  converters::DropTally dropped;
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
