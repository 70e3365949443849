#include "proxy/handlers/codex_common.hpp"

#include "core/runtime.hpp"
#include "proxy/handlers/codex_error.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/handlers/messages.hpp"

namespace tallowby::proxy::handlers {

ProxyResult<ParsedCodexRequest> parse_codex_request(const ProxyState& state, ProxyRequest& req,
                                                    ProxyErrorKind parse_error) {
  ParsedCodexRequest out;
  auto decoded = decode_request_body(req.headers, std::move(req.body));
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  out.raw = std::move(*decoded);
  auto share = reserve_parsed_body(state->budget, out.raw.size());
  if (!share) {
    return std::unexpected(std::move(share.error()));
  }
  out.tree_share = std::move(*share);
  auto parsed = json::parse(out.raw);
  if (!parsed) {
    return std::unexpected(ProxyError::with_text(
        parse_error, "Failed to parse request body: " + parsed.error().display()));
  }
  out.body = std::move(*parsed);
  return out;
}

std::string endpoint_with_query(std::string_view base, std::string_view target) {
  std::string out(base);
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    out.append(target.substr(q));
  }
  return out;
}

bool stream_requested(const json::Value& body) {
  const json::Value* s = json::find_member(body, "stream");
  return s != nullptr && s->is_boolean() && s->get<bool>();
}

awaitable<ProxyResult<CodexForward>> forward_codex_request(const ProxyState& state,
                                                           RequestContext& ctx,
                                                           const ProxyRequest& req,
                                                           std::string_view endpoint,
                                                           ParsedCodexRequest parsed, bool stream) {
  auto forwarded = co_await forward_logged(state, ctx, req, endpoint, std::move(parsed.body),
                                           std::move(parsed.raw), stream);
  CodexForward out;
  if (!forwarded) {
    CO_TRY_ASSIGN(ClientResponse answer, codex_error_response(ctx.provider->name, ctx.request_model,
                                                              endpoint, forwarded.error(), stream));
    out.finished = std::move(answer);
    co_return out;
  }
  out.result = std::move(*forwarded);
  co_return out;
}

}  // namespace tallowby::proxy::handlers
